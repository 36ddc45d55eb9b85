#pragma once
// The shell's plug-ins and facilities as the page reaches them: file reads, dialogs, the settings store, the
// opener, restart, signed updates, and the app, path, window, webview and resource facilities. Operations that
// do I/O run on the blocking pool; dialogs and window queries run on the main thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/settings_store.h"
#include "shell/opener.h"
#include "shell/resources.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace tw::shell {

struct PluginEnvironment {
  opener::UrlCheck check_url;     // the opener's scope
  updater::FeedConfig feed = updater::compiled_in_feed();
  std::function<std::optional<std::filesystem::path>()> program_file;  // what an update replaces
  std::string app_name, app_version, app_identifier, shell_version;
  app::StoreRegistry* stores = &app::StoreRegistry::global();
  opener::Launcher launch = opener::launch_default;
  opener::Revealer reveal = opener::show_items_over_dbus;
};

class PluginSet : public std::enable_shared_from_this<PluginSet> {
 public:
  explicit PluginSet(PluginEnvironment env);

  // The five plug-ins start-up adds, in this order: fs, dialog, store, opener, process.
  std::vector<Plugin> startup_plugins();
  // The signed-update plug-in, which the setup hook registers.
  Plugin updater_plugin();
  // The shell's own facilities: app, path, window, webview, resources, and image, menu and tray, which this
  // shell does not offer.
  std::vector<Plugin> facility_plugins();

  // The open dialog for the host's own commands; blocks the calling thread (never the main one) until it closes.
  app::DialogPick pick(Application& shell, const app::DialogRequest& request);

  // Set once the page asked for a restart; start-up re-executes the program after the event loop has ended.
  bool restart_requested() const { return restart_.load(); }

  ResourceTable& resources() { return resources_; }

 private:
  PluginEnvironment env_;
  ResourceTable resources_;
  std::atomic<bool> restart_{false};
};

}  // namespace tw::shell
