#pragma once
// The console's window for the benchmarks that drive it: waits for the page and for the console's own start.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "e2e/app_process.h"

namespace tw::bench {

// True once the console has loaded its settings; otherwise says why on standard error.
inline bool console_ready(tw::test::AppProcess& app) {
  if (!app.wait_ready()) {
    std::fprintf(stderr, "the window did not load its page\n%s\n", app.err().c_str());
    return false;
  }
  const nlohmann::json ready = app.js(R"JS(
    const end = Date.now() + 20000;
    while (document.documentElement.dataset.ready !== 'true' && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
    return document.documentElement.dataset.ready === 'true';
  )JS");
  if (ready != true) {
    std::fprintf(stderr, "the console did not start: %s\n", ready.dump().c_str());
    return false;
  }
  return true;
}

}  // namespace tw::bench
