// The real application under a flood of run output: a QA run whose claude (the test fake) writes 200-byte
// lines as fast as its pipe takes them for a window of seconds, while the page listens and makes quick calls
// one after another. Each pair of the run measures, in turn (the order turning each pair):
//   idle:   the same window with no run: the program's peak memory and the quick calls' round trips;
//   flood:  the window with the run: peak memory, round trips, and the lines the page received per second;
//   script: lines delivered with one script evaluation per line (the 1M-event benchmark's baseline).
// A round trip is what the page sees from its call to its answer, timed finer than the page clock's coarse step.
// Goals, per pair: flood peak minus idle peak at most 64 MiB; p99 round trip under the flood at most 5 times
// the idle one; flood lines per second at least the one-script-per-line rate.
// TW_FLOOD_SECONDS (default 20) sets the window, TW_FLOOD_PAIRS (default 3) the pairs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/page_script.h"
#include "host/run.h"
#include "host/shell_app.h"
#include "shell/ipc_protocol.h"
#include "shell/shell.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Set in the on_ready hook and used by every run_js call, all of them on the main loop.
tw::shell::Window* g_window = nullptr;
// Project folder passed to qa_start. main fills it with a .git folder and a flood file.
fs::path g_project;
int g_seconds = 20;
int g_pairs = 3;
// Each line is 200 bytes: a ten-digit sequence number, a space and 189 x characters.
constexpr int kLineBytes = 200;
constexpr long kScriptLines = 100'000;

json run_js(const std::string& body) { return tw::bench::run_js(*g_window, body); }

// Current resident size in KiB, read as tokens: each key is checked, and the rest of its line is
// skipped. It returns 0 when the key is not found.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// The program's peak resident memory while it is watched.
class PeakWatch {
 public:
  // Sampling starts at construction, every 5 ms, so spikes shorter than that can be missed. Only
  // this thread writes peak_.
  PeakWatch() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  // Must be called exactly once before destruction, because the thread is joined only here.
  long stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  // Declared after the atomics, so both are initialized before the thread's loop first reads them.
  std::thread thread_;
};

// Installed once per document and guarded by window.__bench. It returns the handler id that the
// run and script_per_line deliver lines through. onLine marks the run bad when a line's leading
// number differs from the count so far, which catches gaps, repeats and reordering. flood starts
// the run, makes quick calls for the window, polls qa_status until the run stops, then waits until
// no line arrives for 300 ms. The rate is lines over the time from the first line to the last.
constexpr char kPage[] = R"JS(
if (!window.__bench) {
  const ipc = window.__TW_IPC__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const B = { lines: 0, bad: false, first: 0, last: 0 };
  const onLine = (text) => {
    if (Number(text.slice(0, 10)) !== B.lines) B.bad = true;
    if (B.lines++ === 0) B.first = performance.now();
    B.last = performance.now();
  };
  const handler = ipc.registerCallback((e) => onLine(e.payload.text));
  const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
  // The page's clock moves in coarse steps (its resolution is reduced against timing attacks). A round trip is
  // timed finer than a step: the call starts right on a step, and at its answer the page spins to the next
  // step; the spins left, against the spins a whole step takes, tell where in its step the answer came.
  const nextStep = () => {
    const t = performance.now();
    let n;
    while ((n = performance.now()) === t) {}
    return n;
  };
  const spinsToStep = () => {
    const t = performance.now();
    let k = 0;
    while (performance.now() === t) ++k;
    return k;
  };
  const clock = { step: 0, spins: 0 };
  const calibrate = () => {
    const steps = [], spins = [];
    let t = nextStep();
    for (let i = 0; i < 40; ++i) {
      spins.push(spinsToStep());
      const n = performance.now();
      steps.push(n - t);
      t = n;
    }
    spins.sort((a, b) => a - b);
    clock.step = Math.min(...steps);
    clock.spins = quantile(spins, 0.5);
  };
  // Quick calls one after another for `ms`: their round trips in milliseconds (p50, p99) and their count.
  const quick = async (ms) => {
    calibrate();
    const times = [];
    const until = performance.now() + ms;
    while (performance.now() < until) {
      const t0 = nextStep();
      await ipc.invoke("git_cancel", { runId: "bench" });
      const t1 = performance.now();
      const left = Math.min(1, spinsToStep() / clock.spins);
      times.push(t1 + clock.step * (1 - left) - t0);
    }
    times.sort((a, b) => a - b);
    return { p50: quantile(times, 0.5), p99: quantile(times, 0.99), calls: times.length, step: clock.step,
             spins: clock.spins };
  };
  window.__bench = {
    handler,
    reset() { Object.assign(B, { lines: 0, bad: false, first: 0, last: 0 }); },
    quick,
    async flood(project, runId, ms) {
      this.reset();
      await ipc.invoke("plugin:event|listen", { event: "qa://" + runId, handler });
      await ipc.invoke("qa_start", { projectPath: project, runId });
      const q = await quick(ms);
      for (;;) {
        const s = await ipc.invoke("qa_status", { runId });
        if (s.state.kind !== "running") break;
        await sleep(50);
      }
      for (let seen = -1; seen !== B.lines;) {
        seen = B.lines;
        await sleep(300);
      }
      return { ...q, lines: B.lines, bad: B.bad, perSecond: B.lines / ((B.last - B.first) / 1000) };
    },
    async untilLines(n) {
      while (B.lines < n) await sleep(5);
      return { lines: B.lines, bad: B.bad, perSecond: B.lines / ((B.last - B.first) / 1000) };
    },
  };
}
return window.__bench.handler;
)JS";

