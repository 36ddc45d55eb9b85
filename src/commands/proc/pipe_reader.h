#pragma once
// Reads one output pipe of a child for the run's output readers.
#include <cstddef>
#include <optional>

#include "platform/process.h"

namespace tw::commands::proc {

// Once the run's stop is set, the bytes the pipe holds at that moment are still read: the child wrote them
// before it ended, and a reader that was slow to be scheduled must not lose them. Nothing written after
// them is waited for.
class PipeReader {
 public:
  PipeReader(int fd, const platform::StopSignal& stop) : fd_(fd), stop_(stop) {}

  // Reads the next bytes into buffer; false at the end of the stream, on a read failure, or once the stop
  // is set and what the pipe held then has been read.
  bool next(char* buffer, std::size_t size, std::size_t& got);

 private:
  int fd_;
  const platform::StopSignal& stop_;
  std::optional<std::size_t> left_after_stop_;
};

}  // namespace tw::commands::proc
