// Short lines streamed through the runner's line splitting (the child in its job), against the same bytes
// through cat on a pipe. Goal: the runner's splitting reaches at least half of cat's throughput, into a sink
// that only counts. Shown beside it, for reading: the same into the system's sink, which encodes every line as
// its run event's payload (the application's emit counts the payload bytes and drops them). That path's goal
// is the page's: what reaches a listening page is held by shell_flood_bench.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "bench/bench_support.h"
#include "app/app.h"
#include "bench/paired_ratio.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/proc_line.h"
#include "commands/proc/run_control.h"
#include "commands/proc/runner.h"

extern char** environ;

namespace {

using namespace tw::commands::proc;

constexpr int kPairs = 9;  // unless the first argument says otherwise
constexpr std::size_t kLineBytes = 64;  // the line feed included
constexpr std::size_t kTotalBytes = std::size_t{1} << 28;
constexpr std::size_t kLines = kTotalBytes / kLineBytes;
const std::string kGeneratorStep = "lines=out:" + std::to_string(kLines) + ":" + std::to_string(kLineBytes);

std::filesystem::path g_generator;  // the fake child, installed as "git"

class CountingSink : public OutputLineSink {
 public:
  // Both streams may call at once, but each only for its own stream: one counter per stream needs no lock.
  void on_line(const ProcLine& line) override { bytes[static_cast<int>(line.stream)] += line.text.size() + 1; }
  std::uint64_t total() const { return bytes[0] + bytes[1]; }
  std::uint64_t bytes[2] = {0, 0};
};

// The application as the event sink sees it: every emitted payload is counted and dropped.
class CountingApp final : public tw::app::App {
 public:
  tw::Result<std::shared_ptr<tw::app::SettingsStore>, std::string> settings_store() override {
    return tw::Err{std::string("no store in the benchmark")};
  }
  void emit(std::string_view, std::string payload_json) override {
    payload_bytes.fetch_add(payload_json.size(), std::memory_order_relaxed);
    events.fetch_add(1, std::memory_order_relaxed);
  }
  tw::app::DialogPick pick(const tw::app::DialogRequest&) override { return {}; }
  tw::Result<tw::Unit, std::string> allow_read_directory(const std::filesystem::path&, bool) override {
    return tw::Err{std::string("no scope in the benchmark")};
  }
  std::optional<std::filesystem::path> home_dir() override { return std::nullopt; }
  std::filesystem::path temp_dir() override { return "/tmp"; }
  std::optional<std::filesystem::path> own_executable() override { return std::nullopt; }

  std::atomic<std::uint64_t> payload_bytes{0}, events{0};
};

void cat_through_a_pipe() {
  std::string gen = g_generator.string(), step = kGeneratorStep, cat = "/usr/bin/cat";
  char* gen_argv[] = {gen.data(), step.data(), nullptr};
  char* cat_argv[] = {cat.data(), nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t to_pipe, from_pipe;
  posix_spawn_file_actions_init(&to_pipe);
  posix_spawn_file_actions_adddup2(&to_pipe, fds[1], 1);
  posix_spawn_file_actions_init(&from_pipe);
  posix_spawn_file_actions_adddup2(&from_pipe, fds[0], 0);
  posix_spawn_file_actions_adddup2(&from_pipe, null, 1);
  pid_t gen_pid, cat_pid;
  if (posix_spawn(&gen_pid, gen.c_str(), &to_pipe, nullptr, gen_argv, environ) != 0 ||
      posix_spawn(&cat_pid, cat.c_str(), &from_pipe, nullptr, cat_argv, environ) != 0)
    std::abort();
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(null);
  int status;
  waitpid(gen_pid, &status, 0);
  waitpid(cat_pid, &status, 0);
  posix_spawn_file_actions_destroy(&to_pipe);
  posix_spawn_file_actions_destroy(&from_pipe);
}

// The generator's run as the runner is asked for it.
ProcRequest generator_request() {
  ProcRequest request;
  request.program = ProcProgram::Git;
  request.args = {kGeneratorStep};
  request.cwd = "/";
  return request;
}

void runner_streamed_lines() {
  const ProcRequest request = generator_request();
  auto sink = std::make_shared<CountingSink>();
  if (!run_proc_streamed(request, sink, new_proc_control()).ok() || sink->total() != kTotalBytes) std::abort();
}

void runner_streamed_events() {
  const ProcRequest request = generator_request();
  auto app = std::make_shared<CountingApp>();
  auto sink = std::make_shared<EventLineSink>(app, "bench://line");
  if (!run_proc_streamed(request, sink, new_proc_control()).ok() || app->events.load() != kLines) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = tw::bench::pair_count(argc, argv, kPairs);
  const auto folder = tw::bench::make_bin_folder();
  g_generator = tw::bench::install(folder, TW_FAKE_CHILD, "git");
  tw::bench::use_only(folder);
  cat_through_a_pipe(), runner_streamed_lines(), runner_streamed_events();  // warm caches
  const tw::bench::PairGoal half_of_cat{0.5, true, true};
  const auto lines = tw::bench::measure_pairs(count, cat_through_a_pipe, runner_streamed_lines);
  bool met = tw::bench::report_pairs("runner throughput / cat throughput (256 MiB of 64-byte lines, counted)", lines,
                                     1e3, "ms", half_of_cat);
  const auto events = tw::bench::measure_pairs(count, cat_through_a_pipe, runner_streamed_events);
  tw::bench::report_pairs("runner throughput / cat throughput (256 MiB of 64-byte lines, each encoded as its run event)",
                          events, 1e3, "ms", {.limit = 0, .at_least = true, .invert = true, .figure_only = true});
  std::filesystem::remove_all(folder);
  return met ? 0 : 1;
}
