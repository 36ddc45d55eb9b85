#pragma once
// Runs a function body in a window's page and pumps the main loop until it answers: the benchmarks' one way
// to drive the page from the main thread.
#include <glib.h>

#include <nlohmann/json.hpp>

#include <string>

#include "shell/shell.h"

namespace tw::bench {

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

}  // namespace tw::bench
