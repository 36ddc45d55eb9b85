/*
 * Checks every value before it reaches git. Refs, pathspecs and remote names are checked character
 * by character and refused with an InvalidArgument ProcError that names the value and the reason.
 * The folder checks decide where a command may work. validate_bound_folder canonicalizes and
 * checks a path, check_bound_repo also requires a .git entry, and check_git_data_outside_os_repo
 * asks git where the repository data lives. bound_repo reads the OS repository path from the app
 * and runs these checks by BoundCheck level. Each folder check refuses overlap with the OS
 * repository in either direction.
 */
#include "commands/git/git_rules.h"

#include <algorithm>
#include <system_error>

#include "app/os_repo_path.h"
#include "app/path_within.h"
#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace tw::commands::git {
namespace {

namespace fs = std::filesystem;

// These labels open each refusal message, which reads as the label, an excerpt of the value, and
// then the reason.
constexpr std::string_view kRefLabel = "branch or revision";
constexpr std::string_view kPathLabel = "path";
constexpr std::string_view kRemoteLabel = "remote";
constexpr std::string_view kDotRule = "git refuses a . at either end and .. anywhere";

// These are plain ASCII tests, independent of the locale, unlike the C character classes.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Pathspecs follow the Windows grammar as well as this platform's, so that one rule holds wherever the
// interface runs: both slashes separate, and drive and share prefixes are never relative.
bool is_separator(char c) { return c == '/' || c == '\\'; }
// Example: "C:" and "c:x" have a drive prefix, while "1:" does not.
bool has_drive_prefix(std::string_view p) { return p.size() >= 2 && ascii_alpha(p[0]) && p[1] == ':'; }

// Example: "/a", "//srv", "\\\\srv\\s", "C:\\x" and "C:/x" count as absolute. The drive-relative
// "C:x" passes here and is refused later by component_refusal as rooted.
bool is_absolute_pathspec(std::string_view p) {
  if (!p.empty() && p[0] == '/') return true;                                  // this platform's absolute form
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) return true;  // share or device prefix
  return has_drive_prefix(p) && p.size() >= 3 && is_separator(p[2]);
}

// The reason the component walk refuses the path, or empty.
std::string_view component_refusal(std::string_view p) {
  // This catches "C:x" and a leading backslash, which is_absolute_pathspec lets through.
  if (has_drive_prefix(p) || (!p.empty() && is_separator(p[0]))) return "it is rooted";
  std::size_t start = 0;
  // Looping while start is at most the size also visits the empty last component after a trailing
  // separator. Example: "a/.." yields "a" and then "..", which is refused, while "a..b" passes
  // because only a whole ".." component is refused.
  while (start <= p.size()) {
    std::size_t end = start;
    while (end < p.size() && !is_separator(p[end])) ++end;
    if (p.substr(start, end - start) == "..") return ".. would climb out of the repository";
    // After the last component, start becomes size + 1, which ends the loop.
    start = end + 1;
  }
  return {};
}

}  // namespace

proc::ProcError refuse_argument(std::string_view label, std::string_view value, std::string_view reason) {
  return proc::error_from_text(proc::ProcErrorKind::InvalidArgument,
                               base::format("{} {} is not usable: {}.", label, quoted_excerpt(value), reason));
}

// Example: "feature/login" passes. "a..b", "x.lock", "-x", "+x" and "a//b" are each refused with
// their own reason.
Result<std::string, proc::ProcError> parse_ref_name(std::string_view name) {
  auto no = [&](std::string_view reason) { return Err{refuse_argument(kRefLabel, name, reason)}; };
  if (name.empty()) return no("it is empty");
  if (name.size() > kMaxRefNameBytes) return no("it is longer than 255 bytes");
  for (char c : name)
    if (!ascii_alnum(c) && c != '-' && c != '_' && c != '.' && c != '/' && c != '+')
      return no("only letters, digits and - _ . / + are allowed");
  // A leading and a trailing "." share one reason, because git refuses both.
  if (name.front() == '.') return no(kDotRule);
  if (name.front() == '-') return no("a name starting with - is an option, not a ref");
  // git push reads a leading + as "force".
  if (name.front() == '+') return no("a name starting with + would force a push");
  if (name.back() == '.') return no(kDotRule);
  if (name.find("..") != std::string_view::npos) return no(kDotRule);
  if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos)
    return no("a ref path segment may not be empty");
  // The size test of at least 5 means ".lock" alone reaches the leading-dot rule first, and any
  // longer name ending in ".lock" is refused here.
  if (name.size() >= 5 && name.ends_with(".lock")) return no("git reserves the .lock suffix");
  return std::string(name);
}