// For n 42 this gives "0000000042 " followed by 189 x characters, which the page parses back with
// slice(0, 10).
std::string numbered_line(long n) {
  char number[16];
  std::snprintf(number, sizeof number, "%010ld", n);
  return std::string(number) + " " + std::string(kLineBytes - 11, 'x');
}

// One evaluation per line, from a worker thread through the main loop, as a run would have without batches.
json script_per_line(std::uint64_t callback) {
  // Clears the count so that the numbering checked by onLine starts at 0 again.
  run_js("window.__bench.reset(); return true;");
  // The detached thread posts one script per line, tagged with the document token so that each
  // reaches this page. The function does not wait on the thread itself; it waits on the page
  // below.
  std::thread([callback, token = tw::bench::document_token(*g_window)] {
    for (long i = 0; i < kScriptLines; ++i) {
      const std::string payload = json{{"seq", i}, {"stream", "stdout"}, {"text", numbered_line(i)}}.dump();
      tw::bench::post_script(*g_window, tw::bench::callback_script(token, callback,
                                                                   tw::shell::event_argument("qa://script", 1, payload)));
    }
  }).detach();
  // Returns only after the page has counted all 100,000 lines.
  return run_js("return await window.__bench.untilLines(" + std::to_string(kScriptLines) + ");");
}

struct Pair {
  double memory_mib = 0, p99_ratio = 0, rate_ratio = 0;
  double idle_p99 = 0, flood_p99 = 0, flood_rate = 0, script_rate = 0;
  long flood_lines = 0;
  bool ok = true;
};

// Measures the idle and flood windows, each under its own PeakWatch, in an order that alternates
// between pairs, then runs the script baseline. Each pair gets its own run id.
Pair measure_pair(int index, std::uint64_t callback) {
  Pair p;
  const std::string ms = std::to_string(g_seconds * 1000);
  json idle, flood, script;
  long idle_peak = 0, flood_peak = 0;
  auto run_idle = [&] {
    PeakWatch watch;
    idle = run_js("return await window.__bench.quick(" + ms + ");");
    idle_peak = watch.stop();
  };
  auto run_flood = [&] {
    PeakWatch watch;
    // The project path is quoted by json dump so that it forms a valid JavaScript string literal.
    flood = run_js("return await window.__bench.flood(" + json(g_project.string()).dump() + ", 'flood-" +
                   std::to_string(index) + "', " + ms + ");");
    flood_peak = watch.stop();
  };
  if (index % 2 == 0) run_idle(), run_flood();
  else run_flood(), run_idle();
  script = script_per_line(callback);
  // A missing bad field counts as bad. A missing p99 means the quick calls produced no result.
  if (!idle.contains("p99") || !flood.contains("p99") || flood.value("bad", true) || script.value("bad", true)) {
    std::printf("pair %d failed: idle %s flood %s script %s\n", index, idle.dump().c_str(), flood.dump().c_str(),
                script.dump().c_str());
    p.ok = false;
    return p;
  }
  // Difference of the two peaks in MiB. For example, 512000 KiB under the flood and 460800 KiB
  // idle give 50 MiB, within the 64 MiB goal.
  p.memory_mib = static_cast<double>(flood_peak - idle_peak) / 1024.0;
  p.idle_p99 = idle["p99"];
  p.flood_p99 = flood["p99"];
  // For example, an idle p99 of 0.4 ms and a flood p99 of 1.6 ms give 4, which meets the goal of
  // 5.
  p.p99_ratio = p.flood_p99 / p.idle_p99;
  p.flood_rate = flood["perSecond"];
  p.flood_lines = flood["lines"];
  p.script_rate = script["perSecond"];
  p.rate_ratio = p.flood_rate / p.script_rate;
  std::printf("pair %d: peak %+.1f MiB (idle %.1f, flood %.1f MiB); round trip p50/p99 %.3f/%.3f ms idle (%ld "
              "calls), %.3f/%.3f ms flood (%ld calls); flood %ld lines at %.0f/s, one script per line %.0f/s; page "
              "clock step %.3f ms, %ld spins\n",
              index, p.memory_mib, idle_peak / 1024.0, flood_peak / 1024.0, idle["p50"].get<double>(), p.idle_p99,
              idle["calls"].get<long>(), flood["p50"].get<double>(), p.flood_p99, flood["calls"].get<long>(),
              p.flood_lines, p.flood_rate, p.script_rate, idle["step"].get<double>(), idle["spins"].get<long>());
  std::fflush(stdout);
  return p;
}

