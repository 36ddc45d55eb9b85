#pragma once
// Folders of the program's own that outlive a killed program: each is held while it is in use, and what no
// live holder holds any more is swept away later.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "platform/fd.h"

namespace tw::platform {

// Removes the folders in `parent` whose names `is_leftover` accepts, that hold `mark` (a regular file of this
// user's, not a link) and that no live job or hold_folder holds: what a program that was killed left behind
// of the folders it makes, marked as it makes them. Links, unmarked folders and other users' entries are
// left alone.
void remove_unheld_folders(const std::filesystem::path& parent,
                           const std::function<bool(std::string_view name)>& is_leftover, std::string_view mark);
// Holds a folder against remove_unheld_folders for as long as the descriptor stays open (close-on-exec).
// Fails when the path is no folder of its own (a link included), or another is removing it right now.
Result<UniqueFd, OsError> hold_folder(const std::filesystem::path& folder);

}  // namespace tw::platform
