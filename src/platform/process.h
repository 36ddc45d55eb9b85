#pragma once
// Child processes: start one in a session and process group of its own, watch it, kill its whole group,
// reap it; and the pipe I/O its runner needs (non-blocking ends that a stop signal can wake).
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace tw::platform {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

struct SpawnRequest {
  std::string program;              // absolute path of the file to execute
  std::vector<std::string> argv;    // argv[0] included
  std::vector<std::string> env;     // NAME=VALUE, the child's whole environment
  std::filesystem::path cwd;        // opened here, entered by the child before exec
  bool stdin_pipe = false;          // false: standard input is the null device
};

struct SpawnedChild {
  pid_t pid = -1;       // also the id of its session and process group
  UniqueFd stdin_fd;    // write end, non-blocking; invalid when stdin is the null device
  UniqueFd stdout_fd;   // read ends, non-blocking
  UniqueFd stderr_fd;
  UniqueFd pidfd;       // readable once the child has exited; invalid where the system has none
};

struct SpawnError {
  enum class Stage { Setup, Cwd, Exec };
  Stage stage;
  int errno_value;
  bool program_missing() const;  // the file to execute was not there
  std::string text() const;      // the system's text and " (os error N)"
};

// posix_spawn with a new session (so a new process group and no controlling terminal), an empty signal
// mask and default signal actions, every pipe close-on-exec in this process.
Result<SpawnedChild, SpawnError> spawn_child(const SpawnRequest& request);

// Whether the child has exited, without reaping it: the zombie keeps its group id from being reused,
// so the group can still be killed safely.
Result<bool, OsError> child_exited(pid_t pid);
// Waits up to timeout_ms for the child to exit (woken at once by its pidfd), without reaping it.
Result<bool, OsError> wait_exit_for(pid_t pid, int pidfd, int timeout_ms);
// Waits until the child has exited, without reaping it.
Result<Unit, OsError> wait_child_exited(pid_t pid);
// SIGKILL to every process of the group; failures (the group is already gone) are ignored.
void kill_group(pid_t group);
// Reaps the child: its exit code, or 128 + the signal number that ended it.
Result<int, OsError> reap_child(pid_t pid);

// This process's environment as it is now, NAME=VALUE entries.
std::vector<std::string> environment_snapshot();

// Writes to a closed pipe must fail with EPIPE instead of ending the process. Idempotent.
void ignore_sigpipe();

// A regular file this process may execute (links followed).
bool is_executable_file(const std::filesystem::path& file);
bool is_directory(const std::filesystem::path& folder);

// Wakes every wait_fd on it once set; never reset.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  void set();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct IoResult {
  enum class Kind { Data, End, WouldBlock, Failed };
  Kind kind;
  std::size_t bytes = 0;  // Data: how many
  int errno_value = 0;    // Failed
};
// One read or write; an interrupted call is repeated.
IoResult read_some(int fd, char* buffer, std::size_t size);
IoResult write_some(int fd, const char* data, std::size_t size);

// How many bytes a pipe holds unread right now (0 when that cannot be told).
std::size_t readable_bytes(int fd);

// One descriptor of a wait for input; ready is set when it can be read or has hung up.
struct ReadWait {
  int fd;
  bool ready = false;
};
// Waits up to timeout_ms (< 0: without limit) until one of the descriptors (at most eight) is ready.
Result<Unit, OsError> wait_readable(std::vector<ReadWait>& fds, int timeout_ms);

enum class IoWait { Ready, Stopped, TimedOut, Failed };
// Waits until fd is readable (or writable) or the stop signal is set; timeout_ms < 0 waits without limit.
IoWait wait_fd(int fd, bool for_write, const StopSignal& stop, int timeout_ms);

}  // namespace tw::platform
