/*
 * Opens URLs in the desktop's default handler and shows files in the file manager, using GIO and
 * the session D-Bus. open_url and reveal_item_in_dir take a call's JSON arguments, check their
 * shape and act only through the check, launcher and revealer they are given. reveal_item_in_dir
 * turns paths into canonical file URIs with file_uri before handing them on, and falls back to the
 * launcher when the revealer fails.
 */
#include "shell/opener.h"

#include <gio/gio.h>

#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "platform/folders.h"

namespace tw::shell::opener {
namespace {

namespace fs = std::filesystem;

// Takes ownership of the GError: its message is copied, then the error is freed; a null error
// gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::string file_uri(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<Unit, std::string> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return Unit{};
  // The first failure's text is kept so the final refusal can report both attempts.
  const std::string first = take_error(error);
  // No handler known to the desktop's registry: xdg-open, found on PATH and started without a shell.
  const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
  error = nullptr;
  if (g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &error))
    return Unit{};
  return Err{base::format("No program could open {}: {}; xdg-open: {}.", uri, first, take_error(error))};
}

Result<Unit, std::string> show_items_over_dbus(const std::vector<std::string>& file_uris) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return Err{take_error(error)};
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const std::string& u : file_uris) g_variant_builder_add(&uris, "s", u.c_str());
  // Passes an empty startup id and waits at most 5000 ms for the file manager's reply.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // The connection reference is released before the reply is checked, so both outcomes drop it.
  g_object_unref(bus);
  if (reply == nullptr) return Err{take_error(error)};
  g_variant_unref(reply);
  return Unit{};
}

Result<Unit, std::string> open_url(const UrlCheck& check, const Launcher& launch, const nlohmann::json& args) {
  auto it = args.find("url");
  if (it == args.end() || !it->is_string()) return Err{std::string("open_url needs a \"url\" text.")};
  const std::string url = it->get<std::string>();
  // Any "with" that is not null is refused before the scope check runs.
  if (auto with = args.find("with"); with != args.end() && !with->is_null())
    return Err{base::format("Not allowed to open url {} with a chosen program: links open in the desktop's default "
                            "program.", url)};
  if (auto ok = check(url); !ok) return ok;
  return launch(url);
}

Result<Unit, std::string> reveal_item_in_dir(const Revealer& reveal, const Launcher& launch, const nlohmann::json& args) {
  std::vector<std::string> texts;
  // A "paths" array wins over "path"; an empty array gives the no-path error and any entry that is
  // not a string gives its own.
  if (auto p = args.find("paths"); p != args.end() && p->is_array()) {
    for (const auto& v : *p) {
      if (!v.is_string()) return Err{std::string("reveal_item_in_dir needs \"paths\" as a list of texts.")};
      texts.push_back(v.get<std::string>());
    }
  } else if (auto one = args.find("path"); one != args.end() && one->is_string()) {
    texts.push_back(one->get<std::string>());
  }
  if (texts.empty()) return Err{std::string("reveal_item_in_dir needs at least one path.")};
  std::vector<fs::path> items;
  for (const std::string& t : texts) {
    // A relative path is refused before canonicalisation, so nothing is resolved against the
    // working directory.
    if (t.empty() || t.front() != '/') return Err{base::format("The path {} is not usable: it is not absolute.", t)};
    int err = 0;
    std::optional<fs::path> canonical = platform::canonical_path(t, &err);
    if (!canonical) return Err{base::format("{} cannot be shown: {}.", t, base::os_error_text(err))};
    items.push_back(std::move(*canonical));
  }
  std::vector<std::string> uris;
  for (const fs::path& p : items) uris.push_back(file_uri(p));
  // When the revealer fails, its error text is dropped and only the fallback's outcome is
  // reported.
  if (reveal(uris)) return Unit{};
  // The fallback opens the first item's parent folder, or the item itself when it has no parent
  // path.
  const fs::path folder = items.front().has_parent_path() ? items.front().parent_path() : items.front();
  return launch(file_uri(folder));
}

}  // namespace tw::shell::opener
