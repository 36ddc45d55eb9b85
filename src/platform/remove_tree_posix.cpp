#include "platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/remove_tree_posix.h"

namespace tw::platform {
namespace {

// Empties the folder open on fd (which this call owns and closes).
bool empty_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  // Removing entries while reading the folder may skip some, so read again until a pass removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    ::rewinddir(dir);
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (remove_tree_at_fd(::dirfd(dir), entry->d_name))
        removed = true;
      else
        ok = false;
    }
    if (!ok) break;
  }
  const int saved = errno;
  ::closedir(dir);
  errno = saved;
  return ok;
}

}  // namespace

bool remove_tree_at_fd(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  if (!empty_folder(fd)) return false;
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool remove_tree_at(FdView folder, const char* name) { return remove_tree_at_fd(folder.native(), name); }

}  // namespace tw::platform
