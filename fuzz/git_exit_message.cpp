// How a failed git run is named from its own words: any message gives one of the classes, in the same way
// whatever its letter case; two messages together are the weightier one's class.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "commands/git/git_run.h"
#include "fuzz_check.h"

namespace tg = tw::commands::git;
using tw::commands::proc::ProcError;
using tw::commands::proc::ProcErrorKind;

namespace {

// Weightier first: a message naming two classes is the earlier one's.
int weight(tg::GitErrorCode code) {
  switch (code) {
    case tg::GitErrorCode::AuthFailed: return 5;
    case tg::GitErrorCode::Network: return 4;
    case tg::GitErrorCode::MergeConflict: return 3;
    case tg::GitErrorCode::EmptyCommit: return 2;
    case tg::GitErrorCode::NotARepo: return 1;
    case tg::GitErrorCode::NonzeroExit: return 0;
    default: return -1;
  }
}

tg::GitError classify(std::string message) {
  return tg::git_error_from_proc(ProcError{ProcErrorKind::NonzeroExit, std::move(message), 128});
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two messages, split at the first NUL.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string first = tw::base::lossy_utf8(input.substr(0, nul));
  const std::string second = nul == std::string_view::npos ? std::string() : tw::base::lossy_utf8(input.substr(nul + 1));

  const tg::GitError error = classify(first);
  FUZZ_CHECK(weight(error.code) >= 0);
  FUZZ_CHECK(error.exit_code == 128);
  // The message is the whole text, or its start with what it quotes of git cut to a readable excerpt, on a
  // character boundary.
  const std::size_t said = first.find(" It said: ");
  const std::size_t quote_at = said == std::string::npos ? 0 : said + std::string_view(" It said: ").size();
  if (first.size() - quote_at <= tg::kMaxQuotedBytes) {
    FUZZ_CHECK(error.message == first);
  } else {
    constexpr std::string_view kMark = "\u2026";
    FUZZ_CHECK(error.message.ends_with(kMark));
    const std::string_view kept = std::string_view(error.message).substr(0, error.message.size() - kMark.size());
    FUZZ_CHECK(first.starts_with(kept) && tw::base::is_valid_utf8(kept));
    FUZZ_CHECK(kept.size() <= quote_at + tg::kMaxQuotedBytes && kept.size() + 4 > quote_at + tg::kMaxQuotedBytes);
  }
  FUZZ_CHECK(classify(ascii_upper(first)).code == error.code);
  FUZZ_CHECK(classify(tw::base::ascii_lower(first)).code == error.code);

  const tg::GitErrorCode joined = classify(first + "\n" + second).code;
  FUZZ_CHECK(weight(joined) == std::max(weight(error.code), weight(classify(second).code)));
  // A streamed run's message classified together with all that git said, as the two read together.
  const auto streamed = tg::git_error_from_proc(ProcError{ProcErrorKind::NonzeroExit, first, 128}, second);
  FUZZ_CHECK(streamed.code == joined && streamed.message == error.message);

  // The page gets the code's name, the exit code and the message.
  const nlohmann::json shown = tg::to_json(error);
  FUZZ_CHECK(shown["code"] == tg::code_name(error.code) && shown["exitCode"] == 128 &&
             shown["message"] == error.message);
  // Other endings of a run keep their own class whatever git printed.
  FUZZ_CHECK(tg::git_error_from_proc(ProcError{ProcErrorKind::Timeout, first, std::nullopt}).code ==
             tg::GitErrorCode::Timeout);
  return 0;
}
