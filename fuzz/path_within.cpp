// The containment test: the first input byte picks grammar and matching, the rest is "path\0root".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/path_within.h"
#include "fuzz_check.h"

namespace {

using tw::app::ComponentMatch;
using tw::app::PathGrammar;
using tw::app::path_is_within;

// POSIX reference: "/"-separated names without empty and "." pieces; ".." counts as a name.
std::vector<std::string_view> posix_names(std::string_view s, bool& absolute) {
  absolute = s.starts_with('/');
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i <= s.size()) {
    const std::size_t end = std::min(s.find('/', i), s.size());
    const std::string_view piece = s.substr(i, end - i);
    if (!piece.empty() && !(piece == "." && (absolute || !names.empty() || i != 0))) names.push_back(piece);
    i = end + 1;
  }
  return names;
}

bool posix_reference(std::string_view path, std::string_view root) {
  bool path_abs = false, root_abs = false;
  const auto p = posix_names(path, path_abs), r = posix_names(root, root_abs);
  if (root_abs && !path_abs) return false;
  if (path_abs && !root_abs && !(r.empty() && root.empty())) return false;
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view path = rest.substr(0, nul);
  const std::string_view root = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  const PathGrammar grammar = (mode & 1) ? PathGrammar::Windows : PathGrammar::Posix;

  const bool exact = path_is_within(path, root, grammar, ComponentMatch::Exact);
  const bool folded = path_is_within(path, root, grammar, ComponentMatch::AsciiFold);
  // Folding only ever admits more; every text contains itself.
  if (exact) FUZZ_CHECK(folded);
  FUZZ_CHECK(path_is_within(path, path, grammar, ComponentMatch::Exact));
  FUZZ_CHECK(path_is_within(root, root, grammar, ComponentMatch::Exact));

  if (grammar == PathGrammar::Posix) {
    FUZZ_CHECK(exact == posix_reference(path, root));
    // A name below a contained path is contained too.
    if (exact) FUZZ_CHECK(path_is_within(std::string(path) + "/x", root, grammar, ComponentMatch::Exact));
    // The platform default is the exact POSIX test.
    FUZZ_CHECK(path_is_within(path, root) == exact);
  }
  return 0;
}
