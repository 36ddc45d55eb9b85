#pragma once
// The file-system plug-in's read operations over the read scope. Every path is made canonical (links resolved)
// before the scope is asked, and what is finally opened is checked again, so a link inside a granted folder that
// leads out of it is refused like any other path outside.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace tw::shell::fs_reads {

// Whether a canonical absolute path lies in the read scope.
using ScopeCheck = std::function<bool(const std::filesystem::path&)>;

// Files larger than this are refused by read_file and read_text_file.
inline constexpr std::size_t kMaxReadBytes = std::size_t{256} << 20;

// Each takes the call's arguments ({"path": text}) and gives the JSON answer or the refusal sentence.
// exists: true or false. read_dir: [{"name","isDirectory","isFile","isSymlink"}], by name.
// read_file: the bytes as Base64 text. read_text_file: the text, invalid UTF-8 replaced. stat: the metadata.
Result<nlohmann::json, std::string> exists(const ScopeCheck& scope, const nlohmann::json& args);
Result<nlohmann::json, std::string> read_dir(const ScopeCheck& scope, const nlohmann::json& args);
Result<nlohmann::json, std::string> read_file(const ScopeCheck& scope, const nlohmann::json& args);
Result<nlohmann::json, std::string> read_text_file(const ScopeCheck& scope, const nlohmann::json& args);
Result<nlohmann::json, std::string> stat(const ScopeCheck& scope, const nlohmann::json& args);

}  // namespace tw::shell::fs_reads
