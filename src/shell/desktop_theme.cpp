// The desktop's theme: its colour-scheme preference and the process-wide dark request.
#include "shell/application_impl.h"

namespace tw::shell {
namespace {

// The session bus when one is running. Unlike g_bus_get_sync, this never autolaunches a bus through X11,
// which can hold start-up for seconds on a machine without one.
GDBusConnection* session_bus() {
  std::string address;
  if (const gchar* env = g_getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
    address = env;
  } else {
    gchar* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
    if (g_file_test(socket, G_FILE_TEST_EXISTS)) address = std::string("unix:path=") + socket;
    g_free(socket);
  }
  if (address.empty()) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

void request_dark(bool dark) {
  if (GtkSettings* s = gtk_settings_get_default()) g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
}

std::optional<Theme> desktop_theme() {
  // The desktop portal's appearance setting: 1 prefers dark, 0 and 2 light.
  if (GDBusConnection* bus = session_bus()) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "ReadOne", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      std::optional<Theme> out;
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
        out = g_variant_get_uint32(inner) == 1 ? Theme::Dark : Theme::Light;
      g_variant_unref(inner);
      g_variant_unref(reply);
      if (out) return out;
    }
  }
  // The desktop's own setting, where its schema is installed.
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
      std::optional<Theme> out;
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        GSettings* settings = g_settings_new("org.gnome.desktop.interface");
        gchar* value = g_settings_get_string(settings, "color-scheme");
        out = std::string_view(value) == "prefer-dark" ? Theme::Dark : Theme::Light;
        g_free(value);
        g_object_unref(settings);
      }
      g_settings_schema_unref(schema);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace tw::shell
