/*
 * Opens a folder's parent and passes it to sweep_leftovers to remove unheld marked leftovers;
 * holds a folder through a non-blocking shared flock on a descriptor opened without following
 * links, kept as long as the caller keeps it open.
 */
#include "platform/held_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/leftover_sweep_posix.h"

namespace tw::platform {

void remove_unheld_folders(const std::filesystem::path& parent,
                           const std::function<bool(std::string_view name)>& is_leftover, std::string_view mark) {
  UniqueFd dir_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A parent that cannot be opened (missing, say) means nothing is swept, and no error is
  // returned.
  if (dir_fd.valid()) sweep_leftovers(dir_fd.get(), is_leftover, {Sweep::Kind::MarkedFolders, mark});
}

Result<UniqueFd, OsError> hold_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Err{OsError{errno}};
  // LOCK_NB: a conflicting lock makes this fail at once with its errno rather than block.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return Err{OsError{errno}};
  // Taken away between its making and this hold: what is held must be what the path names.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(folder.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino)
    return Err{OsError{ENOENT}};
  return fd;
}

}  // namespace tw::platform
