// The job keeper: one per child of the program. It starts the child, stays the child subreaper of
// everything the child starts (so an orphan at any depth, in whatever session or group it moved to, comes
// back to it), tells the program when the child ends, and kills the whole tree when the program asks, when
// the program closes the job, and when the program is gone: its end of the job's socket then reads as the
// end of the stream, however the program ended (exit, a signal, SIGKILL).
//
// Kept to plain system calls and statically linked, so that starting it costs little next to the child.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/job_keeper_protocol_posix.h"
#include "platform/proc_stat_posix.h"
#include "platform/remove_tree_posix.h"

extern char** environ;

namespace {

namespace keeper = tw::platform::keeper;

// How long the keeper waits for the killed processes to end before it looks for more.
constexpr int kKillRoundMs = 20;

pid_t g_child = -1;
bool g_child_reported = false;
bool g_child_killed = false;

// With `fd` (>= 0) passed along beside the report.
void report(keeper::Report::Kind kind, int value, int fd = -1) {
  keeper::Report r{kind, value};
  iovec data{&r, sizeof r};
  msghdr msg{};
  msg.msg_iov = &data;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // The program may be gone already; nothing else is to be done then.
  while (::sendmsg(keeper::kChannelFd, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Reaps every ended child; true when no child is left at all.
bool reap_ended() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == g_child && !g_child_reported) {
        g_child_reported = true;
        report(keeper::Report::Exited, status);
      }
      continue;
    }
    if (pid == 0) return false;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

// A pidfd of the child, opened while it cannot have been reaped yet; -1 when the system has none.
int pidfd_of(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// SIGKILL to every process below the keeper. The whole process table is read first, then the tree is
// followed from the keeper down, so a process is found whatever its depth and whatever session it is in.
// A killed process can no longer start one; one that was being started in that moment is found next round.
// The first kill goes to the child alone, without reading the table: the child alone is the usual tree, and
// many jobs ended together must not each read all of it. What the child started comes back to the keeper
// as the child ends and is found by the next round.
void kill_tree() {
  if (!g_child_reported && !g_child_killed) {
    g_child_killed = true;
    ::kill(g_child, SIGKILL);
    return;
  }
  struct Entry {
    pid_t pid, parent;
  };
  std::vector<Entry> table;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      tw::platform::ProcStat stat;
      if (tw::platform::read_proc_stat(::dirfd(proc), e->d_name, stat) && stat.parent > 0)
        table.push_back({static_cast<pid_t>(std::atoi(e->d_name)), stat.parent});
    }
    ::closedir(proc);
  }
  std::vector<pid_t> tree{::getpid()};
  for (std::size_t at = 0; at < tree.size(); ++at)
    for (const Entry& e : table)
      if (e.parent == tree[at]) tree.push_back(e.pid);
  for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
}

// Waits up to ms for a child to end (SIGCHLD on the signalfd).
void wait_child_event(int signal_fd, int ms) {
  pollfd p{signal_fd, POLLIN, 0};
  if (::poll(&p, 1, ms) > 0) {
    signalfd_siginfo info;
    while (::read(signal_fd, &info, sizeof info) > 0) {
    }
  }
}

// Kills until nothing is left below the keeper.
void end_tree(int signal_fd) {
  while (!reap_ended()) {
    kill_tree();
    wait_child_event(signal_fd, kKillRoundMs);
  }
}

void remove_folder(const char* folder) {
  if (folder[0] == '\0') return;
  std::string path(folder);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  tw::platform::remove_tree_at_fd(parent_fd, path.c_str() + slash + 1);
  ::close(parent_fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= keeper::kChildArgv) return 2;
  const char* folder = argv[keeper::kFolderArg];
  // The child gets its standard streams and nothing else, whatever the keeper was started with.
  ::closefrom(keeper::kChannelFd + 1);
  ::fcntl(keeper::kChannelFd, F_SETFD, FD_CLOEXEC);

  // Only the end of the program's socket ends the keeper: a stray SIGTERM must not set its tree free.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const int signal_fd = ::sigprocmask(SIG_BLOCK, &chld, nullptr) == 0
                            ? ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK)
                            : -1;
  // Without the process table the tree could not be found again, so that is a job that cannot be made.
  if (signal_fd < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::access("/proc/self/stat", R_OK) != 0) {
    report(keeper::Report::JobFailed, errno);
    return 1;
  }
  // Held while the job lives, so that a later start of the program leaves the folder to this job.
  if (folder[0] != '\0') {
    const int held = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held >= 0) ::flock(held, LOCK_SH | LOCK_NB);
  }

  // The child gets the descriptor limit the program started with, not the one the program raised it to.
  if (const char* limit_text = argv[keeper::kDescriptorLimitArg]; limit_text[0] != '\0') {
    rlimit limit{};
    char* end = nullptr;
    errno = 0;
    const unsigned long long soft = std::strtoull(limit_text, &end, 10);
    if (errno == 0 && *end == '\0' && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && soft <= limit.rlim_max) {
      limit.rlim_cur = static_cast<rlim_t>(soft);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  const int rc = posix_spawn(&g_child, argv[keeper::kProgramArg], nullptr, &attr, argv + keeper::kChildArgv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    report(keeper::Report::SpawnFailed, rc);
    return 1;
  }
  // The child's pipes must reach their end when the child's tree is done with them, not when the keeper is.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) null >= 0 ? ::dup2(null, fd) : ::close(fd);
  if (null > 2) ::close(null);
  const int child_pidfd = pidfd_of(g_child);
  report(keeper::Report::Started, g_child, child_pidfd);
  if (child_pidfd >= 0) ::close(child_pidfd);

  bool killing = false;
  for (;;) {
    pollfd fds[2] = {{keeper::kChannelFd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    // Once killing, the tree is killed again each round until it is empty: a process started in the moment
    // of a kill is caught by the next one.
    const int n = ::poll(fds, 2, killing ? kKillRoundMs : -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) wait_child_event(signal_fd, 0);
    // An empty tree stays empty: nothing is left that could start a process. Once the child has ended too,
    // the job's work is done and the keeper ends at once rather than wait to be closed.
    if (reap_ended()) {
      if (g_child_reported) return 0;
      killing = false;
    } else if (killing) {
      kill_tree();
    }
    if (n <= 0 || fds[0].revents == 0) continue;
    char command = 0;
    const ssize_t got = ::recv(keeper::kChannelFd, &command, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == 1 && command == keeper::kKill) {
      killing = true;
      kill_tree();
      continue;
    }
    if (got == 1 && command != keeper::kClose) continue;
    end_tree(signal_fd);
    if (got != 1) remove_folder(folder);  // the program is gone: nobody else will
    return 0;
  }
  end_tree(signal_fd);
  remove_folder(folder);
  return 0;
}
