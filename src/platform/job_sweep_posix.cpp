#include "platform/job_sweep_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

// Whether the session numbered as the child is still the child's. Its number cannot be given out again
// while any process of the session lives, so a session without a leader is taken for the child's; one whose
// leader lives with another start time was made by a process that got the number once it was free.
bool session_is_childs(JobChild child) {
  ProcStat leader;
  return !read_proc_stat(child.pid, leader) || leader.start_time == child.start_time;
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
  std::size_t found = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    struct stat st {};
    ProcStat ps;
    if (pid == self || ::fstatat(proc_fd.get(), e->d_name, &st, 0) != 0 || st.st_uid != user ||
        !read_proc_stat(proc_fd.get(), e->d_name, ps) || ps.state == 'Z' || ps.state == 'X')
      continue;
    const bool in_childs_session = child.pid > 0 && ps.session == child.pid && session_is_childs(child);
    if (in_childs_session || carries_entry(proc_fd.get(), e->d_name, mark))
      if (::kill(pid, SIGKILL) == 0) ++found;
  }
  ::closedir(dir);
  return found;
}

void end_job(std::string_view mark, JobChild child) {
  const auto until = std::chrono::steady_clock::now() + kSweepLimit;
  while (kill_job_round(mark, child) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kSweepRound);
}

}  // namespace tw::platform
