#include "platform/job_sweep_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/proc_stat_posix.h"

namespace tw::platform {
namespace {

// A /proc entry's name and the file below it: the name is at most a listing's longest.
constexpr std::size_t kProcFileName = sizeof(dirent::d_name) + sizeof "/environ";

// Whether the process's environment holds `entry` as one whole entry.
bool carries_entry(int proc_fd, const char* pid_text, std::string_view entry) {
  char file[kProcFileName];
  std::snprintf(file, sizeof file, "%s/environ", pid_text);
  UniqueFd fd(::openat(proc_fd, file, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string env;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<std::size_t>(n));
  }
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = std::min(env.find('\0', at), env.size());
    if (std::string_view(env).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

// Whether the child has not ended (a zombie has): only then is the session of its number its own.
bool child_lives(JobChild child) {
  if (child.pid <= 0 || child.pidfd < 0) return false;
  pollfd p{child.pidfd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

constexpr auto kSweepLimit = std::chrono::seconds(10);
constexpr auto kSweepRound = std::chrono::milliseconds(10);

}  // namespace

std::size_t kill_job_round(std::string_view mark, JobChild child) {
  UniqueFd proc_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd.valid()) return 0;
  DIR* dir = ::fdopendir(::fcntl(proc_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return 0;
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  const bool by_session = child.pid > 0 && child.pidfd >= 0;
  std::size_t found = 0;
  std::vector<pid_t> in_session;
  bool child_marked = false;  // the process under the child's number carries the mark
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    struct stat st {};
    ProcStat ps;
    if (pid == self || ::fstatat(proc_fd.get(), e->d_name, &st, 0) != 0 || st.st_uid != user ||
        !read_proc_stat(proc_fd.get(), e->d_name, ps) || ps.state == 'Z' || ps.state == 'X')
      continue;
    const bool marked = carries_entry(proc_fd.get(), e->d_name, mark);
    if (by_session && pid == child.pid) {
      child_marked = marked;
    } else if (marked) {
      if (::kill(pid, SIGKILL) == 0) ++found;
    } else if (by_session && ps.session == child.pid) {
      in_session.push_back(pid);
    }
  }
  ::closedir(dir);
  // Asked after the sessions were read: a child that lives now lived then, so its number was its own and
  // those processes were in its session. The child goes last, so that its end cannot free the number first.
  const bool lives = child_lives(child);
  if (lives)
    for (const pid_t pid : in_session)
      if (::kill(pid, SIGKILL) == 0) ++found;
  if (lives && ::syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0) == 0) {
    ++found;
  } else if (child_marked && ::kill(child.pid, SIGKILL) == 0) {
    // The pidfd call refused, or the child's number held by another of the job: the mark decides, as for
    // every other process.
    ++found;
  }
  return found;
}

void end_job(std::string_view mark, JobChild child) {
  const auto until = std::chrono::steady_clock::now() + kSweepLimit;
  while (kill_job_round(mark, child) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kSweepRound);
}

namespace {

// One round of end_descendants: how many live ones were found.
std::size_t kill_descendants_round(pid_t root) {
  struct Entry {
    pid_t pid, parent;
    bool live;
  };
  std::vector<Entry> table;
  UniqueFd proc_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd.valid()) return 0;
  DIR* dir = ::fdopendir(::fcntl(proc_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    ProcStat ps;
    if (read_proc_stat(proc_fd.get(), e->d_name, ps) && ps.parent > 0)
      table.push_back({static_cast<pid_t>(std::atoi(e->d_name)), ps.parent, ps.state != 'Z' && ps.state != 'X'});
  }
  ::closedir(dir);
  // Zombies are followed too: what an ended process started was handed to the keeper, not lost.
  std::vector<pid_t> tree{root};
  std::size_t found = 0;
  for (std::size_t at = 0; at < tree.size(); ++at)
    for (const Entry& e : table)
      if (e.parent == tree[at]) {
        tree.push_back(e.pid);
        if (e.live && ::kill(e.pid, SIGKILL) == 0) ++found;
      }
  return found;
}

}  // namespace

void end_descendants(pid_t root) {
  const auto until = std::chrono::steady_clock::now() + kSweepLimit;
  while (kill_descendants_round(root) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kSweepRound);
}

}  // namespace tw::platform
