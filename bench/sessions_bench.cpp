// summarize_claude_sessions over a generated corpus, against counting the lines of the same files as `wc -l`
// does, in interleaved pairs, with the files in the page cache. Goal: at most 3 times the time of the line
// count; peak memory flat in file size.
//
//   sessions_bench [pairs [MiB...]]   corpora in $TW_BENCH_DIR (default: <tmp>/tw-sessions-bench)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench/paired_ratio.h"
#include "app/command.h"
#include "commands/sessions/session_log.h"
#include "commands/sessions/sessions_commands.h"
#include "platform/folders.h"
#include "runtime/runtime.h"
#include "sessions_corpus.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ss = tw::commands::sessions;

constexpr std::uint64_t kSeed = 20260305;
constexpr int kCorpusVersion = 1;

// The application as the command sees it, with nothing but a home folder.
class BenchApp final : public tw::app::App {
 public:
  explicit BenchApp(fs::path home) : home_(std::move(home)) {}
  tw::Result<std::shared_ptr<tw::app::SettingsStore>, std::string> settings_store() override {
    return tw::Err{std::string("no store in the benchmark")};
  }
  void emit(std::string_view, std::string) override {}
  tw::app::DialogPick pick(const tw::app::DialogRequest&) override { return {}; }
  tw::Result<tw::Unit, std::string> allow_read_directory(const fs::path&, bool) override {
    return tw::Err{std::string("no scope in the benchmark")};
  }
  std::optional<fs::path> home_dir() override { return home_; }
  fs::path temp_dir() override { return tw::platform::temp_dir(); }
  std::optional<fs::path> own_executable() override { return std::nullopt; }

 private:
  fs::path home_;
};

struct Corpus {
  fs::path home;
  fs::path dir;
  std::vector<std::string> files;
  std::uint64_t bytes = 0;
};

fs::path bench_root() {
  const char* dir = std::getenv("TW_BENCH_DIR");
  return dir != nullptr && dir[0] == '/' ? fs::path(dir) : tw::platform::temp_dir() / "tw-sessions-bench";
}

// The corpus of `mib` MiB, generated on first use and kept for later runs.
const Corpus& corpus(int mib) {
  static std::map<int, Corpus> corpora;
  auto found = corpora.find(mib);
  if (found != corpora.end()) return found->second;
  Corpus c;
  const fs::path base = bench_root() / (std::to_string(mib) + "MiB");
  c.home = base / "home";
  c.dir = c.home / ".claude" / "projects" / "-home-dev-work-demo";
  const std::string stamp = std::to_string(kCorpusVersion) + " " + std::to_string(kSeed) + " " + std::to_string(mib);
  std::string existing;
  {
    std::ifstream in(base / "corpus.stamp");
    std::getline(in, existing);
  }
  if (existing != stamp) {
    std::fprintf(stderr, "generating the %d MiB corpus in %s ...\n", mib, c.dir.c_str());
    const auto stats = tw::bench::generate_session_corpus(c.dir, std::uint64_t(mib) << 20, kSeed);
    std::fprintf(stderr, "  %llu files, %llu lines\n", (unsigned long long)stats.files,
                 (unsigned long long)stats.lines);
    std::ofstream(base / "corpus.stamp") << stamp << "\n";
  }
  for (const auto& entry : fs::directory_iterator(c.dir)) {
    if (entry.path().extension() != ".jsonl") continue;
    c.files.push_back(entry.path().string());
    c.bytes += entry.file_size();
  }
  std::sort(c.files.begin(), c.files.end());
  return corpora.emplace(mib, std::move(c)).first->second;
}

// The peak resident set of this process so far, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Runs a program to its end with standard output captured; 0 when it ran and exited with 0, else -1.
long run_child(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string captured;
  char buf[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) captured.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  if (out != nullptr) *out = std::move(captured);
  return 0;
}

