// The git commands against real repositories: hermetic git (own HOME and global config, no system config),
// repository-local identities and local bare remotes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "app/service_endpoints.h"
#include "app/settings_store.h"
#include "base/format.h"
#include "base/text.h"
#include "commands/git/git_commands.h"
#include "commands/git/git_commit.h"
#include "commands/git/git_rules.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/git_setup.h"
#include "support/temp_dir.h"

namespace tw::commands::git {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

using test::git;
using test::shell_quote;

struct Answer {
  bool ok;
  oj value;
  std::string code() const { return value.is_object() ? value.value("code", "") : ""; }
  std::string message() const { return value.is_object() ? value.value("message", "") : ""; }
};

class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<test::FakeApp>(root / "app");
    fs::create_directories(root / "app");
  }

  fs::path init_repo(const std::string& name) {
    const fs::path repo = root / name;
    fs::create_directories(repo);
    git(repo, "init -q");
    test::set_git_identity(repo);
    return repo;
  }

  fs::path repo_with_commit(const std::string& name) {
    const fs::path repo = init_repo(name);
    test::write_file(repo / "README.md", "hello\n");
    git(repo, "add README.md");
    git(repo, "commit -q -m initial");
    return repo;
  }

  void set_os_repo(const fs::path& os) { app->store()->set(app::kOsRepoPathKey, os.string()); }

  Answer call(app::CommandHandler handler, app::CommandArgs args,
              std::shared_ptr<const app::ServiceEndpoints> services = nullptr) {
    app::Outcome o = runtime::block_on(handler(app::CommandInput{app, std::move(args), std::move(services)}));
    return {o.ok, oj::parse(o.json_text)};
  }
  Answer status(const fs::path& repo) { return call(git_status, {{"path", repo.string()}}); }

  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  test::HermeticGitEnv git_env{root / "home", root / "gitconfig",
                               "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n"};
  std::shared_ptr<test::FakeApp> app;
};

std::string entry_text(const oj& entries) {
  std::string out;
  for (const oj& e : entries) {
    out += e["path"].get<std::string>();
    if (!e["origPath"].is_null()) out += "<-" + e["origPath"].get<std::string>();
    out += e["staged"].get<bool>() ? " staged " : " work ";
    out += e["kind"].get<std::string>() + ";";
  }
  return out;
}

// ---- the command pattern

// A store that throws makes the blocking step end abnormally.
class ThrowingApp : public test::FakeApp {
 public:
  using FakeApp::FakeApp;
  Result<std::shared_ptr<app::SettingsStore>, std::string> settings_store() override {
    throw std::runtime_error("store exploded");
  }
};

TEST(GitCommandPattern, AStepThatDoesNotFinishIsInternal) {
  test::TempDir dir;
  auto app = std::make_shared<ThrowingApp>(dir.path());
  const app::CommandArgs path = {{"path", dir.path().string()}};
  for (app::CommandHandler handler : {git_status, git_branches, git_pr_url, git_bind_check}) {
    app::Outcome o = runtime::block_on(handler(app::CommandInput{app, path}));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.json_text,
              R"({"code":"INTERNAL","message":"The git step did not finish (the blocking step failed: store exploded)."})");
  }
}

// ---- status

TEST_F(GitRepo, StatusReadsRenamesCopiesBothSidesAndOddPaths) {
  const fs::path repo = repo_with_commit("r");
  git(repo, "config status.renames copies");
  test::write_file(repo / "old.txt", std::string(200, 'o') + "\n");
  test::write_file(repo / "both.txt", "one\n");
  git(repo, "add old.txt both.txt");
  git(repo, "commit -q -m more");
  git(repo, "mv old.txt new.txt");
  test::write_file(repo / "copy.txt", std::string(200, 'o') + "\n");
  git(repo, "add copy.txt");
  test::write_file(repo / "both.txt", "two\n");
  git(repo, "add both.txt");
  test::write_file(repo / "both.txt", "three\n");
  test::write_file(repo / "with blanks  here.txt", "u\n");
  test::write_file(repo / "line\nbreak.txt", "u\n");

  const Answer a = status(repo);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["branch"], "main");
  EXPECT_TRUE(a.value["upstream"].is_null());
  EXPECT_FALSE(a.value["clean"].get<bool>());
  const std::string entries = entry_text(a.value["entries"]);
  EXPECT_NE(entries.find("both.txt staged MODIFIED;both.txt work MODIFIED;"), std::string::npos) << entries;
  EXPECT_NE(entries.find("new.txt<-old.txt staged RENAMED;"), std::string::npos) << entries;
  EXPECT_NE(entries.find("copy.txt<-"), std::string::npos) << entries;
  EXPECT_NE(entries.find(" staged COPIED;"), std::string::npos) << entries;
  EXPECT_NE(entries.find("with blanks  here.txt work UNTRACKED;"), std::string::npos) << entries;
  EXPECT_NE(entries.find("line\nbreak.txt work UNTRACKED;"), std::string::npos) << entries;

  std::vector<std::string> keys;
  for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "upstream", "ahead", "behind", "entries", "clean"}));
}

