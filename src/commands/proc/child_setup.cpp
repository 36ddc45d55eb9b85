/*
 * Prepares a child process launch: finding the program's executable, checking the folder it runs
 * in, and building its environment from a snapshot. The program is searched first on the absolute
 * entries of the app's PATH and then in fixed install folders, and a miss names every folder
 * tried. The folder must be absolute, contain no NUL and resolve to an existing directory, and the
 * canonical path is returned. The environment drops git redirection variables for every program
 * and, for git, fixes prompting, locking, locale and the credential prompt variables.
 */
#include "commands/proc/child_setup.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "platform/folders.h"
#include "platform/fd.h"

namespace tw::commands::proc {

std::vector<std::filesystem::path> known_install_dirs() {
  std::vector<std::filesystem::path> dirs;
  // HOME is used only when absolute, and its folder is searched before the system ones.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    dirs.push_back(std::filesystem::path(home) / ".local" / "bin");
  dirs.emplace_back("/usr/local/bin");
  dirs.emplace_back("/usr/bin");
  return dirs;
}

Result<std::filesystem::path, ProcError> resolve_program_in(ProcProgram program, std::string_view path_value,
                                                            const std::vector<std::filesystem::path>& install_dirs) {
  const std::string_view name = program_name(program);
  // Only absolute folders: a relative entry would run whatever the current folder holds under that name.
  while (!path_value.empty()) {
    const std::size_t colon = path_value.find(':');
    const std::string_view entry = path_value.substr(0, colon);
    path_value = colon == std::string_view::npos ? std::string_view() : path_value.substr(colon + 1);
    // Empty entries, as in "a::b" or a leading colon, are skipped along with relative ones.
    if (entry.empty() || entry.front() != '/') continue;
    const auto candidate = std::filesystem::path(entry) / name;
    if (platform::is_executable_file(candidate)) return candidate;
  }
  std::string listed;
  for (const auto& dir : install_dirs) {
    if (!listed.empty()) listed += ", ";
    // Every folder is listed, even one skipped as relative or missing, so the message shows the
    // full search.
    listed += dir.string();
    if (!dir.is_absolute() || !platform::is_directory(dir)) continue;
    const auto candidate = dir / name;
    if (platform::is_executable_file(candidate)) return candidate;
  }
  return Err{error_from_text(
      ProcErrorKind::BinNotFound,
      base::format("{} was not found. This app looked on its own PATH — which is not the PATH your shell sets up, "
                   "because an app opened from Finder or the Dock never reads your shell's startup files — and then "
                   "in these known install folders: {}. If {} runs in your terminal, it is installed somewhere else: "
                   "install it into one of those folders, or open the app from a terminal that can already see it.",
                   name, listed, name))};
}

Result<std::filesystem::path, ProcError> resolve_program(ProcProgram program) {
  const char* path = std::getenv("PATH");
  // An unset PATH acts as an empty one, so only the install folders are searched.
  return resolve_program_in(program, path ? path : "", known_install_dirs());
}

Result<std::filesystem::path, ProcError> validate_run_folder(std::string_view folder) {
  if (folder.empty()) return Err{error_from_text(ProcErrorKind::CwdNotAbsolute, "No folder was given to run in.")};
  if (folder.front() != '/')
    return Err{error_from_text(ProcErrorKind::CwdNotAbsolute,
                               base::format("{} is a relative path. The folder to run in must be absolute — a "
                                            "desktop app has no meaningful current directory.",
                                            folder))};
  // A NUL would cut the path short at the system interface, so it is reported as nothing existing
  // there.
  if (folder.find('\0') != std::string_view::npos)
    return Err{error_from_text(ProcErrorKind::CwdNotFound,
                               base::format("Nothing exists at {} ({}).", folder, base::os_error_text(ENOENT)))};
  int err = 0;
  const auto canonical = platform::canonical_path(std::filesystem::path(std::string(folder)), &err);
  if (!canonical)
    return Err{error_from_text(ProcErrorKind::CwdNotFound,
                               base::format("Nothing exists at {} ({}).", folder, base::os_error_text(err)))};
  // The directory test runs on the resolved path, so a link to a file is rejected here.
  if (!platform::is_directory(*canonical))
    return Err{error_from_text(ProcErrorKind::CwdNotADirectory,
                               base::format("{} is a file, not a folder.", canonical->string()))};
  return *canonical;
}

namespace {

constexpr std::string_view kGitEnvScrub[] = {
    "GIT_DIR",    "GIT_WORK_TREE",    "GIT_INDEX_FILE",       "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"};

// An entry without "=" is treated as a name with no value.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

void remove_name(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return entry_name(e) == name; });
}

void set_name(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  // Every earlier copy of the name is removed first, so the child sees exactly one definition,
  // placed at the end.
  remove_name(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

}  // namespace

Result<std::vector<std::string>, ProcError> child_environment(const std::vector<std::string>& snapshot,
                                                              const ProcRequest& request) {
  std::vector<std::string> env = snapshot;
  for (const auto name : kGitEnvScrub) remove_name(env, name);
  if (request.program == ProcProgram::Git) {
    // Git then fails rather than waiting for terminal input, and skips optional locks on the
    // repository.
    set_name(env, "GIT_TERMINAL_PROMPT", "0");
    set_name(env, "GIT_OPTIONAL_LOCKS", "0");
    // Inherited values are removed so they reach git only when this request sets them below.
    remove_name(env, "TW_ASKPASS");
    remove_name(env, "TW_ASKPASS_TOKEN");
    // The error classification reads git's English phrases.
    set_name(env, "LC_ALL", "C.UTF-8");
    // LANGUAGE can override LC_ALL when message translations are chosen, so it is dropped to keep
    // the English output.
    remove_name(env, "LANGUAGE");
    if (request.askpass) {
      const std::string program = request.askpass->program.string();
      // Environment strings end at a NUL, so a value holding one would reach git truncated.
      if (program.find('\0') != std::string::npos)
        return Err{invalid_argument("credential prompt program", program, "it contains a NUL byte")};
      // The token is a secret: the refusal does not show it.
      if (request.askpass->token.find('\0') != std::string::npos)
        return Err{error_from_text(ProcErrorKind::InvalidArgument,
                                   "The stored GitHub token contains a NUL byte, so it cannot be handed to git.")};
      set_name(env, "GIT_ASKPASS", program);
      set_name(env, "TW_ASKPASS", "1");
      set_name(env, "TW_ASKPASS_TOKEN", request.askpass->token);
    }
  } else {
    remove_name(env, "CLAUDECODE");
  }
  return env;
}

}  // namespace tw::commands::proc
