/*
 * Tests the git layer's input rules and its checks on the bound project folder. check_rule runs
 * each case through a parser: a pass must return the input unchanged, and a refusal must be an
 * InvalidArgument error with no exit code and a message built from the label, the quoted value and
 * the reason. The BoundFolder fixture builds a temporary layout of an OS repository, a client
 * repository, subfolders and a plain file. check_bound_repo, validate_bound_folder and bound_repo
 * are then tested against a stored OS repository path. bound_repo reads that path from the app's
 * store, and a store that cannot be read refuses before any folder is looked at.
 */
#include "commands/git/git_rules.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "commands/git/git_status.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::commands::git {
namespace {

namespace fs = std::filesystem;

struct RuleCase {
  // The exact words that follow "is not usable: " in the message; the parser adds the closing
  // period.
  std::string value;
  std::string reason;  // empty: passes
};

template <class Parse>
void check_rule(Parse parse, std::string_view label, const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parse(c.value);
    if (c.reason.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      // An accepted value comes back byte for byte, so a parser never trims or rewrites what it
      // passes.
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, proc::ProcErrorKind::InvalidArgument);
      // These refusals happen before git is started, so there is no exit code to report.
      EXPECT_FALSE(got.error().exit_code.has_value());
      // For "-x" under parse_ref_name the message reads: branch or revision "-x" is not usable: a
      // name starting with - is an option, not a ref.
      EXPECT_EQ(got.error().message,
                std::string(label) + " " + base::quoted(c.value) + " is not usable: " + c.reason + ".");
    }
  }
}

TEST(RefNameRule, AcceptsAndRefusesInTheOrderOfItsTests) {
  const std::string dots = "git refuses a . at either end and .. anywhere";
  const std::string segment = "a ref path segment may not be empty";
  // The 300-byte name with a blank reports its length, not its blank, so the length check comes
  // before the character check. ".lock" reports the dot rule rather than the suffix rule.
  // "a.lock/b" and "x.LOCK" pass because the suffix is matched only at the very end and with its
  // case.
  check_rule(parse_ref_name, "branch or revision",
             {
                 {std::string(255, 'a'), ""},
                 {std::string(256, 'a'), "it is longer than 255 bytes"},
                 {std::string(150, 'a') + " " + std::string(149, 'b'), "it is longer than 255 bytes"},
                 {"", "it is empty"},
                 {"feature/x", ""},
                 {"release-1.2+b", ""},
                 {"HEAD", ""},
                 {"a.lock/b", ""},
                 {"x.LOCK", ""},
                 {"-x", "a name starting with - is an option, not a ref"},
                 {".x", dots},
                 {"x.", dots},
                 {"a..b", dots},
                 {"/x", segment},
                 {"x/", segment},
                 {"a//b", segment},
                 {"x.lock", "git reserves the .lock suffix"},
                 {".lock", dots},
                 {"caf\xC3\xA9", "only letters, digits and - _ . / + are allowed"},
                 {"a b", "only letters, digits and - _ . / + are allowed"},
                 {"a~1", "only letters, digits and - _ . / + are allowed"},
                 {"a:b", "only letters, digits and - _ . / + are allowed"},
                 // A push of "+x" is a force push.
                 {"+x", "a name starting with + would force a push"},
                 {"+main", "a name starting with + would force a push"},
             });
}

TEST(PathspecRule, RefusesOptionsRootsAndClimbs) {
  const std::string climb = ".. would climb out of the repository";
  // "dir/..x" passes because ".." is refused only as a whole segment. "..\\x" is refused because a
  // backslash also separates segments. "\\x" and "C:x" get the rooted reason, while full drive,
  // UNC and slash paths get the repository-root reason.
  check_rule(parse_pathspec, "path",
             {
                 {"docs/notes.md", ""},
                 {"./docs", ""},
                 {" leading blank.txt", ""},
                 {":/", ""},  // magic is switched off by --literal-pathspecs, so this names a file
                 {"*", ""},
                 {"dir/..x", ""},
                 {"", "it is empty"},
                 {std::string("a\0b", 3), "it contains a NUL byte"},
                 {"-x", "a path starting with - reads as an option"},
                 {"a/../b", climb},
                 {"..\\x", climb},
                 {"..", climb},
                 {"a/..", climb},
                 {"\\x", "it is rooted"},
                 {"C:x", "it is rooted"},
                 {"C:\\x", "a pathspec is relative to the repository root"},
                 {"C:/x", "a pathspec is relative to the repository root"},
                 {"\\\\server\\share\\x", "a pathspec is relative to the repository root"},
                 {"/etc/passwd", "a pathspec is relative to the repository root"},
             });
}

