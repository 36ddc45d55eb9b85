// What git_status adds on top of the git status run it wraps (the same run through the same runner), on a
// repository with 100,000 changed and untracked entries. Goal: at most 10 percent more time (the median of
// paired measurements, so that other load on the machine does not decide the figure).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "commands/git/git_commands.h"
#include "commands/git/git_run.h"
#include "commands/git/git_status.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace git = tw::commands::git;

constexpr int kTracked = 50000;    // committed, then modified
constexpr int kUntracked = 50000;  // never added

void write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

fs::path file_of(const fs::path& repo, const char* kind, int i) {
  return repo / (std::string(kind) + std::to_string(i % 200)) / ("f " + std::to_string(i));
}

struct Corpus {
  tw::test::TempDir dir;
  fs::path repo;
  tw::test::ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  std::unique_ptr<tw::test::ScopedEnv> global;
  std::shared_ptr<tw::test::FakeApp> app;

  Corpus() {
    const fs::path root = fs::canonical(dir.path());
    write(root / "gitconfig", "[init]\n\tdefaultBranch = main\n");
    global = std::make_unique<tw::test::ScopedEnv>("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str());
    repo = root / "repo";
    for (int d = 0; d < 200; ++d) {
      fs::create_directories(repo / ("t" + std::to_string(d)));
      fs::create_directories(repo / ("u" + std::to_string(d)));
    }
    for (int i = 0; i < kTracked; ++i) write(file_of(repo, "t", i), "v1\n");
    const std::string git = "git -C '" + repo.string() + "' ";
    sh(git + "init -q && " + git + "config user.name Bench && " + git + "config user.email bench@example.com && " +
       git + "add -A && " + git + "commit -q -m corpus");
    for (int i = 0; i < kTracked; ++i) write(file_of(repo, "t", i), "v2\n");
    for (int i = 0; i < kUntracked; ++i) write(file_of(repo, "u", i), "new\n");
    // One status to let git refresh its index stat data, as any earlier status on the user's machine would have.
    sh(git + "status >/dev/null");
    fs::create_directories(root / "app");
    app = std::make_shared<tw::test::FakeApp>(root / "app");
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

using Clock = std::chrono::steady_clock;

double time_git_itself(const Corpus& c) {
  const auto t0 = Clock::now();
  auto out = git::run_git(c.repo.native(), git::op::status());
  const auto t1 = Clock::now();
  if (!out.ok()) std::abort();
  benchmark::DoNotOptimize(out->stdout_bytes.data());
  return std::chrono::duration<double>(t1 - t0).count();
}

double time_command(const Corpus& c) {
  const auto t0 = Clock::now();
  tw::app::Outcome outcome =
      tw::runtime::block_on(git::git_status(tw::app::CommandInput{c.app, {{"path", c.repo.string()}}}));
  const auto t1 = Clock::now();
  if (!outcome.ok) std::abort();
  benchmark::DoNotOptimize(outcome.json_text.data());
  return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
  std::vector<double> ratios;  // command / git itself, one per pair
  double git_seconds = 0;      // median of the bare runs
  double own_seconds = 0;      // parse and JSON alone
} g_figures;

// Each iteration times the command and the bare run back to back, alternating which goes first, so that
// a load change on the machine hits both sides of a pair alike.
void BM_GitStatusCommandAgainstGitItself(benchmark::State& state) {
  const Corpus& c = corpus();
  time_git_itself(c);
  time_command(c);
  std::vector<double> git_times, command_times;
  bool git_first = true;
  for (auto _ : state) {
    double g, m;
    if (git_first) {
      g = time_git_itself(c);
      m = time_command(c);
    } else {
      m = time_command(c);
      g = time_git_itself(c);
    }
    git_first = !git_first;
    git_times.push_back(g);
    command_times.push_back(m);
    g_figures.ratios.push_back(m / g);
    state.SetIterationTime(m);
  }
  g_figures.git_seconds = median(git_times);
  state.counters["git_ms"] = g_figures.git_seconds * 1e3;
  state.counters["command_ms"] = median(command_times) * 1e3;
  state.counters["ratio"] = median(g_figures.ratios);
}

// The host's own share alone: parsing the same listing and writing its JSON answer.
void BM_ParseAndWriteStatus(benchmark::State& state) {
  const Corpus& c = corpus();
  auto out = git::run_git(c.repo.native(), git::op::status());
  if (!out.ok()) std::abort();
  std::size_t entries = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto status = git::parse_porcelain_status(out->stdout_bytes);
    if (!status.ok()) std::abort();
    entries = status->entries.size();
    std::string text = git::status_json_text(*status);
    benchmark::DoNotOptimize(text.data());
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  g_figures.own_seconds = median(times);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["listing_MiB"] = static_cast<double>(out->stdout_bytes.size()) / (1 << 20);
}

BENCHMARK(BM_GitStatusCommandAgainstGitItself)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(16);
BENCHMARK(BM_ParseAndWriteStatus)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(12);

bool report(const char* what, double ratio, double limit) {
  const bool met = ratio <= limit;
  std::printf("%s: %.3f (goal <= %.2f) %s\n", what, ratio, limit, met ? "met" : "NOT MET");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  corpus();  // generated before any timing
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  bool met = true;
  if (!g_figures.ratios.empty())
    met &= report("git_status / the git status it runs (median of pairs)", median(g_figures.ratios), 1.10);
  if (g_figures.git_seconds > 0 && g_figures.own_seconds > 0)
    met &= report("parse and JSON alone / the git status it reads", g_figures.own_seconds / g_figures.git_seconds, 0.10);
  return met ? 0 : 1;
}
