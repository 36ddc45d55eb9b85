#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/service_endpoints.h"
#include "app/settings_store.h"
#include "base/result.h"
#include "shell/updater.h"

namespace tw::shell {
class Application;
}

namespace tw::host {

class ShellApp;

// Starts the desktop application with the services the commands reach; ends the process itself.
[[noreturn]] void run(app::ServiceEndpoints services);

// For test and benchmark programs that drive the real application: called on the main thread once the
// window exists and the setup hook has succeeded; a replacement for opening the settings store.
struct StartHooks {
  std::function<void(shell::Application&, std::shared_ptr<ShellApp>)> on_ready;
  std::function<Result<std::shared_ptr<app::SettingsStore>, std::string>()> open_store;
  // A replacement for handing URLs to the desktop (the opener), so tests open nothing.
  std::function<Result<Unit, std::string>(const std::string& uri)> launch;
  // Where the commands find the outside services; a test program puts loopback servers here.
  app::ServiceEndpoints services = app::compiled_in_service_endpoints();
  // The update feed and the file an update replaces, in place of the build's own (test programs only).
  std::optional<shell::updater::FeedConfig> update_feed;
  std::function<std::optional<std::filesystem::path>()> program_file;
  // The application origin's host as the shell is configured with it, in place of the build's own spelling
  // (test programs only).
  std::optional<std::string> app_host;
};
[[noreturn]] void start(StartHooks hooks);

}  // namespace tw::host