// The goal must hold for every pair, so an upper bound is checked against the largest value and a
// lower bound against the smallest. Rates of 0.9, 1.2 and 1.5 report median 1.2 and NOT MET. v
// must not be empty.
bool report(const char* what, std::vector<double> v, double goal, bool at_most, const char* unit) {
  std::sort(v.begin(), v.end());
  const double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  const bool met = at_most ? v.back() <= goal : v.front() >= goal;
  std::printf("%s: min %.3f, median %.3f, max %.3f%s (goal %s %.2f%s, every pair) %s\n", what, v.front(), med,
              v.back(), unit, at_most ? "<=" : ">=", goal, unit, met ? "met" : "NOT MET");
  return met;
}

void run_all(tw::shell::Application& shell) {
  // The page script must run first, because its return value is the callback that script_per_line
  // posts through.
  const std::uint64_t callback = run_js(kPage).get<std::uint64_t>();
  std::vector<Pair> pairs;
  for (int i = 0; i < g_pairs; ++i) {
    pairs.push_back(measure_pair(i, callback));
    // The first failed pair ends the program with status 1, and nothing is reported.
    if (!pairs.back().ok) return shell.exit(1);
  }
  std::vector<double> memory, p99, rate;
  for (const Pair& p : pairs) memory.push_back(p.memory_mib), p99.push_back(p.p99_ratio), rate.push_back(p.rate_ratio);
  double load[3] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    // -1 as the first figure marks a load average that could not be parsed.
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("%d pairs of %d s windows, load average %.2f %.2f %.2f\n", g_pairs, g_seconds, load[0], load[1], load[2]);
  bool met = report("peak memory during the flood minus the idle window's", memory, 64, true, " MiB");
  met &= report("p99 quick-call round trip, flood / idle", p99, 5, true, "");
  met &= report("flood lines per second / one script per line", rate, 1, false, "");
  shell.exit(met ? 0 : 1);
}

}  // namespace

int main() {
  // A non-numeric value parses as 0 and is raised to 1.
  if (const char* s = std::getenv("TW_FLOOD_SECONDS")) g_seconds = std::max(1, std::atoi(s));
  if (const char* s = std::getenv("TW_FLOOD_PAIRS")) g_pairs = std::max(1, std::atoi(s));
  const fs::path bin = tw::bench::make_bin_folder();
  tw::bench::install(bin, TW_FAKE_CLAUDE, "claude");
  tw::bench::use_only(bin);
  ::setenv("FAKE_CLAUDE_MODE", "flood", 1);
  g_project = bin / "project";
  fs::create_directories(g_project / ".git");
  // Writes the window length and line size into the project as a single line.
  std::ofstream(g_project / "flood") << "for " << g_seconds << " " << kLineBytes << "\n";

  tw::host::StartHooks hooks;
  hooks.on_ready = [](tw::shell::Application& shell, std::shared_ptr<tw::host::ShellApp>) {
    g_window = shell.window("main");
    // run_all is posted to the main loop after the page loads, so every run_js call runs with the
    // page present.
    g_window->when_loaded([&shell] { shell.post([&shell] { run_all(shell); }); });
  };
  tw::host::start(std::move(hooks));
}
