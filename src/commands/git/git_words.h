#pragma once
// Reading what git wrote on standard error when it failed: the line a message quotes, the lines the phrase
// search reads, and the phrase tables that name the failure. Texts hold one line per "\n".
#include <string>
#include <string_view>

namespace tw::commands::git {

enum class GitErrorCode;

// Where a hook's lines stand in what git wrote, so that the phrase search can pass them over: a hook's words
// are its own, whatever phrases they hold.
enum class HookLines {
  None,    // the operation runs no hook that can be told apart from git
  Commit,  // a commit runs its hooks before git writes a word of its own
  Push,    // a push runs its pre-push hook before git writes its push status
};

// The line that says what happened: git's last "fatal:" or "error:" line, except that for git's closing
// "Could not read from remote repository." it is the line before it (ssh's own, or git's reason); without
// either, the last line with text that is neither a hint nor part of git's standard advice; else the last line
// with text. Empty when no line has text.
std::string_view decisive_line(std::string_view said);

// The lines the phrase search reads: every line but git's lists of paths (lines it indents with a tab) and,
// where the operation tells them apart, what a hook printed.
std::string searched_lines(std::string_view said, HookLines hooks);

// The code a failure's words name, by the phrase tables in their order, on the ASCII-lower-cased text;
// NONZERO_EXIT when no phrase is there.
GitErrorCode classify_git_words(std::string_view text);

}  // namespace tw::commands::git
