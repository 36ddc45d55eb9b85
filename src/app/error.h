#pragma once
// The record every command rejects with: {"code", "message", and a family's extra member}, written with
// its members in ascending byte order of their names (nlohmann::json keeps keys sorted).
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tw::app {

template <class Code>
struct CommandError {
  Code code;
  std::string message;
};

template <class Code>
CommandError<Code> command_error(Code code, std::string_view message) {
  return {code, std::string(message)};
}

// The one writer of the record's "message" member.
void serialize_error_message(nlohmann::json& record, std::string_view message);

// What every record writer starts from: an object with "code" and "message". Families add their member.
nlohmann::json error_object(std::string_view code_name, std::string_view message);

}  // namespace tw::app
