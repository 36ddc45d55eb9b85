#pragma once
// The program's own lines on standard error, each after the product's name, so a user can tell them from
// what the toolkit and the children write there.
#include <string>
#include <string_view>

namespace tw::base {

// "<product>: <message>\n".
std::string diagnostic_line(std::string_view message);

// Writes diagnostic_line(message) to standard error in one write, so lines of two threads never interleave.
void print_diagnostic(std::string_view message);

}  // namespace tw::base
