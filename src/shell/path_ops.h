#pragma once
// The path facility: text operations on POSIX paths and the user's well-known folders.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::shell::path_ops {

// A well-known folder by its name ("home", "temp", "appData", ...), or none when this system has none.
using FolderLookup = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

// The folders of this user and program: XDG base and user folders, the application's own below them.
std::optional<std::filesystem::path> well_known_folder(std::string_view name);

// One of "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory".
Result<nlohmann::json, std::string> call(const FolderLookup& folders, std::string_view operation,
                                         const nlohmann::json& args);

// "a/./b/../c" -> "a/c"; "" -> "."; a trailing separator is kept; ".." above the root stays at the root.
std::string normalize(std::string_view path);

}  // namespace tw::shell::path_ops
