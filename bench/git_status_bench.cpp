// What git_status adds on top of the git status run it wraps (the same run through the same runner), on a
// repository with 100,000 changed and untracked entries. Goal: at most 10 percent more time (the median of
// paired measurements, so that other load on the machine does not decide the figure); parsing the listing
// and writing the answer alone take at most a tenth of the git run.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "bench/paired_ratio.h"
#include "commands/git/git_commands.h"
#include "commands/git/git_run.h"
#include "commands/git/git_status.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/git_setup.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace git = tw::commands::git;

constexpr int kTracked = 50000;    // committed, then modified
constexpr int kUntracked = 50000;  // never added
constexpr int kPairs = 16;          // unless the first argument says otherwise

void write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

fs::path file_of(const fs::path& repo, const char* kind, int i) {
  return repo / tw::base::format("{}{}", kind, i % 200) / tw::base::format("f {}", i);
}

struct Corpus {
  tw::test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  tw::test::HermeticGitEnv git_env{root / "home", root / "gitconfig", "[init]\n\tdefaultBranch = main\n"};
  fs::path repo;
  std::shared_ptr<tw::test::FakeApp> app;

  Corpus() {
    repo = root / "repo";
    for (int d = 0; d < 200; ++d) {
      fs::create_directories(repo / tw::base::format("t{}", d));
      fs::create_directories(repo / tw::base::format("u{}", d));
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

std::atomic<std::size_t> g_sink{0};  // keeps the outputs from being optimised away

tw::commands::proc::ProcOutput git_itself(const Corpus& c) {
  auto out = git::run_git(c.repo.native(), git::op::status());
  if (!out.ok()) std::abort();
  g_sink += out->stdout_bytes.size();
  return std::move(*out);
}

void command(const Corpus& c) {
  tw::app::Outcome outcome =
      tw::runtime::block_on(git::git_status(tw::app::CommandInput{c.app, {{"path", c.repo.string()}}}));
  if (!outcome.ok) std::abort();
  g_sink += outcome.json_text.size();
}

// The host's own share alone: parsing a listing and writing its JSON answer.
std::size_t parse_and_write(const std::string& listing) {
  auto status = git::parse_porcelain_status(listing);
  if (!status.ok()) std::abort();
  g_sink += git::status_json_text(*status).size();
  return status->entries.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = tw::bench::pair_count(argc, argv, kPairs);
  const Corpus& c = corpus();  // generated before any timing
  const std::string listing = git_itself(c).stdout_bytes;
  command(c);
  const std::size_t entries = parse_and_write(listing);
  std::printf("%zu entries, a listing of %.1f MiB\n", entries, static_cast<double>(listing.size()) / (1 << 20));
  const auto wrapped = tw::bench::measure_pairs(pairs, [&] { git_itself(c); }, [&] { command(c); });
  bool met = tw::bench::report_pairs("git_status / the git status it runs", wrapped, 1e3, "ms", {1.10});
  const auto own = tw::bench::measure_pairs(pairs, [&] { git_itself(c); }, [&] { parse_and_write(listing); });
  met &= tw::bench::report_pairs("parse and JSON alone / the git status it reads", own, 1e3, "ms", {0.10});
  return met ? 0 : 1;
}
