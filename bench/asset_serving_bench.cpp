// Serving the largest script of an asset table against a bare Brotli decode of the same stream into a buffer
// already written once (a warm decode), in interleaved pairs. Each served body is given back afterwards, as
// the shell does once WebKit lets go of it. Goal: serving the 2 MiB corpus script costs at most 1.1 times the
// warm decode; the embedded table's script at most 1.2 times.
//
//   asset_serving_bench [pairs]
#include <brotli/decode.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/paired_ratio.h"
#include "host/app_context.h"

namespace tw::host::bench_corpus {
const AssetRecord& embedded_assets();
AppContext build_app_context(const AssetRecord& assets);
}  // namespace tw::host::bench_corpus

namespace {

using tw::host::AppContext;
using tw::host::AssetEntry;

constexpr int kPairs = 301;
constexpr int kBatch = 4;  // requests per side and pair

std::atomic<std::size_t> g_sink{0};  // keeps the bodies from being optimised away

struct Table {
  const char* name;
  AppContext context;
  double goal;
  const AssetEntry* script = nullptr;  // the largest script
};

const AssetEntry* largest_script(const AppContext& context) {
  const AssetEntry* found = nullptr;
  for (const auto& e : context.assets.entries)
    if ((e.key.ends_with(".js") || e.key.ends_with(".mjs")) && (found == nullptr || e.served_size > found->served_size))
      found = &e;
  return found;
}

bool measure(Table& t, int pairs) {
  t.script = largest_script(t.context);
  if (t.script == nullptr) {
    std::fprintf(stderr, "%s: no script in the table\n", t.name);
    return false;
  }
  const AssetEntry& e = *t.script;
  std::string warm(e.served_size, '\0');
  const auto warm_decode = [&] {
    for (int i = 0; i < kBatch; ++i) {
      std::size_t size = warm.size();
      if (BrotliDecoderDecompress(e.stored.size(), reinterpret_cast<const std::uint8_t*>(e.stored.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(warm.data())) != BROTLI_DECODER_RESULT_SUCCESS)
        std::abort();
      g_sink += warm[size / 2];
    }
  };
  const std::string url = t.context.app_origin + std::string(e.key) + "?v=1";
  const auto serve = [&] {
    for (int i = 0; i < kBatch; ++i) {
      auto response = tw::host::serve_app_asset(t.context, url, t.context.app_origin);
      if (response.body.size() != e.served_size) std::abort();
      g_sink += response.body[response.body.size() / 2];
      tw::host::give_back_asset_body(std::move(response.body));
    }
  };
  warm_decode(), serve();  // the first of each writes its buffer once
  const auto figures = tw::bench::measure_pairs(pairs, warm_decode, serve);
  const std::string what = std::string("serve_app_asset / warm Brotli decode, ") + t.name + " " + std::string(e.key) +
                           " (" + std::to_string(e.served_size) + " bytes)";
  return tw::bench::report_pairs(what.c_str(), figures, 1e6 / kBatch, "us/request", {t.goal});
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = tw::bench::pair_count(argc, argv, kPairs);
  Table tables[] = {
      {"embedded", tw::host::build_app_context(tw::host::embedded_assets()), 1.2},
      {"corpus-2MiB", tw::host::bench_corpus::build_app_context(tw::host::bench_corpus::embedded_assets()), 1.1},
  };
  bool met = true;
  for (Table& t : tables) met &= measure(t, pairs);
  return met ? 0 : 1;
}
