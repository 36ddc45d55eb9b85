/*
 * Waits on descriptors with poll. StopSignal is an eventfd: once it is written it stays readable,
 * so every wait_fd polling it beside its own descriptor wakes. wait_readable polls up to eight
 * read ends at once, and readable_bytes asks FIONREAD. EINTR restarts each poll with the full
 * timeout again.
 */
#include "platform/io_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "base/text.h"

namespace tw::platform {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) throw std::runtime_error("could not make a stop signal: " + base::os_error_text(errno));
}

void StopSignal::set() {
  const std::uint64_t one = 1;
  // Nothing reads the eventfd, so once its counter is nonzero it stays readable; a second set()
  // only adds to it.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

std::size_t readable_bytes(FdView fd) {
  int n = 0;
  // A failed ioctl and a count of zero or less both give 0.
  return ::ioctl(fd.native(), FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

Result<Unit, OsError> wait_readable(std::vector<ReadWait>& fds, int timeout_ms) {
  pollfd polled[8];
  if (fds.size() > std::size(polled)) return Err{OsError{EINVAL}};
  for (std::size_t i = 0; i < fds.size(); ++i) polled[i] = {fds[i].fd.native(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(polled, static_cast<nfds_t>(fds.size()), timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{OsError{errno}};
    // POLLHUP and POLLERR count as ready: the next read sees the end or the failure.
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i].ready = polled[i].revents != 0;
    return Unit{};
  }
}

IoWait wait_fd(FdView fd, bool for_write, const StopSignal& stop, int timeout_ms) {
  pollfd fds[2] = {{fd.native(), static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {stop.fd().native(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoWait::Failed;
    }
    if (n == 0) return IoWait::TimedOut;
    // When the stop signal and the descriptor fire in the same poll, the stop wins.
    if (fds[1].revents != 0) return IoWait::Stopped;
    // POLLHUP and POLLERR count as ready: the next read sees the end, the next write the failure.
    return IoWait::Ready;
  }
}

}  // namespace tw::platform
