// Serving the largest script of an asset table against a bare Brotli decode of the same stream, in one run.
// Goal: serving costs at most 1.2 times the decode.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "host/app_context.h"

namespace tw::host::bench_corpus {
const AssetRecord& embedded_assets();
AppContext build_app_context(const AssetRecord& assets);
}  // namespace tw::host::bench_corpus

namespace {

using tw::host::AppContext;
using tw::host::AssetEntry;

struct Table {
  const char* name;
  AppContext context;
  const AssetEntry* script = nullptr;  // the largest script
};

Table& table(int which) {
  static Table tables[] = {
      {"embedded", tw::host::build_app_context(tw::host::embedded_assets())},
      {"corpus-2MiB", tw::host::bench_corpus::build_app_context(tw::host::bench_corpus::embedded_assets())},
  };
  Table& t = tables[which];
  if (t.script == nullptr)
    for (const auto& e : t.context.assets.entries)
      if ((e.key.ends_with(".js") || e.key.ends_with(".mjs")) &&
          (t.script == nullptr || e.served_size > t.script->served_size))
        t.script = &e;
  return t;
}

void BM_BareDecode(benchmark::State& state) {
  const Table& t = table(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(t.name) + " " + std::string(t.script->key));
  for (auto _ : state) {
    std::string out(t.script->served_size, '\0');
    std::size_t size = out.size();
    const auto r = BrotliDecoderDecompress(t.script->stored.size(),
                                           reinterpret_cast<const std::uint8_t*>(t.script->stored.data()), &size,
                                           reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS) state.SkipWithError("the stream does not decode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.script->served_size));
}

void BM_ServeAppAsset(benchmark::State& state) {
  const Table& t = table(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(t.name) + " " + std::string(t.script->key));
  const std::string url = t.context.app_origin + std::string(t.script->key) + "?v=1";
  for (auto _ : state) {
    auto response = tw::host::serve_app_asset(t.context, url, t.context.app_origin);
    if (response.body.size() != t.script->served_size) state.SkipWithError("the script was not served");
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.script->served_size));
}

BENCHMARK(BM_BareDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeAppAsset)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Prints the ratio of serving to decoding per table after the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median wins over single runs.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.function_name;
      const std::string arg = run.run_name.args;
      if (median || !medians_.contains(name + arg)) times_[arg][name] = run.GetAdjustedRealTime();
      if (median) medians_.insert(name + arg);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [arg, by_name] : times_) {
      if (!by_name.contains("BM_BareDecode") || !by_name.contains("BM_ServeAppAsset")) continue;
      const double ratio = by_name.at("BM_ServeAppAsset") / by_name.at("BM_BareDecode");
      std::printf("serve/decode ratio (%s): %.3f  goal <= 1.20: %s\n", table(std::stoi(arg)).name, ratio,
                  ratio <= 1.2 ? "met" : "MISSED");
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;  // arg -> benchmark -> time
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
