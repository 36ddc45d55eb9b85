/*
 * Parses version text by taking the build metadata off after the first '+', then the pre-release
 * after the first '-' of what is left, then requiring exactly three dot-separated numbers in the
 * core. Small helpers check identifier characters, leading zeros and the 19-digit limit.
 * compare_precedence orders two parsed versions by their three numbers, then by pre-release
 * identifiers one by one, and ignores build metadata.
 */
#include "base/semver.h"

#include "base/text.h"

namespace tw::base {
namespace {

bool identifier_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits[0] == '0'; }

// Empty parts are kept: "a..b" gives three parts with an empty middle one, and "" gives one empty
// part, so "1.0.0+" and "1.0.0-" fail identifier_ok.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// 19 digits always fit 64 bits; longer numbers are refused, whatever their value.
std::optional<std::uint64_t> version_number(std::string_view text) {
  if (!all_ascii_digits(text) || has_leading_zero(text) || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_ascii_digits(a), bn = all_ascii_digits(b);
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
  // Without leading zeros the longer number is the larger one.
  if (an && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (a == b) return 0;
  // Equal-length digit strings compare correctly byte by byte, and alphanumeric identifiers
  // compare in ASCII order; "10" against "9" is decided one line above by length, giving 1.
  return a < b ? -1 : 1;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first, so a '-' inside it, as in "1.0.0+exp-sha", is never taken for
  // the start of a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  // Only the first '-' splits, so "1.0.0-alpha-1" has core "1.0.0" and one pre-release identifier
  // "alpha-1".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      // Build identifiers may keep leading zeros, but numeric pre-release ones may not: "1.0.0-01"
      // is refused while "1.0.0+01" parses.
      if (!identifier_ok(id) || (all_ascii_digits(id) && has_leading_zero(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  // Pointers to the three fields let one loop fill major, minor and patch in the order they are
  // written.
  std::uint64_t* const fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto n = version_number(numbers[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  const std::uint64_t ac[] = {a.major, a.minor, a.patch}, bc[] = {b.major, b.minor, b.patch};
  for (std::size_t i = 0; i < 3; ++i)
    if (ac[i] != bc[i]) return ac[i] < bc[i] ? -1 : 1;
  // A release follows its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Example: "alpha" against "alpha.1" matches over the shared identifier, then the shorter list
  // sorts first, so 1.0.0-alpha is older and the result is -1.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (const int order = compare_identifier(a.pre[i], b.pre[i]); order != 0) return order;
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace tw::base
