// Start, capture and reap of a trivial child through the runner, which holds it in a job (a keeper process
// that starts it), against a bare posix_spawn + waitpid of the same program. Goal: at most 2 times as long.
// The job alone (start through the keeper, wait, close) is shown beside it.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_support.h"
#include "bench/paired_ratio.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/run_control.h"
#include "commands/proc/runner.h"
#include "platform/job.h"
#include "platform/this_process.h"

extern char** environ;

namespace {

using namespace tw::commands::proc;

constexpr int kPairs = 201;  // unless the first argument says otherwise
constexpr int kBatch = 10;  // children per side and pair

std::filesystem::path g_true;  // /usr/bin/true, installed as "git"

void bare_spawn_and_waitpid() {
  std::string path = g_true.string();
  char* argv[] = {path.data(), nullptr};
  for (int i = 0; i < kBatch; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

void runner_captured() {
  ProcRequest request;
  request.program = ProcProgram::Git;
  request.cwd = "/";
  for (int i = 0; i < kBatch; ++i)
    if (!run_proc_captured(request, new_proc_control()).ok()) std::abort();
}

void job_alone() {
  tw::platform::SpawnRequest request;
  request.program = g_true.string();
  request.argv = {request.program};
  request.env = tw::platform::environment_snapshot();
  request.cwd = "/";
  for (int i = 0; i < kBatch; ++i) {
    auto child = tw::platform::spawn_child(request);
    if (!child || !child->job->exit_code().ok()) std::abort();
    child->job->close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = tw::bench::pair_count(argc, argv, kPairs);
  const auto folder = tw::bench::make_bin_folder();
  g_true = tw::bench::install(folder, "/usr/bin/true", "git");
  tw::bench::use_only(folder);
  tw::platform::ignore_sigpipe();
  for (int i = 0; i < 3; ++i) bare_spawn_and_waitpid(), runner_captured(), job_alone();  // warm caches

  const auto runner = tw::bench::measure_pairs(pairs, bare_spawn_and_waitpid, runner_captured);
  const auto job = tw::bench::measure_pairs(pairs, bare_spawn_and_waitpid, job_alone);
  const double us_per_child = 1e6 / kBatch;
  const bool met = tw::bench::report_pairs("run_proc_captured of true / bare posix_spawn + waitpid", runner,
                                           us_per_child, "us/child", {2.0});
  tw::bench::report_pairs("the job alone (spawn_child, exit_code, close) / bare posix_spawn + waitpid", job,
                          us_per_child, "us/child", {2.0});
  std::filesystem::remove_all(folder);
  return met ? 0 : 1;
}
