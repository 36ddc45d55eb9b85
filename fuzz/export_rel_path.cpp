// The export's relative-path rule: an accepted path is names below the chosen folder, nothing that climbs,
// roots or names a drive; the duplicate key is the full lower-case form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "commands/export/export_rules.h"
#include "fuzz_check.h"

namespace te = tw::commands::brief_export;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The page sends JSON text: valid UTF-8.
  const std::string rel = tw::base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto path = te::validate_export_rel_path(rel);
  if (!path.ok()) {
    FUZZ_CHECK(path.error().rel_path == rel);
    FUZZ_CHECK(tw::base::is_valid_utf8(path.error().message));
    FUZZ_CHECK(te::to_json(path.error()).dump().size() > 0);
  } else {
    FUZZ_CHECK(!rel.starts_with('/') && rel.find('\\') == std::string::npos);
    FUZZ_CHECK(!path->names.empty());
    for (const std::string& name : path->names) {
      FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
      // A drive form is refused as a whole when the export joins it; anything else holds only names.
      if (path->drive.empty()) FUZZ_CHECK(name != "." && name != "..");
    }
    // No ".." piece anywhere in the text, and nothing rooted at its start.
    for (std::size_t i = 0; i <= rel.size();) {
      const std::size_t end = std::min(rel.find('/', i), rel.size());
      FUZZ_CHECK(std::string_view(rel).substr(i, end - i) != "..");
      i = end + 1;
    }
    const std::string_view first = std::string_view(rel).substr(0, rel.find('/'));
    FUZZ_CHECK(!(first.size() >= 2 && first[1] == ':' &&
                 ((first[0] >= 'a' && first[0] <= 'z') || (first[0] >= 'A' && first[0] <= 'Z'))));
    // A drive kept from a later piece is refused when the export joins it.
    if (!path->drive.empty()) FUZZ_CHECK(path->drive.size() == 2 && path->drive[1] == ':');
  }
  const std::string key = te::duplicate_key(rel);
  FUZZ_CHECK(tw::base::is_valid_utf8(key));
  FUZZ_CHECK(te::duplicate_key(key) == key);
  return 0;
}
