// Every command that takes a folder or file path, through the dispatcher: a NUL in a path names nothing, and a
// folder whose name ends with a blank is never taken for its neighbour without the blank.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "app/settings_store.h"
#include "host/dispatcher.h"
#include "support/fake_app.h"
#include "support/git_setup.h"
#include "support/temp_dir.h"

namespace tw::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test::git;
using test::shell_quote;

// A fresh temp tree per test: a fake home with an empty projects folder, an app folder and a temp
// folder. Commands go through the real dispatcher against a FakeApp rooted there.
class PathArguments : public ::testing::Test {
 protected:
  // Runs after every member below is initialised, so root is already canonical and app exists.
  // Pointing home and temp into root keeps commands inside the tree.
  PathArguments() {
    fs::create_directories(root / "home" / ".claude" / "projects");
    fs::create_directories(root / "app");
    app->home = root / "home";
    app->temp = root / "tmp";
    fs::create_directories(app->temp);
  }

  // A repository with one commit, an origin and a file of its own, on its own branch.
  fs::path repo(const std::string& name, const std::string& branch) {
    const fs::path r = root / name;
    // The bare remote is named after the branch, not the repo, so two repos made with the same
    // branch would share one remote path.
    const fs::path remote = root / ("remote-" + branch + ".git");
    // shell_quote is needed because names may end in a blank, as "proj " does in the second test.
    git(root, "init -q --bare " + shell_quote(remote.string()));
    fs::create_directories(r);
    git(r, "init -q -b " + branch);
    test::set_git_identity(r);
    test::write_file(r / "a.txt", branch + "\n");
    git(r, "add a.txt");
    git(r, "commit -q -m " + branch);
    git(r, "remote add origin " + shell_quote(remote.string()));
    git(r, "push -q -u origin " + branch);
    // After the push the work tree keeps an unstaged change to a.txt and an untracked report file,
    // which git_diff, git_commit and qa_read_report later rely on.
    test::write_file(r / "a.txt", branch + " changed\n");
    test::write_file(r / "QA-REPORT.md", "# report of " + branch + "\n");
    return r;
  }

