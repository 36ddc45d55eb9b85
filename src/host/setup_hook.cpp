#include "host/setup_hook.h"

#include "commands/oslib/oslib_repo.h"

namespace tw::host {

std::optional<shell::Theme> theme_request(const std::optional<nlohmann::ordered_json>& stored) {
  if (!stored || !stored->is_string()) return std::nullopt;
  const std::string& s = stored->get_ref<const std::string&>();
  if (s == "dark") return shell::Theme::Dark;
  if (s == "light") return shell::Theme::Light;
  return std::nullopt;
}

shell::Rgba ground_of(std::optional<shell::Theme> theme) {
  return theme == shell::Theme::Dark ? kDarkThemeGround : kLightThemeGround;
}

Result<Unit, std::string> setup_hook(const SetupServices& services) {
  if (services.register_updater)
    if (auto ok = services.register_updater(); !ok) return ok;

  auto opened = services.open_store();
  if (!opened) return Err{opened.error()};
  const std::shared_ptr<app::SettingsStore> store = std::move(opened.value());

  // The stored folder is granted only when it passes the check the page's own grant command applies, and then
  // as that command grants it: its canonical root. Any text can be stored there, "/" included. A folder that
  // fails the check (or a text naming no absolute folder) grants nothing and never stops start-up, which would
  // stop every later start with the setting out of the user's reach; the library reports it when used.
  if (auto folder = store->get(app::kOsRepoPathKey); folder && folder->is_string()) {
    const std::string& text = folder->get_ref<const std::string&>();
    if (std::filesystem::path(text).is_absolute())
      if (auto checked = commands::oslib::check_os_repo(text); checked && checked->validation.ok)
        if (auto ok = services.allow_directory(checked->root, true); !ok) return ok;
  }

  const std::optional<nlohmann::ordered_json> stored_theme = store->get(app::kThemeKey);
  if (shell::Window* window = services.main_window ? services.main_window() : nullptr) {
    const std::optional<shell::Theme> request = theme_request(stored_theme);
    window->set_theme(request);
    const shell::Rgba ground = ground_of(request ? request : window->theme());
    if (window->set_background_color(ground)) (void)window->set_webview_background_color(ground);
  }
  return Unit{};
}

}  // namespace tw::host
