#pragma once
// The one sweep of what a dead owner left in a folder, for held_folders_posix.cpp and files_posix.cpp, so
// that its safety rules live in one place.
#include <cstddef>
#include <functional>
#include <string_view>

namespace tw::platform {

struct Sweep {
  // Files: the leftovers are the temporary files (or links) of writers, whoever wrote them; a live writer
  // holds the folder shared, so the sweep takes the whole folder or nothing. MarkedFolders: the leftovers are
  // folders of this user's holding `mark` (a regular file of this user's); a live holder holds its folder
  // shared, so each is taken, and removed, on its own.
  enum class Kind { Files, MarkedFolders };
  Kind kind;
  std::string_view mark;  // MarkedFolders only
};

// Removes the entries of the folder `dir_fd` whose names `is_leftover` accepts and that the sweep's kind
// allows: a link removed itself and never followed, never one that a live owner holds. How many were
// removed.
std::size_t sweep_leftovers(int dir_fd, const std::function<bool(std::string_view name)>& is_leftover,
                            const Sweep& sweep);

}  // namespace tw::platform
