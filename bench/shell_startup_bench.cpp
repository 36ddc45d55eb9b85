// Time from process start to the page's load event: the real start-up (context thread, shell, setup hook,
// bridge, asset server) against a bare GTK window with a WebKit view loading the same page, in interleaved
// pairs. Goal: at most 1.25 times the bare window.
//
// Run under a display (xvfb-run -a build/release/bench/shell_startup_bench [pairs]).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/paired_ratio.h"
#include "e2e/app_process.h"
#include "support/temp_dir.h"

namespace {

constexpr int kPairs = 11;
constexpr double kGoal = 1.25;

// One start to the load event, in seconds; the close and exit that follow are not timed.
double time_to_load(const char* program) {
  tw::test::TempDir home;
  const auto t0 = std::chrono::steady_clock::now();
  tw::test::AppProcess app(program, {}, home.path());
  if (!app.wait_ready()) {
    std::fprintf(stderr, "%s did not load its page\n%s\n", program, app.err().c_str());
    std::exit(2);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  app.send({{"op", "close"}});
  app.wait_exit();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = tw::bench::pair_count(argc, argv, kPairs);
  const auto bare = [] { return time_to_load(TW_BARE_PROGRAM); };
  const auto application = [] { return time_to_load(TW_APP_PROGRAM); };
  bare(), application();  // the first start of each fills the caches and is not counted
  const auto figures = tw::bench::measure_pairs(pairs, bare, application);
  const bool met = tw::bench::report_pairs("start to load event: the application / a bare WebKit window", figures,
                                           1e3, "ms", {kGoal});
  return met ? 0 : 1;
}
