#pragma once
// UTF-8 and Unicode text helpers shared by every layer.
#include <string>
#include <string_view>

namespace tw::base {

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters from both ends; invalid bytes are never trimmed.
std::string_view trim(std::string_view text);

// ASCII A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Whether the text is one or more of the digits 0-9.
bool all_ascii_digits(std::string_view text);

// The quoted form: between double quotes, with \\, \", \t, \r, \n, \0 and \u{hex} for other control characters.
std::string quoted(std::string_view text);

// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int errno_value);

// Decodes one UTF-8 scalar at text[pos]; returns its length in bytes, 0 when invalid there.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out);
void append_utf8(std::string& out, char32_t c);

}  // namespace tw::base
