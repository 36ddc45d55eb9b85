#pragma once
// Running git in the test process to set up repositories; what the command under test runs goes through its own
// runner instead. Every git a test starts, itself or through the program, is kept away from the machine's and the
// user's configuration: no system file, and a global file of the test's own.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tw::test {

// A text as one word of a shell command line.
std::string shell_quote(const std::string& s);

// Runs `git -C dir args` and gives what it printed (both streams); fails the test on a non-zero exit.
std::string git(const std::filesystem::path& dir, const std::string& args);

// Who commits in the fixtures' repositories.
struct GitIdentity {
  std::string name = "Tester";
  std::string email = "tester@example.com";
};

// Gives `repo` its own committer and turns signing off, so a commit depends on no outer configuration.
void set_git_identity(const std::filesystem::path& repo, const GitIdentity& who = {});

// The variables ("NAME=value") that make a child's git hermetic: no system configuration, and `global_config` as
// the only global one.
std::vector<std::string> hermetic_git_vars(const std::filesystem::path& global_config = "/dev/null");

// The start of a shell command that runs a hermetic git as `who`, its configuration all on the command line,
// new repositories on main: append the arguments (`hermetic_git_command() + "-C repo status"`).
std::string hermetic_git_command(const GitIdentity& who = {});

// The test process's own environment made hermetic for git for the life of the object: HOME is `home` (made),
// XDG_CONFIG_HOME is home/.config, there is no system configuration, and `global_config`, written with
// `global_text` (an empty text leaves an existing file such as /dev/null alone), is the only global one.
class HermeticGitEnv {
 public:
  HermeticGitEnv(const std::filesystem::path& home, const std::filesystem::path& global_config = "/dev/null",
                 std::string_view global_text = "");
  HermeticGitEnv(const HermeticGitEnv&) = delete;

 private:
  ScopedEnv home_, xdg_, nosystem_, global_;
};

}  // namespace tw::test
