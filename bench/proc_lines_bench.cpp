// 1 GiB of short lines streamed through the runner's line splitting, against the same bytes through cat
// on a pipe. Goal: the runner reaches at least half of cat's throughput.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>


#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "commands/proc/proc.h"

extern char** environ;

namespace {

using namespace tw::commands::proc;

constexpr std::size_t kLineBytes = 64;  // the line feed included
constexpr std::size_t kTotalBytes = std::size_t{1} << 30;
constexpr std::size_t kLines = kTotalBytes / kLineBytes;
const std::string kGeneratorStep = "lines=out:" + std::to_string(kLines) + ":" + std::to_string(kLineBytes);

std::filesystem::path g_generator;  // the fake child, installed as "git"

class CountingSink : public OutputLineSink {
 public:
  // Both readers may call at once, but each only for its own stream: one counter per stream needs no lock.
  void on_line(const ProcLine& line) override { bytes[static_cast<int>(line.stream)] += line.text.size() + 1; }
  std::uint64_t total() const { return bytes[0] + bytes[1]; }
  std::uint64_t bytes[2] = {0, 0};
};

void BM_CatThroughAPipe(benchmark::State& state) {
  std::string gen = g_generator.string(), step = kGeneratorStep, cat = "/usr/bin/cat";
  char* gen_argv[] = {gen.data(), step.data(), nullptr};
  char* cat_argv[] = {cat.data(), nullptr};
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe failed");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t to_pipe, from_pipe;
    posix_spawn_file_actions_init(&to_pipe);
    posix_spawn_file_actions_adddup2(&to_pipe, fds[1], 1);
    posix_spawn_file_actions_init(&from_pipe);
    posix_spawn_file_actions_adddup2(&from_pipe, fds[0], 0);
    posix_spawn_file_actions_adddup2(&from_pipe, null, 1);
    pid_t gen_pid, cat_pid;
    posix_spawn(&gen_pid, gen.c_str(), &to_pipe, nullptr, gen_argv, environ);
    posix_spawn(&cat_pid, cat.c_str(), &from_pipe, nullptr, cat_argv, environ);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(null);
    int status;
    waitpid(gen_pid, &status, 0);
    waitpid(cat_pid, &status, 0);
    posix_spawn_file_actions_destroy(&to_pipe);
    posix_spawn_file_actions_destroy(&from_pipe);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

void BM_RunnerStreamedLines(benchmark::State& state) {
  ProcRequest request;
  request.program = ProcProgram::Git;
  request.args = {kGeneratorStep};
  request.cwd = "/";
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    auto r = run_proc_streamed(request, sink, new_proc_control());
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    if (sink->total() != kTotalBytes) state.SkipWithError("lines lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

BENCHMARK(BM_CatThroughAPipe)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunnerStreamedLines)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  const auto folder = tw::bench::make_bin_folder();
  g_generator = tw::bench::install(folder, TW_FAKE_CHILD, "git");
  tw::bench::use_only(folder);
  benchmark::Initialize(&argc, argv);
  tw::bench::RatioReporter reporter({{"BM_RunnerStreamedLines/iterations:5/real_time",
                                      "BM_CatThroughAPipe/iterations:5/real_time", 0.5, false,
                                      "runner throughput / cat throughput"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::filesystem::remove_all(folder);
  return reporter.summarize();
}
