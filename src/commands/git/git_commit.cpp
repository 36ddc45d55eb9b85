/*
 * Builds the JSON answers for a single file's diff and for a commit of exactly the chosen paths.
 * Both steps first resolve the bound repository and check every argument before git runs. Path
 * arguments always go to git behind --literal-pathspecs. commit_step stages the checked paths,
 * commits them, and reads HEAD's SHA. A bare nonzero exit from the commit becomes an empty-commit
 * error when those paths hold no staged change.
 */
#include "commands/git/git_commit.h"

#include "base/format.h"
#include "base/text.h"
#include "commands/git/git_rules.h"

namespace tw::commands::git {

// ordered_json keeps the keys in the order they are set here.
nlohmann::ordered_json to_json(const GitDiff& diff) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["text"] = diff.text;
  out["truncated"] = diff.truncated;
  out["binary"] = diff.binary;
  return out;
}

nlohmann::ordered_json to_json(const GitCommitResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sha"] = result.sha;
  out["files"] = result.files;
  return out;
}

GitDiff diff_from_text(std::string text, std::size_t limit) {
  GitDiff diff;
  constexpr std::string_view kBinary = "Binary files ";
  // Detection runs on the whole text before any cut, so a binary marker beyond the limit still
  // counts. It matches "Binary files " only at the start of a line.
  diff.binary = text.find("\nBinary files ") != std::string::npos || std::string_view(text).starts_with(kBinary);
  // A size strictly above the limit guarantees that text[cut] is a valid index when cut starts at
  // limit.
  if (text.size() > limit) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the loop backs up to a character
    // start. Example: with limit 5 and "abcd" followed by é (C3 A9), text[5] is A9, so cut becomes
    // 4 and resize keeps "abcd".
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    diff.truncated = true;
  }
  diff.text = std::move(text);
  return diff;
}

Result<std::string, GitError> parse_commit_message(std::string_view message) {
  // The length and NUL checks apply to the trimmed text, and the trimmed text is what gets
  // committed.
  const std::string_view trimmed = base::trim(message);
  auto no = [&](std::string_view reason) {
    return Err{git_error_from_proc(refuse_argument("commit message", trimmed, reason))};
  };
  if (trimmed.empty()) return no("git refuses an empty message");
  if (trimmed.size() > kMaxCommitMessageBytes) return no("it is longer than 8 KiB");
  if (trimmed.find('\0') != std::string_view::npos) return no("it contains a NUL byte");
  return std::string(trimmed);
}

Result<std::vector<std::string>, GitError> check_commit_paths(const std::vector<std::string>& paths) {
  // The order is emptiness, then count, then each pathspec, so an empty selection is reported
  // before any bad path.
  if (paths.empty())
    return Err{git_error(GitErrorCode::EmptyCommit, "Nothing was selected, so there is nothing to commit.")};
  if (paths.size() > kMaxCommitFiles)
    return Err{git_error(GitErrorCode::InvalidArgument, base::format("A commit may name at most {} files.", kMaxCommitFiles))};
  // parse_pathspecs stops at the first refused path and reports only that one.
  auto checked = parse_pathspecs(paths);
  if (!checked) return Err{git_error_from_proc(checked.error())};
  return std::move(checked).value();
}

namespace {

// git tells "nothing to commit" on standard output, which a failed run does not keep: when the named paths
// hold no staged change, the refusal is an empty commit rather than a bare exit code.
GitError empty_commit_or(GitError failure, const std::filesystem::path& repo, const std::vector<std::string>& paths) {
  // Only a plain nonzero exit is reconsidered. Any other failure comes back unchanged.
  if (failure.code != GitErrorCode::NonzeroExit) return failure;
  std::vector<std::string> args{"diff", "--cached", "--quiet", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  // git diff --cached --quiet succeeds only when the named paths have no staged difference. A
  // failure here, meaning changes exist or git failed, keeps the original error.
  if (!run_git(repo.native(), with_literal_pathspecs(std::move(args))).ok()) return failure;
  failure.code = GitErrorCode::EmptyCommit;
  failure.message = "None of the selected files has a change to commit.";
  return failure;
}

}  // namespace

Result<GitDiff, GitError> diff_step(app::App& app, std::string_view path, std::string_view file, bool staged) {
  auto repo = bound_repo(app, path);
  if (!repo) return Err{std::move(repo).error()};
  auto spec = parse_pathspec(file);
  if (!spec) return Err{git_error_from_proc(spec.error())};
  auto out = run_git(repo->folder.native(), with_literal_pathspecs(op::diff_file(*spec, staged)));
  if (!out) return Err{std::move(out).error()};
  // A run whose output run_git cut short is refused outright rather than shown as a partial diff.
  // Output that was read in full still goes through diff_from_text's own 262144-byte cap.
  if (out->truncated)
    return Err{git_error(GitErrorCode::DiffTooLarge,
                         "That file's diff is larger than this app will read. Open it in a terminal.")};
  return diff_from_text(base::lossy_utf8(out->stdout_bytes));
}

Result<GitCommitResult, GitError> commit_step(app::App& app, std::string_view path, std::string_view message,
                                              const std::vector<std::string>& paths) {
  // RepositoryData also makes sure the git data the commit writes into lies outside the OS
  // repository.
  auto repo = bound_repo(app, path, BoundCheck::RepositoryData);
  if (!repo) return Err{std::move(repo).error()};
  const std::filesystem::path& folder = repo->folder;
  // The paths are checked before the message, so an empty selection is reported first.
  auto checked = check_commit_paths(paths);
  if (!checked) return Err{std::move(checked).error()};
  auto text = parse_commit_message(message);
  if (!text) return Err{std::move(text).error()};

  // Staging the checked paths first lets the commit see changes in files git did not yet track.
  if (auto add = run_git(folder.native(), with_literal_pathspecs(op::add(*checked))); !add)
    return Err{std::move(add).error()};
  auto commit = run_git(folder.native(), with_literal_pathspecs(op::commit_paths(*text, *checked)), HookLines::commit());
  if (!commit) return Err{empty_commit_or(std::move(commit).error(), folder, *checked)};
  // HEAD passes through the same ref check as any user-supplied name.
  auto head = parse_ref_name("HEAD");
  if (!head) return Err{git_error_from_proc(head.error())};
  auto sha = run_git(folder.native(), op::verify_rev(*head));
  if (!sha) return Err{std::move(sha).error()};
  // The trim drops git's trailing line feed. files counts the requested paths, which is also the
  // checked count, because checking keeps every path.
  return GitCommitResult{std::string(base::trim(base::lossy_utf8(sha->stdout_bytes))), paths.size()};
}

}  // namespace tw::commands::git
