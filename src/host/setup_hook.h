#pragma once
// The one-time preparation of the running application, after the window exists and before the page can call:
// the update plug-in, the settings store, the stored OS repository folder in the read scope, the stored theme.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/settings_store.h"
#include "base/result.h"
#include "shell/shell.h"

namespace tw::host {

inline constexpr shell::Rgba kDarkThemeGround{10, 10, 10, 255};
inline constexpr shell::Rgba kLightThemeGround{250, 247, 242, 255};

// The window's theme request for a stored "theme" value: exactly "dark" or "light", else follow the desktop.
std::optional<shell::Theme> theme_request(const std::optional<nlohmann::ordered_json>& stored);
// The ground of a theme; an unknown theme (a failed query) is light.
shell::Rgba ground_of(std::optional<shell::Theme> theme);

// What the hook asks of the running application.
struct SetupServices {
  std::function<Result<Unit, std::string>()> register_updater;
  std::function<Result<std::shared_ptr<app::SettingsStore>, std::string>()> open_store;
  std::function<Result<Unit, std::string>(const std::filesystem::path&, bool recursive)> allow_directory;
  std::function<shell::Window*()> main_window;  // null when there is no window "main"
};

// A failure to register the updater, open the store or grant the folder stops start-up; the theme never does.
Result<Unit, std::string> setup_hook(const SetupServices& services);

}  // namespace tw::host
