/*
 * Thin helpers over the build-generated AppContext. It supplies the updater's JSON block for the
 * shell's plug-in map and a window lookup by label. Its forwarding overloads take the asset
 * record, CSP, origin and permission table out of the context and pass them to the lower-level
 * serving and access functions.
 */
#include "host/app_context.h"

namespace tw::host {

nlohmann::ordered_json UpdaterConfig::to_json() const {
  // The install mode nests under a "windows" object. The endpoints and the key are written as they
  // are, so an unconfigured build still produces the block, with an empty "pubkey".
  return {{"endpoints", endpoints}, {"pubkey", pubkey}, {"windows", {{"installMode", windows_install_mode}}}};
}

std::map<std::string, nlohmann::ordered_json> AppConfig::plugins() const { return {{"updater", updater.to_json()}}; }

const WindowConfig* AppConfig::window(std::string_view label) const {
  // A linear scan that returns the first window with this label, or null when none has it. The
  // pointer stays valid only while `windows` is neither destroyed nor resized.
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

AssetResponse serve_app_asset(const AppContext& context, std::string_view url, std::string_view requesting_origin) {
  return serve_app_asset(context.assets, context.config.security.csp, context.app_origin, url, requesting_origin);
}

AccessDecision check_access(const AppContext& context, std::string_view key, bool is_local_page,
                            std::string_view window_label, std::string_view webview_label,
                            std::string_view page_url) {
  return check_access(context.permissions, key, is_local_page, window_label, webview_label, page_url);
}

Result<Unit, std::string> check_opener_url(const AppContext& context, std::string_view url) {
  return check_opener_url(context.permissions, url);
}

}  // namespace tw::host
