#pragma once
// A window as the shell creates it, and the colour and theme types its callers share.
#include <cstdint>
#include <optional>
#include <string>

namespace tw::shell {

enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // below the application's origin
  int width = 1280, height = 800;
  int min_width = 1024, min_height = 640;
  bool resizable = true;
  bool center = true;
  std::optional<Theme> theme = Theme::Light;  // none: follow the desktop
  Rgba background{250, 247, 242, 255};
};

}  // namespace tw::shell
