// Start, capture and reap of a trivial child through the runner, against bare posix_spawn + waitpid.
// Goal: the runner takes at most 1.5 times as long.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "commands/proc/proc.h"

extern char** environ;

namespace {

using namespace tw::commands::proc;

std::filesystem::path g_true;  // /usr/bin/true, installed as "git"

void BM_BareSpawnAndWaitpid(benchmark::State& state) {
  std::string path = g_true.string();
  char* argv[] = {path.data(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

void BM_RunnerCapturedTrivialChild(benchmark::State& state) {
  ProcRequest request;
  request.program = ProcProgram::Git;
  request.cwd = "/";
  for (auto _ : state) {
    auto r = run_proc_captured(request, new_proc_control());
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
}

BENCHMARK(BM_BareSpawnAndWaitpid)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_RunnerCapturedTrivialChild)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const auto folder = tw::bench::make_bin_folder();
  g_true = tw::bench::install(folder, "/usr/bin/true", "git");
  tw::bench::use_only(folder);
  benchmark::Initialize(&argc, argv);
  tw::bench::RatioReporter reporter({{"BM_RunnerCapturedTrivialChild/min_time:2.000/real_time",
                                      "BM_BareSpawnAndWaitpid/min_time:2.000/real_time", 1.5, true,
                                      "runner time / bare spawn time"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::filesystem::remove_all(folder);
  return reporter.summarize();
}