  // Dispatches one command with its JSON args as text and waits up to 60 s for the callback. It
  // answers the parsed outcome JSON and copies the outcome's ok into *ok. If the command is not
  // taken or no answer comes in time, it returns the string "no answer" and leaves *ok as it was.
  json call(const std::string& command, const json& args, bool* ok = nullptr) {
    // Shared with the callback so the promise outlives this call, even when the wait below times
    // out and the callback fires later.
    auto answer = std::make_shared<std::promise<app::Outcome>>();
    auto future = answer->get_future();
    const bool taken = dispatch_command(
        {command, args.dump(), false, app, [answer](app::Outcome o) { answer->set_value(std::move(o)); }});
    EXPECT_TRUE(taken) << command;
    if (!taken || future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
    const app::Outcome o = future.get();
    if (ok) *ok = o.ok;
    // json::parse throws on text that is not JSON, which fails the test with an exception.
    return json::parse(o.json_text);
  }

  // Members initialise in this order: dir, then root from it, then git_env and app from root.
  // canonical resolves links in the temp path, so paths built from root match the canonical paths
  // commands answer with.
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  // The config makes main the default branch and silences detached-head advice.
  test::HermeticGitEnv git_env{root / "home", root / "gitconfig",
                               "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n"};
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>(root / "app");
};

// Each path argument names an existing folder up to a NUL byte and more after it. Every command
// must refuse with its exact code and message, and must write or grant nothing.
TEST_F(PathArguments, ANulAnywhereInAPathNamesNothingInEveryFamily) {
  const fs::path r = repo("repo", "main");
  // Makes the sessions path below also name an existing folder when cut at its NUL.
  fs::create_directories(root / "home" / ".claude" / "projects" / "-repo");
  // Cut at the NUL, each of these would name an existing folder.
  const std::string cut = r.string() + std::string("\0/../../../etc", 14);
  // The length argument keeps the NUL and what follows; the char-pointer constructor would stop at
  // the NUL. "\0/x" is 3 bytes, and the path above is 14 with its NUL.
  const std::string sessions = (root / "home" / ".claude" / "projects" / "-repo").string() + std::string("\0/x", 3);
  const std::string os_error = " (Invalid argument (os error 22))";
  // The git family embeds the OS error and ends in "moved."; the OS-repo family has no OS error
  // and ends in "moved or renamed.". Both quote the path, NUL included.
  const std::string git_not_found = "Nothing exists at " + cut + os_error + ". The folder may have been moved.";
  const std::string os_not_found = "Nothing exists at " + cut + ". The folder may have been moved or renamed.";
  struct Case {
    std::string command;
    json args;
    std::string code, message;
  };
  // Clone carries the NUL in parentDir. The two pathspecs inside the repository keep
  // INVALID_ARGUMENT, with the NUL shown escaped. The sessions folder ends its message
  // differently, and export answers DEST_NOT_FOUND.
  const Case cases[] = {
      {"git_status", {{"path", cut}}, "PATH_NOT_FOUND", git_not_found},
      {"git_bind_check", {{"path", cut}}, "PATH_NOT_FOUND", git_not_found},
      {"git_branches", {{"path", cut}}, "PATH_NOT_FOUND", git_not_found},
      {"git_pr_url", {{"path", cut}}, "PATH_NOT_FOUND", git_not_found},
      {"git_diff", {{"path", cut}, {"file", "a.txt"}, {"staged", false}}, "PATH_NOT_FOUND", git_not_found},
      {"git_commit", {{"path", cut}, {"message", "m"}, {"paths", {"a.txt"}}}, "PATH_NOT_FOUND", git_not_found},
      {"git_switch", {{"path", cut}, {"branch", "main"}, {"create", false}}, "PATH_NOT_FOUND", git_not_found},
      {"git_pull", {{"path", cut}, {"runId", "r1"}}, "PATH_NOT_FOUND", git_not_found},
      {"git_push", {{"path", cut}, {"runId", "r2"}}, "PATH_NOT_FOUND", git_not_found},
      {"git_clone", {{"url", "https://github.com/o/r.git"}, {"parentDir", cut}, {"dirName", "x"}, {"runId", "r3"}},
       "PATH_NOT_FOUND", git_not_found},
      // Paths inside the repository keep the pathspec rule's own refusal.
      {"git_diff", {{"path", r.string()}, {"file", std::string("a.txt\0x", 7)}, {"staged", false}}, "INVALID_ARGUMENT",
       "path \"a.txt\\0x\" is not usable: it contains a NUL byte."},
      {"git_commit", {{"path", r.string()}, {"message", "m"}, {"paths", {std::string("a.txt\0x", 7)}}},
       "INVALID_ARGUMENT", "path \"a.txt\\0x\" is not usable: it contains a NUL byte."},
      {"qa_start", {{"projectPath", cut}, {"runId", "qa-nul"}}, "PATH_NOT_FOUND", git_not_found},
      {"qa_read_report", {{"projectPath", cut}}, "PATH_NOT_FOUND", git_not_found},
      {"summarize_claude_sessions", {{"dir", sessions}}, "PATH_NOT_FOUND",
       "Nothing exists at " + sessions + os_error + ". The folder may have been moved or cleared."},
      {"validate_os_repo", {{"path", cut}}, "PATH_NOT_FOUND", os_not_found},
      {"index_os_repo", {{"path", cut}}, "PATH_NOT_FOUND", os_not_found},
      {"grant_repo_scope", {{"path", cut}}, "PATH_NOT_FOUND", os_not_found},
      {"export_brief_pack",
       {{"destDir", cut}, {"files", {{{"relPath", "a.md"}, {"contents", {{"kind", "text"}, {"text", "x"}}}}}}},
       "DEST_NOT_FOUND", "That destination does not exist or cannot be read (" + cut + "): Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    // ok starts true, so a command that never answers also fails EXPECT_FALSE.
    bool ok = true;
    const json answer = call(c.command, c.args, &ok);
    EXPECT_FALSE(ok) << c.command << " " << answer.dump();
    EXPECT_EQ(answer.value("code", ""), c.code) << c.command << " " << answer.dump();
    EXPECT_EQ(answer.value("message", ""), c.message) << c.command;
  }
  // The preflight answers with its rows; the folder's row carries the same refusal.
  bool ok = false;
  const json rows = call("qa_preflight", {{"projectPath", cut}}, &ok);
  EXPECT_TRUE(ok) << rows.dump();
  // The first row is the folder's; its detail repeats the git family's refusal.
  EXPECT_EQ(rows[0], json({{"key", "path"}, {"ok", false}, {"detail", git_not_found}}));
  // Had a path been cut at its NUL, export would have written a.md into r, or clone would have
  // made x there.
  EXPECT_TRUE(app->grants().empty());
  EXPECT_FALSE(fs::exists(r / "a.md"));
  EXPECT_FALSE(fs::exists(r / "x"));
}

// Each command is sent "<name> ". Success shows the blank was kept; the checks at the end show the
// blank-less neighbour was never touched.
TEST_F(PathArguments, AFolderWhoseNameEndsWithABlankIsNeverItsNeighbour) {
  // Two of everything: "<name> " is the one asked for, "<name>" beside it must stay untouched.
  const fs::path blank = repo("proj ", "blank"), plain = repo("proj", "plain");
  const std::string b = blank.string();
  const std::string blank_remote = (root / "remote-blank.git").string();
  // Gives a nested folder for the bind check and a name for clone to collide with.
  fs::create_directories(blank / "existing");
  const fs::path projects = root / "home" / ".claude" / "projects";
  // One transcript line under the blank-named folder, and none beside it, so linesParsed of 1
  // proves the right folder was read.
  test::write_file(projects / "-w-proj " / "s.jsonl", R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z"})" "\n");
  fs::create_directories(projects / "-w-proj");
  // "os " is empty while "os" next to it has the seven marker entries. Index and grant must refuse
  // "os " instead of finding its neighbour.
  fs::create_directories(root / "os ");
  for (const char* marker : {"README.md", "docs/00-start-here.md", "templates/brief.md"})
    test::write_file(root / "os" / marker, "x\n");
  fs::create_directories(root / "os" / ".git");
  fs::create_directories(root / "os" / "skills");
  fs::create_directories(root / "os" / "lessons");
  fs::create_directories(root / "dest ");
  fs::create_directories(root / "dest");

  // ok starts opposite to what is expected, so a missing answer fails the check.
  const auto answer = [&](const std::string& command, const json& args, bool expect_ok) {
    bool ok = !expect_ok;
    const json a = call(command, args, &ok);
    EXPECT_EQ(ok, expect_ok) << command << " " << a.dump();
    return a;
  };
  EXPECT_EQ(answer("git_bind_check", {{"path", b}}, true),
            json({{"root", b}, {"currentBranch", "blank"}, {"originUrl", blank_remote}}));
  // From a nested folder the root still resolves to the blank-named repo.
  EXPECT_EQ(answer("git_bind_check", {{"path", b + "/existing"}}, true)["root"], b);
  EXPECT_EQ(answer("git_status", {{"path", b}}, true)["branch"], "blank");
  EXPECT_NE(answer("git_diff", {{"path", b}, {"file", "a.txt"}, {"staged", false}}, true)["text"].get<std::string>().find(
                "+blank changed"),
            std::string::npos);
  EXPECT_EQ(answer("git_branches", {{"path", b}}, true)["current"], "blank");
  // The origin is a local bare path, so the refusal message starts with it; rfind(x, 0) == 0 is a
  // starts-with test.
  EXPECT_EQ(answer("git_pr_url", {{"path", b}}, false)["message"].get<std::string>().rfind(blank_remote + " is not a ", 0), 0u);
  answer("git_commit", {{"path", b}, {"message", "second"}, {"paths", {"a.txt"}}}, true);
  answer("git_push", {{"path", b}, {"runId", "push-blank"}}, true);
  // Reading the bare remote directly shows the commit "second" reached the blank repo's own
  // remote.
  EXPECT_EQ(git(root, "--git-dir " + shell_quote(blank_remote) + " log -1 --format=%s blank"), "second\n");
  answer("git_pull", {{"path", b}, {"runId", "pull-blank"}}, true);
  answer("git_switch", {{"path", b}, {"branch", "side"}, {"create", true}}, true);
  EXPECT_EQ(git(blank, "branch --show-current"), "side\n");
  // The folder already exists, so clone refuses, and the message keeps the blank in the path.
  EXPECT_EQ(answer("git_clone",
                   {{"url", "https://github.com/o/r.git"}, {"parentDir", b}, {"dirName", "existing"}, {"runId", "c1"}},
                   false)["message"],
            b + "/existing already exists. Choose a different name.");
  EXPECT_NE(answer("qa_read_report", {{"projectPath", b}}, true).dump().find("report of blank"), std::string::npos);
  // The answer echoes the asked folder with its blank, and counts the single transcript line.
  const json metrics = answer("summarize_claude_sessions", {{"dir", (projects / "-w-proj ").string()}}, true);
  EXPECT_EQ(metrics["dir"], (projects / "-w-proj ").string());
  EXPECT_EQ(metrics["linesParsed"], 1);
  // Validation answers, echoing the blank-named root; index and grant then refuse the empty
  // folder.
  EXPECT_EQ(answer("validate_os_repo", {{"path", (root / "os ").string()}}, true)["root"], (root / "os ").string());
  EXPECT_EQ(answer("index_os_repo", {{"path", (root / "os ").string()}}, false)["code"], "NOT_AN_OS_REPO");
  EXPECT_EQ(answer("grant_repo_scope", {{"path", (root / "os ").string()}}, false)["code"], "NOT_AN_OS_REPO");
  EXPECT_EQ(answer("export_brief_pack",
                   {{"destDir", (root / "dest ").string()},
                    {"files", {{{"relPath", "a.md"}, {"contents", {{"kind", "text"}, {"text", "x"}}}}}}},
                   true)["destDir"],
            (root / "dest ").string());

  // The neighbours are as they were.
  EXPECT_EQ(git(plain, "log -1 --format=%s"), "plain\n");
  // The switch to side happened only in the blank repo.
  EXPECT_EQ(git(plain, "branch --show-current"), "plain\n");
  // Export wrote only into the blank-named destination.
  EXPECT_TRUE(fs::exists(root / "dest " / "a.md"));
  EXPECT_FALSE(fs::exists(root / "dest" / "a.md"));
  // The refused grant on "os " left no grant behind.
  EXPECT_TRUE(app->grants().empty());
}

}  // namespace
}  // namespace tw::host
