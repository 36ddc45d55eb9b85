/*
 * Prefixes a message with the build's product name and writes the line to standard error.
 */
#include "base/diagnostics.h"

#include <cstdio>

#include "base/build_settings.h"

namespace tw::base {

std::string diagnostic_line(std::string_view message) {
  const std::string_view product = build::kProductName;
  std::string line;
  // The exact length of name, ": ", message and newline, so the appends never reallocate.
  line.reserve(product.size() + 2 + message.size() + 1);
  line.append(product).append(": ").append(message).push_back('\n');
  return line;
}

void print_diagnostic(std::string_view message) {
  const std::string line = diagnostic_line(message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tw::base
