#pragma once
// Writing JSON text: from a tree, or directly for the large records whose output is built without one; and
// checking the raw tokens of scalars that a streaming reader steps over.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::base {

// The deepest nesting of arrays and objects a value in a call's arguments may have ([] is 1 deep; the
// arguments' own object around it is not counted). The page can send any text, and deeper values would exhaust
// the stack of the recursive JSON operations that follow.
inline constexpr std::size_t kMaxArgsDepth = 128;

// A tree's compact text. Text members are expected to be valid UTF-8 already (families decode lossily);
// invalid bytes are replaced rather than thrown over.
template <class J>
std::string json_text(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// The same with two-space indentation, as the settings file is written.
template <class J>
std::string json_text_indented(const J& value) {
  return value.dump(2, ' ', false, J::error_handler_t::replace);
}

// The same tree as the other of the library's trees (key order kept or sorted): the library converts between
// them only through text. Invalid UTF-8 throws, as on parsing.
template <class To, class From>
To convert_json(const From& value) {
  return To::parse(value.dump());
}

// A JSON string literal of arbitrary bytes (invalid UTF-8 replaced).
std::string json_quote(std::string_view text);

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
