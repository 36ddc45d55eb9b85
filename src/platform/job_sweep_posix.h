#pragma once
// Ending a job that its keeper no longer holds: its processes are found by the job's mark and by the
// child's session, since nothing else ties them to the job any more.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::platform {

// The child whose session belongs to the job while it lives: its number and a pidfd of it, which the keeper
// opened before it could reap the child, so that it names the child and no later holder of the number.
struct JobChild {
  pid_t pid = 0;   // 0: none known, so no session is the job's
  int pidfd = -1;  // -1: none, and so no session is the job's either
};

// One round: SIGKILL to every live process of this user that carries `mark` (NAME=VALUE) in its
// environment and, while the child lives, to the child and every process in its session (a session's number
// is its leader's, so while the child lives the session is its own). The child is killed through its pidfd;
// where the system refuses that, by the mark, as every other process. How many were found.
std::size_t kill_job_round(std::string_view mark, JobChild child);
// Round after round until a round finds none (a process being started in one round's moment is found by
// the next), for at most a few seconds.
void end_job(std::string_view mark, JobChild child);
// SIGKILL to every process below `root` in the process table, whatever its session or environment, round
// after round until a round finds none, for at most a few seconds. For a keeper about to be killed: while it
// lives (stopped, say), everything it started is still below it, and once it is gone nothing ties that
// together any more.
void end_descendants(pid_t root);

}  // namespace tw::platform
