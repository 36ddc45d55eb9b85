#pragma once
// The fields of /proc/<pid>/stat that the job's code reads, for the job's sweep and for the job keeper, a
// small program of its own that links nothing else of the platform.
#include <sys/types.h>

#include <cstdint>

namespace tw::platform {

struct ProcStat {
  char state = 0;  // 'Z' and 'X': ended, not yet reaped
  pid_t parent = 0;
  pid_t session = 0;
  // Clock ticks from the system's start to the process's: with the number, it names one process for good.
  std::uint64_t start_time = 0;
};

// Reads the process `pid_text` (a number) below `proc_fd`, an open /proc. False when it is gone.
bool read_proc_stat(int proc_fd, const char* pid_text, ProcStat& stat);
// The same for one process by its number.
bool read_proc_stat(pid_t pid, ProcStat& stat);

}  // namespace tw::platform