TEST_F(GitRepo, StatusShowsAMergeConflictAsOneUnmergedEntry) {
  const fs::path repo = repo_with_commit("r");
  git(repo, "switch -q -c other");
  test::write_file(repo / "README.md", "theirs\n");
  git(repo, "commit -q -am theirs");
  git(repo, "switch -q main");
  test::write_file(repo / "README.md", "ours\n");
  git(repo, "commit -q -am ours");
  (void)std::system(("git -C " + shell_quote(repo.string()) + " merge -q other >/dev/null 2>&1").c_str());

  const Answer a = status(repo);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(entry_text(a.value["entries"]), "README.md work UNMERGED;");
}

TEST_F(GitRepo, StatusOfUntrackedFilesOnlyIsNotClean) {
  const fs::path repo = repo_with_commit("r");
  EXPECT_TRUE(status(repo).value["clean"].get<bool>());
  test::write_file(repo / "new.txt", "n\n");
  const Answer a = status(repo);
  EXPECT_FALSE(a.value["clean"].get<bool>());
  EXPECT_EQ(entry_text(a.value["entries"]), "new.txt work UNTRACKED;");
}

TEST_F(GitRepo, StatusOnADetachedHeadHasNoBranch) {
  const fs::path repo = repo_with_commit("r");
  git(repo, "switch -q --detach HEAD");
  const Answer a = status(repo);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value["branch"].is_null());
}

TEST_F(GitRepo, StatusCountsAheadAndBehindARealUpstream) {
  const fs::path seed = repo_with_commit("seed");
  git(root, "clone -q --bare seed remote.git");
  git(root, "clone -q remote.git work");
  git(root, "clone -q remote.git other");
  for (const fs::path& r : {root / "work", root / "other"}) test::set_git_identity(r);
  test::write_file(root / "other" / "theirs.txt", "t\n");
  git(root / "other", "add theirs.txt");
  git(root / "other", "commit -q -m theirs");
  git(root / "other", "push -q origin main");
  for (int i = 0; i < 2; ++i) git(root / "work", "commit -q --allow-empty -m mine" + std::to_string(i));
  git(root / "work", "fetch -q origin");

  const Answer a = status(root / "work");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["branch"], "main");
  EXPECT_EQ(a.value["upstream"], "origin/main");
  EXPECT_EQ(a.value["ahead"], 2);
  EXPECT_EQ(a.value["behind"], 1);
  EXPECT_TRUE(a.value["clean"].get<bool>());
}

// A listing larger than the capture is read as far as its last whole record: no entry names a path cut short.
TEST_F(GitRepo, StatusLargerThanTheCaptureHasNoCutOffEntry) {
  const fs::path repo = repo_with_commit("r");
  // Long paths make a listing of more than 8 MiB out of a few thousand files.
  const fs::path deep = repo / std::string(250, 'a') / std::string(250, 'b') / std::string(250, 'c');
  fs::create_directories(deep);
  const int files = 9000;
  for (int i = 0; i < files; ++i) {
    const std::string name = std::to_string(i) + std::string(240, 'f');
    std::ofstream(deep / name).put('x');
  }
  const Answer a = status(repo);
  ASSERT_TRUE(a.ok) << a.value.dump().substr(0, 200);
  const oj& entries = a.value["entries"];
  EXPECT_GT(entries.size(), 1000u);
  EXPECT_LT(entries.size(), static_cast<std::size_t>(files));
  for (const oj& e : entries) {
    ASSERT_TRUE(fs::exists(repo / e["path"].get<std::string>())) << e["path"].get<std::string>().size();
    EXPECT_EQ(e["kind"], "UNTRACKED");
  }
}

