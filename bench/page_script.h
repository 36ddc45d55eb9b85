#pragma once
// The benchmarks' ways into a window's page.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <string>

#include "shell/ipc_protocol.h"
#include "shell/shell.h"

namespace tw::bench {

// Runs a function body in the page and pumps the main loop until it answers.
inline nlohmann::json run_js(shell::Window& window, const std::string& body) {
  bool finished = false;
  nlohmann::json out;
  window.call_js(body, [&](Result<std::string, std::string> r) {
    out = r ? nlohmann::json::parse(*r, nullptr, false) : nlohmann::json{{"error", r.error()}};
    finished = true;
  });
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  return out;
}

// The token of the page's document, which its bridge writes into every call's envelope, where a page script can
// read it: a baseline that sends one script per event needs it to make the script the shell would send.
inline std::string document_token(shell::Window& window) {
  const nlohmann::json token = run_js(window, R"JS(
    const real = JSON.stringify;
    let token = "";
    JSON.stringify = function (value, ...rest) {
      if (value && typeof value === "object" && "c" in value) token = value.t;
      return real.call(JSON, value, ...rest);
    };
    try { await window.__TW_IPC__.invoke("plugin:app|version", {}); } catch {}
    JSON.stringify = real;
    return token;
  )JS");
  return token.is_string() ? token.get<std::string>() : std::string();
}

// One callback call as the shell's batch script for the document with this token.
inline std::string callback_script(std::string_view document_token, std::uint64_t callback, std::string_view arg_json) {
  shell::ScriptBatch one;
  one.add(callback, arg_json);
  return one.take(document_token);
}

// Hands one script to the main loop from any thread, to be evaluated there with no answer awaited: a
// baseline's one evaluation per line.
inline void post_script(shell::Window& window, std::string script) {
  struct Post {
    shell::Window* window;
    std::string script;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Post*>(data);
        webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(p->window->native_webview()),
                                            p->script.data(), static_cast<gssize>(p->script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      new Post{&window, std::move(script)}, [](gpointer data) { delete static_cast<Post*>(data); });
}

}  // namespace tw::bench
