#pragma once
// Running git: requests, one captured run, one line of answer, and the git family's error record.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/git/git_words.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/runner.h"

namespace tw::commands::git {

enum class GitErrorCode {
  GitNotFound,
  NotARepo,
  InsideOsRepo,
  RemoteMismatch,
  DirtyWorktree,
  MergeConflict,
  AuthFailed,
  Network,
  DiffTooLarge,
  EmptyCommit,
  NoRemote,
  DetachedHead,
  NotGithub,
  DestExists,
  ParseFailed,
  StoreUnreadable,
  PathEmpty,
  PathNotAbsolute,
  PathNotFound,
  PathNotADirectory,
  InvalidArgument,
  SpawnFailed,
  Timeout,
  Killed,
  NonzeroExit,
  IoFailed,
  Internal,
};
std::string_view code_name(GitErrorCode code);

struct GitError {
  GitErrorCode code;
  std::string message;
  std::optional<std::int32_t> exit_code;
};

GitError git_error(GitErrorCode code, std::string message);

// A value as a message shows it: whole up to kMaxQuotedBytes, otherwise cut there on a character boundary and
// followed by "…". A person reads a few lines, never a megabyte.
inline constexpr std::size_t kMaxQuotedBytes = 2048;
std::string excerpt(std::string_view text);
// The same for git's words, keeping the end as well as the start: what failed is often said last. Half of
// kMaxQuotedBytes from each end, "…" between them.
std::string excerpt_of_ends(std::string_view text);
// The quoted form of a value ({:?}), itself at most kMaxQuotedBytes plus its quotes; "…" after the closing
// quote when the value was cut.
std::string quoted_excerpt(std::string_view value);
// {"code", "message", "exitCode" (only when present)}, in that order.
nlohmann::ordered_json to_json(const GitError& error);
// Kind to code; a non-zero exit is classified by git's own words (authentication, network, conflict, ...),
// and what its message quotes of them is cut to an excerpt. `git_said` is all that a streamed run kept of
// git's standard error, where the decisive words often stand lines before the quoted one; without it the
// message's own quote (a captured run's whole standard error) is read. Lines of `hooks` are passed over.
GitError git_error_from_proc(const proc::ProcError& error, std::string_view git_said = {},
                             const HookLines& hooks = {});

// The argument list after "--no-pager" of each git operation.
namespace op {
std::vector<std::string> version();
std::vector<std::string> status();
std::vector<std::string> current_branch();
std::vector<std::string> show_toplevel();
std::vector<std::string> verify_rev(std::string_view rev);
std::vector<std::string> pull(std::string_view remote, std::string_view branch);
std::vector<std::string> push(std::string_view remote, std::string_view branch, bool set_upstream);
std::vector<std::string> clone(std::string_view url, std::string_view folder_name);
std::vector<std::string> switch_to(std::string_view branch);
std::vector<std::string> switch_create(std::string_view branch);
std::vector<std::string> add(const std::vector<std::string>& paths);
std::vector<std::string> commit_paths(std::string_view message, const std::vector<std::string>& paths);
std::vector<std::string> diff_file(std::string_view path, bool cached);
std::vector<std::string> list_branches();
std::vector<std::string> remote_url(std::string_view name);
}  // namespace op

inline constexpr std::chrono::seconds kGitRunTimeout{120};
inline constexpr std::chrono::seconds kGitStreamTimeout{900};

// The runner request: "--no-pager" and the operation's arguments in the folder, 120 seconds, no prompt.
proc::ProcRequest git_request(std::vector<std::string> op_args, const std::filesystem::path& cwd);
Result<std::filesystem::path, GitError> check_git_cwd(std::string_view folder);
// One captured run with a control of its own; a failure's hook lines, where `hooks` tells them, are not read
// for its code.
Result<proc::ProcOutput, GitError> run_git(std::string_view folder, std::vector<std::string> op_args,
                                           const HookLines& hooks = {});
// Standard output decoded and trimmed; none when empty or when git ended with a non-zero exit.
Result<std::optional<std::string>, GitError> git_output_line(std::string_view folder, std::vector<std::string> op_args);

// git_env_check's blocking step: `git --version` in the given temporary folder. {"found", "version",
// "banner"}; no git anywhere is found false, not an error.
Result<nlohmann::ordered_json, GitError> git_env_check_in(const std::filesystem::path& temp_folder);
// The first white-space separated word of the banner that starts with an ASCII digit.
std::optional<std::string> version_from_banner(std::string_view banner);

}  // namespace tw::commands::git
