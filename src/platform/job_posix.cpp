#include "platform/job.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "platform/folders.h"
#include "platform/job_keeper_protocol_posix.h"
#include "platform/job_sweep_posix.h"
#include "platform/proc_stat_posix.h"
#include "platform/remove_tree_posix.h"
#include "platform/this_process.h"
#include "platform/threads.h"

namespace tw::platform {

struct Job::Parts {
  Parts(pid_t keeper_pid, UniqueFd keeper_channel, UniqueFd pidfd, pid_t child_pid, UniqueFd child_fd,
        std::string job_mark, std::filesystem::path folder)
      : keeper(keeper_pid), child_pidfd(std::move(child_fd)), child{child_pid, child_pidfd.get()},
        mark(std::move(job_mark)), orphan_folder(std::move(folder)), channel(std::move(keeper_channel)),
        keeper_pidfd(std::move(pidfd)) {}

  const pid_t owner = ::getpid();  // a forked copy of this process holds none of its jobs
  const pid_t keeper;
  const UniqueFd child_pidfd;  // the keeper's, of the child; invalid when the system has none
  const JobChild child;
  const std::string mark;  // NAME=VALUE
  const std::filesystem::path orphan_folder;
  std::atomic<bool> keeper_lost{false};  // the keeper ended, or was given up, before it had ended the tree
  std::atomic<bool> keeper_done{false};  // the keeper ended after it had ended the tree
  // When the kill that the child's end has not yet answered was sent (steady clock, in ns; 0: none).
  std::atomic<std::int64_t> kill_unanswered_since{0};
  std::mutex mu;                         // guards closed between kill() and close()
  bool closed = false;
  // Held by the one thread that waits for the keeper's end and ends the tree itself when the keeper did
  // not, so that no other returns before the tree is ended.
  std::mutex end_mu;
  bool keeper_reaped = false;  // under end_mu
  // Never closed before the Job goes: close() only shuts it down, so waits on it stay valid.
  const UniqueFd channel;
  const UniqueFd keeper_pidfd;
  std::optional<int> wait_status;
};

bool SpawnError::program_missing() const { return stage == Stage::Exec && errno_value == ENOENT; }
std::string SpawnError::text() const { return detail.empty() ? base::os_error_text(errno_value) : detail; }

namespace {

constexpr int kOutputPipeBytes = 1 << 20;
// How long closing a job waits for its keeper to end, and how long a kill waits for the child's end that
// answers it: a keeper that lets either pass is given up (killed), and the job is ended without it.
constexpr int kKeeperEndMs = 2000;
constexpr int kKeeperAnswerMs = 1000;
// How often a start that waits for the keeper's first word looks at its cancel flag.
constexpr int kStartPollMs = 20;

// A descriptor that a child gets dup2'ed onto a fixed number must not already have that number: dup2 onto
// itself would keep its close-on-exec flag. Moves it to `lowest` or above.
bool above(UniqueFd& fd, int lowest) {
  if (fd.get() >= lowest) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return false;
  fd = UniqueFd(moved);
  return true;
}

// Standard streams: only a process that runs with one of them closed hands out 0, 1 or 2.
bool above_stdio(UniqueFd& fd) { return above(fd, 3); }

namespace keeper = platform::keeper;

// Set by use_job_keeper, possibly from a static initializer, hence a function-local static. Empty: beside
// the program's own file.
struct KeeperOverride {
  std::mutex mu;
  std::filesystem::path program;
};
KeeperOverride& keeper_override() {
  static KeeperOverride o;
  return o;
}

std::string job_keeper_path() {
  {
    auto& o = keeper_override();
    std::lock_guard lock(o.mu);
    if (!o.program.empty()) return o.program.string();
  }
  static const std::string beside = [] {
    const auto own = own_executable();
    return own ? (own->parent_path() / keeper::kProgramName).string() : std::string(keeper::kProgramName);
  }();
  return beside;
}

// One report of the keeper, waiting up to timeout_ms (< 0: without limit). EAGAIN: nothing yet; ECHILD:
// the keeper is gone. A descriptor that came with it lands in `passed`, when given (else it is dropped).
Result<Unit, OsError> receive_report(int fd, keeper::Report& report, int timeout_ms, UniqueFd* passed = nullptr) {
  if (timeout_ms != 0) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, timeout_ms);
      if (n > 0) break;
      if (n == 0) return Err{OsError{EAGAIN}};
      if (errno != EINTR) return Err{OsError{errno}};
    }
  }
  for (;;) {
    iovec data{&report, sizeof report};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passed) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (passed && n > 0)
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
          int got = -1;
          std::memcpy(&got, CMSG_DATA(c), sizeof got);
          *passed = UniqueFd(got);
        }
    if (n == static_cast<ssize_t>(sizeof report)) return Unit{};
    if (n == 0) return Err{OsError{ECHILD}};
    if (n > 0) return Err{OsError{EPROTO}};
    // A keeper that ended with commands unread leaves a reset, which a packet socket reports before the
    // reports still queued; the reset is taken once, so the next read gets them (or the end).
    if (errno == EINTR || errno == ECONNRESET) continue;
    return Err{OsError{errno}};
  }
}