TEST(PathspecRule, AListStopsAtItsFirstRefusal) {
  // "-b" is reported and ".." after it is never examined.
  auto got = parse_pathspecs({"a", "-b", ".."});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "path \"-b\" is not usable: a path starting with - reads as an option.");

  // Duplicates are neither merged nor reordered.
  auto fine = parse_pathspecs({"b", "a", "b"});
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, (std::vector<std::string>{"b", "a", "b"}));
}

TEST(RemoteNameRule, AllowsPlainNamesOnly) {
  check_rule(parse_remote_name, "remote",
             {
                 {"origin", ""},
                 {"up-stream_2.x", ""},
                 {"a..b", "git reads .. as a revision range"},
                 {"a/b", "only letters, digits and - _ . are allowed"},
                 {"or igin", "only letters, digits and - _ . are allowed"},
             });
}

TEST(LiteralPathspecs, ComesFirstAndOnlyOnce) {
  const std::vector<std::string> add{"add", "--", ":/"};
  const auto once = with_literal_pathspecs(add);
  EXPECT_EQ(once, (std::vector<std::string>{"--literal-pathspecs", "add", "--", ":/"}));
  // Applying the prefix to a list that already starts with it leaves the list unchanged.
  EXPECT_EQ(with_literal_pathspecs(once), once);
}

// A folder layout: an OS repository, a client repository with a subfolder, a plain file.
class BoundFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalised so that the paths built from it equal the canonical paths the checks return,
    // as compared at the end of KeepsTheOsRepositoryOut.
    root = fs::canonical(dir.path());
    os = root / "os";
    client = root / "client";
    // A .git entry marks a folder as a repository. os/sub and client/src have none of their own.
    fs::create_directories(os / ".git");
    fs::create_directories(os / "sub");
    fs::create_directories(client / ".git");
    fs::create_directories(client / "src");
    // Gives the case that exists but is not a directory.
    test::write_file(root / "file.txt", "x");
  }
  test::TempDir dir;
  fs::path root, os, client;
};

// Folder refusals come from checks made before git runs, so none of them carries an exit code.
void expect_refusal(const Result<fs::path, GitError>& got, GitErrorCode code, const std::string& message) {
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, code) << got.error().message;
  EXPECT_EQ(got.error().message, message);
  EXPECT_FALSE(got.error().exit_code.has_value());
}

TEST_F(BoundFolder, RefusesUnusableFolders) {
  const std::optional<std::string> none;
  // A value of only blanks counts as empty. A blank before an absolute path is not trimmed, so the
  // next case reads as relative.
  expect_refusal(check_bound_repo("  ", none), GitErrorCode::PathEmpty, "No project folder is bound. Choose one first.");
  expect_refusal(check_bound_repo("client", none), GitErrorCode::PathNotAbsolute,
                 "client is a relative path, and a desktop app has no current directory.");
  const std::string blank_first = " " + client.string();
  expect_refusal(check_bound_repo(blank_first, none), GitErrorCode::PathNotAbsolute,
                 blank_first + " is a relative path, and a desktop app has no current directory.");
  const std::string missing = (root / "gone").string();
  expect_refusal(check_bound_repo(missing, none), GitErrorCode::PathNotFound,
                 "Nothing exists at " + missing + " (No such file or directory (os error 2)). The folder may have been moved.");
  expect_refusal(check_bound_repo((root / "file.txt").string(), none), GitErrorCode::PathNotADirectory,
                 (root / "file.txt").string() + " is a file, not a folder.");
  // A parent's .git does not count: only the folder itself is tested.
  expect_refusal(check_bound_repo((client / "src").string(), none), GitErrorCode::NotARepo,
                 (client / "src").string() +
                     " is not a git repository — it has no .git. Bind the project's repository root.");
}

