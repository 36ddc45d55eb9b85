// Running git: error classification, the error record, one captured run, one line of answer, git_env_check.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "commands/git/git_commands.h"
#include "commands/git/git_run.h"
#include "base/text.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/fake_bin.h"
#include "support/temp_dir.h"

namespace tw::commands::git {
namespace {

using proc::ProcError;
using proc::ProcErrorKind;

ProcError exit_error(std::string message, int code = 1) { return {ProcErrorKind::NonzeroExit, std::move(message), code}; }

TEST(GitErrorFromProc, EveryPhraseOfEveryFamily) {
  struct Family {
    GitErrorCode code;
    std::vector<std::string> phrases;
  };
  const Family families[] = {
      {GitErrorCode::AuthFailed,
       {"authentication failed", "could not read username", "could not read password", "terminal prompts disabled",
        "permission denied (publickey)", "support for password authentication was removed",
        "invalid username or token", "the requested url returned error: 403"}},
      {GitErrorCode::Network,
       {"could not resolve host", "could not resolve proxy", "failed to connect to", "connection timed out",
        "connection refused", "network is unreachable", "ssl certificate problem"}},
      {GitErrorCode::MergeConflict,
       {"not possible to fast-forward", "need to specify how to reconcile divergent branches",
        "automatic merge failed", "conflict (content)", "conflict (modify/delete)",
        "updates were rejected because the remote contains work", "fetch first"}},
      {GitErrorCode::EmptyCommit, {"nothing to commit", "no changes added to commit", "nothing added to commit"}},
      {GitErrorCode::NotARepo, {"not a git repository"}},
  };
  for (const auto& family : families) {
    for (const auto& phrase : family.phrases) {
      const auto e = git_error_from_proc(exit_error("git ended with exit code 1. It said: fatal: " + phrase + " here", 1));
      EXPECT_EQ(e.code, family.code) << phrase;
      EXPECT_EQ(e.exit_code, 1);
      // Capital letters in git's words do not hinder a match.
      std::string upper = phrase;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(git_error_from_proc(exit_error("It said: " + upper)).code, family.code) << upper;
    }
  }
}

TEST(GitErrorFromProc, PrecedenceAndNoMatch) {
  struct Case {
    std::string message;
    GitErrorCode code;
  };
  const Case cases[] = {
      {"Authentication failed; Could not resolve host: github.com", GitErrorCode::AuthFailed},
      {"Connection refused while fetch first", GitErrorCode::Network},
      {"Automatic merge failed; nothing to commit", GitErrorCode::MergeConflict},
      {"nothing to commit: not a git repository", GitErrorCode::EmptyCommit},
      {"fatal: not a git repository (or any of the parent directories): .git", GitErrorCode::NotARepo},
      {"git ended with exit code 1.", GitErrorCode::NonzeroExit},
      // Only A to Z are folded: a dotted capital I is not an i.
      {"AUTHENT\xC4\xB0" "CATION FAILED", GitErrorCode::NonzeroExit},
  };
  for (const auto& c : cases) EXPECT_EQ(git_error_from_proc(exit_error(c.message)).code, c.code) << c.message;
}

// A streamed run's failure is classified by all it kept of git's standard error, in the tables' order.
TEST(GitErrorFromProc, StreamedRunsAreClassifiedByAllGitSaid) {
  struct Case {
    std::string last_line;
    std::string said;
    GitErrorCode code;
  };
  const Case cases[] = {
      {"hint: See the 'Note about fast-forwards'", " ! [rejected] main -> main (fetch first)\n",
       GitErrorCode::MergeConflict},
      {"and the repository exists.", "git@h: Permission denied (publickey).\nfatal: Could not read\n",
       GitErrorCode::AuthFailed},
      // The authentication table comes first, wherever its phrase stands.
      {"fatal: Connection refused", "fatal: Authentication failed for 'https://h/r.git/'\n", GitErrorCode::AuthFailed},
      // The remote's words are its own.
      {"error: failed to push some refs to 'x'", "remote: Authentication failed\n", GitErrorCode::NonzeroExit},
      {"Aborting", "error: Your local changes would be overwritten\n", GitErrorCode::NonzeroExit},
      {"fatal: not possible to fast-forward, aborting.", "", GitErrorCode::MergeConflict},
  };
  for (const Case& c : cases) {
    const auto e = git_error_from_proc(exit_error("git ended with exit code 1. It said: " + c.last_line), c.said);
    EXPECT_EQ(e.code, c.code) << c.last_line;
    EXPECT_EQ(e.message, "git ended with exit code 1. It said: " + c.last_line);
    EXPECT_EQ(e.exit_code, 1);
  }
}

// What a message quotes of git is cut to an excerpt of both its ends after it has been classified whole.
TEST(GitErrorFromProc, TheQuoteIsCutAfterTheWholeIsClassified) {
  const std::string reason = " fatal: Authentication failed";
  const std::string said = std::string(3 << 20, 'x') + reason;
  const auto e = git_error_from_proc(exit_error("git ended with exit code 128. It said: " + said, 128));
  EXPECT_EQ(e.code, GitErrorCode::AuthFailed);
  EXPECT_EQ(e.message, "git ended with exit code 128. It said: " + std::string(kMaxQuotedBytes / 2, 'x') +
                           "\xe2\x80\xa6" + std::string(kMaxQuotedBytes / 2 - reason.size(), 'x') + reason);
  const std::string fits = "git ended with exit code 1. It said: " + std::string(kMaxQuotedBytes, 'y');
  EXPECT_EQ(git_error_from_proc(exit_error(fits)).message, fits);
}

// The line a streamed failure quotes: the one that says what failed, not git's closing advice.
TEST(GitWords, TheDecisiveLine) {
  const std::string advice =
      "fatal: Could not read from remote repository.\nPlease make sure you have the correct access rights\n"
      "and the repository exists.\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"hint: only a hint\n", "hint: only a hint"},
      {"Cloning into 'r'...\nssh: connect to host h port 22: Connection refused\n" + advice,
       "ssh: connect to host h port 22: Connection refused"},
      {"Cloning into 'r'...\n" + advice, "fatal: Could not read from remote repository."},
      {"hint: try again later\n" + advice, "fatal: Could not read from remote repository."},
      {"fatal: '/x' does not appear to be a git repository\n" + advice,
       "fatal: '/x' does not appear to be a git repository"},
      {"error: RPC failed; curl 56 Recv failure: Connection reset by peer\nfatal: the remote end hung up "
       "unexpectedly\nEverything up-to-date\n",
       "fatal: the remote end hung up unexpectedly"},
      {" ! [rejected] main -> main (fetch first)\nerror: failed to push some refs to 'x'\nhint: Updates were\n",
       "error: failed to push some refs to 'x'"},
      // A path that git lists is no complaint of its, whatever its name.
      {"error: Your local changes would be overwritten:\n\tfatal: odd.md\nPlease commit your changes or stash "
       "them before you merge.\nAborting\n",
       "error: Your local changes would be overwritten:"},
      {"warning: Clone succeeded, but checkout failed.\nYou can inspect what was checked out with 'git status'\n"
       "and retry with 'git restore --source=HEAD :/'\n",
       "warning: Clone succeeded, but checkout failed."},
      // A clone that git kept: what its checkout's filter complained of comes before.
      {"git-lfs filter-process: 1: git-lfs: not found\nfatal: the remote end hung up unexpectedly\n"
       "warning: Clone succeeded, but checkout failed.\nYou can inspect what was checked out with 'git status'\n",
       "warning: Clone succeeded, but checkout failed."},
      {"refs/heads/main is protected\nAborting\nhint: x\n", "refs/heads/main is protected"},
      {"Aborting\nand the repository exists.\n  \n", "and the repository exists."},
  };
  for (const auto& [said, line] : cases) EXPECT_EQ(decisive_line(said), line) << said;
}

// The phrase search reads neither git's lists of paths nor, where the operation tells them, a hook's lines.
TEST(GitWords, TheSearchPassesOverPathListsAndHookLines) {
  struct Case {
    std::string said;
    HookLines hooks;
    std::string searched;
  };
  const std::string lint = "lint server is down (Connection refused)\n";
  const std::string rejected = " ! [rejected] main -> main (fetch first)\nerror: failed";
  const Case cases[] = {
      {"error: Your local changes would be overwritten:\n\tdocs/Authentication failed.md\nAborting", {},
       "error: Your local changes would be overwritten:\nAborting\n"},
      {lint, {}, lint + "\n"},
      // The remote's words, its hooks' among them, are never read.
      {"remote: Authentication failed\nerror: failed to push some refs to 'x'", {},
       "error: failed to push some refs to 'x'\n"},
      // A push that stopped at its hook, and one that went on to git's status "To <url>".
      {lint + "error: failed to push some refs to 'x'", HookLines::push({"x"}), "error: failed to push some refs to 'x'\n"},
      {lint + "remote: Invalid username or token.\nTo x\n" + rejected, HookLines::push({"x"}),
       "To x\n" + rejected + "\n"},
      // A hook's line that begins like the status is no status.
      {"To skip this check run: git push --no-verify\n" + lint + "error: failed to push some refs to 'x'",
       HookLines::push({"x"}), "error: failed to push some refs to 'x'\n"},
      {"To y\n" + lint + "To x\n" + rejected, HookLines::push({"x"}), "To x\n" + rejected + "\n"},
      // Git's status names the remote without its user and password.
      {lint + "To https://h/r.git\n" + rejected, HookLines::push({"https://u:tok@h/r.git"}),
       "To https://h/r.git\n" + rejected + "\n"},
      // A push that failed on its connection is read whole.
      {"ssh: connect to host h port 22: Connection refused\nfatal: Could not read from remote repository.",
       HookLines::push({"x"}),
       "ssh: connect to host h port 22: Connection refused\nfatal: Could not read from remote repository.\n"},
      {"error: RPC failed; HTTP 403 curl 22 The requested URL returned error: 403\nfatal: the remote end hung up "
       "unexpectedly\nEverything up-to-date",
       HookLines::push({"x"}),
       "error: RPC failed; HTTP 403 curl 22 The requested URL returned error: 403\nfatal: the remote end hung up "
       "unexpectedly\nEverything up-to-date\n"},
      // A commit's hooks speak before git does.
      {"nothing to commit-check", HookLines::commit(), ""},
      {"warning: a\nerror: secret key found: commit refused\nhint: x", HookLines::commit(),
       "error: secret key found: commit refused\nhint: x\n"},
      // Git finished; a hook after it failed.
      {"Receiving objects: 100% (3/3), done.\npost-checkout: Authentication failed", HookLines::finished(), ""},
      // A status counts only where git writes it: followed by its refs, for the push of that URL. A hook that
      // begins with "To <url>" wrote no status, and a later URL's hook speaks after the status of the one before.
      {"To x\nAuthentication failed\nerror: failed to push some refs to 'x'", HookLines::push({"x"}),
       "error: failed to push some refs to 'x'\n"},
      {"To x\n" + lint + "remote: no\nTo x\n ! [remote rejected] main -> main (hook declined)\nerror: failed",
       HookLines::push({"x"}), "To x\n ! [remote rejected] main -> main (hook declined)\nerror: failed\n"},
      {"To x\n   a1..b2  main -> main\nTo y\n" + lint + "error: failed to push some refs to 'y'",
       HookLines::push({"x", "y"}), "To x\n   a1..b2  main -> main\nerror: failed to push some refs to 'y'\n"},
      {lint + "Everything up-to-date\n" + lint + "To y\n" + rejected, HookLines::push({"x", "y"}),
       "To y\n" + rejected + "\n"},
      {"To x\n * [new branch]      main -> main\nTo y\n" + rejected + "\nhint: Updates were rejected",
       HookLines::push({"x", "y"}),
       "To x\n * [new branch]      main -> main\nTo y\n" + rejected + "\nhint: Updates were rejected\n"},
      // The next URL's connection failed before any hook of its could run.
      {"To x\n   a1..b2  main -> main\nfatal: unable to access 'y': Failed to connect to y port 1",
       HookLines::push({"x", "y"}),
       "To x\n   a1..b2  main -> main\nfatal: unable to access 'y': Failed to connect to y port 1\n"},
      // A reference-transaction hook refused: git had done its work when the hook spoke, whatever the operation.
      {"Cloning into 'r'...\ndone.\n" + lint + "fatal: ref updates aborted by hook", HookLines::fetch(),
       "fatal: ref updates aborted by hook\n"},
      {"To x\n   a1..b2  main -> main\n" + lint + "fatal: ref updates aborted by hook", HookLines::push({"x"}),
       "fatal: ref updates aborted by hook\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(searched_lines(c.said, c.hooks), c.searched) << c.said;
}

// A remote as git 2.39 names it in a push's status: a user name and password before the host are left out.
TEST(GitWords, UrlsAsGitShowsThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/r.git", "/srv/r.git"},
      {"../r.git", "../r.git"},
      {"file:///srv/r.git", "file:///srv/r.git"},
      {"git@example.com:/srv/r.git", "example.com:/srv/r.git"},
      {"ssh://git@example.com/srv/r.git", "ssh://example.com/srv/r.git"},
      {"ssh://u:pw@example.com:22/srv/r.git", "ssh://example.com:22/srv/r.git"},
      {"https://x-access-token:t@example.com/o/r.git", "https://example.com/o/r.git"},
      // An "@" in the path, or in a local path, is part of it.
      {"https://example.com/o/r@2.git", "https://example.com/o/r@2.git"},
      {"/srv/a@b:c.git", "/srv/a@b:c.git"},
      {"git+ssh://user@host/repo.git", "git+ssh://host/repo.git"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_as_git_shows(url), shown) << url;
}

TEST(Excerpt, CutsOnACharacterBoundaryAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t kept;  // bytes of the text that stand before the mark; all of it: no mark
  };
  const std::string two = "\xc3\xa9", three = "\xe2\x82\xac";
  std::string accented = "x", euros;
  while (accented.size() < 3 * kMaxQuotedBytes) accented += two;
  while (euros.size() < 3 * kMaxQuotedBytes) euros += three;
  const Case cases[] = {
      {"", 0},
      {std::string(kMaxQuotedBytes, 'a'), kMaxQuotedBytes},
      {std::string(kMaxQuotedBytes + 1, 'a'), kMaxQuotedBytes},
      {accented, kMaxQuotedBytes - 1},  // byte 2048 is the second of a character
      {euros, kMaxQuotedBytes - kMaxQuotedBytes % 3},
  };
  for (const Case& c : cases) {
    const std::string cut = excerpt(c.text);
    if (c.kept == c.text.size()) {
      EXPECT_EQ(cut, c.text);
    } else {
      EXPECT_EQ(cut, c.text.substr(0, c.kept) + "\xe2\x80\xa6") << c.text.size();
    }
  }
  // Git's words keep both ends, each cut on a character boundary.
  for (const Case& c : cases) {
    const std::string both = excerpt_of_ends(c.text);
    if (c.kept == c.text.size()) {
      EXPECT_EQ(both, c.text);
      continue;
    }
    const std::size_t mark = both.find("\xe2\x80\xa6");
    ASSERT_NE(mark, std::string::npos);
    const std::string head = both.substr(0, mark), tail = both.substr(mark + 3);
    EXPECT_TRUE(c.text.starts_with(head) && c.text.ends_with(tail)) << c.text.size();
    EXPECT_TRUE(base::is_valid_utf8(head) && base::is_valid_utf8(tail));
    EXPECT_GT(head.size() + 3, kMaxQuotedBytes / 2);
    EXPECT_GT(tail.size() + 3, kMaxQuotedBytes / 2);
    EXPECT_LE(head.size() + tail.size(), kMaxQuotedBytes);
  }
  // The quoted form counts its escapes: a value of control characters is cut sooner.
  const std::string controls(kMaxQuotedBytes, '\x01');
  const std::string quoted = quoted_excerpt(controls);
  EXPECT_LE(quoted.size(), kMaxQuotedBytes + 2 + 3);
  EXPECT_TRUE(quoted.starts_with("\"\\u{1}")) << quoted.substr(0, 10);
  EXPECT_TRUE(quoted.ends_with("\\u{1}\"\xe2\x80\xa6")) << quoted.substr(quoted.size() - 10);
  EXPECT_EQ(quoted_excerpt("a\"b"), "\"a\\\"b\"");
}

TEST(GitErrorFromProc, KindsKeepMessageAndExitCode) {
  const std::pair<ProcErrorKind, GitErrorCode> kinds[] = {
      {ProcErrorKind::BinNotFound, GitErrorCode::GitNotFound},
      {ProcErrorKind::CwdNotAbsolute, GitErrorCode::PathNotAbsolute},
      {ProcErrorKind::CwdNotFound, GitErrorCode::PathNotFound},
      {ProcErrorKind::CwdNotADirectory, GitErrorCode::PathNotADirectory},
      {ProcErrorKind::InvalidArgument, GitErrorCode::InvalidArgument},
      {ProcErrorKind::SpawnFailed, GitErrorCode::SpawnFailed},
      {ProcErrorKind::Timeout, GitErrorCode::Timeout},
      {ProcErrorKind::Killed, GitErrorCode::Killed},
      {ProcErrorKind::IoFailed, GitErrorCode::IoFailed},
  };
  for (const auto& [kind, code] : kinds) {
    // Even a phrase in the message does not change a kind's code.
    const auto e = git_error_from_proc(proc::error_from_text(kind, "authentication failed"));
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, "authentication failed");
    EXPECT_FALSE(e.exit_code.has_value());
  }
}

TEST(SerializeGitError, WritesCodeMessageThenTheExitCodeOnlyWhenPresent) {
  EXPECT_EQ(to_json(git_error_from_proc(exit_error("git ended with exit code 1.", 1))).dump(),
            R"({"code":"NONZERO_EXIT","message":"git ended with exit code 1.","exitCode":1})");
  EXPECT_EQ(to_json(git_error_from_proc(exit_error("git ended with exit code -1.", -1))).dump(),
            R"({"code":"NONZERO_EXIT","message":"git ended with exit code -1.","exitCode":-1})");
  EXPECT_EQ(to_json(git_error(GitErrorCode::Timeout, "slow")).dump(),
            R"({"code":"TIMEOUT","message":"slow"})");
}

TEST(GitRequest, AddsNoPagerAndTheDefaults) {
  const auto r = git_request(op::push("origin", "main", true), "/repo");
  EXPECT_EQ(r.program, proc::ProcProgram::Git);
  EXPECT_EQ(r.args, (std::vector<std::string>{"--no-pager", "push", "--set-upstream", "--end-of-options", "origin", "main"}));
  EXPECT_EQ(r.cwd, std::filesystem::path("/repo"));
  EXPECT_EQ(r.timeout, std::chrono::seconds(120));
  EXPECT_FALSE(r.stdin_text.has_value());
  EXPECT_FALSE(r.askpass.has_value());
  EXPECT_EQ(op::push("origin", "main", false),
            (std::vector<std::string>{"push", "--end-of-options", "origin", "main"}));
  EXPECT_EQ(op::diff_file("a b", true),
            (std::vector<std::string>{"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--cached", "--", "a b"}));
}

TEST(CheckGitCwd, KeepsTheRunnerKinds) {
  auto r = check_git_cwd("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::PathNotAbsolute);
  EXPECT_EQ(r.error().message, "No folder was given to run in.");
  EXPECT_EQ(check_git_cwd("rel").error().code, GitErrorCode::PathNotAbsolute);
  EXPECT_EQ(check_git_cwd("/no/such/folder/here").error().code, GitErrorCode::PathNotFound);
}

class FakeGitTest : public ::testing::Test {
 protected:
  test::FakeBin bin;
  test::TempDir dir;
};

TEST_F(FakeGitTest, RunGitClassifiesWhatGitSaid) {
  test::ScopedEnv steps("FAKE_CHILD_STEPS",
                        test::fake_steps({"err=fatal: Authentication failed for 'https://github.com/o/r.git/'\\n", "exit=128"}).c_str());
  auto r = run_git(dir.path().string(), op::current_branch());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::AuthFailed);
  EXPECT_EQ(r.error().exit_code, 128);
  EXPECT_EQ(r.error().message,
            "git ended with exit code 128. It said: fatal: Authentication failed for 'https://github.com/o/r.git/'");
}

TEST_F(FakeGitTest, OutputLine) {
  struct Case {
    std::string steps;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {test::fake_steps({"out=  main \\n"}), "main"},
      {test::fake_steps({"out= \\n"}), std::nullopt},
      {test::fake_steps({"out=main\\n", "exit=1"}), std::nullopt},  // a non-zero exit is no answer
  };
  for (const auto& c : cases) {
    test::ScopedEnv steps("FAKE_CHILD_STEPS", c.steps.c_str());
    auto r = git_output_line(dir.path().string(), op::current_branch());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.line);
  }
  // Other failures still reach the caller.
  auto r = git_output_line((dir / "missing").string(), op::current_branch());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::PathNotFound);
}

