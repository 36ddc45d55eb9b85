#pragma once
// What user text may reach a git command line, and which folders a client-repository command may touch.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/result.h"
#include "commands/git/git_run.h"
#include "commands/proc/proc_error.h"

namespace tw::commands::git {

inline constexpr std::size_t kMaxRefNameBytes = 255;

// The refusal of an argument's value: the runner's InvalidArgument, "{label} {value:?} is not usable:
// {reason}.", with the value shown as a quoted excerpt.
proc::ProcError refuse_argument(std::string_view label, std::string_view value, std::string_view reason);

// Argument rules: a refusal is the runner's InvalidArgument ("{label} {value:?} is not usable: {reason}.").
// Each gives back the text unchanged.
Result<std::string, proc::ProcError> parse_ref_name(std::string_view name);
Result<std::string, proc::ProcError> parse_pathspec(std::string_view path);
// Stops at the first refusal; otherwise the paths in their order, duplicates kept.
Result<std::vector<std::string>, proc::ProcError> parse_pathspecs(const std::vector<std::string>& paths);
Result<std::string, proc::ProcError> parse_remote_name(std::string_view name);

// Git reads user paths as pathspec magic (":/", ":(exclude)", globs) unless told to take them literally.
std::vector<std::string> with_literal_pathspecs(std::vector<std::string> op_args);

// The stored OS repository folder, or STORE_UNREADABLE.
Result<std::optional<std::string>, GitError> read_os_repo(app::App& app);

// A folder the user chose: given, absolute, existing, a folder, apart from the OS repository. Canonical.
Result<std::filesystem::path, GitError> validate_bound_folder(std::string_view path,
                                                              const std::optional<std::string>& os_repo);
// Refuses a folder inside or around the OS repository; a stored folder that is gone skips the guard.
Result<Unit, GitError> check_os_repo_overlap(const std::filesystem::path& folder,
                                             const std::optional<std::string>& os_repo);
// validate_bound_folder, then the folder must hold a .git of its own (a repository root).
Result<std::filesystem::path, GitError> check_bound_repo(std::string_view path,
                                                         const std::optional<std::string>& os_repo);
// A repository whose .git is a file (a linked worktree, a "gitdir:" pointer) keeps its data elsewhere:
// asks git for its own and common folders and refuses when either overlaps the OS repository.
Result<Unit, GitError> check_git_data_outside_os_repo(const std::filesystem::path& repo,
                                                      const std::optional<std::string>& os_repo);

// How far bound_repo checks the folder the user chose; each also makes the checks above it.
enum class BoundCheck {
  Folder,          // validate_bound_folder
  Repository,      // check_bound_repo
  RepositoryData,  // check_git_data_outside_os_repo: the commands that write to the repository
};
// A chosen folder with the stored OS repository it was checked against.
struct BoundRepo {
  std::filesystem::path folder;  // canonical
  std::optional<std::string> os_repo;
};
// The stored OS repository (read_os_repo), then the folder at path checked against it.
Result<BoundRepo, GitError> bound_repo(app::App& app, std::string_view path, BoundCheck check = BoundCheck::Repository);

// The "origin" remote's URL, trimmed; none when the repository has no origin.
Result<std::optional<std::string>, GitError> read_origin_url(const std::filesystem::path& folder);

}  // namespace tw::commands::git
