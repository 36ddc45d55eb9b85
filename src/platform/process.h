#pragma once
// Child processes: start one in a job that holds everything it starts, watch it, kill the job; and the
// pipe I/O its runner needs (non-blocking ends that a stop signal can wake).
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace tw::platform {

struct SpawnRequest {
  std::string program;              // absolute path of the file to execute
  std::vector<std::string> argv;    // argv[0] included
  std::vector<std::string> env;     // NAME=VALUE, the child's whole environment
  std::filesystem::path cwd;        // opened here, entered by the child before exec
  bool stdin_pipe = false;          // false: standard input is the null device
  // A folder of the run's own that the job removes when it ends because this program is gone (empty:
  // none); it is held against remove_unheld_folders while the job lives.
  std::filesystem::path orphan_folder;
  // Read while the keeper has not yet said that the child runs: once set, the start is given up.
  const std::atomic<bool>* cancelled = nullptr;
};

// A job: the child and every process it starts, at any depth and in whatever session or process group it
// moves to. A keeper process of its own starts the child and holds the tree (job_keeper_protocol.h). The
// tree is killed by kill(), by close() (and so when the Job is dropped) and, by the keeper itself, when
// this program ends in any way, killed included.
//
// Every process of the job carries the job's mark in its environment (kJobMarkName). Should the keeper
// itself die, the tree is no longer held by it: then kill() and close() kill the child, its session and
// every process that carries the mark, round after round until none is left, and so does this program's
// normal exit for a job whose keeper is gone.
class Job {
 public:
  Job(pid_t keeper, UniqueFd channel, UniqueFd keeper_pidfd, pid_t child, std::string mark,
      std::filesystem::path orphan_folder);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  pid_t child_pid() const { return child_; }
  // Readable when the keeper has news for child_ended(); for waits, until the child has ended.
  int event_fd() const { return events_; }
  // Whether the child has ended, without waiting. Fails when the keeper is gone, which leaves the child
  // beyond watching (keeper_lost() then tells). Only one thread asks.
  Result<bool, OsError> child_ended();
  // Waits until the child has ended: its exit code, or 128 + the number of the signal that ended it.
  Result<int, OsError> exit_code();
  // SIGKILL to every process of the job, the child included; returns at once, never fails.
  void kill();
  // Kills what is left of the job and lets the keeper end (waiting a little for it). Idempotent.
  void close();
  // The keeper ended before the child's end was reported.
  bool keeper_lost() const { return keeper_lost_.load(); }

 private:
  friend void end_jobs_without_keeper();
  const pid_t keeper_;
  const pid_t child_;
  const std::string mark_;  // NAME=VALUE
  const std::filesystem::path orphan_folder_;
  std::atomic<bool> keeper_lost_{false};
  std::atomic<bool> keeper_done_{false};  // the keeper ended after it had ended the tree
  const int events_;        // channel_'s descriptor, kept for waits after close()
  std::mutex mu_;           // guards closed_ between kill() and close()
  bool closed_ = false;
  UniqueFd channel_;
  UniqueFd keeper_pidfd_;
  std::optional<int> wait_status_;
};

// Registered by the first job for the program's normal exit: every job whose keeper is gone has its tree
// ended by its mark and its folder removed, since no keeper is left to do that.
void end_jobs_without_keeper();

struct SpawnedChild {
  std::shared_ptr<Job> job;
  UniqueFd stdin_fd;    // write end, non-blocking; invalid when stdin is the null device
  UniqueFd stdout_fd;   // read ends, non-blocking
  UniqueFd stderr_fd;
};

struct SpawnError {
  // Keeper: the job's keeper could not be started, or could not hold a tree, or never said that the child
  // runs; nothing runs. Cancelled: the start was given up on request while the keeper was awaited.
  enum class Stage { Setup, Cwd, Exec, Keeper, Cancelled };
  Stage stage;
  int errno_value;
  std::string detail;  // when set, said in place of the system's text
  std::string keeper;  // the keeper's file, for Stage::Keeper
  bool program_missing() const;  // the file to execute was not there
  std::string text() const;      // detail, else the system's text and " (os error N)"
};

// The environment entry's name that marks every process of one job.
inline constexpr char kJobMarkName[] = "TW_JOB";
// How long the keeper has to say that the child runs before the start is given up.
inline constexpr int kKeeperFirstReportMs = 5000;

// Starts the child in a job: the job's keeper is started in a new session (so no controlling terminal)
// and starts the child in a session of its own, with an empty signal mask and default signal actions.
// Every pipe is close-on-exec in this process, and the keeper gets no descriptor but its standard streams
// and its channel, whatever else this process holds open. The job's mark is added to the environment.
// The keeper is the program named kProgramName beside this program's own file, unless use_job_keeper
// named another.
Result<SpawnedChild, SpawnError> spawn_child(const SpawnRequest& request);
void use_job_keeper(std::filesystem::path keeper);

// Removes the folders in `parent` whose names `is_leftover` accepts, that hold `mark` (a regular file of this
// user's, not a link) and that no live job or hold_folder holds: what a program that was killed left behind
// of the folders it makes, marked as it makes them. Links, unmarked folders and other users' entries are
// left alone.
void remove_unheld_folders(const std::filesystem::path& parent,
                           const std::function<bool(std::string_view name)>& is_leftover, std::string_view mark);
// Holds a folder against remove_unheld_folders for as long as the descriptor stays open (close-on-exec).
// Fails when the path is no folder of its own (a link included), or another is removing it right now.
Result<UniqueFd, OsError> hold_folder(const std::filesystem::path& folder);

// This process's own id.
long process_id();

// Runs `program` (an absolute path) in place of this process with `args` as its argv (argv[0] included) and the
// environment as it is. Returns only when that failed, with the system's errno; the process goes on unchanged.
OsError replace_process_image(const std::string& program, const std::vector<std::string>& args);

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