TEST_F(GitRepo, StatusRefusesFolderProblemsWithoutAnExitCode) {
  const fs::path repo = repo_with_commit("r");
  fs::create_directories(repo / "sub");
  const Answer sub = status(repo / "sub");
  EXPECT_FALSE(sub.ok);
  EXPECT_EQ(sub.code(), "NOT_A_REPO");
  EXPECT_FALSE(sub.value.contains("exitCode"));

  set_os_repo(repo);
  const Answer os = status(repo);
  EXPECT_EQ(os.code(), "INSIDE_OS_REPO");
}

// ---- branches and switch

TEST_F(GitRepo, BranchesListUpstreamsAndTheCurrentOne) {
  repo_with_commit("seed");
  git(root, "clone -q --bare seed remote.git");
  git(root, "clone -q remote.git work");
  const fs::path work = root / "work";
  git(work, "branch feature/x");
  const Answer a = call(git_branches, {{"path", work.string()}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(),
            R"({"current":"main","branches":[{"name":"feature/x","upstream":null,"current":false},)"
            R"({"name":"main","upstream":"origin/main","current":true}]})");

  const fs::path empty = init_repo("empty");
  EXPECT_EQ(call(git_branches, {{"path", empty.string()}}).value.dump(), R"({"current":null,"branches":[]})");
}

TEST_F(GitRepo, SwitchRefusesADirtyTreeCountingEntries) {
  const fs::path repo = repo_with_commit("r");
  git(repo, "branch other");
  test::write_file(repo / "README.md", "changed\n");
  const Answer one = call(git_switch, {{"path", repo.string()}, {"branch", "other"}, {"create", false}});
  EXPECT_FALSE(one.ok);
  EXPECT_EQ(one.value.dump(),
            R"({"code":"DIRTY_WORKTREE","message":"There is 1 uncommitted change here. Commit or discard it before )"
            R"(switching branches — this app will not stash your work behind your back."})");

  git(repo, "add README.md");
  test::write_file(repo / "README.md", "changed again\n");
  // The dirty check comes before the name check.
  const Answer two = call(git_switch, {{"path", repo.string()}, {"branch", "-bad"}, {"create", false}});
  EXPECT_EQ(two.message(),
            "There are 2 uncommitted changes here. Commit or discard them before switching branches — this app will "
            "not stash your work behind your back.");
  EXPECT_EQ(git(repo, "branch --show-current"), "main\n");
}

