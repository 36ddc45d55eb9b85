#include "commands/git/git_words.h"

#include <array>
#include <optional>
#include <vector>

#include "base/text.h"
#include "commands/git/git_run.h"

namespace tw::commands::git {
namespace {

constexpr std::array<std::string_view, 8> kAuthFailurePhrases = {
    "authentication failed",
    "could not read username",
    "could not read password",
    "terminal prompts disabled",
    "permission denied (publickey)",
    "support for password authentication was removed",
    "invalid username or token",
    "the requested url returned error: 403",
};
constexpr std::array<std::string_view, 7> kNetworkFailurePhrases = {
    "could not resolve host", "could not resolve proxy", "failed to connect to",   "connection timed out",
    "connection refused",     "network is unreachable",  "ssl certificate problem",
};
constexpr std::array<std::string_view, 7> kConflictPhrases = {
    "not possible to fast-forward",
    "need to specify how to reconcile divergent branches",
    "automatic merge failed",
    "conflict (content)",
    "conflict (modify/delete)",
    "updates were rejected because the remote contains work",
    "fetch first",
};
constexpr std::array<std::string_view, 3> kNothingToCommitPhrases = {
    "nothing to commit",
    "no changes added to commit",
    "nothing added to commit",
};

// What git adds after it has said what failed: how to look into it or retry, never what happened.
constexpr std::array<std::string_view, 7> kStandardAdvice = {
    "Please make sure you have the correct access rights",
    "and the repository exists.",
    "You can inspect what was checked out with 'git status'",
    "and retry with 'git restore --source=HEAD :/'",
    "Please commit your changes or stash them before you merge.",
    "Please move or remove them before you merge.",
    "Aborting",
};

// The line git closes a failed connection with, before its advice on access rights.
constexpr std::string_view kCouldNotRead = "fatal: Could not read from remote repository.";
// Git's closing line of a push that did not update every ref.
constexpr std::string_view kPushFailed = "error: failed to push some refs to ";

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (const auto phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string_view> lines_of(std::string_view said) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= said.size();) {
    const std::size_t end = std::min(said.find('\n', start), said.size());
    lines.push_back(said.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_complaint(std::string_view line) { return line.starts_with("fatal:") || line.starts_with("error:"); }
bool is_hint(std::string_view line) { return line.starts_with("hint:"); }
bool is_advice(std::string_view line) {
  for (const auto advice : kStandardAdvice)
    if (line == advice) return true;
  return false;
}
bool has_text(std::string_view line) { return !base::trim(line).empty(); }
// The remote's own line; its prefix in any letter case, as the phrase search reads every letter.
bool is_remote_line(std::string_view line) {
  constexpr std::string_view kRemote = "remote:";
  return line.size() >= kRemote.size() && base::ascii_iequals(line.substr(0, kRemote.size()), kRemote);
}

// Git's line after a reference-transaction hook refused the update: git's work was done when the hook spoke.
constexpr std::string_view kAbortedByHook = "ref updates aborted by hook";

// One ref of a push's status, as git writes it below "To <url>": a space, the flag, a space.
bool is_ref_status(std::string_view line) {
  return line.size() >= 3 && line[0] == ' ' && line[2] == ' ' &&
         std::string_view(" +-*!=").find(line[1]) != std::string_view::npos;
}

// Which of the push URLs from `from` on line `i` is git's status of, "To " and the URL as git shows it followed
// by its first ref; none for any other line.
std::optional<std::size_t> push_status_of(const std::vector<std::string_view>& lines, std::size_t i,
                                          const std::vector<std::string>& urls, std::size_t from) {
  if (!lines[i].starts_with("To ") || i + 1 >= lines.size() || !is_ref_status(lines[i + 1])) return std::nullopt;
  const std::string_view named = lines[i].substr(3);
  for (std::size_t k = from; k < urls.size(); ++k)
    if (named == url_as_git_shows(urls[k])) return k;
  return std::nullopt;
}

// Whether each line is a hook's, as far as the operation tells.
std::vector<bool> hook_lines(const std::vector<std::string_view>& lines, const HookLines& hooks) {
  std::vector<bool> hook(lines.size(), false);
  switch (hooks.kind) {
    case HookLines::Kind::None:
    case HookLines::Kind::Fetch: break;
    case HookLines::Kind::Commit:
      // Up to git's first complaint.
      for (std::size_t i = 0; i < lines.size() && !is_complaint(lines[i]); ++i) hook[i] = true;
      break;
    case HookLines::Kind::Push: {
      // git pushes to each URL in turn, and each push's pre-push hook speaks first. A push ends in git's status
      // ("To <url>" and its refs), which shows the connection worked, or in git's "failed to push" without one,
      // where it stopped at its hook (or at git's refusal of a ref, which names no phrase): what stands before
      // either, since the end of the push before it, is the hook's and the remote's. A push that reaches neither
      // failed on its connection, before its hook ran: the rest is git's.
      const std::vector<std::string>& urls = hooks.push_urls;
      std::size_t next_url = 0;
      for (std::size_t begin = 0; begin < lines.size();) {
        std::size_t end = begin;
        std::optional<std::size_t> status;
        for (; end < lines.size(); ++end) {
          if ((status = push_status_of(lines, end, urls, next_url))) break;
          if (lines[end].starts_with(kPushFailed)) break;
        }
        if (end == lines.size()) break;
        for (std::size_t i = begin; i < end; ++i) hook[i] = true;
        next_url = status ? *status + 1 : next_url + 1;
        begin = end + 1;
        if (status) {
          while (begin < lines.size() && is_ref_status(lines[begin])) ++begin;
          if (begin < lines.size() && lines[begin].starts_with(kPushFailed)) ++begin;
        }
        while (begin < lines.size() && is_hint(lines[begin])) ++begin;
      }
      break;
    }
    case HookLines::Kind::Finished: hook.assign(lines.size(), true); break;
  }
  // Whatever the operation: a reference-transaction hook that refused spoke after git had done its work.
  for (std::size_t i = hooks.kind == HookLines::Kind::None ? 0 : lines.size(); i-- > 0;) {
    if (!is_complaint(lines[i]) || !lines[i].ends_with(kAbortedByHook)) continue;
    for (std::size_t j = 0; j < i; ++j) hook[j] = true;
    break;
  }
  return hook;
}

}  // namespace

std::string url_as_git_shows(std::string_view url) {
  const std::size_t at = url.find('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    // A local path (no ":", or a "/" before it) is shown as it is; "user@host:path" without the user.
    const std::size_t colon = url.find(':');
    const std::size_t slash = url.find('/');
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return std::string(url);
    const std::string_view after = url.substr(at + 1);
    if (after.find(':') == std::string_view::npos) return std::string(url);
    return std::string(after);
  }
  // A scheme of letters, digits, "+", "." and "-" only.
  for (const char c : url.substr(0, scheme_end)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '+' && c != '.' && c != '-') return std::string(url);
  }
  // An "@" past the first "/" of the address belongs to its path.
  const std::size_t slash = url.find('/', scheme_end + 3);
  if (slash != std::string_view::npos && slash < at) return std::string(url);
  return std::string(url.substr(0, scheme_end + 3)) + std::string(url.substr(at + 1));
}

std::string_view decisive_line(std::string_view said) {
  const std::vector<std::string_view> lines = lines_of(said);
  // What git kept of a clone: the complaints before its warning are its checkout's.
  for (const std::string_view line : lines)
    if (line == kCloneCheckoutFailed) return line;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!is_complaint(lines[i])) continue;
    // ssh's own line ("Permission denied (publickey).", "connect to host ... Connection refused") or git's
    // reason stands right before its closing line; "Cloning into" is git's progress.
    if (lines[i] == kCouldNotRead && i > 0 && has_text(lines[i - 1]) && !is_hint(lines[i - 1]) &&
        !lines[i - 1].starts_with("Cloning into "))
      return lines[i - 1];
    return lines[i];
  }
  std::string_view last;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!has_text(lines[i])) continue;
    if (!is_hint(lines[i]) && !is_advice(lines[i])) return lines[i];
    if (last.empty()) last = lines[i];
  }
  return last;
}

std::string searched_lines(std::string_view said, const HookLines& hooks) {
  const std::vector<std::string_view> lines = lines_of(said);
  const std::vector<bool> hook = hook_lines(lines, hooks);
  std::string out;
  out.reserve(said.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (hook[i] || lines[i].starts_with('\t') || is_remote_line(lines[i])) continue;
    out += lines[i];
    out += '\n';
  }
  return out;
}

GitErrorCode classify_git_words(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  if (contains_any(lower, kAuthFailurePhrases)) return GitErrorCode::AuthFailed;
  if (contains_any(lower, kNetworkFailurePhrases)) return GitErrorCode::Network;
  if (contains_any(lower, kConflictPhrases)) return GitErrorCode::MergeConflict;
  if (contains_any(lower, kNothingToCommitPhrases)) return GitErrorCode::EmptyCommit;
  if (lower.find("not a git repository") != std::string::npos) return GitErrorCode::NotARepo;
  return GitErrorCode::NonzeroExit;
}

}  // namespace tw::commands::git
