#pragma once
// Reading what git wrote on standard error when it failed: the line a message quotes, the lines the phrase
// search reads, and the phrase tables that name the failure. Texts hold one line per "\n".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::commands::git {

enum class GitErrorCode;

// Where a hook's lines stand in what git wrote, so that the phrase search can pass them over: a hook's words
// are its own, whatever phrases they hold.
struct HookLines {
  enum class Kind {
    None,      // the operation runs no hook that can be told apart from git
    Commit,    // a commit runs its hooks before git writes a word of its own
    Push,      // a push runs the pre-push hook of each URL before git writes that URL's status, "To <url>"
    Fetch,     // a pull or a clone, whose hooks git runs after its own work
    Finished,  // git finished its work and a hook after it failed (a clone's post-checkout hook): nothing git
               // said names the failure
  };
  Kind kind = Kind::None;
  // A push's remote URLs as configured, in the order git pushes to them: each status line names one of them as
  // git shows it (url_as_git_shows).
  std::vector<std::string> push_urls;

  static HookLines commit() { return {Kind::Commit, {}}; }
  static HookLines push(std::vector<std::string> urls) { return {Kind::Push, std::move(urls)}; }
  static HookLines fetch() { return {Kind::Fetch, {}}; }
  static HookLines finished() { return {Kind::Finished, {}}; }
};

// A remote's URL as git names it in its messages: without the user name and password before its host.
std::string url_as_git_shows(std::string_view url);

// Git's closing line of a clone it kept although its checkout failed.
inline constexpr std::string_view kCloneCheckoutFailed = "warning: Clone succeeded, but checkout failed.";

// The line that says what happened: git's warning that a clone succeeded but its checkout failed, when it is
// there; else git's last "fatal:" or "error:" line, except that for git's closing "Could not read from remote
// repository." it is the line before it (ssh's own, or git's reason); without either, the last line with text
// that is neither a hint nor part of git's standard advice; else the last line with text. Empty when no line has
// text.
std::string_view decisive_line(std::string_view said);

// The lines the phrase search reads: every line but git's lists of paths (lines it indents with a tab), the
// remote's own lines ("remote:", a server's words and its hooks'), and, where the operation tells them apart,
// what a local hook printed; in every operation that tells its hooks, what stands before git's word that a
// reference-transaction hook refused the update.
std::string searched_lines(std::string_view said, const HookLines& hooks);

// The code a failure's words name, by the phrase tables in their order, on the ASCII-lower-cased text;
// NONZERO_EXIT when no phrase is there.
GitErrorCode classify_git_words(std::string_view text);

}  // namespace tw::commands::git
