#pragma once
// Drops files on whatever window lies at a point of the virtual display, as a file manager does: an XDND
// source of its own that offers the files as "text/uri-list", moves over the point and drops.
#include <chrono>
#include <string>
#include <vector>

namespace tw::test {

struct DropOutcome {
  bool target_found = false;  // a window that takes drops lies at the point
  bool accepted = false;      // the target's last status before the drop accepted it
  bool data_sent = false;     // the target asked for the files and got them
  bool finished = false;      // the target reported the drop done
  std::string error;
};

// Drops the files (absolute paths) at (x, y), root coordinates, and waits for the target to finish.
DropOutcome drop_files(int x, int y, const std::vector<std::string>& paths,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tw::test
