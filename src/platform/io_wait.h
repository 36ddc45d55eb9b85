#pragma once
// Waits on pipe ends: until one of several can be read, or until one end can be read or written unless a
// stop signal comes first; and how much a pipe holds unread.
#include <cstddef>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"

namespace tw::platform {

// Wakes every wait_fd on it once set; never reset.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  void set();
  FdView fd() const { return fd_; }

 private:
  UniqueFd fd_;
};

// How many bytes a pipe holds unread right now (0 when that cannot be told).
std::size_t readable_bytes(FdView fd);

// One descriptor of a wait for input; ready is set when it can be read or has hung up.
struct ReadWait {
  FdView fd;
  bool ready = false;
};
// Waits up to timeout_ms (< 0: without limit) until one of the descriptors (at most eight) is ready.
Result<Unit, OsError> wait_readable(std::vector<ReadWait>& fds, int timeout_ms);

enum class IoWait { Ready, Stopped, TimedOut, Failed };
// Waits until fd is readable (or writable) or the stop signal is set; timeout_ms < 0 waits without limit.
IoWait wait_fd(FdView fd, bool for_write, const StopSignal& stop, int timeout_ms);

}  // namespace tw::platform