// The checks run in order: empty, NUL, leading "-", absolute, then component by component, and the
// first failure is the reason reported.
Result<std::string, proc::ProcError> parse_pathspec(std::string_view path) {
  auto no = [&](std::string_view reason) { return Err{refuse_argument(kPathLabel, path, reason)}; };
  if (path.empty()) return no("it is empty");
  if (path.find('\0') != std::string_view::npos) return no("it contains a NUL byte");
  if (path.front() == '-') return no("a path starting with - reads as an option");
  if (is_absolute_pathspec(path)) return no("a pathspec is relative to the repository root");
  if (auto reason = component_refusal(path); !reason.empty()) return no(reason);
  return std::string(path);
}

// Paths keep their order, and the first refusal ends the walk with only its error.
Result<std::vector<std::string>, proc::ProcError> parse_pathspecs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    auto parsed = parse_pathspec(path);
    if (!parsed) return Err{std::move(parsed).error()};
    out.push_back(std::move(parsed).value());
  }
  return out;
}

Result<std::string, proc::ProcError> parse_remote_name(std::string_view name) {
  for (char c : name)
    if (!ascii_alnum(c) && c != '-' && c != '_' && c != '.')
      return Err{refuse_argument(kRemoteLabel, name, "only letters, digits and - _ . are allowed")};
  if (name.find("..") != std::string_view::npos)
    return Err{refuse_argument(kRemoteLabel, name, "git reads .. as a revision range")};
  return std::string(name);
}

// --literal-pathspecs is a global git option, so it goes before the subcommand. It makes git read
// every path literally, without glob or magic prefixes. The find keeps it from being added twice.
std::vector<std::string> with_literal_pathspecs(std::vector<std::string> op_args) {
  constexpr std::string_view kLiteral = "--literal-pathspecs";
  if (std::find(op_args.begin(), op_args.end(), kLiteral) == op_args.end())
    op_args.insert(op_args.begin(), std::string(kLiteral));
  return op_args;
}

// The store's text reason becomes a StoreUnreadable error.
Result<std::optional<std::string>, GitError> read_os_repo(app::App& app) {
  return app::read_os_repo_path(app).map_error(
      [](std::string reason) { return git_error(GitErrorCode::StoreUnreadable, std::move(reason)); });
}

Result<fs::path, GitError> validate_bound_folder(std::string_view path, const std::optional<std::string>& os_repo) {
  // A path of only whitespace counts as empty.
  if (base::trim(path).empty())
    return Err{git_error(GitErrorCode::PathEmpty, "No project folder is bound. Choose one first.")};
  // Whether a path is absolute follows this platform's path grammar.
  if (!fs::path(path).is_absolute())
    return Err{git_error(GitErrorCode::PathNotAbsolute,
                         base::format("{} is a relative path, and a desktop app has no current directory.",
                                      excerpt(path)))};
  // err receives the OS error number that the refusal message spells out.
  int err = 0;
  auto canonical = platform::canonical_path(fs::path(path), &err);
  if (!canonical)
    return Err{git_error(GitErrorCode::PathNotFound,
                         base::format("Nothing exists at {} ({}). The folder may have been moved.", excerpt(path),
                                      base::os_error_text(err)))};
  std::error_code ec;
  // An error while checking also answers false and gets this refusal.
  if (!fs::is_directory(*canonical, ec))
    return Err{git_error(GitErrorCode::PathNotADirectory,
                         base::format("{} is a file, not a folder.", base::path_text(*canonical)))};
  // The check uses the canonical path, so links and ".." in the given text cannot hide an overlap.
  if (auto overlap = check_os_repo_overlap(*canonical, os_repo); !overlap) return Err{std::move(overlap).error()};
  return *canonical;
}

Result<Unit, GitError> check_os_repo_overlap(const fs::path& folder, const std::optional<std::string>& os_repo) {
  // No configured OS repository, or one that cannot be canonicalized, imposes no restriction.
  if (!os_repo || os_repo->empty()) return Unit{};
  auto os_canonical = platform::canonical_path(fs::path(*os_repo));
  if (!os_canonical) return Unit{};
  const std::string& here = folder.native();
  const std::string& os = os_canonical->native();
  if (app::path_is_within(here, os))
    return Err{git_error(GitErrorCode::InsideOsRepo,
                         base::format("{} is inside the tarnwick-os repo ({}). The OS repo is only ever changed "
                                      "through a pull request — bind a client project's own repository instead.",
                                      base::path_text(folder), base::path_text(*os_canonical)))};
  if (app::path_is_within(os, here))
    return Err{git_error(GitErrorCode::InsideOsRepo,
                         base::format("{} contains the tarnwick-os repo ({}), so committing here could sweep the OS "
                                      "repo into a client's history.",
                                      base::path_text(folder), base::path_text(*os_canonical)))};
  return Unit{};
}

