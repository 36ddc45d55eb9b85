#pragma once
// What a child is started with: the program's file, the folder it runs in and its environment, each
// checked before anything is started.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/runner.h"

namespace tw::commands::proc {

// Program lookup: PATH (absolute entries only), then $HOME/.local/bin, /usr/local/bin, /usr/bin.
Result<std::filesystem::path, ProcError> resolve_program(ProcProgram program);
// The known install folders, in search order: $HOME/.local/bin (when HOME is set and absolute),
// /usr/local/bin, /usr/bin.
std::vector<std::filesystem::path> known_install_dirs();
// The search itself: the entries of a PATH value, then the install folders; the first regular executable
// file named after the program wins.
Result<std::filesystem::path, ProcError> resolve_program_in(ProcProgram program, std::string_view path_value,
                                                            const std::vector<std::filesystem::path>& install_dirs);

// Given, absolute, existing, a folder: its canonical path.
Result<std::filesystem::path, ProcError> validate_run_folder(std::string_view folder);

// The child's environment: the snapshot with the program's edits (git: scrubbed, English messages,
// no prompts on a terminal, the credential prompt when set up; claude: scrubbed). A NUL byte in a value
// is refused.
Result<std::vector<std::string>, ProcError> child_environment(const std::vector<std::string>& snapshot,
                                                              const ProcRequest& request);

}  // namespace tw::commands::proc
