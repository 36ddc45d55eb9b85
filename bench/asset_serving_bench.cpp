// Serving the largest script of an asset table against a bare Brotli decode of the same stream, in one run.
// Goal: serving costs at most 1.2 times the decode (BM_ServeOverDecode, printed at the end as the ratio).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <map>
#include <vector>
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

std::map<std::string, double>& ratios() {
  static std::map<std::string, double> r;
  return r;
}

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

std::string bare_decode(const AssetEntry& e) {
  std::string out(e.served_size, '\0');
  std::size_t size = out.size();
  BrotliDecoderDecompress(e.stored.size(), reinterpret_cast<const std::uint8_t*>(e.stored.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// Both sides alternate within every iteration, so that a change of load on the machine hits both alike; the ratio
// is that of their median times.
void BM_ServeOverDecode(benchmark::State& state) {
  const Table& t = table(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(t.name) + " " + std::string(t.script->key));
  const std::string url = t.context.app_origin + std::string(t.script->key) + "?v=1";
  std::vector<double> serve, decode;
  bool serve_first = false;
  const auto timed = [](auto&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    serve_first = !serve_first;
    const auto do_serve = [&] { benchmark::DoNotOptimize(tw::host::serve_app_asset(t.context, url, t.context.app_origin)); };
    const auto do_decode = [&] { benchmark::DoNotOptimize(bare_decode(*t.script)); };
    if (serve_first) {
      serve.push_back(timed(do_serve));
      decode.push_back(timed(do_decode));
    } else {
      decode.push_back(timed(do_decode));
      serve.push_back(timed(do_serve));
    }
  }
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["serve_us"] = median(serve);
  state.counters["decode_us"] = median(decode);
  state.counters["ratio"] = median(serve) / median(decode);
  ratios()[t.name] = median(serve) / median(decode);
}

BENCHMARK(BM_BareDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeOverDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeAppAsset)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, ratio] : ratios())
    std::printf("serve/decode ratio (%s): %.3f  goal <= 1.20: %s\n", name.c_str(), ratio,
                ratio <= 1.2 ? "met" : "MISSED");
  return 0;
}
