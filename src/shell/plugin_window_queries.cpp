// The window and webview facilities: queries of the toolkit's window, answered on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/format.h"
#include "base/text.h"
#include "shell/plugin_support.h"

namespace tw::shell::plugin_support {
namespace {

// A null Window gives null, so the caller treats an unknown label and a missing toolkit window
// with one check.
GtkWindow* gtk_window_of(Window* w) { return w ? static_cast<GtkWindow*>(w->native_window()) : nullptr; }

Json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
Json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// Reports a monitor in device pixels: each GDK rectangle is multiplied by that monitor's own
// scale, so a 1920x1080 monitor at scale 2 reports 3840x2160. A null monitor gives JSON null, and
// a monitor without a model gets a null name.
Json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", size_json(geo.width * s, geo.height * s)},
          {"position", position_json(geo.x * s, geo.y * s)},
          {"workArea", {{"position", position_json(work.x * s, work.y * s)}, {"size", size_json(work.width * s, work.height * s)}}},
          {"scaleFactor", s}};
}

// A widget that is not yet realized has no GdkWindow. The state is then empty, so minimized,
// fullscreen and always-on-top all read false.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

}  // namespace

// The label defaults to "main", and an unknown or closed window fails before any op is tested.
// Each op then maps to one toolkit query, and sizes and positions are multiplied by the window's
// scale factor.
Result<Json, std::string> window_query(Application& shell, std::string_view op, const Json& args) {
  const std::string label = args.value("label", std::string("main"));
  Window* window = shell.window(label);
  GtkWindow* w = gtk_window_of(window);
  if (w == nullptr) return Err{base::format("There is no window {}.", base::quoted(label))};
  GtkWidget* widget = GTK_WIDGET(w);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const GdkWindowState state = state_of(w);

  // A window with no title answers an empty string, not null.
  if (op == "title") return Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (op == "scale_factor") return Json(scale);
  // The inner size is the client size. The outer size replaces it with the frame extents when the
  // window is realized and otherwise stays the inner size; 800x600 at scale 2 answers 1600x1200.
  if (op == "inner_size" || op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    if (op == "outer_size")
      if (GdkWindow* g = gtk_widget_get_window(widget)) {
        GdkRectangle r{};
        gdk_window_get_frame_extents(g, &r);
        width = r.width, height = r.height;
      }
    return size_json(width * scale, height * scale);
  }
  // Both stay 0,0 until the window is realized. Inner is the client area's origin on screen, and
  // outer is the frame's corner.
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    if (GdkWindow* g = gtk_widget_get_window(widget)) {
      if (op == "outer_position") {
        GdkRectangle r{};
        gdk_window_get_frame_extents(g, &r);
        x = r.x, y = r.y;
      } else {
        gdk_window_get_origin(g, &x, &y);
      }
    }
    return position_json(x * scale, y * scale);
  }
  if (op == "is_maximized") return Json(gtk_window_is_maximized(w) == TRUE);
  if (op == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (op == "is_focused") return Json(gtk_window_is_active(w) == TRUE);
  if (op == "is_decorated") return Json(gtk_window_get_decorated(w) == TRUE);
  // is_maximizable mirrors resizability, and is_minimizable answers true with no toolkit query.
  if (op == "is_resizable" || op == "is_maximizable") return Json(gtk_window_get_resizable(w) == TRUE);
  if (op == "is_minimizable") return Json(true);
  if (op == "is_closable") return Json(gtk_window_get_deletable(w) == TRUE);
  if (op == "is_visible") return Json(gtk_widget_get_visible(widget) == TRUE);
  if (op == "is_enabled") return Json(gtk_widget_get_sensitive(widget) == TRUE);
  if (op == "theme") {
    const std::optional<Theme> t = window->theme();
    if (!t) return Json(nullptr);
    return Json(*t == Theme::Dark ? "dark" : "light");
  }
  // Lists "main" alone, whatever windows the context configured.
  if (op == "get_all_windows") return Json::array({"main"});
  if (op == "activity_name" || op == "scene_identifier") return Json(nullptr);  // mobile systems only
  if (op == "current_monitor") {
    GdkWindow* g = gtk_widget_get_window(widget);
    // An unrealized window has no monitor and answers null.
    return monitor_json(g ? gdk_display_get_monitor_at_window(display, g) : nullptr);
  }
  if (op == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // Falls back to the display's first monitor when none is marked primary; monitor_json answers
    // null if that is missing too.
    return monitor_json(m ? m : gdk_display_get_monitor(display, 0));
  }
  if (op == "available_monitors") {
    Json all = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return all;
  }
  if (op == "monitor_from_point") {
    // The page gives device pixels, which are divided by the window's scale before GDK is asked:
    // (3000,500) at scale 2 looks up (1500,250). A missing coordinate counts as 0.
    const double x = args.value("x", 0.0), y = args.value("y", 0.0);
    return monitor_json(gdk_display_get_monitor_at_point(display, static_cast<int>(x / scale), static_cast<int>(y / scale)));
  }
  if (op == "cursor_position") {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * scale, y * scale);
  }
  if (op == "internal_toggle_maximize") {
    // Only a resizable window is toggled; a fixed-size one answers null unchanged.
    if (gtk_window_get_resizable(w)) {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    }
    return Json(nullptr);
  }
  return Err{not_found("window", op)};
}

// get_all_webviews is answered before any label lookup and names one webview in the main window.
// The other ops resolve their label as window_query does.
Result<Json, std::string> webview_query(Application& shell, std::string_view op, const Json& args) {
  if (op == "get_all_webviews") return Json::array({{{"label", "main"}, {"windowLabel", "main"}}});
  const std::string label = args.value("label", std::string("main"));
  Window* window = shell.window(label);
  if (window == nullptr) return Err{base::format("There is no webview {}.", base::quoted(label))};
  auto* view = static_cast<WebKitWebView*>(window->native_webview());
  GtkWidget* widget = GTK_WIDGET(view);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (op == "webview_size")
    return size_json(gtk_widget_get_allocated_width(widget) * scale, gtk_widget_get_allocated_height(widget) * scale);
  if (op == "webview_position") {
    int x = 0, y = 0;
    // The webview's top-left corner expressed in its top-level window's coordinates.
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
    return position_json(x * scale, y * scale);
  }
  if (op == "internal_toggle_devtools") {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!webkit_settings_get_enable_developer_extras(settings))
      return Err{std::string("The developer tools are not available in this build.")};
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // A non-null inspector view means the tools are open, so the toggle closes them; otherwise it
    // shows them.
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return Json(nullptr);
  }
  return Err{not_found("webview", op)};
}

}  // namespace tw::shell::plugin_support
