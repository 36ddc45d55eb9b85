// The real executable in credential-prompt mode, as git starts it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <optional>
#include <string>
#include <vector>

#include "support/git_setup.h"

extern char** environ;

namespace {

struct Child {
  int status = -1;
  std::string out, err;
};

// Runs the program with exactly these arguments (after argv[0]) and environment entries.
Child run(const std::vector<std::string>& args, const std::vector<std::string>& env, bool close_stdout_early = false) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s{TW_EXECUTABLE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  env_s.push_back("PATH=/usr/bin:/bin");
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (close_stdout_early) ::close(out[0]);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, TW_EXECUTABLE, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  Child r;
  char buf[4096];
  ssize_t n;
  if (!close_stdout_early) {
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
  }
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int st;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(CredentialPromptMode, AnswersGitsQuestions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"Username for 'https://github.com': "}, {"TW_ASKPASS=1"}, 0, "x-access-token\n"},
      {{"Username for 'https://github.com': "}, {"TW_ASKPASS="}, 0, "x-access-token\n"},
      {{"Username for 'https://github.com': "}, {"TW_ASKPASS=0"}, 0, "x-access-token\n"},
      {{"Password for 'https://x-access-token@github.com': "}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_abc"}, 0,
       "gho_abc\n"},
      {{"Password for 'https://x-access-token@github.com': ", "ignored"},
       {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_abc"}, 0, "gho_abc\n"},
      {{"Password for 'https://x-access-token@example.com': "}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_abc"}, 1, ""},
      {{"Password for 'https://x-access-token@github.com': "}, {"TW_ASKPASS=1"}, 1, ""},
      {{"Password for 'https://x-access-token@github.com': "}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN="}, 1, ""},
      {{"Password for 'https://x-access-token@github.com': "}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=\xFF"}, 1, ""},
      {{}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_abc"}, 1, ""},
  };
  for (const Case& c : cases) {
    const Child r = run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "(no argument)" : c.args[0]);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CredentialPromptMode, AClosedStandardOutputIsExitStatusOne) {
  const Child r = run({"Username for 'https://github.com': "}, {"TW_ASKPASS=1"}, /*close_stdout_early=*/true);
  EXPECT_EQ(r.status, 1);
}

TEST(CredentialPromptMode, APromptThatIsNotUtf8IsReportedOnStandardError) {
  const Child r = run({"Password \xFF"}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=t"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

// git itself asks the program, as in a pull or push whose remote's user name was made to name GitHub: with
// credential.sanitizePrompt off git writes that name raw into its question.
TEST(CredentialPromptMode, GitGetsNoPasswordForAnotherServerDressedAsGithub) {
  struct Case {
    const char* host;
    const char* user;
    bool sanitize;
    bool answered;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "x@github.com/", false, false},
      {"127.0.0.1:8080", "x@github.com?", false, false},
      {"127.0.0.1:8080", "x@github.com#", false, false},
      {"127.0.0.1:8080", "x@github.com\\", false, false},
      {"127.0.0.1:8080", "x@github.com/", true, false},
      {"github.com", "x-access-token", false, true},
  };
  char home_template[] = "/tmp/tw-askpass-git-XXXXXX";
  ASSERT_NE(::mkdtemp(home_template), nullptr);
  const std::string home = home_template;
  std::string hermetic;
  for (const std::string& var : tw::test::hermetic_git_vars()) hermetic += " " + var;
  for (const Case& c : cases) {
    const std::string input = std::string("protocol=https\nhost=") + c.host + "\nusername=" + c.user + "\n\n";
    const std::string command = "cd " + home + " && printf '%s' '" + input + "' | env -i HOME=" + home +
                                " PATH=/usr/bin:/bin" + hermetic + " GIT_TERMINAL_PROMPT=0 GIT_ASKPASS=" +
                                TW_EXECUTABLE + " TW_ASKPASS=1 TW_ASKPASS_TOKEN=gho_secret git -c credential.helper= " +
                                "-c credential.sanitizePrompt=" + (c.sanitize ? "true" : "false") +
                                " credential fill 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    if (c.answered)
      EXPECT_NE(out.find("password=gho_secret\n"), std::string::npos) << c.host << " " << c.user << ": " << out;
    else
      EXPECT_EQ(out.find("gho_secret"), std::string::npos) << c.host << " " << c.user << ": " << out;
  }
  ::rmdir(home.c_str());
}

TEST(ApplicationMode, WithoutTheVariableTheApplicationStartsEvenWithAToken) {
  // No usable display: the application mode is entered and ends at its start-up failure, never answering a prompt.
  const Child r = run({"Password for 'https://github.com': "},
                      {"TW_ASKPASS_TOKEN=gho_abc", "HOME=/nonexistent", "DISPLAY=:65000", "WAYLAND_DISPLAY="});
  EXPECT_EQ(r.out.find("gho_abc"), std::string::npos);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Tarnwick OS: the application failed to start"), std::string::npos) << r.err;
}

}  // namespace