// False when the keeper is gone.
bool send_command(int fd, char command) {
  for (;;) {
    if (::send(fd, &command, 1, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    return errno != EPIPE && errno != ECONNRESET && errno != ENOTCONN && errno != ECONNREFUSED;
  }
}

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Whether the keeper has ended, without reaping it; one reaped already counts as ended.
bool keeper_has_ended(pid_t keeper_pid) {
  siginfo_t info{};
  const int r = ::waitid(P_PID, static_cast<id_t>(keeper_pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return r != 0 || info.si_pid == keeper_pid;
}

// Waits until `until` for the keeper to end; true once it has.
bool wait_keeper_end(pid_t keeper_pid, int pidfd, Clock::time_point until) {
  for (;;) {
    if (keeper_has_ended(keeper_pid)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kKeeperEndMs)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

struct KeeperEnd {
  std::optional<int> status;  // none: not read (reaped in the background, or before)
  bool killed = false;        // it had not ended in time, so it was killed
};

// Reaps the keeper once it has ended; one that has not ended by `until` is killed first, with everything
// below it (a keeper that does not end holds its tree as it was, which only it ties together). One that a kill
// does not end at once either (held up in the system, as a process that takes long to die is) is reaped in
// the background once it ends.
KeeperEnd end_keeper(pid_t keeper_pid, int pidfd, Clock::time_point until) {
  KeeperEnd end;
  if (!wait_keeper_end(keeper_pid, pidfd, until)) {
    end_descendants(keeper_pid);
    ::kill(keeper_pid, SIGKILL);
    end.killed = true;
    if (!wait_keeper_end(keeper_pid, pidfd, Clock::now() + std::chrono::milliseconds(kKeeperEndMs))) {
      std::thread([keeper_pid] {
        name_thread("tw-keeper-reap");
        int ignored = 0;
        while (::waitpid(keeper_pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return end;
    }
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(keeper_pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == keeper_pid) end.status = status;
  return end;
}

KeeperEnd end_keeper_soon(pid_t keeper_pid, int pidfd) {
  return end_keeper(keeper_pid, pidfd, Clock::now() + std::chrono::milliseconds(kKeeperEndMs));
}

// Whether the keeper ended by itself with 0, which it does only once its tree is empty (without reaping it).
bool keeper_ended_its_tree(pid_t keeper_pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(keeper_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == keeper_pid && info.si_code == CLD_EXITED && info.si_status == 0;
}

// Stopped by a signal (or a tracer), so it can neither answer nor end anything.
bool is_stopped(pid_t pid) {
  ProcStat stat;
  return read_proc_stat(pid, stat) && (stat.state == 'T' || stat.state == 't');
}

// Whether posix_spawn's error says that the file itself cannot be run (missing, not executable, no usable
// interpreter), rather than that the system could not start a process just then.
bool file_cannot_run(int code) {
  switch (code) {
    case ENOENT: case ENOTDIR: case ELOOP: case ENAMETOOLONG: case EACCES: case EPERM: case ENOEXEC: case EISDIR:
    case ELIBBAD: case ETXTBSY:
      return true;
    default:
      return false;
  }
}

std::string new_job_mark() {
  static std::atomic<unsigned long long> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s=%ld-%llx-%llu", kJobMarkName, static_cast<long>(::getpid()),
                static_cast<unsigned long long>(now), counter.fetch_add(1) + 1);
  return buf;
}

// The live jobs, for the program's exit: each is closed then, and one whose keeper does not confirm the end
// of its tree is ended by its mark and session.
struct JobTable {
  std::mutex mu;
  std::set<Job*> jobs;
};
JobTable& job_table() {
  static JobTable* table = [] {
    auto* t = new JobTable;  // never destroyed: the exit handler may run after static destructors
    std::atexit(end_jobs_at_exit);
    return t;
  }();
  return *table;
}

void remove_folder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.has_parent_path()) return;
  UniqueFd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) remove_tree_at_fd(parent.get(), folder.filename().c_str());
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return above_stdio(read_end) && above_stdio(write_end);
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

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
  const auto setup_error = [] { return Err{SpawnError{Stage::Setup, errno}}; };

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

  const std::string keeper_path = job_keeper_path();
  const auto keeper_missing = [&keeper_path](int code) {
    return Err{SpawnError{Stage::Keeper, code, {}, keeper_path}};
  };
  // The job's socket: only this process holds its end, so the keeper sees the end of it when this process
  // ends, however that happens.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return setup_error();
  UniqueFd channel(pair[0]), keeper_end(pair[1]);
  if (!above(keeper_end, keeper::kChannelFd + 1)) return setup_error();

  FileActions actions;
  SpawnAttr attr;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  int rc = 0;
  // In this order: each descriptor is used before a dup2 could land on its number. Then everything else
  // goes: what libraries of this program opened without close-on-exec is not the keeper's, nor the child's.
  if ((rc = posix_spawn_file_actions_addfchdir_np(&actions.fa, cwd.get())) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&actions.fa, in_read.get(), 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&actions.fa, out_write.get(), 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&actions.fa, err_write.get(), 2)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&actions.fa, keeper_end.get(), keeper::kChannelFd)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&actions.fa, keeper::kChannelFd + 1)) != 0 ||
      (rc = posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&attr.attr, &empty)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&attr.attr, &all)) != 0)
    return Err{SpawnError{Stage::Setup, rc}};

  std::vector<std::string> args;
  args.reserve(request.argv.size() + keeper::kChildArgv);
  args.push_back(keeper_path);
  args.push_back(request.orphan_folder.native());
  const auto child_limit = descriptor_limit_for_children();
  args.push_back(child_limit ? std::to_string(*child_limit) : std::string());
  args.push_back(request.program);
  args.insert(args.end(), request.argv.begin(), request.argv.end());
  const auto argv = c_strings(args);
  // The job's mark reaches the keeper and, through it, every process of the job; a mark this program
  // inherited is not this job's.
  std::string mark = new_job_mark();
  const std::string_view mark_name(mark.data(), std::strlen(kJobMarkName) + 1);
  std::vector<char*> envp;
  envp.reserve(request.env.size() + 2);
  for (const auto& entry : request.env)
    if (!std::string_view(entry).starts_with(mark_name)) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(mark.data());
  envp.push_back(nullptr);
  pid_t keeper_pid = -1;
  rc = ::posix_spawn(&keeper_pid, keeper_path.c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return file_cannot_run(rc) ? keeper_missing(rc) : Err{SpawnError{Stage::Setup, rc}};
  keeper_end.reset();
  UniqueFd keeper_pidfd;
#ifdef SYS_pidfd_open
  keeper_pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, keeper_pid, 0)));  // close-on-exec by design
#endif

  // The keeper's first word: the child runs, or why it does not. A keeper that says nothing in time, or a
  // start given up meanwhile, is killed with whatever it may have started already.
  keeper::Report first{};
  UniqueFd child_pidfd;
  const auto waited_from = Clock::now();
  const auto waited_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waited_from).count();
  };
  Result<Unit, OsError> got = Err{OsError{EAGAIN}};
  bool given_up = false, silent = false;
  for (;;) {
    const int left = static_cast<int>(std::max<long long>(kKeeperFirstReportMs - waited_ms(), 0));
    got = receive_report(channel.get(), first, request.cancelled ? std::min(left, kStartPollMs) : left, &child_pidfd);
    if (got || got.error().errno_value != EAGAIN) break;
    if (request.cancelled && request.cancelled->load()) {
      given_up = true;
      break;
    }
    if (waited_ms() >= kKeeperFirstReportMs) {
      silent = true;
      break;
    }
  }
  const auto keeper_failed = [&keeper_path](int code, std::string_view what) {
    return Err{SpawnError{Stage::KeeperFailed, code, base::format("its job keeper {} {}", keeper_path, what),
                          keeper_path}};
  };
  if (given_up || silent) {
    const bool stopped = silent && is_stopped(keeper_pid);
    end_descendants(keeper_pid);
    ::kill(keeper_pid, SIGKILL);
    channel.reset();
    end_job(mark, {});
    end_keeper_soon(keeper_pid, keeper_pidfd.get());
    if (given_up) return Err{SpawnError{Stage::Cancelled, ECANCELED}};
    return keeper_failed(ETIMEDOUT, base::format("{}did not report within {} seconds that it had started the program",
                                                 stopped ? "was stopped and " : "", kKeeperFirstReportMs / 1000));
  }
  if (!got) {
    // Ended, or broke its word, before it said anything.
    const int code = got.error().errno_value;
    channel.reset();
    if (code != ECHILD) ::kill(keeper_pid, SIGKILL);
    const auto status = end_keeper_soon(keeper_pid, keeper_pidfd.get()).status;
    end_job(mark, {});
    if (code != ECHILD || !status)
      return keeper_failed(code, base::format("failed before it reported that it had started the program: {}",
                                              base::os_error_text(code)));
    return keeper_failed(code, WIFSIGNALED(*status)
                                   ? base::format("was ended by signal {} before it reported that it had started "
                                                  "the program",
                                                  WTERMSIG(*status))
                                   : base::format("ended with exit code {} before it reported that it had started "
                                                  "the program",
                                                  WEXITSTATUS(*status)));
  }
  if (first.kind != keeper::Report::Started) {
    channel.reset();
    end_keeper_soon(keeper_pid, keeper_pidfd.get());
    if (first.kind == keeper::Report::SpawnFailed) return Err{SpawnError{Stage::Exec, first.value}};
    return keeper_failed(first.value, base::format("could not hold the processes it starts: {}",
                                                   base::os_error_text(first.value)));
  }

  SpawnedChild child;
  child.job = std::make_shared<Job>(std::make_unique<Job::Parts>(
      keeper_pid, std::move(channel), std::move(keeper_pidfd), first.value, std::move(child_pidfd), std::move(mark),
      request.orphan_folder));
  if (request.stdin_pipe) child.stdin_fd = std::move(in_write);
  child.stdout_fd = std::move(out_read);
  child.stderr_fd = std::move(err_read);
  // Failing to switch an end to non-blocking would only make the stop signal slower to take; the
  // ends stay usable either way.
  for (const UniqueFd* fd : {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd})
    if (fd->valid()) set_nonblocking(fd->get());
  return child;
}

