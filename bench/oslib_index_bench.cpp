// index_os_repo on a generated repository of 2,000 documents, against reading the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/oslib/oslib_commands.h"
#include "commands/oslib/oslib_repo.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace oslib = tw::commands::oslib;
using tw::test::write_file;

std::string document(int i) {
  std::string text = "---\nname: Document " + std::to_string(i) + "\ndescription: \"What document " +
                     std::to_string(i) + " is about\"\n---\n# Document " + std::to_string(i) + "\n\n";
  for (int s = 0; s < 6; ++s) {
    text += "## Section " + std::to_string(s) + "\n\nThe studio's pipeline moves work through gates; each gate has "
            "an owner, a checklist and a record of \"who said yes\".\nLines may carry `code`, tabs\tand more.\n\n";
    if (s % 3 == 0) text += "```bash\n# not a heading\ngit status --porcelain=v2\n```\n\n";
  }
  return text;
}

struct Corpus {
  tw::test::TempDir dir;
  fs::path root = dir / "os";
  std::vector<fs::path> files;

  Corpus() {
    auto add = [&](const fs::path& p, const std::string& text) {
      write_file(p, text);
      files.push_back(p);
    };
    add(root / "README.md", document(0));
    add(root / "docs/00-start-here.md", document(1));
    add(root / "templates/brief.md", document(2));
    fs::create_directories(root / ".git/refs/heads");
    write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
    write_file(root / ".git/refs/heads/main", std::string(40, 'a') + "\n");
    const char* sections[] = {"docs", "skills", "lessons", "templates"};
    for (int i = 3; i < 2000; ++i) {
      // About eight documents per folder: 4 sections, 10 groups each, 5 topics per group.
      const fs::path folder = root / sections[i % 4] / ("group-" + std::to_string(i / 4 % 10)) / ("topic-" + std::to_string(i / 40 % 5));
      add(folder / ("doc-" + std::to_string(i) + ".md"), document(i));
    }
  }
};

std::string read_whole(const fs::path& p) {
  char buffer[1 << 16];
  std::string data;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return data;
}

Corpus& corpus() {
  static Corpus c;
  return c;
}

asio::awaitable<std::size_t> read_all_on_worker(const Corpus* c) {
  std::size_t total = 0;
  for (const fs::path& p : c->files) total += read_whole(p).size();
  co_return total;
}

// Both in turn, both on a runtime worker as the command runs, so that a busy machine weighs on both alike.
void BM_IndexAgainstReading(benchmark::State& state) {
  Corpus& c = corpus();
  using clock = std::chrono::steady_clock;
  double read_s = 0, index_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(tw::runtime::block_on(read_all_on_worker(&c)));
    auto t1 = clock::now();
    tw::app::CommandInput input{nullptr, {{"path", c.root.string()}}};
    const tw::app::Outcome out = tw::runtime::block_on(oslib::index_os_repo(std::move(input)));
    auto t2 = clock::now();
    if (!out.ok) state.SkipWithError(out.json_text.c_str());
    read_s += std::chrono::duration<double>(t1 - t0).count();
    index_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["read_ms"] = read_s * 1000 / static_cast<double>(state.iterations());
  state.counters["index_ms"] = index_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = index_s / read_s;
}
BENCHMARK(BM_IndexAgainstReading)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The command's own steps on the benchmark thread: the check, the walk and the reply, without the worker.
void BM_IndexStepsAgainstReading(benchmark::State& state) {
  Corpus& c = corpus();
  using clock = std::chrono::steady_clock;
  double read_s = 0, index_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (const fs::path& p : c.files) benchmark::DoNotOptimize(read_whole(p));
    auto t1 = clock::now();
    const auto checked = oslib::check_os_repo(c.root.string());
    const oslib::LibraryWalk walk = oslib::walk_library(checked->root);
    const std::string reply =
        oslib::serialize_repo_index(checked->validation.root, checked->validation.head, walk.entries, walk.skipped);
    benchmark::DoNotOptimize(reply);
    auto t2 = clock::now();
    read_s += std::chrono::duration<double>(t1 - t0).count();
    index_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["read_ms"] = read_s * 1000 / static_cast<double>(state.iterations());
  state.counters["index_ms"] = index_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = index_s / read_s;
}
BENCHMARK(BM_IndexStepsAgainstReading)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
