#pragma once
// The opener plug-in: a URL in the desktop's default handler, a file shown in the file manager.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::shell::opener {

// The opener's scope check: Ok, or "Not allowed to open url {}".
using UrlCheck = std::function<Result<Unit, std::string>(std::string_view url)>;
// Hands a URI to the desktop; replaceable in tests.
using Launcher = std::function<Result<Unit, std::string>(const std::string& uri)>;
// Asks the file manager to show these files selected; replaceable in tests.
using Revealer = std::function<Result<Unit, std::string>(const std::vector<std::string>& file_uris)>;

// The desktop's default handler: the desktop's URI launcher, else xdg-open started directly (no shell).
Result<Unit, std::string> launch_default(const std::string& uri);
// org.freedesktop.FileManager1.ShowItems on the session bus.
Result<Unit, std::string> show_items_over_dbus(const std::vector<std::string>& file_uris);

// {"url": text, "with": null}: the scope decides, then the launcher opens it. A chosen program ("with") is
// refused: which program runs is the desktop's choice, not the page's.
Result<Unit, std::string> open_url(const UrlCheck& check, const Launcher& launch, const nlohmann::json& args);

// {"paths": [text, ...]} (or {"path": text}): each must be an absolute existing path. The file manager shows them;
// when it cannot, the folder of the first is opened instead.
Result<Unit, std::string> reveal_item_in_dir(const Revealer& reveal, const Launcher& launch, const nlohmann::json& args);

// file:// URI of an absolute path, every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace tw::shell::opener
