#pragma once
// The compiled-in application context: identity, the window record, security settings, the updater
// configuration, the permission table and the embedded interface. The build generates its contents.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/assets.h"
#include "host/csp.h"
#include "host/permissions.h"

namespace tw::host {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDefaultCapability = "default";
inline constexpr std::string_view kUpdateManifestPath = "/storage/v1/object/public/releases/latest.json";

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const Rgba&) const = default;
};
inline constexpr Rgba kLightGround{250, 247, 242, 255};

enum class WindowTheme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

// One window record; the defaults are the shell's, "not set" is an empty optional.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title = "app";
  bool fullscreen = false, focus = true, focusable = true, transparent = false, maximized = false;
  bool visible = true, decorations = true, always_on_bottom = false, always_on_top = false;
  bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<WindowTheme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::array<double, 2>> traffic_light_position;
  bool hidden_title = false, accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier, additional_browser_args;
  bool shadow = true;
  std::optional<nlohmann::json> window_effects;
  bool incognito = false;
  std::optional<std::string> parent, proxy_url;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false, allow_link_preview = true, disable_input_accessory_view = false;
  std::optional<std::string> data_directory, data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  std::optional<std::string> activity_name, created_by_activity_name, requested_by_scene_identifier;
  bool general_autofill_enabled = true;
};

struct SecurityConfig {
  std::vector<CspDirective> csp;         // in the configuration's order
  std::optional<std::vector<CspDirective>> dev_csp;
  bool freeze_prototype = false;
  bool shell_may_modify_csp = true;      // the shell adds digests and nonces to every directive
  bool asset_protocol_enabled = false;   // with an empty scope
  bool isolated_ipc = false;             // the page talks to the IPC bridge directly
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> extra_headers;
  bool global_api = false;               // no global API namespace on the page
};

struct BuildConfig {
  std::string dev_url;        // "http://localhost:1420"
  std::string frontend_dist;  // "../dist"
};

// The signed-update feed. `pubkey` empty: updates are not configured in this build.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the two-line minisign public-key file
  std::string windows_install_mode = "passive";

  bool configured() const { return !pubkey.empty() && !endpoints.empty(); }
  nlohmann::ordered_json to_json() const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;

  // The plug-in configuration as the shell reads it: one entry, "updater".
  std::map<std::string, nlohmann::ordered_json> plugins() const;
  const WindowConfig* window(std::string_view label) const;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros; none when the text is not that.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

inline constexpr int kWindowIconSize = 32;
struct WindowIcon {
  int width = kWindowIconSize, height = kWindowIconSize;
  std::string_view rgba;  // width * height * 4 bytes
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon window_icon;  // there is no application icon
  AssetRecord assets;
  PermissionTable permissions;
  std::string app_origin;  // the origin the shell serves the interface from
};

// Both generated by the build from config/ and the interface folder.
const AssetRecord& embedded_assets();
AppContext build_app_context(const AssetRecord& assets);

// The shell's answer for one request to the application's origin, under the configured policy.
AssetResponse serve_app_asset(const AppContext& context, std::string_view url, std::string_view requesting_origin);

// The access check and the opener's scope check against the context's table.
AccessDecision check_access(const AppContext& context, std::string_view key, bool is_local_page,
                            std::string_view window_label, std::string_view webview_label,
                            std::string_view page_url = {});
Result<Unit, std::string> check_opener_url(const AppContext& context, std::string_view url);

}  // namespace tw::host
