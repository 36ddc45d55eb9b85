#pragma once
// Ending a job that its keeper no longer holds: its processes are found by the job's mark and by the
// child's session, since nothing else ties them to the job any more.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::platform {

// The child whose session belongs to the job: its number and its start time (ProcStat::start_time).
struct JobChild {
  pid_t pid = 0;  // 0: none known, so no session is the job's
  std::uint64_t start_time = 0;
};

// One round: SIGKILL to every live process of this user that carries `mark` (NAME=VALUE) in its
// environment or is in the child's session while that session is still the child's. How many were found.
std::size_t kill_job_round(std::string_view mark, JobChild child);
// Round after round until a round finds none (a process being started in one round's moment is found by
// the next), for at most a few seconds.
void end_job(std::string_view mark, JobChild child);

}  // namespace tw::platform
