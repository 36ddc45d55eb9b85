#pragma once
// Writing JSON text directly, for the large records whose output is built without a JSON tree, and checking
// the raw tokens of scalars that a streaming reader steps over.
#include <string>
#include <string_view>

namespace tw::base {

// Appends the text as a JSON string exactly as nlohmann writes it without ASCII escaping; the text must
// already be valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// The token without the JSON white space after it.
constexpr std::string_view trim_json_space(std::string_view token) {
  while (!token.empty()) {
    const char c = token.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    token.remove_suffix(1);
  }
  return token;
}

// The JSON number grammar on a raw token: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
// Checked on the text so that out-of-range numbers are still well-formed, as the grammar says.
bool is_json_number(std::string_view token);

}  // namespace tw::base
