// git's NUL-separated porcelain v2 status listing, decoded as git's output is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "commands/git/git_status.h"
#include "fuzz_check.h"

namespace tg = tw::commands::git;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string listing = tw::base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  // Read as cut by the capture, the listing gives entries only from its whole records, before its last NUL.
  if (const auto cut = tg::parse_porcelain_status(listing, tg::ListingEnd::Cut); cut.ok()) {
    const std::string_view whole = std::string_view(listing).substr(0, listing.rfind('\0') + 1);
    for (const tg::StatusEntry& e : cut->entries) {
      FUZZ_CHECK(whole.find(std::string(e.path) + '\0') != std::string_view::npos);
      if (e.orig_path) FUZZ_CHECK(whole.find(*e.orig_path + '\0') != std::string_view::npos);
    }
  } else {
    FUZZ_CHECK(cut.error().code == tg::GitErrorCode::ParseFailed);
  }
  const auto status = tg::parse_porcelain_status(listing);
  if (!status.ok()) {
    FUZZ_CHECK(status.error().code == tg::GitErrorCode::ParseFailed);
    FUZZ_CHECK(tw::base::is_valid_utf8(status.error().message));
    return 0;
  }
  std::size_t records = 0;
  for (std::size_t i = 0; i < listing.size();) {
    const std::size_t end = std::min(listing.find('\0', i), listing.size());
    records += end > i;
    i = end + 1;
  }
  // At most two entries (staged and not) per record; clean means none; paths and names are pieces of the text.
  FUZZ_CHECK(status->entries.size() <= 2 * records);
  FUZZ_CHECK(status->clean == status->entries.empty());
  for (const tg::StatusEntry& e : status->entries) {
    FUZZ_CHECK(e.path.find('\0') == std::string::npos && listing.find(e.path) != std::string::npos);
    // Only rename-or-copy records carry the old path, whatever kind their letters give (U included).
    if (e.orig_path) FUZZ_CHECK(e.kind != tg::ChangeKind::UNTRACKED);
    // An untracked entry is never staged; an unmerged one may be, when an ordinary record carries the letter U.
    if (e.kind == tg::ChangeKind::UNTRACKED) FUZZ_CHECK(!e.staged);
  }
  if (status->branch) FUZZ_CHECK(*status->branch != "(detached)");
  // The hand-written JSON is byte for byte what the JSON library writes.
  FUZZ_CHECK(tg::status_json_text(*status) == tg::to_json(*status).dump());
  return 0;
}
