#pragma once
// What the context generator's parts share: its failure, reading files and JSON, and C++ source text.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::context_gen {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_bytes(const fs::path& file);
ojson read_json(const fs::path& file);
// A list of texts (null: none), or a Failure naming `what`.
std::vector<std::string> strings(const ojson& j, const std::string& what);

// A string literal for any bytes: printable ASCII as is, everything else as three-digit octal escapes, split into
// lines so that the compiler never sees one huge token line.
std::string literal(std::string_view bytes);
std::string number(double v);

}  // namespace tw::context_gen
