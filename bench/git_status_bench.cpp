// What git_status adds on top of the git status run it wraps (the same run through the same runner), on a
// repository with 100,000 changed and untracked entries. Goal: at most 10 percent more time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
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

void BM_GitStatusItself(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto out = git::run_git(c.repo.native(), git::op::status());
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BM_GitStatusCommand(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    tw::app::Outcome outcome =
        tw::runtime::block_on(git::git_status(tw::app::CommandInput{c.app, {{"path", c.repo.string()}}}));
    if (!outcome.ok) state.SkipWithError(outcome.json_text.c_str());
    benchmark::DoNotOptimize(outcome.json_text.data());
  }
}

// The host's own share alone: parsing the same listing and writing its JSON answer.
void BM_ParseAndWriteStatus(benchmark::State& state) {
  const Corpus& c = corpus();
  auto out = git::run_git(c.repo.native(), git::op::status());
  if (!out.ok()) std::abort();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto status = git::parse_porcelain_status(out->stdout_bytes);
    if (!status.ok()) std::abort();
    entries = status->entries.size();
    std::string text = git::status_json_text(*status);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["listing_MiB"] = static_cast<double>(out->stdout_bytes.size()) / (1 << 20);
}

BENCHMARK(BM_GitStatusItself)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK(BM_GitStatusCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK(BM_ParseAndWriteStatus)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

int main(int argc, char** argv) {
  corpus();  // generated before any timing
  benchmark::Initialize(&argc, argv);
  tw::bench::RatioReporter reporter({
      {"BM_GitStatusCommand/iterations:12/real_time", "BM_GitStatusItself/iterations:12/real_time", 1.10, true,
       "git_status / the git status it runs"},
      {"BM_ParseAndWriteStatus/iterations:12/real_time", "BM_GitStatusItself/iterations:12/real_time", 0.10, true,
       "parse and JSON alone / the git status it reads"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter.summarize();
}
