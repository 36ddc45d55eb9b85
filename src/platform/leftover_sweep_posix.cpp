#include "platform/leftover_sweep_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/remove_tree_posix.h"

namespace tw::platform {
namespace {

bool own_entry(int dir_fd, const char* name, struct stat& st) {
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == ::geteuid();
}

// A folder of this user's that holds the mark and that nobody holds now; the lock taken here is kept until
// `folder` closes, so no holder can take it while it is removed.
bool unheld_marked_folder(int dir_fd, const char* name, std::string_view mark, UniqueFd& folder) {
  folder = UniqueFd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
  const std::string mark_name(mark);
  struct stat marked {};
  return own_entry(folder.get(), mark_name.c_str(), marked) && S_ISREG(marked.st_mode);
}

}  // namespace

std::size_t sweep_leftovers(int dir_fd, const std::function<bool(std::string_view)>& is_leftover, const Sweep& sweep) {
  // A descriptor of its own, so a lock on the folder is this sweep's alone and goes with it.
  UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return 0;
  if (sweep.kind == Sweep::Kind::Files && ::flock(own.get(), LOCK_EX | LOCK_NB) != 0) return 0;
  // The names first, then the removals: removing entries while the listing is read may skip some.
  std::vector<std::string> names;
  UniqueFd listed(::fcntl(own.get(), F_DUPFD_CLOEXEC, 0));
  if (DIR* dir = listed.valid() ? ::fdopendir(listed.get()) : nullptr) {
    listed.release();  // the listing owns it now
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name != "." && name != ".." && is_leftover(name)) names.emplace_back(name);
    }
    ::closedir(dir);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    if (sweep.kind == Sweep::Kind::Files) {
      // Unlinking takes a link itself and never a folder.
      removed += ::unlinkat(own.get(), name.c_str(), 0) == 0;
      continue;
    }
    struct stat st {};
    UniqueFd folder;
    if (own_entry(own.get(), name.c_str(), st) && S_ISDIR(st.st_mode) &&
        unheld_marked_folder(own.get(), name.c_str(), sweep.mark, folder))
      removed += remove_tree_at_fd(own.get(), name.c_str());
  }
  return removed;  // own closes here, and with it the lock on the folder
}

}  // namespace tw::platform
