#pragma once
// The system-call form of remove_tree_at, for the POSIX files here and for the job keeper, a small program
// of its own that links nothing else of the platform.

namespace tw::platform {

// As remove_tree_at, in the folder `dir_fd` (AT_FDCWD: the working folder).
bool remove_tree_at_fd(int dir_fd, const char* name);

}  // namespace tw::platform
