/*
 * Starts a child process with posix_spawn in a session of its own, its standard streams wired to
 * pipes or the null device, and supplies the exit waits, reaping, group kill and non-blocking pipe
 * I/O its runner uses. child_exited and wait_exit_for peek at an exit with WNOWAIT, so the status
 * stays for reap_child to collect once. StopSignal's eventfd is polled beside each pipe in
 * wait_fd, so setting it wakes every waiter at once.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "base/text.h"

extern char** environ;

namespace tw::platform {

// Self-move is skipped: reset() first would close the very descriptor that release() then hands
// back.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Gives up ownership without closing; -1 marks this holder empty, and the caller now owns the
// returned number.
int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Negative means empty, so a second reset closes nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Only a failure of posix_spawn itself counts; ENOENT while opening the working folder is
// Stage::Cwd instead.
bool SpawnError::program_missing() const { return stage == Stage::Exec && errno_value == ENOENT; }
std::string SpawnError::text() const { return base::os_error_text(errno_value); }

namespace {

constexpr int kOutputPipeBytes = 1 << 20;

// A descriptor at 0, 1 or 2 would be dup2'ed onto itself in the child and keep its close-on-exec flag;
// move it out of the way (only possible when this process runs with a standard stream closed).
bool above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and sets close-on-exec on the copy; the
  // assignment closes the old low number.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd = UniqueFd(moved);
  return true;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // Both ends are close-on-exec from the start, so no child started meanwhile inherits them; the
  // child gets its ends only through the dup2 file actions.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return above_stdio(read_end) && above_stdio(write_end);
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The pointers point into `items`, which must outlive the result; the trailing null ends the array
// as exec requires.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Destroys the actions on every return path once they are initialised; SpawnAttr below does the
// same for the attributes.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

Result<SpawnedChild, SpawnError> spawn_child(const SpawnRequest& request) {
  using Stage = SpawnError::Stage;
  // Reads errno when called, so it must be called right after the failing call.
  const auto setup_error = [] { return Err{SpawnError{Stage::Setup, errno}}; };

  // Opening the folder here reports a missing or unreadable cwd as Stage::Cwd before anything
  // runs; the child enters it through fchdir.
  UniqueFd cwd(::open(request.cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cwd.valid()) return Err{SpawnError{Stage::Cwd, errno}};
  if (!above_stdio(cwd)) return setup_error();

  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (request.stdin_pipe) {
    if (!make_pipe(in_read, in_write)) return setup_error();
  } else {
    in_read = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_read.valid() || !above_stdio(in_read)) return setup_error();
  }
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return setup_error();
  // Larger output pipes let a chatty child write on while the reader works through a batch; where the
  // system refuses, the default size serves as well.
  ::fcntl(out_write.get(), F_SETPIPE_SZ, kOutputPipeBytes);
  ::fcntl(err_write.get(), F_SETPIPE_SZ, kOutputPipeBytes);

  FileActions actions;
  SpawnAttr attr;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  int rc = 0;
  // These calls return the error number instead of setting errno, so rc carries it. SETSID gives
  // the child a new session, the empty mask unblocks every signal, and the full default set resets
  // every signal's action.
  if ((rc = posix_spawn_file_actions_adddup2(&actions.fa, in_read.get(), 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&actions.fa, out_write.get(), 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&actions.fa, err_write.get(), 2)) != 0 ||
      (rc = posix_spawn_file_actions_addfchdir_np(&actions.fa, cwd.get())) != 0 ||
      (rc = posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&attr.attr, &empty)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&attr.attr, &all)) != 0)
    return Err{SpawnError{Stage::Setup, rc}};

  const auto argv = c_strings(request.argv);
  const auto envp = c_strings(request.env);
  pid_t pid = -1;
  // A program that cannot be run comes back as rc here, which program_missing reads when it is
  // ENOENT.
  rc = posix_spawn(&pid, request.program.c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return Err{SpawnError{Stage::Exec, rc}};

  SpawnedChild child;
  child.pid = pid;
#ifdef SYS_pidfd_open
  // With a pidfd, wait_exit_for can poll for the exit instead of sleeping the whole timeout.
  child.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by design
#endif
  // The child's ends (in_read, out_write, err_write) close when their holders leave scope, so the
  // reader sees end of file once the child's copies close.
  if (request.stdin_pipe) child.stdin_fd = std::move(in_write);
  child.stdout_fd = std::move(out_read);
  child.stderr_fd = std::move(err_read);
  // Failing to switch an end to non-blocking would only make the stop signal slower to take; the
  // ends stay usable either way.
  for (const UniqueFd* fd : {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd})
    if (fd->valid()) set_nonblocking(fd->get());
  return child;
}

// WNOWAIT leaves the child unreaped; under WNOHANG a running child leaves the zeroed si_pid at 0,
// which reads as false.
Result<bool, OsError> child_exited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return Err{OsError{errno}};
  }
}

// Checks, waits up to timeout_ms on the pidfd (or sleeps it all without one), then checks again; a
// timeout of 0 or less only checks, and an interrupted poll falls through to the second check.
Result<bool, OsError> wait_exit_for(pid_t pid, int pidfd, int timeout_ms) {
  auto exited = child_exited(pid);
  if (!exited || *exited || timeout_ms <= 0) return exited;
  if (pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) < 0 && errno != EINTR) return Err{OsError{errno}};
  } else {
    ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
  }
  return child_exited(pid);
}

// Blocks until the child has exited but, with WNOWAIT, leaves it for reap_child.
Result<Unit, OsError> wait_child_exited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return Unit{};
    if (errno != EINTR) return Err{OsError{errno}};
  }
}

// The negative id signals the whole group; 0 and 1 are refused, since kill(0) would hit this
// process's own group and kill(-1) every process it may signal.
void kill_group(pid_t group) {
  if (group > 1) ::kill(-group, SIGKILL);
}

// Collects the status once: SIGKILL (9) gives 128 + 9 = 137, and a status that is neither exit nor
// signal gives 128.
Result<int, OsError> reap_child(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return 128;
    }
    if (r < 0 && errno != EINTR) return Err{OsError{errno}};
  }
}

std::vector<std::string> environment_snapshot() {
  std::vector<std::string> out;
  // Copies each entry, so later changes to the environment leave the result as it was.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool is_executable_file(const std::filesystem::path& file) {
  struct stat st {};
  // stat follows links; AT_EACCESS checks the effective ids, as exec does.
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0;
}

bool is_directory(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The counter starts at 0 and nothing ever reads it, so after the first set it stays readable for
// every poll.
StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) throw std::runtime_error("could not make a stop signal: " + base::os_error_text(errno));
}

void StopSignal::set() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

// End of file is a read of 0; WouldBlock comes only from a non-blocking end; EINTR retries.
IoResult read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return {IoResult::Kind::Data, static_cast<std::size_t>(n)};
    if (n == 0) return {IoResult::Kind::End};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::WouldBlock};
    return {IoResult::Kind::Failed, 0, errno};
  }
}

// With SIGPIPE ignored, a write to a closed pipe comes back as Failed with EPIPE.
IoResult write_some(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) return {IoResult::Kind::Data, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::WouldBlock};
    return {IoResult::Kind::Failed, 0, errno};
  }
}

std::size_t readable_bytes(int fd) {
  int n = 0;
  // A failed ioctl and an empty pipe both give 0.
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

Result<Unit, OsError> wait_readable(std::vector<ReadWait>& fds, int timeout_ms) {
  pollfd polled[8];
  // More than eight descriptors is refused with EINVAL rather than overrunning the array.
  if (fds.size() > std::size(polled)) return Err{OsError{EINVAL}};
  for (std::size_t i = 0; i < fds.size(); ++i) polled[i] = {fds[i].fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(polled, static_cast<nfds_t>(fds.size()), timeout_ms);
    // An interrupted poll starts over with the whole timeout again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{OsError{errno}};
    // POLLHUP and POLLERR count as ready: the next read sees the end or the failure.
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i].ready = polled[i].revents != 0;
    return Unit{};
  }
}

IoWait wait_fd(int fd, bool for_write, const StopSignal& stop, int timeout_ms) {
  pollfd fds[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {stop.fd(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoWait::Failed;
    }
    if (n == 0) return IoWait::TimedOut;
    // The stop is tested first, so a set stop signal wins even when fd is ready as well.
    if (fds[1].revents != 0) return IoWait::Stopped;
    // POLLHUP and POLLERR count as ready: the next read sees the end, the next write the failure.
    return IoWait::Ready;
  }
}

}  // namespace tw::platform
