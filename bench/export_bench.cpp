// export_brief_pack of 1,000 files, against a plain loop of write, fsync and rename of the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/export/export_commands.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kFiles = 1000;

std::string rel_path(int i) { return "brief-assets/part-" + std::to_string(i % 10) + "/file-" + std::to_string(i) + ".md"; }
std::string contents(int i) { return std::string(4096 + i % 512, static_cast<char>('a' + i % 26)); }

// Both in turn, alternating which goes first, so that a busy disk weighs on both alike; the ratio is the goal.
void BM_ExportAgainstPlainLoop(benchmark::State& state) {
  tw::test::TempDir app_dir;
  tw::test::TempDir plain_dest;
  tw::test::TempDir export_dest;
  tw::test::FakeApp app(app_dir.path());
  for (int d = 0; d < 10; ++d) fs::create_directories(plain_dest / ("brief-assets/part-" + std::to_string(d)));
  std::vector<std::string> data;
  json files = json::array();
  for (int i = 0; i < kFiles; ++i) {
    data.push_back(contents(i));
    files.push_back({{"relPath", rel_path(i)}, {"contents", {{"kind", "text"}, {"text", data.back()}}}});
  }
  const json args = {{"destDir", export_dest.path().string()}, {"files", files}};
  auto plain = [&] {
    for (int i = 0; i < kFiles; ++i) {
      const std::string target = (plain_dest / rel_path(i)).string();
      const std::string temp = target + ".tmp";
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (::write(fd, data[i].data(), data[i].size()) != static_cast<ssize_t>(data[i].size())) state.SkipWithError("write");
      ::fsync(fd);
      ::close(fd);
      ::rename(temp.c_str(), target.c_str());
    }
  };
  auto command = [&] {
    if (!tw::commands::brief_export::run_export(app, args).ok) state.SkipWithError("export failed");
  };
  using clock = std::chrono::steady_clock;
  double plain_s = 0, command_s = 0;
  bool plain_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_plain = (k == 0) == plain_first;
      const auto t0 = clock::now();
      run_plain ? plain() : command();
      const double s = std::chrono::duration<double>(clock::now() - t0).count();
      (run_plain ? plain_s : command_s) += s;
    }
    plain_first = !plain_first;
  }
  state.counters["plain_ms"] = plain_s * 1000 / static_cast<double>(state.iterations());
  state.counters["export_ms"] = command_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = command_s / plain_s;
}
BENCHMARK(BM_ExportAgainstPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
