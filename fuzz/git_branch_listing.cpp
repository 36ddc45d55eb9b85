// git's for-each-ref branch listing: name 0x1F upstream 0x1F HEAD mark, one branch per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "commands/git/git_branches.h"
#include "fuzz_check.h"

namespace tg = tw::commands::git;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string listing = tw::base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const tg::GitBranches branches = tg::parse_branch_refs(listing);

  std::size_t lines = 0, current_rows = 0;
  for (std::size_t i = 0; i < listing.size(); i = std::min(listing.find('\n', i), listing.size()) + 1) ++lines;
  FUZZ_CHECK(branches.branches.size() <= lines);
  for (const tg::BranchRow& row : branches.branches) {
    // Fields never carry a separator or a line feed; an upstream is never empty.
    FUZZ_CHECK(row.name.find('\x1f') == std::string::npos && row.name.find('\n') == std::string::npos);
    if (row.upstream) FUZZ_CHECK(!row.upstream->empty() && row.upstream->find('\x1f') == std::string::npos);
    if (row.current) ++current_rows;
  }
  // The current branch is the last row marked current.
  FUZZ_CHECK(branches.current.has_value() == (current_rows > 0));
  FUZZ_CHECK(!tg::to_json(branches).dump().empty());
  if (branches.current) {
    std::string last;
    for (const auto& row : branches.branches)
      if (row.current) last = row.name;
    FUZZ_CHECK(*branches.current == last);
  }
  // A carriage return before each line feed changes nothing (one is removed, so only for text without any).
  if (listing.find('\r') != std::string::npos) return 0;
  std::string crlf;
  for (char c : listing) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const tg::GitBranches again = tg::parse_branch_refs(crlf);
  FUZZ_CHECK(again.branches.size() == branches.branches.size());
  for (std::size_t i = 0; i < again.branches.size(); ++i) {
    FUZZ_CHECK(again.branches[i].name == branches.branches[i].name);
    FUZZ_CHECK(again.branches[i].upstream == branches.branches[i].upstream);
    FUZZ_CHECK(again.branches[i].current == branches.branches[i].current);
  }
  return 0;
}
