#pragma once
// Semantic versions "MAJOR.MINOR.PATCH[-pre][+build]" under the strict 2.0 rules, and their precedence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::base {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers; empty: a release
  std::string build;             // the build metadata as written, without its '+'; empty: none
  bool operator==(const SemVer&) const = default;
};

// None when the text is not a version: numbers without leading zeros and of at most 19 digits, identifiers of
// [0-9A-Za-z-] and none empty, numeric pre-release identifiers without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

// -1, 0 or 1 as a is older than, as new as, or newer than b; build metadata has no precedence.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace tw::base
