#pragma once
// Child processes: start one in a job that holds everything it starts, watch it, kill the job.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"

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
// moves to. A keeper process of its own starts the child and holds the tree (here, the program of
// job_keeper_protocol_posix.h). The tree is killed by kill(), by close() (and so when the Job is dropped)
// and, by the keeper itself, when this program ends in any way, killed included.
//
// Every process of the job carries the job's mark in its environment (kJobMarkName). Should the keeper
// itself die, the tree is no longer held by it: then kill() and close() kill every process that carries the
// mark and, while the child itself lives, the child and every process in its session, round after round
// until none is left, and so does this program's normal exit. Once the child has ended its number may be
// given to somebody else's session, so then only the mark decides: a process that dropped the mark from its
// environment and stays in the child's session after the child's end is left running when the keeper is
// lost, and so is one that dropped the mark and left the session. A keeper that does not answer (stopped,
// say) still holds its tree below it: every process below it in the process table is killed, then the keeper,
// then the job is ended as above: a kill that the child's end does not follow within a second, a close or an
// exit that the keeper's end does not follow within two.
class Job {
 public:
  // The system's side of a job (its keeper, the channel to it, the child, the mark), which only
  // spawn_child makes.
  struct Parts;
  explicit Job(std::unique_ptr<Parts> parts);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Readable when the keeper has news for child_ended(); for waits, until the child has ended. Stays
  // open until the Job is dropped, close() included.
  FdView events() const;
  // Whether the child has ended, without waiting. Fails when the keeper is gone, which leaves the child
  // beyond watching (keeper_lost() then tells). Only one thread asks. After a kill that the keeper leaves
  // unanswered, ends the job without the keeper and says that the child has ended (by SIGKILL).
  Result<bool, OsError> child_ended();
  // Waits until the child has ended: its exit code, or 128 + the number of the signal that ended it.
  Result<int, OsError> exit_code();
  // SIGKILL to every process of the job, the child included; returns at once, never fails.
  void kill();
  // Kills what is left of the job and lets the keeper end, waiting a little for it: a keeper that has not
  // ended by then is killed, and the tree ended without it. Idempotent: a later call returns at once.
  void close();
  // The keeper ended, or was given up, before it had ended the tree.
  bool keeper_lost() const;

 private:
  friend void end_jobs_at_exit();
  const std::unique_ptr<Parts> parts_;
};

// Registered by the first job for the program's normal exit: every job is closed, and one whose keeper does
// not confirm in time that its tree has ended (or is gone) has its tree ended by its mark and session; then
// its folder is removed, since the program that would have removed it is going.
void end_jobs_at_exit();

struct SpawnedChild {
  std::shared_ptr<Job> job;
  UniqueFd stdin_fd;    // write end, non-blocking; invalid when stdin is the null device
  UniqueFd stdout_fd;   // read ends, non-blocking
  UniqueFd stderr_fd;
};

struct SpawnError {
  // Keeper: the job's keeper's file is missing or cannot be run. KeeperFailed: the keeper started, but could
  // not hold a tree, or ended, stopped or stayed silent before it said that the child runs (detail says
  // which). Nothing runs either way. Cancelled: the start was given up on request while the keeper was
  // awaited.
  enum class Stage { Setup, Cwd, Exec, Keeper, KeeperFailed, Cancelled };
  Stage stage;
  int errno_value;
  std::string detail;  // when set, said in place of the system's text
  std::string keeper;  // the keeper's file, for Stage::Keeper and Stage::KeeperFailed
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

}  // namespace tw::platform
