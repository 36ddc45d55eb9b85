#pragma once
// Writing JSON text directly, for the large records whose output is built without a JSON tree.
#include <string>
#include <string_view>

namespace tw::base {

// Appends the text as a JSON string exactly as nlohmann writes it without ASCII escaping; the text must
// already be valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tw::base
