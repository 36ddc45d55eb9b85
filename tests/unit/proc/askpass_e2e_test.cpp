// The credential prompt end to end: git, started by the runner, asks our own executable.
#include <gtest/gtest.h>

#include "commands/proc/child_setup.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/run_control.h"
#include "commands/proc/runner.h"
#include "support/fake_bin.h"
#include "support/git_setup.h"
#include "support/temp_dir.h"
#include "unit/proc/proc_test_util.h"

namespace tw::commands::proc {
namespace {

// home is declared before git_env, so it is built first, and git_env can take its path.
class AskpassEndToEnd : public ::testing::Test {
 protected:
  test::TempDir home;
  test::HermeticGitEnv git_env{home.path()};
};

TEST_F(AskpassEndToEnd, RealGitCredentialFillGetsTheTokenFromOurExecutable) {
  // Restricting PATH to the system folders makes the runner find the installed git.
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  ProcRequest req;
  req.program = ProcProgram::Git;
  req.args = {"credential", "fill"};
  req.cwd = *validate_run_folder(home.path().string());
  // Describes the host to git credential fill; the empty line ends the description.
  req.stdin_text = "protocol=https\nhost=github.com\n\n";
  // The expected output shows git got x-access-token as the username and this token as the
  // password, both from our executable acting as the prompt.
  req.askpass = AskpassSetup{TW_EXECUTABLE, "ghs_e2eToken123"};
  auto r = run_proc_captured(req, new_proc_control());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stdout_bytes, "protocol=https\nhost=github.com\nusername=x-access-token\npassword=ghs_e2eToken123\n");
}

TEST_F(AskpassEndToEnd, WithoutAPromptGitCannotAsk) {
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  // A token left in the environment is not enough: without req.askpass in the request, git has no
  // prompt to ask, and it exits nonzero.
  test::ScopedEnv leaked("TW_ASKPASS_TOKEN", "ghs_leaked");
  ProcRequest req;
  req.program = ProcProgram::Git;
  req.args = {"credential", "fill"};
  req.cwd = *validate_run_folder(home.path().string());
  req.stdin_text = "protocol=https\nhost=github.com\n\n";
  auto r = run_proc_captured(req, new_proc_control());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::NonzeroExit);
  EXPECT_NE(r.error().message.find("terminal prompts disabled"), std::string::npos) << r.error().message;
}

TEST_F(AskpassEndToEnd, TheFakeGitAsksLikeGitDoes) {
  test::FakeBin bin;
  struct Case {
    std::string prompt, answer, status;
  };
  // Each prompt goes to the fake git, which asks our executable; the answer and exit status are
  // what it expects back. A password prompt for any host other than github.com gets an empty
  // answer and status 1.
  const Case cases[] = {
      {"Username for 'https://github.com': ", "x-access-token", "0"},
      {"Password for 'https://x-access-token@github.com': ", "ghs_tok", "0"},
      // The token goes to GitHub only.
      {"Password for 'https://x-access-token@evil.example': ", "", "1"},
  };
  for (const auto& c : cases) {
    auto req = test::fake_request({"askpass=" + c.prompt});
    req.askpass = AskpassSetup{TW_EXECUTABLE, "ghs_tok"};
    auto r = run_proc_captured(req, new_proc_control());
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The fake git prints the answer and the status on two lines, as askpass-out= and
    // askpass-status=.
    EXPECT_EQ(r->stdout_bytes, "askpass-out=" + c.answer + "\naskpass-status=" + c.status + "\n") << c.prompt;
  }
}

}  // namespace
}  // namespace tw::commands::proc
