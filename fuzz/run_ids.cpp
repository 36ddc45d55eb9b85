// Run ids name events and work folders: an accepted id is 1 to 64 of [A-Za-z0-9_-], and its folder is one
// name directly in the temporary folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.h"
#include "commands/brief_interview/interview_rules.h"
#include "commands/git/git_stream.h"
#include "commands/runs/run_id.h"
#include "fuzz_check.h"

namespace {

// The plain reference rule: 1 to 64 bytes, each an ASCII letter, digit, hyphen or underscore, so
// any byte at or above 0x80 fails.
bool follows_rule(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  const bool valid = follows_rule(id);

  // The run parser must agree with the rule both ways, hand back an accepted id unchanged, and
  // give a reason exactly when it refuses.
  const auto qa = tw::commands::runs::parse_run_id(id);
  FUZZ_CHECK(qa.ok() == valid);
  FUZZ_CHECK(tw::commands::runs::id_rule_reason(id).has_value() == !valid);
  if (qa.ok()) FUZZ_CHECK(*qa == id);
  else if (tw::base::is_valid_utf8(id)) FUZZ_CHECK(tw::base::is_valid_utf8(qa.error()));

  // The git stream's parser must keep the same rule.
  const auto git = tw::commands::git::parse_git_run_id(id);
  FUZZ_CHECK(git.ok() == valid);
  if (git.ok()) FUZZ_CHECK(*git == id);

  const std::filesystem::path temp = "/tmp/tw-fuzz";
  // Only valid ids build a folder: it must sit directly in the temporary folder, and removal is
  // allowed for that folder alone, not the temporary folder itself or a path climbing out through
  // "..".
  if (valid) {
    const std::filesystem::path folder = tw::commands::brief_interview::workdir_path(temp, id);
    FUZZ_CHECK(folder.parent_path() == temp);
    FUZZ_CHECK(folder.filename() == "tarnwick-brief-" + std::string(id));
    FUZZ_CHECK(tw::commands::brief_interview::workdir_removable(temp, id, folder));
    FUZZ_CHECK(!tw::commands::brief_interview::workdir_removable(temp, id, temp));
    FUZZ_CHECK(!tw::commands::brief_interview::workdir_removable(temp, id, folder / ".."));
  }
  return 0;
}