// What `wc -l` does over the same files, here in the process: each file read in the reader's chunk size into
// one buffer written before, and its line feeds counted. (A `wc -l` child would add its own start to the
// baseline, which is most of it for a small corpus.)
std::uint64_t count_lines(const Corpus& c) {
  static std::vector<char> buffer(256 * 1024, '\0');
  std::uint64_t lines = 0;
  for (const std::string& file : c.files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    ::close(fd);
  }
  return lines;
}

tw::app::Outcome summarize(const Corpus& c) {
  auto app = std::make_shared<BenchApp>(c.home);
  return tw::runtime::block_on(
      ss::summarize_claude_sessions(tw::app::CommandInput{app, {{"dir", c.dir.string()}}}));
}

// Peak memory of one whole call in a fresh process, and of the same process doing nothing. (The child
// reports its own high-water mark: the one wait4 gives counts the parent's pages shared until exec.)
void report_memory(const Corpus& c) {
  const std::string self = tw::platform::own_executable()->string();
  std::string report, idle_report;
  run_child({self, "--summarize-once", c.home.string(), c.dir.string()}, &report);
  run_child({self, "--idle"}, &idle_report);
  long peak = 0, idle = 0;
  unsigned long long sets = 0;
  std::sscanf(report.c_str(), "%ld %llu", &peak, &sets);
  std::sscanf(idle_report.c_str(), "%ld", &idle);
  std::printf("  one call in a fresh process: peak resident %.1f MiB (idle process %.1f MiB), key sets %.2f MiB\n",
              peak / 1024.0, idle / 1024.0, static_cast<double>(sets) / (1024.0 * 1024.0));
}

bool measure(int mib, int pairs) {
  const Corpus& c = corpus(mib);
  std::atomic<std::uint64_t> lines{0};
  const auto wc = [&] { lines += count_lines(c); };
  std::string first;
  const auto summary = [&] {
    const tw::app::Outcome out = summarize(c);
    if (!out.ok) {
      std::fprintf(stderr, "the summary failed: %s\n", out.json_text.c_str());
      std::exit(2);
    }
    if (first.empty()) first = out.json_text;
  };
  wc(), summary();  // into the page cache, and the first call's buffers written once
  const auto figures = tw::bench::measure_pairs(pairs, wc, summary);
  const std::string what = "summarize_claude_sessions / counting the lines of the same files, " +
                           std::to_string(mib) + " MiB (" + std::to_string(c.files.size()) + " files)";
  const bool met = tw::bench::report_pairs(what.c_str(), figures, 1e3, "ms", {3.0});
  std::printf("  %s\n", first.substr(0, 400).c_str());
  report_memory(c);
  return met;
}

// Child modes for the memory figures.
int summarize_once(const char* home, const char* dir) {
  Corpus c;
  c.home = home;
  c.dir = dir;
  const tw::app::Outcome out = summarize(c);
  if (!out.ok) return 1;
  const long peak = peak_rss_kib();
  // The call's key sets, measured on a second pass (they grow with distinct keys, not with file size).
  ss::SummaryBuilder builder;
  if (!ss::summarize_log_folder(c.dir, builder).ok()) return 1;
  std::printf("%ld %zu\n", peak, builder.uuids().memory_bytes() + builder.usage_keys().memory_bytes());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--summarize-once") == 0) return summarize_once(argv[2], argv[3]);
  if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) {
    tw::runtime::block_on([]() -> asio::awaitable<int> { co_return 0; }());
    std::printf("%ld\n", peak_rss_kib());
    return 0;
  }
  // sessions_bench [pairs [MiB...]]: by default 15 pairs on 50 MiB and 5 on 2 GiB.
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 0;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i)
    if (std::atoi(argv[i]) > 0) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {50, 2048};
  bool met = true;
  for (const int mib : sizes) met &= measure(mib, pairs > 0 ? pairs : mib <= 100 ? 15 : 5);
  return met ? 0 : 1;
}
