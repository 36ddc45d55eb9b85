#include "host/app_context.h"

#include <charconv>

namespace tw::host {

nlohmann::ordered_json UpdaterConfig::to_json() const {
  return {{"endpoints", endpoints}, {"pubkey", pubkey}, {"windows", {{"installMode", windows_install_mode}}}};
}

std::map<std::string, nlohmann::ordered_json> AppConfig::plugins() const { return {{"updater", updater.to_json()}}; }

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (i == start) return false;
      start = i + 1;
    } else {
      const char c = text[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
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
