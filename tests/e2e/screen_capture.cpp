/*
 * Grabs the whole display, crops it to the box of pixels that differ from the top-left pixel,
 * saves that as a PNG, and measures how varied the saved image is. GDK must initialise on a
 * display first, or nothing is read. The crop and the statistics both read the raw pixel rows
 * through each pixbuf's own stride and channel count, so they work the same with or without alpha.
 * The statistics are gathered even when saving fails, but then only the error is returned.
 */
#include "e2e/screen_capture.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <unordered_map>

namespace tw::test {

Result<CaptureStats, std::string> capture_display(const std::filesystem::path& png) {
  // Without a display that GDK can open, this returns at once, before any pixbuf is made.
  if (!gdk_init_check(nullptr, nullptr)) return Err{std::string("no display to capture")};
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
  GdkPixbuf* full = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (full == nullptr) return Err{std::string("the display could not be read")};
  // Keep only what differs from the bare display around the window.
  const int full_channels = gdk_pixbuf_get_n_channels(full), full_stride = gdk_pixbuf_get_rowstride(full);
  // The first pixel, at the top-left corner, is taken as the colour of the bare display around the
  // window.
  const guchar* px = gdk_pixbuf_read_pixels(full);
  int left = width, top = height, right = -1, bottom = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = px + y * full_stride + x * full_channels;
      // Only the three colour channels are compared, so a difference in alpha alone does not widen
      // the box.
      if (p[0] == px[0] && p[1] == px[1] && p[2] == px[2]) continue;
      // For example, if the differing pixels span x 10..19 and y 5..9, the box ends as left 10,
      // right 19, top 5, bottom 9, which crops to 10 by 5.
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
  // right stays -1 only when no pixel differs, and then the whole uncropped image is kept. A
  // subpixbuf holds its own reference to full, so dropping full's reference next leaves the pixels
  // alive.
  GdkPixbuf* pixbuf = right < 0 ? full : gdk_pixbuf_new_subpixbuf(full, left, top, right - left + 1, bottom - top + 1);
  if (pixbuf != full) g_object_unref(full);
  const int shot_width = gdk_pixbuf_get_width(pixbuf), shot_height = gdk_pixbuf_get_height(pixbuf);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
  CaptureStats stats{shot_width, shot_height};
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::unordered_map<std::uint32_t, std::size_t> counts;
  std::size_t sampled = 0;
  // Every second row and column is sampled, so a 100 by 50 shot gives 50 × 25 = 1250 samples.
  for (int y = 0; y < shot_height; y += 2)
    for (int x = 0; x < shot_width; x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      // RGB is packed into one 24-bit key, so pixels that differ only in alpha count as one
      // colour.
      ++counts[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
      ++sampled;
    }
  std::size_t most = 0;
  for (const auto& [colour, n] : counts) most = std::max(most, n);
  stats.colours = counts.size();
  // For example, 1000 of 1250 samples in the commonest colour gives 1 − 0.8 = 0.2. The guard keeps
  // an empty image at 0 rather than dividing by zero.
  stats.not_background = sampled ? 1.0 - double(most) / double(sampled) : 0.0;
  g_object_unref(pixbuf);
  if (!saved) {
    // The message is copied into a string before g_clear_error frees the error.
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Err{"the PNG could not be written: " + why};
  }
  return stats;
}

}  // namespace tw::test
