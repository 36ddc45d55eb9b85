#pragma once
// Component-by-component containment of one path in another. Pure text: callers pass canonical paths.
#include <string_view>

namespace tw::app {

enum class PathGrammar {
  Posix,    // "/" separates; the root is a leading "/"
  Windows,  // drive, share and device prefixes; "\" and "/" separate (only "\" after the long-path prefix)
};

enum class ComponentMatch {
  Exact,      // byte for byte: this platform's case-sensitive file systems
  AsciiFold,  // A-Z match a-z, every other character exact
};

#ifdef _WIN32
inline constexpr PathGrammar kPlatformGrammar = PathGrammar::Windows;
inline constexpr ComponentMatch kPlatformMatch = ComponentMatch::AsciiFold;
#else
inline constexpr PathGrammar kPlatformGrammar = PathGrammar::Posix;
// Folding here would let a root "/a/Repo" contain "/a/repo", a different folder.
inline constexpr ComponentMatch kPlatformMatch = ComponentMatch::Exact;
#endif

bool path_is_within(std::string_view path, std::string_view root, PathGrammar grammar = kPlatformGrammar,
                    ComponentMatch match = kPlatformMatch);

}  // namespace tw::app
