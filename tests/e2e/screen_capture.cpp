#include "e2e/screen_capture.h"

#include <gtk/gtk.h>

#include <unordered_map>

namespace tw::test {

Result<CaptureStats, std::string> capture_display(const std::filesystem::path& png) {
  if (!gdk_init_check(nullptr, nullptr)) return Err{std::string("no display to capture")};
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (pixbuf == nullptr) return Err{std::string("the display could not be read")};
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
  CaptureStats stats{width, height};
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::unordered_map<std::uint32_t, std::size_t> counts;
  std::size_t sampled = 0;
  for (int y = 0; y < height; y += 2)
    for (int x = 0; x < width; x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      ++counts[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
      ++sampled;
    }
  std::size_t most = 0;
  for (const auto& [colour, n] : counts) most = std::max(most, n);
  stats.colours = counts.size();
  stats.not_background = sampled ? 1.0 - double(most) / double(sampled) : 0.0;
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Err{"the PNG could not be written: " + why};
  }
  return stats;
}

}  // namespace tw::test
