#pragma once
// The wire names of a family's error codes: one constexpr table of {code, name} per enum, checked when it
// compiles, so that a code added to the enum without a name (or out of place) stops the build.
#include <array>
#include <cstddef>
#include <string_view>

namespace tw::base {

template <class Code>
struct CodeName {
  Code code;
  std::string_view name;
};

// The table lists every code of the enum exactly once, in the enum's order, from 0 up to `last`, each with a
// name of its own that is not empty. Use it in a static_assert beside the table.
template <class Code, std::size_t N>
consteval bool lists_every_code(const std::array<CodeName<Code>, N>& table, Code last) {
  if (N != static_cast<std::size_t>(last) + 1) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].code) != i || table[i].name.empty()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (table[j].name == table[i].name) return false;
  }
  return true;
}

// The name of `code`; a value outside the enum's codes (only a cast can make one) reads as `fallback`'s name.
template <class Code, std::size_t N>
constexpr std::string_view name_of(const std::array<CodeName<Code>, N>& table, Code code, Code fallback) {
  const auto index = static_cast<std::size_t>(code);
  return table[index < N ? index : static_cast<std::size_t>(fallback)].name;
}

}  // namespace tw::base
