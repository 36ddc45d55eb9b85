/*
 * Implements ShellApp's side of the App interface by passing work to the running shell and the
 * platform helpers. Events go out through the shell with no call attached, folder grants widen the
 * shell's read scope, and the home, temp and executable paths come from the platform layer.
 */
#include "host/shell_app.h"

#include "app/settings_store.h"
#include "platform/folders.h"

namespace tw::host {

Result<std::shared_ptr<app::SettingsStore>, std::string> ShellApp::settings_store() {
  return app::open_settings_store(app::StoreRegistry::global());
}

// Unlike CallApp::emit, this passes no call id, so the event is ordered against no call's answer.
void ShellApp::emit(std::string_view event, std::string payload_json) { shell_.emit(event, std::move(payload_json)); }

app::DialogPick ShellApp::pick(const app::DialogRequest&) {
  // The dialog plug-in brings the native chooser.
  return {app::DialogPick::Kind::Unavailable, std::nullopt, "Native dialogs are not available in this build yet."};
}

Result<Unit, std::string> ShellApp::allow_read_directory(const std::filesystem::path& folder, bool recursive) {
  return shell_.read_scope().allow_directory(folder, recursive);
}

std::optional<std::filesystem::path> ShellApp::home_dir() { return platform::home_dir(); }
std::filesystem::path ShellApp::temp_dir() { return platform::temp_dir(); }
std::optional<std::filesystem::path> ShellApp::own_executable() { return platform::own_executable(); }

}  // namespace tw::host
