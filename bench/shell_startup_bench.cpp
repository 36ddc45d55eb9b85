// Time from process start to the page's load event: the real start-up (context thread, shell, setup hook,
// bridge, asset server) against a bare GTK window with a WebKit view loading the same page.
#include <benchmark/benchmark.h>

#include <chrono>

#include "e2e/app_process.h"
#include "support/temp_dir.h"

namespace {

void time_to_load(benchmark::State& state, const char* program) {
  for (auto _ : state) {
    tw::test::TempDir home;
    const auto t0 = std::chrono::steady_clock::now();
    tw::test::AppProcess app(program, {}, home.path());
    if (!app.wait_ready()) {
      state.SkipWithError("the program did not load its page");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    app.send({{"op", "close"}});
    app.wait_exit();
  }
}

void BM_StartToLoad_Application(benchmark::State& state) { time_to_load(state, TW_APP_PROGRAM); }
void BM_StartToLoad_BareWebView(benchmark::State& state) { time_to_load(state, TW_BARE_PROGRAM); }

BENCHMARK(BM_StartToLoad_BareWebView)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToLoad_Application)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