TEST_F(GitRepo, SwitchGoesAheadWithOnlyUntrackedFilesAndCreatesBranches) {
  const fs::path repo = repo_with_commit("r");
  git(repo, "branch other");
  test::write_file(repo / "scratch.txt", "s\n");
  const Answer to_other = call(git_switch, {{"path", repo.string()}, {"branch", "  other\n"}, {"create", false}});
  ASSERT_TRUE(to_other.ok) << to_other.value.dump();
  EXPECT_EQ(to_other.value.dump(), R"({"branch":"other","setUpstream":false})");
  EXPECT_EQ(git(repo, "branch --show-current"), "other\n");

  const Answer created = call(git_switch, {{"path", repo.string()}, {"branch", "feature/new"}, {"create", true}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(git(repo, "branch --show-current"), "feature/new\n");
  // The name is the new branch's, never an option's value read as the name.
  EXPECT_EQ(git(repo, "branch --format='%(refname:short)'"), "feature/new\nmain\nother\n");

  const Answer again = call(git_switch, {{"path", repo.string()}, {"branch", "feature/new"}, {"create", true}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code(), "NONZERO_EXIT");
  EXPECT_TRUE(again.value.contains("exitCode"));
  EXPECT_NE(again.message().find("already exists"), std::string::npos) << again.message();
}

TEST_F(GitRepo, SwitchRefusesNamesByTheRefRule) {
  const fs::path repo = repo_with_commit("r");
  const struct {
    const char* branch;
    const char* message;
  } cases[] = {
      {"   ", "branch or revision \"\" is not usable: it is empty."},
      {"+main", "branch or revision \"+main\" is not usable: a name starting with + would force a push."},
      {"a..b", "branch or revision \"a..b\" is not usable: git refuses a . at either end and .. anywhere."},
  };
  for (const auto& c : cases) {
    const Answer a = call(git_switch, {{"path", repo.string()}, {"branch", c.branch}, {"create", true}});
    EXPECT_EQ(a.value.dump(), oj({{"code", "INVALID_ARGUMENT"}, {"message", c.message}}).dump());
  }
  EXPECT_EQ(git(repo, "branch --format='%(refname:short)'"), "main\n");
}

// ---- diff

class GitDiffTest : public GitRepo {
 protected:
  // Stages a new file whose `diff --cached` is `total` bytes long and ends in `tail` and a line feed.
  void stage_diff_of_size(const fs::path& repo, std::size_t total, const std::string& tail = "") {
    std::string content;
    for (int i = 0; i < 1200; ++i) content += std::string(200, 'a') + "\n";
    const auto write_with_last = [&](std::size_t last) {
      test::write_file(repo / "big.txt", content + std::string(last, 'z') + tail + "\n");
      git(repo, "add big.txt");
    };
    write_with_last(100);
    const Answer first = diff(repo);
    ASSERT_FALSE(first.value["truncated"].get<bool>());
    const std::size_t measured = first.value["text"].get<std::string>().size();
    ASSERT_LT(measured, total);
    write_with_last(100 + (total - measured));
  }

  Answer diff(const fs::path& repo) {
    const Answer a = call(git_diff, {{"path", repo.string()}, {"file", "big.txt"}, {"staged", true}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a;
  }
};

TEST_F(GitDiffTest, ReturnsTheLimitWholeAndCutsOneByteMore) {
  const fs::path repo = repo_with_commit("r");
  stage_diff_of_size(repo, kMaxDiffTextBytes);
  const Answer exact = diff(repo);
  EXPECT_EQ(exact.value["text"].get<std::string>().size(), kMaxDiffTextBytes);
  EXPECT_FALSE(exact.value["truncated"].get<bool>());

  stage_diff_of_size(repo, kMaxDiffTextBytes + 1);
  const Answer over = diff(repo);
  EXPECT_TRUE(over.value["truncated"].get<bool>());
  EXPECT_EQ(over.value["text"].get<std::string>().size(), kMaxDiffTextBytes);
  EXPECT_FALSE(over.value["binary"].get<bool>());
}

TEST_F(GitDiffTest, NeverCutsThroughACharacter) {
  const fs::path repo = repo_with_commit("r");
  // The diff ends "\xC3\xA9\n" and is 262,146 bytes long, so the character spans bytes 262,143 and 262,144.
  stage_diff_of_size(repo, kMaxDiffTextBytes + 2, "\xC3\xA9");
  const Answer a = diff(repo);
  EXPECT_TRUE(a.value["truncated"].get<bool>());
  const std::string text = a.value["text"].get<std::string>();
  EXPECT_EQ(text.size(), kMaxDiffTextBytes - 1);
  EXPECT_TRUE(base::is_valid_utf8(text));
}

TEST_F(GitRepo, DiffOfABinaryFileAndOfNoChange) {
  const fs::path repo = repo_with_commit("r");
  test::write_file(repo / "blob.bin", std::string("\0\1\2binary", 9));
  git(repo, "add blob.bin");
  git(repo, "commit -q -m blob");
  test::write_file(repo / "blob.bin", std::string("\0\3\4binary!", 10));
  const Answer bin = call(git_diff, {{"path", repo.string()}, {"file", "blob.bin"}, {"staged", false}});
  ASSERT_TRUE(bin.ok) << bin.value.dump();
  EXPECT_TRUE(bin.value["binary"].get<bool>());
  EXPECT_TRUE(bin.value["text"].get<std::string>().starts_with("diff --git"));

  const Answer none = call(git_diff, {{"path", repo.string()}, {"file", "README.md"}, {"staged", true}});
  EXPECT_EQ(none.value.dump(), R"({"text":"","truncated":false,"binary":false})");

  const Answer bad = call(git_diff, {{"path", repo.string()}, {"file", "-x"}, {"staged", true}});
  EXPECT_EQ(bad.value.dump(),
            R"({"code":"INVALID_ARGUMENT","message":"path \"-x\" is not usable: a path starting with - reads as an option."})");
}

TEST_F(GitRepo, DiffTakesPathsLiterally) {
  const fs::path repo = repo_with_commit("r");
  test::write_file(repo / "README.md", "changed\n");
  // Read as magic, ":/" would be the whole tree; taken literally it names no file and shows nothing.
  const Answer a = call(git_diff, {{"path", repo.string()}, {"file", ":/"}, {"staged", false}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["text"], "");
}

TEST_F(GitRepo, DiffLargerThanTheCaptureIsRefused) {
  const fs::path repo = repo_with_commit("r");
  std::string content;
  const std::string line(1023, 'x');
  while (content.size() < (9u << 20)) content += line + "\n";
  test::write_file(repo / "huge.txt", content);
  git(repo, "add huge.txt");
  const Answer a = call(git_diff, {{"path", repo.string()}, {"file", "huge.txt"}, {"staged", true}});
  EXPECT_EQ(a.value.dump(),
            R"({"code":"DIFF_TOO_LARGE","message":"That file's diff is larger than this app will read. Open it in a terminal."})");
}

// ---- commit

TEST_F(GitRepo, CommitTakesExactlyTheNamedPaths) {
  const fs::path repo = repo_with_commit("r");
  // ":" as a folder: read as magic, ":/" would be the whole tree.
  test::write_file(repo / ":" / "inner.txt", "colon slash\n");
  test::write_file(repo / "*", "star\n");
  test::write_file(repo / "other.txt", "other\n");
  test::write_file(repo / "README.md", "changed\n");
  git(repo, "add other.txt");

  const Answer a = call(git_commit, {{"path", repo.string()}, {"message", "  only the colon  \n"}, {"paths", {":/"}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["sha"], base::trim(git(repo, "rev-parse HEAD")));
  EXPECT_EQ(a.value["files"], 1);
  EXPECT_EQ(git(repo, "show --name-only --format=%s HEAD"), "only the colon\n\n:/inner.txt\n");
  // Everything else is as it was: the staged file stays staged, the others untouched.
  const std::string left = git(repo, "status --porcelain");
  EXPECT_NE(left.find("A  other.txt"), std::string::npos) << left;
  EXPECT_NE(left.find(" M README.md"), std::string::npos) << left;
  EXPECT_NE(left.find("?? *"), std::string::npos) << left;

  ASSERT_TRUE(call(git_commit, {{"path", repo.string()}, {"message", "star"}, {"paths", {"*"}}}).ok);
  EXPECT_EQ(git(repo, "show --name-only --format=%s HEAD"), "star\n\n*\n");
}

TEST_F(GitRepo, CommitCountsPathsAndStopsAtTheFirstBadOne) {
  const fs::path repo = repo_with_commit("r");
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = base::format("f{}.txt", i);
    test::write_file(repo / name, name);
    paths.push_back(name);
  }
  const Answer thousand = call(git_commit, {{"path", repo.string()}, {"message", "many"}, {"paths", paths}});
  ASSERT_TRUE(thousand.ok) << thousand.value.dump();
  EXPECT_EQ(thousand.value["files"], 1000);

  paths.push_back("f0.txt");
  const Answer over = call(git_commit, {{"path", repo.string()}, {"message", "many"}, {"paths", paths}});
  EXPECT_EQ(over.value.dump(), R"({"code":"INVALID_ARGUMENT","message":"A commit may name at most 1000 files."})");

  const Answer none = call(git_commit, {{"path", repo.string()}, {"message", ""}, {"paths", std::vector<std::string>()}});
  EXPECT_EQ(none.code(), "EMPTY_COMMIT");

  test::write_file(repo / "a", "a\n");
  const Answer bad = call(git_commit, {{"path", repo.string()}, {"message", "m"}, {"paths", {"a", "-b", ".."}}});
  EXPECT_EQ(bad.message(), "path \"-b\" is not usable: a path starting with - reads as an option.");
  EXPECT_EQ(git(repo, "status --porcelain"), "?? a\n");  // nothing was staged
}

TEST_F(GitRepo, CommitMessagesAreTrimmedAndBounded) {
  const fs::path repo = repo_with_commit("r");
  test::write_file(repo / "a", "a\n");
  const std::string max(kMaxCommitMessageBytes, 'm');
  const Answer too_long = call(git_commit, {{"path", repo.string()}, {"message", max + "m"}, {"paths", {"a"}}});
  EXPECT_EQ(too_long.code(), "INVALID_ARGUMENT");
  EXPECT_NE(too_long.message().find("is not usable: it is longer than 8 KiB."), std::string::npos);
  const Answer nul = call(git_commit, {{"path", repo.string()}, {"message", std::string("a\0b", 3)}, {"paths", {"a"}}});
  EXPECT_EQ(nul.message(), "commit message \"a\\0b\" is not usable: it contains a NUL byte.");

  const Answer fits = call(git_commit, {{"path", repo.string()}, {"message", "\n " + max + " \n"}, {"paths", {"a"}}});
  ASSERT_TRUE(fits.ok) << fits.value.dump();
  EXPECT_EQ(git(repo, "log -1 --format=%B"), max + "\n\n");
}

// A value or a text of git's that a message quotes is cut to a readable excerpt, never through a character.
TEST_F(GitRepo, MessagesQuoteAnExcerptOfLongValuesAndOfGit) {
  const fs::path repo = repo_with_commit("r");
  test::write_file(repo / "a", "a\n");
  const std::string tail = " is not usable: it is longer than 8 KiB.";
  struct Case {
    std::string message;
    std::string shown_start;
  };
  std::string accented = "x", euros;
  for (int i = 0; i < (1 << 19); ++i) accented += "\xc3\xa9";
  for (int i = 0; i < (1 << 18); ++i) euros += "\xe2\x82\xac";
  const Case cases[] = {
      {std::string(1 << 20, 'm'), "commit message \"mmmm"},
      {accented, "commit message \"x\xc3\xa9\xc3\xa9"},  // a cut at 2048 bytes would split a character
      {euros, "commit message \"\xe2\x82\xac\xe2\x82\xac"},
      {std::string(1 << 20, '\x01'), "commit message \"\\u{1}\\u{1}"},  // escapes make the quoted form longer
  };
  for (const Case& c : cases) {
    const Answer a = call(git_commit, {{"path", repo.string()}, {"message", c.message}, {"paths", {"a"}}});
    EXPECT_EQ(a.code(), "INVALID_ARGUMENT");
    const std::string shown = a.message();
    EXPECT_LE(shown.size(), 4096u);
    EXPECT_TRUE(shown.starts_with(c.shown_start)) << shown.substr(0, 40);
    EXPECT_TRUE(shown.ends_with("\"\xe2\x80\xa6" + tail)) << shown.substr(shown.size() / 2);
    EXPECT_TRUE(base::is_valid_utf8(shown));
  }

  // A folder from the page is shown as plain text, cut the same way.
  for (const std::string& folder : {"/" + std::string(1 << 20, 'p'), std::string(1 << 20, 'p')}) {
    const Answer a = status(folder);
    EXPECT_TRUE(a.code() == "PATH_NOT_FOUND" || a.code() == "PATH_NOT_ABSOLUTE") << a.code();
    EXPECT_LE(a.message().size(), 4096u);
    EXPECT_NE(a.message().find("pp\xe2\x80\xa6 "), std::string::npos) << a.message().substr(0, 40);
  }

  // A hook that writes 9 MB to standard error: the captured run's message quotes the start and the end of what
  // was kept of it.
  test::write_file(repo / ".git" / "hooks" / "pre-commit",
                   "#!/bin/sh\nhead -c 9000000 /dev/zero | tr '\\0' e >&2\nexit 1\n");
  fs::permissions(repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  const Answer hooked = call(git_commit, {{"path", repo.string()}, {"message", "m"}, {"paths", {"a"}}});
  EXPECT_EQ(hooked.code(), "NONZERO_EXIT");
  EXPECT_EQ(hooked.value["exitCode"], 1);
  EXPECT_LE(hooked.message().size(), 4096u);
  EXPECT_TRUE(hooked.message().starts_with("git ended with exit code 1. It said: eeee"))
      << hooked.message().substr(0, 60);
  EXPECT_NE(hooked.message().find("e\xe2\x80\xa6" "e"), std::string::npos);
  EXPECT_TRUE(hooked.message().ends_with("eeee"));
}

TEST_F(GitRepo, CommitOfUnchangedPathsCommitsNothing) {
  const fs::path repo = repo_with_commit("r");
  const std::string head = git(repo, "rev-parse HEAD");
  const Answer a = call(git_commit, {{"path", repo.string()}, {"message", "m"}, {"paths", {"README.md"}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.dump(),
            R"({"code":"EMPTY_COMMIT","message":"None of the selected files has a change to commit.","exitCode":1})");
  EXPECT_EQ(git(repo, "rev-parse HEAD"), head);
  EXPECT_EQ(git(repo, "status --porcelain"), "");
}

TEST_F(GitRepo, WritesStayOutOfTheOsRepositoryThroughWorktreesPointersAndLinks) {
  const fs::path os = repo_with_commit("os");
  set_os_repo(os);
  git(os, "worktree add -q -b wt-branch " + shell_quote((root / "wt").string()));
  const fs::path pointer = root / "pointer";
  fs::create_directories(pointer);
  test::write_file(pointer / ".git", "gitdir: " + (os / ".git").string() + "\n");
  const fs::path linked = root / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(os / ".git", linked / ".git");
  const std::string os_head = git(os, "rev-parse HEAD");

  for (const fs::path& folder : {root / "wt", pointer, linked}) {
    SCOPED_TRACE(folder.string());
    test::write_file(folder / "new.txt", "n\n");
    const Answer commit = call(git_commit, {{"path", folder.string()}, {"message", "m"}, {"paths", {"new.txt"}}});
    EXPECT_FALSE(commit.ok);
    EXPECT_EQ(commit.code(), "INSIDE_OS_REPO") << commit.value.dump();
    const Answer sw = call(git_switch, {{"path", folder.string()}, {"branch", "x"}, {"create", true}});
    EXPECT_EQ(sw.code(), "INSIDE_OS_REPO") << sw.value.dump();
  }
  EXPECT_EQ(git(os, "rev-parse HEAD"), os_head);
  EXPECT_EQ(git(os, "rev-parse wt-branch"), os_head);
  EXPECT_EQ(git(os, "branch --list x"), "");
  EXPECT_EQ(git(os, "diff --cached --name-only"), "");

  // A repository of its own next to the OS repository commits normally.
  const fs::path client = repo_with_commit("client");
  test::write_file(client / "new.txt", "n\n");
  EXPECT_TRUE(call(git_commit, {{"path", client.string()}, {"message", "m"}, {"paths", {"new.txt"}}}).ok);
}

// ---- binding check and pull-request link

TEST_F(GitRepo, BindCheckFindsTheTopLevelAndComparesOrigins) {
  const fs::path repo = repo_with_commit("r");
  fs::create_directories(repo / "deep" / "er");
  git(repo, "remote add origin git@github.com:Acme/Widget.git");

  const Answer a = call(git_bind_check, {{"path", (repo / "deep" / "er").string()},
                                         {"expectedRemoteUrl", "https://github.com/acme/widget"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), oj({{"root", repo.string()},
                                {"currentBranch", "main"},
                                {"originUrl", "git@github.com:Acme/Widget.git"}})
                                .dump());

  const Answer differs =
      call(git_bind_check, {{"path", repo.string()}, {"expectedRemoteUrl", " https://github.com/acme/other.git "}});
  EXPECT_EQ(differs.value.dump(),
            oj({{"code", "REMOTE_MISMATCH"},
                {"message", "This folder's origin is git@github.com:Acme/Widget.git but the project record says "
                            "https://github.com/acme/other.git. Bind the repository the project is actually in, or "
                            "fix the project's repo URL."}})
                .dump());

  using Url = app::CommandArgs::Value;
  for (const Url& unusable : {Url("   "), Url("not a url"), Url(nullptr)})
    EXPECT_TRUE(call(git_bind_check, {{"path", repo.string()}, {"expectedRemoteUrl", unusable}}).ok) << unusable.index();
  EXPECT_TRUE(call(git_bind_check, {{"path", repo.string()}}).ok);
}

// A password written into a remote URL never reaches the page; the remote itself stays as it is.
TEST_F(GitRepo, APasswordInTheOriginIsNeverShown) {
  const std::string secret = "ghp_s3cretTokenValue";
  const fs::path repo = repo_with_commit("r");
  const std::string origin = "https://u:" + secret + "@github.com/s/x.git";
  git(repo, "remote add origin " + origin);
  const auto github = std::make_shared<const app::ServiceEndpoints>(
      app::ServiceEndpoints{{"https", "github.com", "api.example", std::nullopt, "id"}, ""});

  const Answer bound = call(git_bind_check, {{"path", repo.string()}, {"expectedRemoteUrl", "https://github.com/s/x"}});
  ASSERT_TRUE(bound.ok) << bound.value.dump();
  EXPECT_EQ(bound.value["originUrl"], "https://u:<redacted>@github.com/s/x.git");

  const Answer mismatch = call(git_bind_check, {{"path", repo.string()},
                                                {"expectedRemoteUrl", "https://v:pw-of-record@github.com/s/other"}});
  EXPECT_EQ(mismatch.code(), "REMOTE_MISMATCH");
  EXPECT_EQ(mismatch.message(),
            "This folder's origin is https://u:<redacted>@github.com/s/x.git but the project record says "
            "https://v:<redacted>@github.com/s/other. Bind the repository the project is actually in, or fix the "
            "project's repo URL.");

  const Answer link = call(git_pr_url, {{"path", repo.string()}}, github);
  EXPECT_EQ(link.value, "https://github.com/s/x/compare/main?expand=1");

  git(repo, "remote set-url origin https://u:" + secret + "@gitlab.example/s/x.git");
  const Answer elsewhere = call(git_pr_url, {{"path", repo.string()}}, github);
  EXPECT_EQ(elsewhere.code(), "NOT_GITHUB");
  EXPECT_EQ(elsewhere.message(), "https://u:<redacted>@gitlab.example/s/x.git is not a github.com repository, so this "
                                 "app cannot build a pull request link for it.");

  for (const Answer& a : {bound, mismatch, link, elsewhere}) EXPECT_EQ(a.value.dump().find(secret), std::string::npos);
  EXPECT_EQ(git(repo, "remote get-url origin"), "https://u:" + secret + "@gitlab.example/s/x.git\n");
}

TEST_F(GitRepo, BindCheckWithoutOriginOrBranch) {
  const fs::path repo = repo_with_commit("r");
  git(repo, "switch -q --detach HEAD");
  const Answer plain = call(git_bind_check, {{"path", repo.string()}});
  EXPECT_EQ(plain.value.dump(), oj({{"root", repo.string()}, {"currentBranch", nullptr}, {"originUrl", nullptr}}).dump());

  const Answer expected = call(git_bind_check, {{"path", repo.string()}, {"expectedRemoteUrl", "git@github.com:a/b"}});
  EXPECT_EQ(expected.code(), "REMOTE_MISMATCH");
  EXPECT_NE(expected.message().find("origin is not set but"), std::string::npos) << expected.message();

  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  const Answer none = call(git_bind_check, {{"path", outside.string()}});
  EXPECT_EQ(none.value.dump(),
            oj({{"code", "NOT_A_REPO"},
                {"message", outside.string() + " is not inside a git repository. Clone the project first, or pick the "
                                               "folder that holds it."}})
                .dump());
}

TEST_F(GitRepo, BindCheckRefusesARepositoryAroundTheOsRepository) {
  const fs::path client = repo_with_commit("client");
  fs::create_directories(client / "src");
  const fs::path os = client / "os";
  fs::create_directories(os);
  set_os_repo(os);
  const Answer a = call(git_bind_check, {{"path", (client / "src").string()}});
  EXPECT_EQ(a.code(), "INSIDE_OS_REPO");
  EXPECT_EQ(a.message(), client.string() + " contains the tarnwick-os repo (" + os.string() +
                             "), so committing here could sweep the OS repo into a client's history.");
}

TEST_F(GitRepo, ReadOriginUrlOutsideARepositoryIsAnError) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  auto got = read_origin_url(outside);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, GitErrorCode::NotARepo);
  auto none = read_origin_url(repo_with_commit("r"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(GitRepo, PullRequestLink) {
  const auto on = [](const char* web_host) {
    return std::make_shared<const app::ServiceEndpoints>(
        app::ServiceEndpoints{{"https", web_host, "api.example", std::nullopt, "id"}, ""});
  };
  const auto github = on("github.com");
  const fs::path repo = repo_with_commit("r");
  git(repo, "switch -q --detach HEAD");
  // No origin is reported before the detached head.
  EXPECT_EQ(call(git_pr_url, {{"path", repo.string()}}, github).code(), "NO_REMOTE");

  git(repo, "remote add origin git@github.com:Acme/Widget.git");
  const Answer detached = call(git_pr_url, {{"path", repo.string()}}, github);
  EXPECT_EQ(detached.value.dump(),
            R"({"code":"DETACHED_HEAD","message":"This repository is not on a branch, so there is nothing to open a pull request for."})");

  git(repo, "switch -q -c " + shell_quote("a%2Fb#1+2"));
  const Answer link = call(git_pr_url, {{"path", repo.string()}}, github);
  ASSERT_TRUE(link.ok) << link.value.dump();
  EXPECT_EQ(link.value, "https://github.com/acme/widget/compare/a%252Fb%231%2B2?expand=1");

  git(repo, "remote set-url origin https://gitlab.example/acme/widget.git");
  const Answer elsewhere = call(git_pr_url, {{"path", repo.string()}}, github);
  EXPECT_EQ(elsewhere.code(), "NOT_GITHUB");
  EXPECT_EQ(elsewhere.message(), "https://gitlab.example/acme/widget.git is not a github.com repository, so this app "
                                 "cannot build a pull request link for it.");
  // The web host is the one the call's services name.
  const Answer there = call(git_pr_url, {{"path", repo.string()}}, on("gitlab.example"));
  ASSERT_TRUE(there.ok) << there.value.dump();
  EXPECT_EQ(there.value, "https://gitlab.example/acme/widget/compare/a%252Fb%231%2B2?expand=1");
}

}  // namespace
}  // namespace tw::commands::git
