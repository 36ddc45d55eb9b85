#pragma once
// The benchmarks' ways into a window's page.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <string>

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
