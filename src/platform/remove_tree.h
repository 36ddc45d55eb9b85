#pragma once
// Removal of a folder with everything in it, links removed themselves and never followed.
#include "platform/fd.h"

namespace tw::platform {

// Removes the entry `name` in the open folder `folder`, a whole folder tree included. True when it is gone
// afterwards (also when it was not there); errno tells a failure.
bool remove_tree_at(FdView folder, const char* name);

}  // namespace tw::platform
