// How a failed git run is named from its own words: any message gives one of the classes, in the same way
// whatever its letter case; two messages together are the weightier one's class; the quoted line is one of
// git's, the one that says what failed; the phrase search passes over git's lists of paths, the remote's lines
// and a hook's lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "commands/git/git_run.h"
#include "commands/git/git_words.h"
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

// The lines of a text between its line feeds; the text after the last one is a line too, empty or not.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines(1);
  for (const char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

bool is_complaint(std::string_view line) { return line.starts_with("fatal:") || line.starts_with("error:"); }
constexpr std::string_view kCouldNotRead = "fatal: Could not read from remote repository.";

// A line the phrase search never reads: a listed path, or the remote's own.
bool passed_over(std::string_view line) {
  return line.starts_with('\t') || (line.size() >= 7 && tw::base::ascii_iequals(line.substr(0, 7), "remote:"));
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
  // The message is the whole text, or its start with what it quotes of git cut to a readable excerpt of both
  // its ends, each on a character boundary.
  constexpr std::string_view kSaid = " It said: ";
  constexpr std::string_view kMark = "\u2026";
  const std::size_t said = first.find(kSaid);
  const std::size_t quote_at = said == std::string::npos ? 0 : said + kSaid.size();
  if (first.size() - quote_at <= tg::kMaxQuotedBytes) {
    FUZZ_CHECK(error.message == first);
  } else if (said == std::string::npos) {
    FUZZ_CHECK(error.message.ends_with(kMark));
    const std::string_view kept = std::string_view(error.message).substr(0, error.message.size() - kMark.size());
    FUZZ_CHECK(first.starts_with(kept) && tw::base::is_valid_utf8(kept));
    FUZZ_CHECK(kept.size() <= tg::kMaxQuotedBytes && kept.size() + 4 > tg::kMaxQuotedBytes);
  } else {
    const std::string_view shown = std::string_view(error.message).substr(quote_at);
    FUZZ_CHECK(error.message.starts_with(first.substr(0, quote_at)));
    const std::size_t mark = shown.find(kMark);
    FUZZ_CHECK(mark != std::string_view::npos);
    const std::string_view head = shown.substr(0, mark), tail = shown.substr(mark + kMark.size());
    FUZZ_CHECK(std::string_view(first).substr(quote_at).starts_with(head) && first.ends_with(tail));
    FUZZ_CHECK(tw::base::is_valid_utf8(head) && tw::base::is_valid_utf8(tail));
    FUZZ_CHECK(head.size() + tail.size() <= tg::kMaxQuotedBytes && head.size() + tail.size() + 6 > tg::kMaxQuotedBytes);
  }
  // Letter case does not count, save in the runner's own " It said: ", which ends its words and starts git's
  // on a line of their own: where either is passed over (a listed path, the remote's line), only one is.
  const std::size_t marker_line = said == std::string::npos ? 0 : first.rfind('\n', said) + 1;
  const bool quote_is_listed =
      said != std::string::npos &&
      (passed_over(std::string_view(first).substr(marker_line)) || passed_over(std::string_view(first).substr(quote_at)));
  if (!quote_is_listed) {
    FUZZ_CHECK(classify(ascii_upper(first)).code == error.code);
    FUZZ_CHECK(classify(tw::base::ascii_lower(first)).code == error.code);
  }

  // Read together, two messages are the weightier one's class, line by line. (Where a quote starts with a listed
  // path, the line it stands on with the runner's words is no list of paths; the second message's quote, joined
  // after the first's, is no quote.)
  const bool second_quotes = second.find(kSaid) != std::string::npos;
  const tg::GitErrorCode joined = classify(first + "\n" + second).code;
  if (!quote_is_listed && !second_quotes)
    FUZZ_CHECK(weight(joined) == std::max(weight(error.code), weight(classify(second).code)));
  // A streamed run's message classified together with all that git said; its quote is one of those lines.
  const auto streamed = tg::git_error_from_proc(ProcError{ProcErrorKind::NonzeroExit, first, 128}, second);
  FUZZ_CHECK(streamed.message == error.message);
  if (second.empty()) {
    FUZZ_CHECK(streamed.code == error.code);
  } else if (!second_quotes) {
    const std::string own = said == std::string::npos ? first : first.substr(0, said);
    FUZZ_CHECK(weight(streamed.code) == std::max(weight(classify(own).code), weight(classify(second).code)));
  }

  // The decisive line of what git said is one of its lines with text, a complaint of git's when there is one
  // (or the line before git's closing "Could not read"), and empty only when no line has text.
  const std::vector<std::string> lines = text_lines(second);
  const std::string_view decisive = tg::decisive_line(second);
  bool any_text = false, any_complaint = false;
  for (const std::string& line : lines) {
    any_text = any_text || !tw::base::trim(line).empty();
    any_complaint = any_complaint || is_complaint(line);
  }
  FUZZ_CHECK(decisive.empty() == !any_text);
  if (!decisive.empty()) {
    std::size_t at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == decisive) at = std::min(at, i);
    FUZZ_CHECK(at < lines.size());
    if (any_complaint) {
      bool before_could_not_read = false;
      for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        before_could_not_read = before_could_not_read || (lines[i] == decisive && lines[i + 1] == kCouldNotRead);
      FUZZ_CHECK(is_complaint(decisive) || before_could_not_read || decisive == tg::kCloneCheckoutFailed);
    }
  }
  // The phrase search reads the lines in order, none a listed path or the remote's; all the others without a
  // hook.
  std::string unlisted;
  for (const std::string& line : lines)
    if (!passed_over(line)) unlisted += line + "\n";
  FUZZ_CHECK(tg::searched_lines(second, {}) == unlisted);
  for (const tg::HookLines& hooks : {tg::HookLines::commit(), tg::HookLines::push({"x"}), tg::HookLines::finished()}) {
    const std::string searched = tg::searched_lines(second, hooks);
    FUZZ_CHECK(unlisted.ends_with(searched) || hooks.kind == tg::HookLines::Kind::Push);
    FUZZ_CHECK(weight(tg::classify_git_words(searched)) <= weight(tg::classify_git_words(unlisted)));
  }

  // The page gets the code's name, the exit code and the message.
  const nlohmann::json shown = tg::to_json(error);
  FUZZ_CHECK(shown["code"] == tg::code_name(error.code) && shown["exitCode"] == 128 &&
             shown["message"] == error.message);
  // Other endings of a run keep their own class whatever git printed.
  FUZZ_CHECK(tg::git_error_from_proc(ProcError{ProcErrorKind::Timeout, first, std::nullopt}).code ==
             tg::GitErrorCode::Timeout);
  return 0;
}
