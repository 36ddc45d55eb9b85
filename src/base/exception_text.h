#pragma once
// The exception being handled, as text. Call these only from inside a catch handler.
#include <exception>
#include <optional>
#include <string>

namespace tw::base {

// Its what(); none when it is not a std::exception.
inline std::optional<std::string> current_exception_what() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

// Its what(), or "unknown error".
inline std::string current_exception_text() { return current_exception_what().value_or("unknown error"); }

}  // namespace tw::base
