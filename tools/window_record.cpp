/*
 * Checks JSON window settings and turns the kept ones into C++ expression text. kWindowKeys lists
 * every accepted JSON name with its target member and Kind. find_window_key finds a name's row,
 * and window_value checks the value against that row's Kind and renders it as C++ source. On a
 * type or format mismatch, window_value throws a Failure that names the setting. Callers look up
 * the key first and then pass it together with the value.
 */
#include "window_record.h"

#include "base/text.h"

namespace tw::context_gen {

// A setting missing from this table makes find_window_key return null; lookup is by exact,
// case-sensitive name, and the first matching row wins.
const WindowKey kWindowKeys[] = {
    {"label", "label", Kind::Text},
    {"create", "create", Kind::Bool},
    {"url", "url", Kind::Text},
    {"userAgent", nullptr, Kind::Text},
    {"dragDropEnabled", nullptr, Kind::Bool},
    {"center", "center", Kind::Bool},
    {"x", nullptr, Kind::Number},
    {"y", nullptr, Kind::Number},
    {"width", "width", Kind::Number},
    {"height", "height", Kind::Number},
    {"minWidth", "min_width", Kind::Number},
    {"minHeight", "min_height", Kind::Number},
    {"maxWidth", nullptr, Kind::Number},
    {"maxHeight", nullptr, Kind::Number},
    {"preventOverflow", nullptr, Kind::Bool},
    {"resizable", "resizable", Kind::Bool},
    {"maximizable", nullptr, Kind::Bool},
    {"minimizable", nullptr, Kind::Bool},
    {"closable", nullptr, Kind::Bool},
    {"title", "title", Kind::Text},
    {"fullscreen", nullptr, Kind::Bool},
    {"focus", nullptr, Kind::Bool},
    {"focusable", nullptr, Kind::Bool},
    {"transparent", nullptr, Kind::Bool},
    {"maximized", nullptr, Kind::Bool},
    {"visible", nullptr, Kind::Bool},
    {"decorations", nullptr, Kind::Bool},
    {"alwaysOnBottom", nullptr, Kind::Bool},
    {"alwaysOnTop", nullptr, Kind::Bool},
    {"visibleOnAllWorkspaces", nullptr, Kind::Bool},
    {"contentProtected", nullptr, Kind::Bool},
    {"skipTaskbar", nullptr, Kind::Bool},
    {"windowClassname", nullptr, Kind::Text},
    {"theme", "theme", Kind::Theme},
    {"titleBarStyle", nullptr, Kind::TitleBar},
    {"trafficLightPosition", nullptr, Kind::Pair},
    {"hiddenTitle", nullptr, Kind::Bool},
    {"acceptFirstMouse", nullptr, Kind::Bool},
    {"tabbingIdentifier", nullptr, Kind::Text},
    {"additionalBrowserArgs", nullptr, Kind::Text},
    {"shadow", nullptr, Kind::Bool},
    {"windowEffects", nullptr, Kind::Json},
    {"incognito", nullptr, Kind::Bool},
    {"parent", nullptr, Kind::Text},
    {"proxyUrl", nullptr, Kind::Text},
    {"zoomHotkeysEnabled", nullptr, Kind::Bool},
    {"browserExtensionsEnabled", nullptr, Kind::Bool},
    {"useHttpsScheme", nullptr, Kind::Bool},
    {"devtools", nullptr, Kind::Bool},
    {"backgroundColor", "background_color", Kind::Color},
    {"backgroundThrottling", nullptr, Kind::Text},
    {"javascriptDisabled", nullptr, Kind::Bool},
    {"allowLinkPreview", nullptr, Kind::Bool},
    {"disableInputAccessoryView", nullptr, Kind::Bool},
    {"dataDirectory", nullptr, Kind::Text},
    {"dataStoreIdentifier", nullptr, Kind::Text},
    {"scrollBarStyle", nullptr, Kind::ScrollBar},
    {"activityName", nullptr, Kind::Text},
    {"createdByActivityName", nullptr, Kind::Text},
    {"requestedBySceneIdentifier", nullptr, Kind::Text},
    {"generalAutofillEnabled", nullptr, Kind::Bool},
};

// Maps a JSON string to its C++ spelling; for a non-string or unknown name, the message lists the
// allowed names in map order, e.g. for theme: "dark", "light".
std::string enum_value(const ojson& v, const std::string& what, const std::map<std::string, std::string>& names) {
  if (!v.is_string() || !names.contains(v.get<std::string>())) {
    std::string allowed;
    for (const auto& [k, _] : names) allowed += (allowed.empty() ? "" : ", ") + base::quoted(k);
    throw Failure(what + " must be one of " + allowed);
  }
  return names.at(v.get<std::string>());
}

std::string window_value(const WindowKey& key, const ojson& v) {
  const std::string what = std::string("window setting \"") + key.json + "\"";
  switch (key.kind) {
    case Kind::Bool:
      if (!v.is_boolean()) throw Failure(what + " must be true or false");
      // Booleans are rendered as the C++ keywords true and false.
      return v.get<bool>() ? "true" : "false";
    case Kind::Number:
      if (!v.is_number()) throw Failure(what + " must be a number");
      return number(v.get<double>());
    case Kind::Text:
      if (!v.is_string()) throw Failure(what + " must be a text");
      // The text literal is wrapped in std::string(...) in the generated expression.
      return "std::string(" + literal(v.get<std::string>()) + ")";
    case Kind::Theme:
      return enum_value(v, what, {{"light", "tw::shell::Theme::Light"}, {"dark", "tw::shell::Theme::Dark"}});
    case Kind::TitleBar:
      // Title bar and scroll bar values become bare enumerator names, unlike Theme, which gets a
      // fully qualified one.
      return enum_value(v, what,
                        {{"visible", "Visible"}, {"transparent", "Transparent"}, {"overlay", "Overlay"}});
    case Kind::ScrollBar:
      return enum_value(v, what,
                        {{"default", "Default"}, {"fluentOverlay", "FluentOverlay"}});
    case Kind::Color: {
      // A non-string becomes empty and fails the length test, which also keeps t[0] from being
      // read on an empty string. Example: "#1E90FF" gives Rgba{30, 144, 255, 255}, and "#00000080"
      // gives alpha 128.
      const std::string t = v.is_string() ? v.get<std::string>() : "";
      if ((t.size() != 7 && t.size() != 9) || t[0] != '#' ||
          t.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        throw Failure(what + " must be \"#RRGGBB\" or \"#RRGGBBAA\"");
      const auto byte = [&](std::size_t at) { return std::to_string(std::stoi(t.substr(at, 2), nullptr, 16)); };
      return "tw::shell::Rgba{" + byte(1) + ", " + byte(3) + ", " + byte(5) + ", " +
             (t.size() == 9 ? byte(7) : std::string("255")) + "}";
    }
    case Kind::Pair:
      // Needs an array of exactly two numbers, e.g. [14, 20]; each number is rendered through
      // number().
      if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number())
        throw Failure(what + " must be two numbers");
      return "std::array<double, 2>{" + number(v[0].get<double>()) + ", " + number(v[1].get<double>()) + "}";
    case Kind::Json:
      // Accepts any JSON; the value is reserialized with dump and emitted as a call that parses it
      // again at runtime.
      return "nlohmann::json::parse(" + literal(v.dump()) + ")";
  }
  // Reached only for a Kind value outside the enumerators handled above, and yields an empty
  // expression.
  return {};
}

// Linear scan over kWindowKeys; returning null instead of throwing leaves it to the caller to
// decide what an unknown name means.
const WindowKey* find_window_key(std::string_view json) {
  for (const WindowKey& key : kWindowKeys)
    if (json == key.json) return &key;
  return nullptr;
}

}  // namespace tw::context_gen
