#include "commands/proc/pipe_reader.h"

#include <algorithm>

namespace tw::commands::proc {

bool PipeReader::next(char* buffer, std::size_t size, std::size_t& got) {
  for (;;) {
    if (left_after_stop_) {
      if (*left_after_stop_ == 0) return false;
      size = std::min(size, *left_after_stop_);
    }
    const auto r = platform::read_some(fd_, buffer, size);
    if (r.kind == platform::IoResult::Kind::Data) {
      if (left_after_stop_) *left_after_stop_ -= r.bytes;
      got = r.bytes;
      return true;
    }
    if (r.kind != platform::IoResult::Kind::WouldBlock || left_after_stop_) return false;
    // The wait reports the stop even when bytes came in with it; those are read before giving up.
    const auto w = platform::wait_fd(fd_, false, stop_, -1);
    if (w == platform::IoWait::Stopped)
      left_after_stop_ = platform::readable_bytes(fd_);
    else if (w != platform::IoWait::Ready)
      return false;
  }
}

}  // namespace tw::commands::proc
