// What user text may reach a git command line: refs, pathspecs and remote names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "commands/git/git_rules.h"
#include "fuzz_check.h"

namespace tg = tw::commands::git;

namespace {

bool only_of(std::string_view text, std::string_view extra) {
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The refusal reaches the page as a JSON error record: valid UTF-8 for valid input, naming its label.
template <class R>
void check_refusal(const R& result, std::string_view text, std::string_view label) {
  if (result.ok()) return;
  const std::string& message = result.error().message;
  FUZZ_CHECK(message.starts_with(std::string(label) + " \""));
  FUZZ_CHECK(message.ends_with("."));
  if (tw::base::is_valid_utf8(text)) FUZZ_CHECK(tw::base::is_valid_utf8(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto ref = tg::parse_ref_name(text);
  check_refusal(ref, text, "branch or revision");
  if (ref.ok()) {
    // Never an option, a forced refspec, a range or an empty segment; git's own reserved forms stay out.
    FUZZ_CHECK(*ref == text);
    FUZZ_CHECK(!text.empty() && text.size() <= tg::kMaxRefNameBytes);
    FUZZ_CHECK(only_of(text, "-_./+"));
    FUZZ_CHECK(text.front() != '-' && text.front() != '+' && text.front() != '.' && text.front() != '/');
    FUZZ_CHECK(text.back() != '.' && text.back() != '/');
    FUZZ_CHECK(text.find("..") == std::string_view::npos && text.find("//") == std::string_view::npos);
    FUZZ_CHECK(!text.ends_with(".lock"));
  }

  const auto path = tg::parse_pathspec(text);
  check_refusal(path, text, "path");
  if (path.ok()) {
    // Relative, never an option, never climbing: no ".." piece between either kind of slash.
    FUZZ_CHECK(*path == text);
    FUZZ_CHECK(!text.empty() && text.find('\0') == std::string_view::npos);
    FUZZ_CHECK(text.front() != '-' && text.front() != '/' && text.front() != '\\');
    FUZZ_CHECK(!(text.size() >= 2 && text[1] == ':' &&
                 ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))));
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
      FUZZ_CHECK(text.substr(start, end - start) != "..");
      start = end + 1;
    }
  }
  // The list form agrees with the single one and keeps order and duplicates.
  const auto list = tg::parse_pathspecs({"a", std::string(text), std::string(text)});
  FUZZ_CHECK(list.ok() == path.ok());
  if (list.ok()) FUZZ_CHECK(list->size() == 3 && (*list)[1] == text && (*list)[2] == text);

  const auto remote = tg::parse_remote_name(text);
  check_refusal(remote, text, "remote");
  if (remote.ok()) {
    FUZZ_CHECK(*remote == text);
    FUZZ_CHECK(only_of(text, "-_."));
    FUZZ_CHECK(text.find("..") == std::string_view::npos);
  }
  return 0;
}
