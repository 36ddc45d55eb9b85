// IPC and event throughput of the real application's webview, each against a baseline in the same webview:
//   round trips of a trivial command made one after another by the page, through the bridge and the
//   dispatcher, against a bare script-message echo handler (goal: at most 1.3 times its cost per call);
//   one million run-output events from a worker thread to a page listener, against one script per event.
// The benchmarks run inside the application's event loop and pump it while they wait.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired_ratio.h"
#include "bench/ratio_reporter.h"
#include "bench/page_script.h"
#include "host/run.h"
#include "host/shell_app.h"
#include "shell/ipc_protocol.h"
#include "shell/shell.h"

namespace {

using json = nlohmann::json;

tw::shell::Window* g_window = nullptr;
std::shared_ptr<tw::host::ShellApp> g_app;
std::atomic<int> g_done{0};
std::string g_done_value;

json run_js(const std::string& body) { return tw::bench::run_js(*g_window, body); }

void wait_done() {
  while (g_done.load() == 0) g_main_context_iteration(nullptr, TRUE);
  g_done = 0;
}

// Round trips are measured in pairs: each round times a chunk of echo calls between a chunk of commands and
// a chunk of main-thread calls, the two swapping sides every round, so each side of a pair runs right beside
// its baseline and a change of load on the machine reaches both alike. The verdict is taken on the median of
// the per-round ratios (command chunk / echo chunk of the same round). The page's clock ticks in whole
// milliseconds, so a chunk lasts some hundred of them for its ratio to be read to about 1%.
constexpr int kRounds = 20;
constexpr int kChunk = 1000;

struct CallKind {
  const char* name;
  const char* call;  // an expression in the page that makes one call and yields a promise
};
constexpr CallKind kKinds[] = {
    // A trivial command: through the bridge, the access check and the dispatcher to a runtime worker and back.
    {"command", "window.__TW_IPC__.invoke('git_cancel', { runId: 'bench' })"},
    // The baseline: a bare script-message handler that returns what it receives.
    {"echo", "window.webkit.messageHandlers.bench_echo.postMessage('git_cancel')"},
    // For reading the figures: a call the shell answers on the main thread (the bridge without the hand-offs).
    {"main_thread", "window.__TW_IPC__.invoke('plugin:event|emit', { event: 'nobody-listens' })"},
};
constexpr std::size_t kKindCount = std::size(kKinds);
constexpr double kRoundTripGoal = 1.3;

std::string interleaved_script() {
  std::string calls = "[";
  for (const CallKind& k : kKinds) calls += std::string("() => ") + k.call + ",";
  calls += "]";
  return "const calls = " + calls + ";\n" +
         "const times = calls.map(() => []);\n"
         "const chunk = async (call, n) => { for (let i = 0; i < n; i++) await call().catch(() => {}); };\n"
         "for (const call of calls) await chunk(call, " + std::to_string(kChunk) + ");  // warm-up\n"
         "for (let round = 0; round < " + std::to_string(kRounds) + "; round++) {\n"
         "  const order = round % 2 ? [2, 1, 0] : [0, 1, 2];\n"
         "  for (const k of order) {\n"
         "    const t0 = performance.now();\n"
         "    await chunk(calls[k], " + std::to_string(kChunk) + ");\n"
         "    times[k].push((performance.now() - t0) / " + std::to_string(kChunk) + ");\n"
         "  }\n"
         "}\n"
         "return times;";
}

using tw::bench::median_of;

// Milliseconds per call of every round of every kind, over all iterations; rounds line up across kinds.
std::array<std::vector<double>, kKindCount> g_round_ms;

std::vector<double> round_ratios(std::size_t kind) {
  std::vector<double> out;
  for (std::size_t r = 0; r < g_round_ms[kind].size(); ++r)
    if (g_round_ms[1][r] > 0) out.push_back(g_round_ms[kind][r] / g_round_ms[1][r]);
  return out;
}

void BM_RoundTrip_CommandAgainstBareEcho(benchmark::State& state) {
  const std::string script = interleaved_script();
  for (auto _ : state) {
    const json times = run_js(script);
    if (!times.is_array() || times.size() != kKindCount) {
      state.SkipWithError(times.dump().c_str());
      return;
    }
    for (std::size_t k = 0; k < kKindCount; ++k)
      for (const json& t : times[k]) g_round_ms[k].push_back(t.get<double>());
    double command_ms = 0;
    for (const json& t : times[0]) command_ms += t.get<double>() * kChunk;
    state.SetIterationTime(command_ms / 1000.0);
  }
  state.counters["command_us"] = median_of(g_round_ms[0]) * 1000;
  state.counters["echo_us"] = median_of(g_round_ms[1]) * 1000;
  state.counters["main_thread_us"] = median_of(g_round_ms[2]) * 1000;
  state.counters["ratio"] = median_of(round_ratios(0));
  state.counters["main_thread_ratio"] = median_of(round_ratios(2));
  state.SetItemsProcessed(state.iterations() * kRounds * kChunk);
}

// The verdict of the round trips; false when the goal is not met.
bool report_round_trips() {
  if (g_round_ms[0].empty() || g_round_ms[1].empty()) return true;
  tw::bench::PairedRatios command;
  command.ratios = round_ratios(0);
  for (double ms : g_round_ms[1]) command.baseline_seconds.push_back(ms * kChunk / 1000);
  for (double ms : g_round_ms[0]) command.measured_seconds.push_back(ms * kChunk / 1000);
  std::vector<double> main_thread = round_ratios(2);
  std::sort(main_thread.begin(), main_thread.end());
  if (!main_thread.empty())
    std::printf("for reading, the bridge without the hand-offs: a call the shell answers on the main thread / bare"
                " echo, %.1f us / %.1f us per call; per-pair ratio min %.3f median %.3f max %.3f\n",
                median_of(g_round_ms[2]) * 1000, median_of(g_round_ms[1]) * 1000, main_thread.front(),
                median_of(main_thread), main_thread.back());
  const std::string what =
      "round trip of a trivial command (bridge, dispatcher, runtime worker, main loop) / bare script-message echo, "
      "same webview, rounds of " + std::to_string(kChunk) + " calls a side";
  return tw::bench::report_pairs(what.c_str(),
      command, 1e6 / kChunk, "us per call", {kRoundTripGoal});
}

constexpr std::size_t kEvents = 1'000'000;

std::string line_payload(std::size_t i) {
  return json{{"seq", i}, {"stream", "stdout"}, {"text", "Receiving objects:  42% (4200/10000), 1.20 MiB | 2.40 MiB/s"}}
      .dump();
}

// A page listener that checks the order and reports when the last event arrived. Returns its callback id
// and registration id.
std::pair<std::uint64_t, std::uint64_t> page_listener(const std::string& event, bool listen) {
  const json r = run_js(
      "const ipc = window.__TW_IPC__; let next = 0; let ok = true;\n"
      "const handler = ipc.registerCallback((e) => {\n"
      "  if (e.payload.seq !== next) ok = false;\n"
      "  if (++next === " + std::to_string(kEvents) + ") window.webkit.messageHandlers.bench_done.postMessage(ok ? 'ok' : 'out of order');\n"
      "});\n" +
      (listen ? "const id = await ipc.invoke('plugin:event|listen', { event: " + json(event).dump() + ", handler });\n"
              : "const id = 0;\n") +
      "return [handler, id];");
  return {r[0].get<std::uint64_t>(), r[1].get<std::uint64_t>()};
}

void BM_Events_Batched(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    const std::string event = "bench://line/batched-" + std::to_string(round++);
    page_listener(event, true);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([event] {
      for (std::size_t i = 0; i < kEvents; ++i) g_app->emit(event, line_payload(i));
    }).detach();
    wait_done();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (g_done_value != "ok") state.SkipWithError(g_done_value.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_Events_OneScriptPerEvent(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    const std::string event = "bench://line/scripts-" + std::to_string(round++);
    const auto [callback, id] = page_listener(event, false);
    const std::string token = tw::bench::document_token(*g_window);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([event, callback = callback, id = id, token] {
      for (std::size_t i = 0; i < kEvents; ++i)
        tw::bench::post_script(*g_window,
                               tw::bench::callback_script(token, callback, tw::shell::event_argument(event, id, line_payload(i))));
    }).detach();
    wait_done();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (g_done_value != "ok") state.SkipWithError(g_done_value.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK(BM_RoundTrip_CommandAgainstBareEcho)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events_Batched)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events_OneScriptPerEvent)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int g_argc;
char** g_argv;

}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  tw::host::StartHooks hooks;
  hooks.on_ready = [](tw::shell::Application& shell, std::shared_ptr<tw::host::ShellApp> app) {
    g_app = std::move(app);
    g_window = shell.window("main");
    g_window->when_loaded([&shell] {
      auto* view = static_cast<WebKitWebView*>(g_window->native_webview());
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench_echo", nullptr);
      g_signal_connect(content, "script-message-with-reply-received::bench_echo",
                       G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer) -> gboolean {
                         webkit_script_message_reply_return_value(reply, value);
                         return TRUE;
                       }),
                       nullptr);
      webkit_user_content_manager_register_script_message_handler(content, "bench_done");
      g_signal_connect(content, "script-message-received::bench_done",
                       G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                         char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                         g_done_value = s;
                         g_free(s);
                         g_done = 1;
                       }),
                       nullptr);
      shell.post([&shell] {
        benchmark::Initialize(&g_argc, g_argv);
        tw::bench::RatioReporter reporter({{"BM_Events_Batched/iterations:2/manual_time",
                                            "BM_Events_OneScriptPerEvent/iterations:2/manual_time", 1.0, true,
                                            "one million events, batched / one script per event"}});
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        const bool round_trips_met = report_round_trips();
        const int events = reporter.summarize();
        shell.exit(round_trips_met && events == 0 ? 0 : 1);
      });
    });
  };
  tw::host::start(std::move(hooks));
}
