#pragma once
#include <functional>
#include <memory>
#include <string>

#include "app/settings_store.h"
#include "base/result.h"

namespace tw::shell {
class Application;
}

namespace tw::host {

class ShellApp;

// Starts the desktop application; ends the process itself.
[[noreturn]] void run();

// For test and benchmark programs that drive the real application: called on the main thread once the
// window exists and the setup hook has succeeded; a replacement for opening the settings store.
struct StartHooks {
  std::function<void(shell::Application&, std::shared_ptr<ShellApp>)> on_ready;
  std::function<Result<std::shared_ptr<app::SettingsStore>, std::string>()> open_store;
};
[[noreturn]] void start(StartHooks hooks);

}  // namespace tw::host