TEST_F(FakeGitTest, EnvCheckBannerWithoutAVersion) {
  test::ScopedEnv steps("FAKE_CHILD_STEPS", test::fake_steps({"out=git version unknown\\n"}).c_str());
  auto r = git_env_check_in(dir.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"found":true,"version":null,"banner":"git version unknown"})");
}

TEST(VersionFromBanner, FirstWordStartingWithADigit) {
  EXPECT_EQ(version_from_banner("git version 2.45.1.windows.1"), "2.45.1.windows.1");
  EXPECT_EQ(version_from_banner("git\xC2\xA0version\t2.39.5 (Apple Git-143)"), "2.39.5");
  EXPECT_EQ(version_from_banner("git version"), std::nullopt);
  EXPECT_EQ(version_from_banner(""), std::nullopt);
}

std::string run_env_check(std::shared_ptr<test::FakeApp> app, bool* ok) {
  auto outcome = runtime::block_on(git_env_check(app::CommandInput{app}));
  *ok = outcome.ok;
  return outcome.json_text;
}

TEST(GitEnvCheck, WithTheRealGit) {
  test::TempDir dir;
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  auto app = std::make_shared<test::FakeApp>(dir.path());
  app->temp = dir.path();
  bool ok = false;
  const auto text = run_env_check(app, &ok);
  ASSERT_TRUE(ok) << text;
  const auto j = nlohmann::json::parse(text);
  EXPECT_TRUE(text.starts_with(R"({"found":true,"version":")")) << text;
  EXPECT_TRUE(j["banner"].get<std::string>().starts_with("git version ")) << text;
  EXPECT_TRUE(j["banner"].get<std::string>().ends_with(j["version"].get<std::string>())) << text;
}

TEST(GitEnvCheck, AnUnusableTemporaryFolderRejects) {
  test::TempDir dir;
  auto app = std::make_shared<test::FakeApp>(dir.path());
  app->temp = dir / "gone";
  bool ok = true;
  const auto text = run_env_check(app, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(nlohmann::json::parse(text)["code"], "PATH_NOT_FOUND") << text;
}

TEST(GitEnvCheck, WithNoGitAnywhere) {
  // This thread gets its own, empty view of the system's program folders (a mount namespace belongs to
  // the thread that made it and the threads it starts, so the step runs here, not on the pool).
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/usr/bin", "tmpfs", 0, nullptr) != 0 ||
      ::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  test::TempDir dir;
  test::ScopedEnv path("PATH", "/bin:/sbin:relative");
  test::ScopedEnv home("HOME", dir.path().c_str());
  auto r = git_env_check_in(dir.path());
  ::umount("/usr/local/bin");
  ::umount("/usr/bin");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"found":false,"version":null,"banner":null})");
}

}  // namespace
}  // namespace tw::commands::git
