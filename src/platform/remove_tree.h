#pragma once
// Removal of a folder with everything in it, links removed themselves and never followed. Plain system
// calls only: the job keeper, a small program of its own, uses it too.

namespace tw::platform {

// Removes the entry `name` in the folder `dir_fd` (AT_FDCWD: the working folder), a whole folder tree
// included. True when it is gone afterwards (also when it was not there); errno tells a failure.
bool remove_tree_at(int dir_fd, const char* name);

}  // namespace tw::platform