Result<fs::path, GitError> check_bound_repo(std::string_view path, const std::optional<std::string>& os_repo) {
  auto folder = validate_bound_folder(path, os_repo);
  // A refusal from the folder checks comes back unchanged.
  if (!folder) return folder;
  // A .git file (worktree or "gitdir:" pointer) counts as well as a folder; a link is not followed.
  if (!platform::file_facts(*folder / ".git", platform::Links::Refuse))
    return Err{git_error(GitErrorCode::NotARepo,
                         base::format("{} is not a git repository — it has no .git. Bind the project's repository root.",
                                      base::path_text(*folder)))};
  return folder;
}

Result<Unit, GitError> check_git_data_outside_os_repo(const fs::path& repo, const std::optional<std::string>& os_repo) {
  if (!os_repo || os_repo->empty()) return Unit{};
  auto os_canonical = platform::canonical_path(fs::path(*os_repo));
  if (!os_canonical) return Unit{};
  // git prints the git folder and then the common folder. In a linked worktree these differ, and
  // the common folder holds the shared objects.
  auto out = run_git(repo.native(), {"rev-parse", "--git-dir", "--git-common-dir"});
  if (!out) return Err{std::move(out).error()};
  // One folder per line; a folder name holding a line break would make the answer ambiguous.
  std::string_view text = out->stdout_bytes;
  // One trailing line feed is removed, and exactly one line break must then remain between the two
  // answers.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t split = text.find('\n');
  if (split == std::string_view::npos || text.find('\n', split + 1) != std::string_view::npos)
    return Err{git_error(GitErrorCode::ParseFailed,
                         base::format("git rev-parse wrote an answer this app cannot read: {}",
                                      quoted_excerpt(text)))};
  for (std::string_view line : {text.substr(0, split), text.substr(split + 1)}) {
    // Example: a repository at /p answering ".git" is checked as /p/.git.
    const fs::path dir = repo / fs::path(std::string(line));  // relative answers are relative to the repository
    // A path that cannot be canonicalized is compared in its lexically normal form.
    const fs::path canonical = platform::canonical_path(dir).value_or(dir.lexically_normal());
    if (app::path_is_within(canonical.native(), os_canonical->native()) ||
        app::path_is_within(os_canonical->native(), canonical.native()))
      return Err{git_error(GitErrorCode::InsideOsRepo,
                           base::format("{} keeps its git data in {}, which overlaps the tarnwick-os repo ({}). The OS "
                                        "repo is only ever changed through a pull request — bind a client project's "
                                        "own repository instead.",
                                        base::path_text(repo), base::path_text(canonical), base::path_text(*os_canonical)))};
  }
  return Unit{};
}

// First the OS repository path is read, then the folder is checked at the requested level. Only
// RepositoryData then asks git where its data lives.
Result<BoundRepo, GitError> bound_repo(app::App& app, std::string_view path, BoundCheck check) {
  auto os_repo = read_os_repo(app);
  if (!os_repo) return Err{std::move(os_repo).error()};
  // Every level other than Folder requires the .git entry.
  auto folder = check == BoundCheck::Folder ? validate_bound_folder(path, *os_repo) : check_bound_repo(path, *os_repo);
  if (!folder) return Err{std::move(folder).error()};
  // A linked worktree of the OS repository passes the folder checks but keeps its data there.
  if (check == BoundCheck::RepositoryData)
    if (auto guard = check_git_data_outside_os_repo(*folder, *os_repo); !guard) return Err{std::move(guard).error()};
  // The OS repository setting travels with the folder, so callers such as bind_check_step can
  // check again on a different root.
  return BoundRepo{std::move(*folder), std::move(*os_repo)};
}

Result<std::optional<std::string>, GitError> read_origin_url(const fs::path& folder) {
  // "origin" goes through the same remote-name check as any other name, and it passes.
  auto remote = parse_remote_name("origin");
  if (!remote) return Err{git_error_from_proc(remote.error())};
  // pr_url_step reads an inner none from this call as no origin being set.
  return git_output_line(folder.native(), op::remote_url(*remote));
}

}  // namespace tw::commands::git
