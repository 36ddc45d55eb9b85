#pragma once
// A path shown in a message.
#include <filesystem>
#include <string>

namespace tw::base {

// The path's bytes as written, decoded as UTF-8 with invalid ones replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace tw::base
