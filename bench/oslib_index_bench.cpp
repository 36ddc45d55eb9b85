// index_os_repo on a generated repository of 2,000 documents, against reading the same files, in interleaved
// pairs. Goal: at most 2 times as long.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/paired_ratio.h"
#include "commands/oslib/oslib_commands.h"
#include "commands/oslib/oslib_repo.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace oslib = tw::commands::oslib;
using tw::test::write_file;

// With an odd count the median is one middle ratio; the alternating order puts the baseline first
// in 21 of the 41 pairs.
constexpr int kPairs = 41;  // unless the first argument says otherwise

// Front matter, six sections, and a fenced bash block in sections 0 and 3 whose line starts with
// '#' without being a heading.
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

// files lists every document in the order written, and the reading baseline reads exactly these;
// the .git files are written directly and left out.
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
    // A minimal git folder whose HEAD names main, with a 40-character ref, for the command's
    // repository check.
    fs::create_directories(root / ".git/refs/heads");
    write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
    write_file(root / ".git/refs/heads/main", std::string(40, 'a') + "\n");
    const char* sections[] = {"docs", "skills", "lessons", "templates"};
    // Indices 3 to 1999 add 1,997 documents to the three above, 2,000 in all; i = 45 gives
    // skills/group-1/topic-1/doc-45.md, cycling through 4 × 10 × 5 = 200 folders.
    for (int i = 3; i < 2000; ++i) {
      // About eight documents per folder: 4 sections, 10 groups each, 5 topics per group.
      const fs::path folder = root / sections[i % 4] / ("group-" + std::to_string(i / 4 % 10)) / ("topic-" + std::to_string(i / 40 % 5));
      add(folder / ("doc-" + std::to_string(i) + ".md"), document(i));
    }
  }
};

// Reads in 64 KiB chunks until read returns 0 or fails, keeping whatever was read before that.
std::string read_whole(const fs::path& p) {
  char buffer[1 << 16];
  std::string data;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return data;
}

// Built once on first use, so the corpus is written before any timing starts.
Corpus& corpus() {
  static Corpus c;
  return c;
}

// A coroutine, so block_on runs the reads on a runtime worker, as the command is run.
asio::awaitable<std::size_t> read_all_on_worker(const Corpus* c) {
  std::size_t total = 0;
  for (const fs::path& p : c->files) total += read_whole(p).size();
  co_return total;
}

std::atomic<std::size_t> g_sink{0};  // keeps the reads and replies from being optimised away

void read_on_worker(const Corpus& c) { g_sink += tw::runtime::block_on(read_all_on_worker(&c)); }

void index_on_worker(const Corpus& c) {
  // No application is passed; the only input is the repository path.
  tw::app::CommandInput input{nullptr, {{"path", c.root.string()}}};
  const tw::app::Outcome out = tw::runtime::block_on(oslib::index_os_repo(std::move(input)));
  if (!out.ok) {
    std::fprintf(stderr, "index_os_repo failed: %s\n", out.json_text.c_str());
    std::exit(2);
  }
  g_sink += out.json_text.size();
}

void read_here(const Corpus& c) {
  for (const fs::path& p : c.files) g_sink += read_whole(p).size();
}

// The command's own steps on the benchmark thread: the check, the walk and the reply, without the worker.
void index_steps_here(const Corpus& c) {
  // An empty result exits before the walk, which needs the checked root.
  const auto checked = oslib::check_os_repo(c.root.string());
  if (!checked) std::exit(2);
  const oslib::LibraryWalk walk = oslib::walk_library(checked->root);
  g_sink += oslib::to_json(checked->validation.root, checked->validation.head, walk.entries, walk.skipped)
                .size();
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = tw::bench::pair_count(argc, argv, kPairs);
  const Corpus& c = corpus();
  // The comma operator runs all four sides once, in order, to warm the page cache and the runtime.
  read_here(c), index_steps_here(c), read_on_worker(c), index_on_worker(c);  // into the page cache
  const tw::bench::PairGoal twice{2.0};
  // Both on a runtime worker, as the command runs.
  const auto command = tw::bench::measure_pairs(pairs, [&] { read_on_worker(c); }, [&] { index_on_worker(c); });
  bool met = tw::bench::report_pairs("index_os_repo / reading the same 2,000 files, on a runtime worker", command,
                                     1e3, "ms", twice);
  // The same comparison on this thread leaves the worker hand-off out of both sides.
  const auto steps = tw::bench::measure_pairs(pairs, [&] { read_here(c); }, [&] { index_steps_here(c); });
  met &= tw::bench::report_pairs("the index's own steps (check, walk, reply) / reading the same files, here", steps,
                                 1e3, "ms", twice);
  // Exits 0 only when both medians are at most 2.
  return met ? 0 : 1;
}
