#pragma once
// This process itself: its id, its environment, its image, its descriptor limit and how it takes writes to a
// closed pipe.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace tw::platform {

// This process's own id.
long process_id();

// Runs `program` (an absolute path) in place of this process with `args` as its argv (argv[0] included), the
// environment as it is and the descriptor limit this process started with. Returns only when that failed,
// with the system's errno; the process goes on unchanged.
OsError replace_process_image(const std::string& program, const std::vector<std::string>& args);

// This process's environment as it is now, NAME=VALUE entries.
std::vector<std::string> environment_snapshot();

// The signals that ask the program to end (terminate, interrupt, hang-up), which it answers as a close.
std::vector<int> ending_signals();

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that no file or connection opened later
// takes a standard stream's number and receives what is written to that stream.
void open_closed_standard_streams();

// Raises this process's soft limit on open descriptors to its hard limit, once, before any thread: a desktop
// session's soft limit (often 1024) is far below what many live runs hold. What this process starts gets the
// soft limit it started with (descriptor_limit_for_children), since programs written for that limit may rely
// on it.
void raise_descriptor_limit();
// The soft limit this process started with, once raise_descriptor_limit raised it; none before.
std::optional<unsigned long long> descriptor_limit_for_children();

// This process's descriptors: how many are open now and how many it may hold (its soft limit).
struct DescriptorRoom {
  std::size_t open = 0;
  std::size_t limit = 0;
  std::size_t left() const { return open < limit ? limit - open : 0; }
};
// A table that is full already reads as open == limit.
DescriptorRoom descriptor_room();

// Writes to a closed pipe must fail with EPIPE instead of ending the process. Idempotent.
void ignore_sigpipe();

}  // namespace tw::platform
