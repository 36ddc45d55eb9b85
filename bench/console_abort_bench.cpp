// Abort under a flood of output, in the real window: the time from Abort to the run read as ended, with the
// console's QA screen (its log drawing the lines) against a bare listener that only counts them, on the same
// page, the same flooding claude and the same host. Both sides let the flood run for a few seconds first, so
// that the host's queue towards the page is full when Abort comes; the host then still hands over what it
// holds before the run can end, and that is the baseline's own time. The two sides run in interleaved pairs,
// the order swapped every pair; the goal is console / bare <= 1.5.
//
// Run under a display (xvfb-run -a build/release/bench/console_abort_bench [pairs]).
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/paired_ratio.h"
#include "bench/console_window.h"
#include "e2e/app_process.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr double kGoal = 1.5;
constexpr int kFloodMs = 4000;

// The console's side: start a QA run on its screen, let it flood, press Abort, wait for "aborted".
constexpr char kConsole[] = R"JS(
  const $ = (s) => document.querySelector(s);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, ms) => { const end = Date.now() + ms; while (!test()) { if (Date.now() > end) throw new Error('timed out'); await sleep(5); } };
  if ($('#screen').dataset.screen !== 'qa') { location.hash = '#/qa'; await until(() => $('#screen').dataset.screen === 'qa', 10000); }
  $('#qa-path').value = PROJECT;
  $('#qa-start').click();
  await until(() => $('#qa-start-anyway') || $('#qa-status').dataset.kind === 'running', 30000);
  if ($('#qa-start-anyway')) $('#qa-start-anyway').click();
  await until(() => $('#qa-status').dataset.kind === 'running' && !$('#qa-abort').disabled, 30000);
  await sleep(FLOOD_MS);
  const t0 = performance.now();
  $('#qa-abort').click();
  // The end as the console writes it, seen at once: a timer of this script could come only after the
  // console's next task, which draws the log's last lines once the end has been painted.
  const status = $('#qa-status');
  await new Promise((resolve, reject) => {
    const limit = setTimeout(() => (observer.disconnect(), reject(new Error('timed out'))), 120000);
    const seen = () => status.dataset.kind === 'aborted' && (observer.disconnect(), clearTimeout(limit), resolve());
    const observer = new MutationObserver(seen);
    observer.observe(status, { attributes: true, attributeFilter: ['data-kind'] });
    seen();
  });
  return { seconds: (performance.now() - t0) / 1000 };
)JS";

// The bare side: a listener that counts, qa_abort, then qa_status until the run has ended.
constexpr char kBare[] = R"JS(
  const ipc = window.__TW_IPC__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  let n = 0;
  const runId = 'bare-' + Date.now();
  const handler = ipc.registerCallback(() => { n++; });
  const eventId = await ipc.invoke('plugin:event|listen', { event: 'qa://' + runId, handler });
  await ipc.invoke('qa_start', { projectPath: PROJECT, runId });
  await sleep(FLOOD_MS);
  const t0 = performance.now();
  await ipc.invoke('qa_abort', { runId });
  for (;;) {
    const s = await ipc.invoke('qa_status', { runId });
    if (s.state.kind !== 'running') break;
    await sleep(5);
  }
  const seconds = (performance.now() - t0) / 1000;
  await ipc.invoke('plugin:event|unlisten', { event: 'qa://' + runId, eventId });
  ipc.unregisterCallback(handler);
  return { seconds, lines: n };
)JS";

std::string with(std::string body, const std::string& project) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"PROJECT", json(project).dump()},
                            {"FLOOD_MS", std::to_string(kFloodMs)}}) {
    for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + value.size()))
      body.replace(at, key.size(), value);
  }
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = tw::bench::pair_count(argc, argv, 5);
  tw::test::TempDir home, work;
  const fs::path bin = work.path() / "bin", project = work.path() / "flooding";
  fs::create_directories(bin);
  fs::create_directories(project / ".git");
  fs::create_symlink(TW_FAKE_CLAUDE, bin / "claude");
  tw::test::write_file(project / "flood", "for 600 24\n");
  tw::test::write_file(project / "INTERNAL-TEST.md", "# Internal test\n\nPassed.\n");
  tw::test::AppProcess app(TW_APP_PROGRAM, {}, home.path(),
                           {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "PATH=" + bin.string() + ":/usr/bin:/bin",
                            "FAKE_CLAUDE_MODE=flood", "FAKE_CLAUDE_LOG=" + work.path().string()});
  if (!tw::bench::console_ready(app)) return 2;
  bool failed = false;
  const auto side = [&](const char* script) {
    return [&, script]() -> double {
      const json r = app.js(with(script, project.string()), std::chrono::seconds(300));
      if (!r.contains("seconds")) {
        std::fprintf(stderr, "a side failed: %s\n", r.dump().c_str());
        failed = true;
        return 1;
      }
      return r["seconds"].get<double>();
    };
  };
  const auto result = tw::bench::measure_pairs(pairs, side(kBare), side(kConsole));
  app.send({{"op", "close"}});
  app.wait_exit();
  if (failed) return 2;
  const bool met = tw::bench::report_pairs("Abort to ended under a flood: console / bare listener", result, 1, "s",
                                           {kGoal});
  return met ? 0 : 1;
}
