#include "platform/proc_stat_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tw::platform {

bool read_proc_stat(int proc_fd, const char* pid_text, ProcStat& stat) {
  char file[64];
  if (std::snprintf(file, sizeof file, "%s/stat", pid_text) >= static_cast<int>(sizeof file)) return false;
  const int fd = ::openat(proc_fd, file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name may itself hold blanks and parentheses, so the last ')' ends it. After it: the state,
  // the parent, the group, the session, then 15 fields up to the start time.
  const char* end = std::strrchr(buf, ')');
  int parent = 0, group = 0, session = 0;
  unsigned long long start = 0;
  if (end == nullptr ||
      std::sscanf(end + 1, " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &stat.state, &parent, &group, &session, &start) != 5)
    return false;
  stat.parent = parent;
  stat.session = session;
  stat.start_time = start;
  return true;
}

bool read_proc_stat(pid_t pid, ProcStat& stat) {
  char folder[32];
  std::snprintf(folder, sizeof folder, "/proc/%d", static_cast<int>(pid));
  return read_proc_stat(AT_FDCWD, folder, stat);
}

}  // namespace tw::platform
