// The page's time to take 5,000 streamed output lines into the console's log, against the same lines built
// and appended in one batch, in the real window. Streamed: each line goes through the log's line() as a run
// event does, 100 lines to a task (the shell hands the page its events in batches), with the log's own
// batched appends in between, until the run's end puts the rest in and every line is laid out. Batch: the same 5,000 list items appended at once and laid out. The two sides run in
// interleaved pairs, the order swapped every pair; the goal is streamed / batch <= 2.
//
// Run under a display (xvfb-run -a build/release/bench/console_log_bench [pairs]).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/console_window.h"
#include "e2e/app_process.h"
#include "support/temp_dir.h"

namespace {

constexpr double kGoal = 2.0;

// One pair in the page: {streamed, batch} in milliseconds.
constexpr char kPair[] = R"JS(
  const { outputLog } = await import('./console/dom.js');
  const lines = Array.from({ length: 5000 }, (_, i) => ({ seq: i, stream: i % 7 === 0 ? 'stdout' : 'stderr',
    text: `remote: Resolving deltas: ${Math.floor((i * 100) / 5000)}% (${i + 1}/5000), checked object ${i + 1}` }));
  const host = document.createElement('section');
  host.className = 'card';
  document.querySelector('#screen').prepend(host);
  // A task boundary without a timer's clamping: one message through a channel the page keeps.
  window.twHop ??= (() => {
    const channel = new MessageChannel();
    const waiting = [];
    channel.port1.onmessage = () => waiting.shift()?.();
    return () => new Promise((resolve) => { waiting.push(resolve); channel.port2.postMessage(0); });
  })();
  const hop = window.twHop;
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

  async function streamed() {
    const log = outputLog('bench');
    host.replaceChildren(log.node);
    await frame();
    const t0 = performance.now();
    for (let i = 0; i < lines.length; i += 100) {
      for (let j = i; j < i + 100; j++) log.line(lines[j]);
      await hop();
    }
    log.flush();  // as a run's end does
    void log.node.scrollHeight;
    return performance.now() - t0;
  }

  async function batch() {
    const list = document.createElement('ol');
    list.className = 'log';
    host.replaceChildren(list);
    await frame();
    const t0 = performance.now();
    const items = document.createDocumentFragment();
    for (const l of lines) {
      const li = document.createElement('li');
      li.className = l.stream;
      li.dataset.seq = l.seq;
      li.textContent = l.text;
      items.append(li);
    }
    list.append(items);
    list.scrollTop = list.scrollHeight;
    return performance.now() - t0;
  }

  const out = {};
  if (STREAMED_FIRST) { out.streamed = await streamed(); out.batch = await batch(); }
  else { out.batch = await batch(); out.streamed = await streamed(); }
  host.remove();
  return out;
)JS";

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  tw::test::TempDir home;
  tw::test::AppProcess app(TW_APP_PROGRAM, {}, home.path(), {"WEBKIT_DISABLE_COMPOSITING_MODE=1"});
  if (!tw::bench::console_ready(app)) return 2;
  std::printf("load average before: %s\n", load_average().c_str());
  std::vector<double> ratios;
  for (int i = -1; i < pairs; ++i) {  // the first pair warms the page up and is not counted
    std::string body = kPair;
    const std::string flag = "STREAMED_FIRST";
    body.replace(body.find(flag), flag.size(), i % 2 == 0 ? "true" : "false");
    const nlohmann::json r = app.js(body, std::chrono::seconds(120));
    if (!r.contains("streamed")) {
      std::fprintf(stderr, "pair %d failed: %s\n", i, r.dump().c_str());
      return 2;
    }
    const double s = r["streamed"], b = r["batch"];
    if (i < 0) continue;
    ratios.push_back(s / b);
    std::printf("pair %2d (%s first): streamed %8.1f ms, batch %8.1f ms, ratio %.3f\n", i, i % 2 == 0 ? "streamed" : "batch",
                s, b, s / b);
  }
  app.send({{"op", "close"}});
  app.wait_exit();
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                          : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  std::printf("streamed / batch over %zu pairs: min %.3f, median %.3f, max %.3f (goal median <= %.1f): %s\n", ratios.size(),
              ratios.front(), median, ratios.back(), kGoal, median <= kGoal ? "met" : "NOT MET");
  std::printf("load average after: %s\n", load_average().c_str());
  return median <= kGoal ? 0 : 1;
}
