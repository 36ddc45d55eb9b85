#pragma once
// This process itself: its id, its environment, its image and how it takes writes to a closed pipe.
#include <string>
#include <vector>

#include "platform/fd.h"

namespace tw::platform {

// This process's own id.
long process_id();

// Runs `program` (an absolute path) in place of this process with `args` as its argv (argv[0] included) and the
// environment as it is. Returns only when that failed, with the system's errno; the process goes on unchanged.
OsError replace_process_image(const std::string& program, const std::vector<std::string>& args);

// This process's environment as it is now, NAME=VALUE entries.
std::vector<std::string> environment_snapshot();

// The signals that ask the program to end (terminate, interrupt, hang-up), which it answers as a close.
std::vector<int> ending_signals();

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that no file or connection opened later
// takes a standard stream's number and receives what is written to that stream.
void open_closed_standard_streams();

// Writes to a closed pipe must fail with EPIPE instead of ending the process. Idempotent.
void ignore_sigpipe();

}  // namespace tw::platform
