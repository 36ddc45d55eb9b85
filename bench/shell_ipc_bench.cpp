// IPC and event throughput of the real application's webview, each against a baseline in the same webview:
//   round trips of a trivial command through the bridge and the dispatcher, against a bare script-message echo;
//   one million run-output events from a worker thread to a page listener, against one script per event.
// The benchmarks run inside the application's event loop and pump it while they wait.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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

// Runs a function body in the page and pumps the loop until it answers.
json run_js(const std::string& body) {
  bool finished = false;
  json out;
  g_window->call_js(body, [&](tw::Result<std::string, std::string> r) {
    out = r ? json::parse(*r, nullptr, false) : json{{"error", r.error()}};
    finished = true;
  });
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  return out;
}

void wait_done() {
  while (g_done.load() == 0) g_main_context_iteration(nullptr, TRUE);
  g_done = 0;
}

constexpr int kCalls = 2000;

void round_trips(benchmark::State& state, const char* call) {
  const std::string body = std::string("const t0 = performance.now();\nfor (let i = 0; i < ") + std::to_string(kCalls) +
                           "; i++) { await " + call + ".catch(() => {}); }\nreturn performance.now() - t0;";
  for (auto _ : state) {
    const json ms = run_js(body);
    if (!ms.is_number()) {
      state.SkipWithError(ms.dump().c_str());
      return;
    }
    state.SetIterationTime(ms.get<double>() / 1000.0);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_RoundTrip_Command(benchmark::State& state) {
  round_trips(state, "window.__TW_IPC__.invoke('git_cancel', { runId: 'bench' })");
}
void BM_RoundTrip_MainThreadPluginCall(benchmark::State& state) {
  round_trips(state, "window.__TW_IPC__.invoke('plugin:event|emit', { event: 'nobody-listens' })");
}
void BM_RoundTrip_BareEcho(benchmark::State& state) {
  round_trips(state, "window.webkit.messageHandlers.bench_echo.postMessage('git_cancel')");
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
    auto* view = static_cast<WebKitWebView*>(g_window->native_webview());
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([event, callback = callback, id = id, view] {
      for (std::size_t i = 0; i < kEvents; ++i) {
        auto* script = new std::string("__TW_IPC__.run([[" + std::to_string(callback) + "," +
                                       tw::shell::event_argument(event, id, line_payload(i)) + "]])");
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto* s = static_cast<std::string*>(data);
              webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(g_window->native_webview()), s->data(),
                                                  static_cast<gssize>(s->size()), nullptr, nullptr, nullptr, nullptr,
                                                  nullptr);
              return G_SOURCE_REMOVE;
            },
            script, [](gpointer data) { delete static_cast<std::string*>(data); });
      }
      (void)view;
    }).detach();
    wait_done();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (g_done_value != "ok") state.SkipWithError(g_done_value.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK(BM_RoundTrip_Command)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_MainThreadPluginCall)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_BareEcho)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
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
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        shell.exit(0);
      });
    });
  };
  tw::host::start(std::move(hooks));
}
