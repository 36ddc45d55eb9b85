// The children's environment: what is scrubbed, set and kept, for git and claude.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "commands/proc/child_setup.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/run_control.h"
#include "commands/proc/runner.h"
#include "support/fake_bin.h"
#include "support/temp_dir.h"
#include "unit/proc/proc_test_util.h"

namespace tw::commands::proc {
namespace {

using Env = std::map<std::string, std::string>;

// Splits each "NAME=value" entry at its first '=', so "GIT_CONFIG_PARAMETERS='core.x=1'" keeps
// "'core.x=1'" as its value. An entry without '=' becomes its whole text with an empty value. A
// repeated name keeps only its last value, which is why the test checks for duplicates on the raw
// list first.
Env as_map(const std::vector<std::string>& entries) {
  Env m;
  for (const auto& e : entries) {
    const auto eq = e.find('=');
    m[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  return m;
}

// The parent's environment handed to child_environment. It holds user values that the cases below
// expect to be dropped, replaced or kept, and a lowercase "git_dir" that the git case expects
// kept, so names are matched exactly as written.
const std::vector<std::string> kUserEnv = {
    "PATH=/usr/bin",       "HOME=/home/u",         "GIT_DIR=/elsewhere/.git", "GIT_WORK_TREE=/w",
    "GIT_INDEX_FILE=/i",   "GIT_OBJECT_DIRECTORY=/o", "GIT_ALTERNATE_OBJECT_DIRECTORIES=/a", "GIT_CONFIG=/c",
    "GIT_CONFIG_COUNT=1",  "GIT_CONFIG_PARAMETERS='core.x=1'", "GIT_ASKPASS=/usr/bin/user-askpass",
    "TW_ASKPASS=1",        "TW_ASKPASS_TOKEN=leaked", "CLAUDECODE=1",          "LANGUAGE=de:fr",
    "LC_ALL=de_DE.UTF-8",  "LANG=de_DE.UTF-8",     "GIT_TERMINAL_PROMPT=1",   "git_dir=lowercase-is-another-name",
};

TEST(ChildEnvironment, Rules) {
  struct Case {
    const char* what;
    ProcProgram program;
    bool askpass;
    // Each listed name must be present with exactly this value.
    Env expected_set;                 // name -> value present
    std::vector<std::string> absent;  // names that must be gone
  };
  // These names must be gone in every case, for claude as much as for git.
  const std::vector<std::string> scrubbed = {"GIT_DIR",     "GIT_WORK_TREE",    "GIT_INDEX_FILE",
                                             "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                             "GIT_CONFIG",  "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"};
  // For git, GIT_TERMINAL_PROMPT is forced to "0" over the user's "1", GIT_OPTIONAL_LOCKS is
  // added, LC_ALL becomes C.UTF-8 and LANGUAGE goes. Without a prompt, the user's GIT_ASKPASS
  // stays and the TW_ASKPASS pair is removed. With one, the request's path and token replace them.
  // For claude, only CLAUDECODE is removed and nothing is added.
  const Case cases[] = {
      {"git without a prompt", ProcProgram::Git, false,
       {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"LC_ALL", "C.UTF-8"},
        {"GIT_ASKPASS", "/usr/bin/user-askpass"}, {"LANG", "de_DE.UTF-8"}, {"CLAUDECODE", "1"},
        {"git_dir", "lowercase-is-another-name"}},
       {"TW_ASKPASS", "TW_ASKPASS_TOKEN", "LANGUAGE"}},
      {"git with a prompt", ProcProgram::Git, true,
       {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"LC_ALL", "C.UTF-8"},
        {"GIT_ASKPASS", "/opt/tw/tarnwick-os"}, {"TW_ASKPASS", "1"}, {"TW_ASKPASS_TOKEN", "ghs_token"}},
       {"LANGUAGE"}},
      {"claude", ProcProgram::Claude, false,
       {{"TW_ASKPASS", "1"}, {"TW_ASKPASS_TOKEN", "leaked"}, {"LANGUAGE", "de:fr"}, {"LC_ALL", "de_DE.UTF-8"},
        {"GIT_ASKPASS", "/usr/bin/user-askpass"}, {"GIT_TERMINAL_PROMPT", "1"}},
       {"CLAUDECODE", "GIT_OPTIONAL_LOCKS"}},
  };
  for (const auto& c : cases) {
    ProcRequest req;
    req.program = c.program;
    // AskpassSetup is built from the program path first and the token second, as the expected
    // GIT_ASKPASS and TW_ASKPASS_TOKEN values show.
    if (c.askpass) req.askpass = AskpassSetup{"/opt/tw/tarnwick-os", "ghs_token"};
    auto r = child_environment(kUserEnv, req);
    ASSERT_TRUE(r.ok()) << c.what;
    // Each name at most once.
    std::vector<std::string> names;
    // Cutting at the first '=' gives each entry's name. After sorting, any repeated name sits next
    // to another copy, and adjacent_find reports it.
    for (const auto& e : *r) names.push_back(e.substr(0, e.find('=')));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << c.what;
    const Env env = as_map(*r);
    for (const auto& [name, value] : c.expected_set) {
      ASSERT_TRUE(env.count(name)) << c.what << ": " << name;
      EXPECT_EQ(env.at(name), value) << c.what << ": " << name;
    }
    for (const auto& name : scrubbed) EXPECT_FALSE(env.count(name)) << c.what << ": " << name;
    for (const auto& name : c.absent) EXPECT_FALSE(env.count(name)) << c.what << ": " << name;
    // PATH passes through unchanged whatever the program.
    EXPECT_EQ(env.at("PATH"), "/usr/bin");
  }
}

TEST(ChildEnvironment, NulBytesInPromptValuesAreRefused) {
  ProcRequest req;
  // The explicit length keeps the NUL inside the token; building the string from the bare literal
  // would stop at it.
  req.askpass = AskpassSetup{"/opt/tw", std::string("sekr\0et", 7)};
  auto r = child_environment({}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::InvalidArgument);
  // The refusal must not echo the token, even in part.
  EXPECT_EQ(r.error().message.find("sekr"), std::string::npos);  // the secret is not shown
  // A NUL in the path is refused in the same way as one in the token.
  req.askpass = AskpassSetup{std::string("/opt/t\0w", 8), "token"};
  r = child_environment({}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::InvalidArgument);
}

// The same rules, end to end: the fake child runs "env", so its stdout is the environment it
// really received.
TEST(ChildEnvironment, TheRealChildSeesTheEdits) {
  test::FakeBin bin;
  // ScopedEnv sets the variable in this process's environment for the test's duration, and the
  // runner starts from that environment.
  test::ScopedEnv dir("GIT_DIR", "/elsewhere/.git");
  test::ScopedEnv pass("TW_ASKPASS_TOKEN", "leaked");
  test::ScopedEnv code("CLAUDECODE", "1");
  test::ScopedEnv language("LANGUAGE", "de");
  for (const auto program : {ProcProgram::Git, ProcProgram::Claude}) {
    auto r = run_proc_captured(test::fake_request({"env"}, program), new_proc_control());
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& out = r->stdout_bytes;
    EXPECT_EQ(out.find("GIT_DIR="), std::string::npos);
    if (program == ProcProgram::Git) {
      EXPECT_EQ(out.find("TW_ASKPASS_TOKEN="), std::string::npos);
      EXPECT_EQ(out.find("LANGUAGE="), std::string::npos);
      // The newlines on both sides require a whole line with exactly this value.
      EXPECT_NE(out.find("\nLC_ALL=C.UTF-8\n"), std::string::npos);
    } else {
      // The trailing newline pins the value to exactly "leaked".
      EXPECT_NE(out.find("TW_ASKPASS_TOKEN=leaked\n"), std::string::npos);
      EXPECT_EQ(out.find("CLAUDECODE="), std::string::npos);
    }
  }
}

TEST(ChildEnvironment, AGitRunWithAPromptHandsItOver) {
  test::FakeBin bin;
  test::ScopedEnv user_askpass("GIT_ASKPASS", "/usr/bin/user-askpass");
  auto req = test::fake_request({"env"});
  req.askpass = AskpassSetup{"/opt/tw/tarnwick-os", "ghs_secret"};
  auto r = run_proc_captured(req, new_proc_control());
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Splits stdout into lines at '\n'. Text after the last newline is dropped, which is harmless
  // since env ends every line with one.
  const Env env = as_map([&] {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : r->stdout_bytes) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }());
  // The request's askpass path replaces the user's GIT_ASKPASS set above.
  EXPECT_EQ(env.at("GIT_ASKPASS"), "/opt/tw/tarnwick-os");
  EXPECT_EQ(env.at("TW_ASKPASS"), "1");
  EXPECT_EQ(env.at("TW_ASKPASS_TOKEN"), "ghs_secret");
  EXPECT_EQ(env.at("GIT_TERMINAL_PROMPT"), "0");
}

}  // namespace
}  // namespace tw::commands::proc
