/*
 * Runs git from the test process through the shell and builds the environment that keeps git
 * children away from outer configuration. Commands are assembled as shell text, so paths and
 * identity values pass through shell_quote first.
 */
#include "support/git_setup.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tw::test {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes close, escaped quote, reopen: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string git(const fs::path& dir, const std::string& args) {
  // args is inserted unquoted, so callers quote its parts themselves.
  const std::string cmd = "git -C " + shell_quote(dir.string()) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A non-zero exit fails the test, but the output is still returned.
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

void set_git_identity(const fs::path& repo, const GitIdentity& who) {
  git(repo, "config user.name " + shell_quote(who.name));
  git(repo, "config user.email " + shell_quote(who.email));
  git(repo, "config commit.gpgsign false");
}

std::vector<std::string> hermetic_git_vars(const fs::path& global_config) {
  return {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=" + global_config.string()};
}

std::string hermetic_git_command(const GitIdentity& who) {
  std::string out;
  for (const std::string& var : hermetic_git_vars()) out += var + " ";
  return out + "git -c user.name=" + shell_quote(who.name) + " -c user.email=" + shell_quote(who.email) +
         " -c init.defaultBranch=main ";
}

namespace {
const fs::path& made(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}
}  // namespace

HermeticGitEnv::HermeticGitEnv(const fs::path& home, const fs::path& global_config, std::string_view global_text)
    : home_("HOME", made(home).c_str()),
      xdg_("XDG_CONFIG_HOME", (home / ".config").c_str()),
      nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
      global_("GIT_CONFIG_GLOBAL", global_config.c_str()) {
  // An empty text with no file at global_config still creates the file, empty, so the named global
  // file exists.
  if (!global_text.empty() || !fs::exists(global_config)) write_file(global_config, global_text);
}

}  // namespace tw::test