void use_job_keeper(std::filesystem::path keeper_program) {
  auto& o = keeper_override();
  std::lock_guard lock(o.mu);
  o.program = std::move(keeper_program);
}

namespace {

// Tells the keeper that the job is closed, once. False when that was done already.
bool close_channel(Job::Parts& p) {
  std::lock_guard lock(p.mu);
  if (p.closed) return false;
  p.closed = true;
  send_command(p.channel.get(), keeper::kClose);
  // Not closed: the channel stays a valid descriptor for a reader that still waits on it. Shutting it down
  // ends the keeper's stream just the same.
  ::shutdown(p.channel.get(), SHUT_WR);
  return true;
}

// Waits until `until` for the keeper's end (killing it if it has not ended by then) and, unless the keeper
// ended the tree, ends the tree by its mark and session. One thread at a time: none goes on while the tree
// may still be left.
void settle_keeper(Job::Parts& p, Clock::time_point until) {
  std::lock_guard lock(p.end_mu);
  if (!p.keeper_reaped) {
    const KeeperEnd end = end_keeper(p.keeper, p.keeper_pidfd.get(), until);
    p.keeper_reaped = true;
    // A keeper ends with 0 only once its tree is empty; any other end left the tree to itself.
    if (end.killed || !end.status || !WIFEXITED(*end.status) || WEXITSTATUS(*end.status) != 0)
      p.keeper_lost.store(true);
    else if (!p.keeper_lost.load())
      p.keeper_done.store(true);
  }
  if (p.keeper_lost.load()) end_job(p.mark, p.child);
}

// A kill the keeper has not answered with the child's end in time.
bool kill_unanswered(const Job::Parts& p) {
  const std::int64_t since = p.kill_unanswered_since.load();
  return since != 0 && now_ns() - since >= std::int64_t{kKeeperAnswerMs} * 1000000;
}

}  // namespace