TEST_F(BoundFolder, KeepsTheOsRepositoryOut) {
  const std::optional<std::string> stored = os.string();
  const std::string inside = " is inside the tarnwick-os repo (" + os.string() +
                             "). The OS repo is only ever changed through a pull request — bind a client project's "
                             "own repository instead.";
  expect_refusal(check_bound_repo(os.string(), stored), GitErrorCode::InsideOsRepo, os.string() + inside);
  expect_refusal(check_bound_repo((os / "sub").string(), stored), GitErrorCode::InsideOsRepo,
                 (os / "sub").string() + inside);
  // The guard runs before the .git test, and a path through ".." is compared in its canonical form.
  expect_refusal(check_bound_repo((client / ".." / "os" / "sub").string(), stored), GitErrorCode::InsideOsRepo,
                 (os / "sub").string() + inside);
  // This is the other direction: a folder that holds the OS repository below it is refused as
  // well.
  expect_refusal(validate_bound_folder(root.string(), stored), GitErrorCode::InsideOsRepo,
                 root.string() + " contains the tarnwick-os repo (" + os.string() +
                     "), so committing here could sweep the OS repo into a client's history.");
  // A stored path written differently (a trailing slash, a link) still names the same folder.
  fs::create_directory_symlink(os, root / "os-link");
  // The stored path goes through a symlink and has a trailing slash, yet it resolves to the same
  // canonical folder.
  expect_refusal(check_bound_repo(os.string(), (root / "os-link/").string()), GitErrorCode::InsideOsRepo,
                 os.string() + inside);

  // A sibling of the OS repository passes and comes back as its canonical path.
  auto fine = check_bound_repo(client.string(), stored);
  ASSERT_TRUE(fine.ok()) << fine.error().message;
  EXPECT_EQ(*fine, client);
}

TEST_F(BoundFolder, AGoneOrEmptyStoredOsPathSkipsTheGuard) {
  // A stored path that no longer exists and an empty one both switch the guard off, so even the OS
  // repository itself is accepted.
  for (const std::string& stored : {(root / "moved-away").string(), std::string()}) {
    EXPECT_TRUE(check_bound_repo(os.string(), stored).ok());
    EXPECT_TRUE(validate_bound_folder(root.string(), stored).ok());
  }
}

TEST_F(BoundFolder, ADotGitFileCountsAsARepository) {
  const fs::path linked = root / "linked";
  fs::create_directories(linked);
  // A .git file counts as a repository, and the gitdir it names is not checked.
  test::write_file(linked / ".git", "gitdir: /nowhere\n");
  EXPECT_TRUE(check_bound_repo(linked.string(), std::nullopt).ok());
}

TEST_F(BoundFolder, BoundRepoChecksAgainstTheStoredOsRepositoryAsFarAsAsked) {
  fs::create_directories(root / "app");
  test::FakeApp app(root / "app");
  // bound_repo takes the OS repository path from this store entry rather than from an argument.
  app.store()->set(app::kOsRepoPathKey, os.string());
  struct Case {
    fs::path path;
    BoundCheck check;
    std::optional<GitErrorCode> refusal;
  };
  const Case cases[] = {
      {client / "src", BoundCheck::Folder, std::nullopt},
      {client / "src", BoundCheck::Repository, GitErrorCode::NotARepo},
      {client, BoundCheck::Repository, std::nullopt},
      {os / "sub", BoundCheck::Folder, GitErrorCode::InsideOsRepo},
      {os, BoundCheck::Repository, GitErrorCode::InsideOsRepo},
      {root / "file.txt", BoundCheck::Folder, GitErrorCode::PathNotADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " at level " + std::to_string(static_cast<int>(c.check)));
    auto got = bound_repo(app, c.path.string(), c.check);
    if (c.refusal) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code, *c.refusal) << got.error().message;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message;
      // On success the result carries the folder and the stored OS path as read.
      EXPECT_EQ(got->folder, c.path);
      EXPECT_EQ(got->os_repo, os.string());
    }
  }
}

TEST(StoreUnreadable, RefusesBeforeAnyFolderCheck) {
  test::TempDir dir;
  test::FakeApp app(dir.path());
  // Any read of the store now fails with this text.
  app.store_error = "the disk is gone";
  // A relative path gets StoreUnreadable instead of PathNotAbsolute, which shows that the store is
  // read first.
  auto got = status_step(app, "relative");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, GitErrorCode::StoreUnreadable);
  EXPECT_EQ(got.error().message, "Could not read the app settings to check the OS repo path: the disk is gone");
  // The JSON carries only the code and the message, with no exitCode key.
  EXPECT_EQ(to_json(got.error()).dump(),
            "{\"code\":\"STORE_UNREADABLE\",\"message\":\"Could not read the app settings to check the OS repo path: "
            "the disk is gone\"}");
  // The store is read at every check level, even the one that needs no repository.
  for (BoundCheck check : {BoundCheck::Folder, BoundCheck::Repository, BoundCheck::RepositoryData}) {
    auto bound = bound_repo(app, "relative", check);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().code, GitErrorCode::StoreUnreadable);
  }
}

}  // namespace
}  // namespace tw::commands::git
