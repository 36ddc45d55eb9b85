// Semantic-version precedence of the update check: up to three versions, one a line. The order is a total
// order on what it accepts: antisymmetric, transitive, blind to build metadata.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "shell/updater.h"

using tw::shell::updater::compare_versions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> v;
  while (v.size() < 3) {
    const std::size_t end = text.find('\n');
    v.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (v.size() < 3) v.push_back(v.back());

  for (const std::string_view a : v) {
    const std::optional<int> self = compare_versions(a, a);
    FUZZ_CHECK(!self || *self == 0);
    // A version is one when set against any other version.
    FUZZ_CHECK(compare_versions(a, "1.0.0").has_value() == self.has_value());
    if (self && a.find('+') == std::string_view::npos)
      FUZZ_CHECK(compare_versions(std::string(a) + "+build.7", a) == 0);
  }
  const auto ab = compare_versions(v[0], v[1]), ba = compare_versions(v[1], v[0]);
  FUZZ_CHECK(ab.has_value() == ba.has_value());
  if (ab) FUZZ_CHECK(*ab == -*ba && (*ab == -1 || *ab == 0 || *ab == 1));
  const auto bc = compare_versions(v[1], v[2]), ac = compare_versions(v[0], v[2]);
  if (ab && bc) {
    FUZZ_CHECK(ac.has_value());
    if (*ab <= 0 && *bc <= 0) FUZZ_CHECK(*ac <= 0);
    if (*ab == 0) FUZZ_CHECK(*ac == *bc);
  }
  return 0;
}