Job::Job(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {
  auto& table = job_table();
  std::lock_guard lock(table.mu);
  table.jobs.insert(this);
}

Job::~Job() {
  close();
  auto& table = job_table();
  std::lock_guard lock(table.mu);
  table.jobs.erase(this);
}

FdView Job::events() const { return parts_->channel; }

bool Job::keeper_lost() const { return parts_->keeper_lost.load(); }

Result<bool, OsError> Job::child_ended() {
  Parts& p = *parts_;
  while (!p.wait_status) {
    keeper::Report r{};
    auto got = receive_report(p.channel.get(), r, 0);
    if (!got) {
      if (got.error().errno_value == EAGAIN) {
        if (!kill_unanswered(p)) return false;
        // A keeper that lets a kill go unanswered (stopped, say) holds nothing for good: it is killed, and
        // its tree with it by the job's mark and session, so the child has ended by that kill.
        settle_keeper(p, Clock::now());
        p.wait_status = SIGKILL;  // as a wait status: ended by that signal
        return true;
      }
      if (got.error().errno_value == ECHILD) p.keeper_lost.store(true);
      return Err{got.error()};
    }
    if (r.kind == keeper::Report::Exited) {
      p.wait_status = r.value;
      p.kill_unanswered_since.store(0);
    }
  }
  return true;
}

Result<int, OsError> Job::exit_code() {
  Parts& p = *parts_;
  while (!p.wait_status) {
    keeper::Report r{};
    auto got = receive_report(p.channel.get(), r, -1);
    if (!got) {
      if (got.error().errno_value == ECHILD) p.keeper_lost.store(true);
      return Err{got.error()};
    }
    if (r.kind == keeper::Report::Exited) p.wait_status = r.value;
  }
  const int status = *p.wait_status;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

void Job::kill() {
  Parts& p = *parts_;
  std::lock_guard lock(p.mu);
  if (p.closed) return;
  // Without its keeper the job is found by its mark and session; one round here, the rest when the job is
  // closed. A keeper that ended by itself once its tree was empty left nothing to kill: many runs ending
  // together must not each read the whole process table.
  if (p.keeper_lost.load() || !send_command(p.channel.get(), keeper::kKill)) {
    if (!p.keeper_lost.load() && (p.keeper_done.load() || keeper_ended_its_tree(p.keeper))) return;
    p.keeper_lost.store(true);
    kill_job_round(p.mark, p.child);
    return;
  }
  std::int64_t none = 0;
  p.kill_unanswered_since.compare_exchange_strong(none, now_ns());
}

void Job::close() {
  Parts& p = *parts_;
  if (close_channel(p)) settle_keeper(p, Clock::now() + std::chrono::milliseconds(kKeeperEndMs));
}

void end_jobs_at_exit() {
  auto& table = job_table();
  const pid_t self = ::getpid();
  std::lock_guard lock(table.mu);
  std::vector<Job::Parts*> own;
  for (Job* job : table.jobs)
    if (job->parts_->owner == self) own.push_back(job->parts_.get());
  // Every keeper is told first, so that they end their trees side by side.
  for (Job::Parts* p : own) close_channel(*p);
  const auto until = Clock::now() + std::chrono::milliseconds(kKeeperEndMs);
  for (Job::Parts* p : own) {
    settle_keeper(*p, until);
    remove_folder(p->orphan_folder);
  }
}

}  // namespace tw::platform
