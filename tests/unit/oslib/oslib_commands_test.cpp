/*
 * Tests the three library command handlers validate_os_repo, grant_repo_scope and index_os_repo
 * end to end, against real folders built in temporary directories. Before each test the OsLib
 * fixture lays out a repo with every marker under dir/os. Its helpers send a handler a lone "path"
 * input through a FakeApp and parse the JSON answer. The fake records each scope grant, so tests
 * can check that a refusal grants nothing and that a grant names the canonical folder. Tests then
 * change the repo with removed markers, links, fifos, packed refs and gitdir files, and compare
 * the answers field by field or as whole dumps.
 */
#include "commands/oslib/oslib_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::commands::oslib {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Forty hex digits written as the loose ref of main; its first seven characters are the expected
// shortSha "89abcde".
const std::string kSha = "89abcdef0123456789abcdef0123456789abcdef";

// ordered_json keeps the key order the handler wrote, so whole-dump comparisons also check that
// order.
struct Answer {
  bool ok;
  nlohmann::ordered_json value;
};

// Runs the handler to completion with runtime::block_on and parses the body whether ok is true or
// not, so refusals are inspected the same way as successes; a body that is not JSON makes parse
// throw and fails the test.
Answer call(app::CommandHandler handler, std::shared_ptr<test::FakeApp> fake, const std::string& path) {
  app::CommandInput input{fake, {{"path", path}}};
  const app::Outcome o = runtime::block_on(handler(std::move(input)));
  return {o.ok, nlohmann::ordered_json::parse(o.json_text)};
}

// The seven required entries, a git folder with HEAD on main and a loose ref.
void make_os_repo(const fs::path& root) {
  write_file(root / "README.md", "# Tarnwick OS\n");
  // The docs marker folder comes from this file's parent; no separate create_directories is needed
  // for it.
  write_file(root / "docs/00-start-here.md", "Welcome\n");
  write_file(root / "templates/brief.md", "# Brief\n");
  fs::create_directories(root / "skills");
  fs::create_directories(root / "lessons");
  // A symbolic HEAD plus a loose ref file, so the untouched repo reports branch main with source
  // LOOSE_REF.
  write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
  write_file(root / ".git/refs/heads/main", kSha + "\n");
}

// Members initialise in declaration order: app_dir comes before fake, which takes its path, and
// dir comes before repo. Each test gets a new fixture, so the grant list starts empty.
class OsLib : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir app_dir;
  std::shared_ptr<test::FakeApp> fake = std::make_shared<test::FakeApp>(app_dir.path());
  fs::path repo = dir / "os";
  void SetUp() override { make_os_repo(repo); }
  Answer validate(const std::string& p) { return call(validate_os_repo, fake, p); }
  Answer grant(const std::string& p) { return call(grant_repo_scope, fake, p); }
  Answer index(const std::string& p) { return call(index_os_repo, fake, p); }
  // Dumping and reparsing turns ordered_json into json, whose dump sorts keys, so expected head
  // strings list branch, detached, sha, shortSha, source alphabetically.
  json head() { return json::parse(validate(repo.string()).value["head"].dump()); }
};

// The same five bad paths go to all three handlers, and each must refuse the same way. A
// blank-only path counts as empty. A leading blank is not trimmed, so the message shows two
// spaces. An embedded NUL is not cut off, so the whole string is echoed as not found.
TEST_F(OsLib, PathRefusals) {
  write_file(dir / "file.txt", "x");
  const struct {
    std::string path;
    const char* code;
    std::string message;
  } cases[] = {
      {"   ", "PATH_EMPTY", "No OS repo path is configured. Set it in Settings."},
      {(dir / "gone").string(), "PATH_NOT_FOUND",
       "Nothing exists at " + (dir / "gone").string() + ". The folder may have been moved or renamed."},
      {" " + repo.string(), "PATH_NOT_FOUND",
       "Nothing exists at  " + repo.string() + ". The folder may have been moved or renamed."},
      {repo.string() + std::string("\0/x", 3), "PATH_NOT_FOUND",
       "Nothing exists at " + repo.string() + std::string("\0/x", 3) + ". The folder may have been moved or renamed."},
      {(dir / "file.txt").string(), "PATH_NOT_A_DIRECTORY",
       (dir / "file.txt").string() + " is a file, not a folder. Point the Library at your tarnwick-os clone."},
  };
  for (const auto& c : cases) {
    for (auto handler : {validate_os_repo, grant_repo_scope, index_os_repo}) {
      const Answer a = call(handler, fake, c.path);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value["code"], c.code);
      EXPECT_EQ(a.value["message"], c.message);
      // Refusals about the path itself always carry an empty missing list, never null.
      EXPECT_EQ(a.value["missing"], nlohmann::ordered_json::array());
    }
  }
  // None of the refusals reached the scope grant.
  EXPECT_THAT(fake->grants(), IsEmpty());
}

// validate answers ok=true even for a non-repo and reports the gaps inside its payload, while
// grant and index refuse with NOT_AN_OS_REPO. Missing markers follow a fixed order, and the
// message says "one thing" or "several things".
TEST_F(OsLib, MissingMarkers) {
  fs::create_directories(dir / "empty");
  const Answer v = validate((dir / "empty").string());
  ASSERT_TRUE(v.ok);
  // Without .git the head part is all null with source UNREADABLE, but it is still present.
  EXPECT_EQ(v.value.dump(), R"({"ok":false,"root":")" + (dir / "empty").string() +
                                R"(","missing":[".git","README.md","docs/00-start-here.md","templates/brief.md",)"
                                R"("docs","skills","lessons"],"head":{"branch":null,"sha":null,"shortSha":null,)"
                                R"("detached":false,"source":"UNREADABLE"}})");
  const Answer g = grant((dir / "empty").string());
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.value["code"], "NOT_AN_OS_REPO");
  EXPECT_EQ(g.value["message"],
            "That folder is not a tarnwick-os clone \u2014 several things are missing: .git, README.md, "
            "docs/00-start-here.md, templates/brief.md, docs, skills, lessons.");
  EXPECT_EQ(index((dir / "empty").string()).value["code"], "NOT_AN_OS_REPO");

  // Removing a single marker switches to the singular wording and a one-element missing list.
  fs::remove(repo / "lessons");
  const Answer one = grant(repo.string());
  EXPECT_EQ(one.value["message"], "That folder is not a tarnwick-os clone \u2014 one thing is missing: lessons.");
  EXPECT_EQ(one.value["missing"].dump(), R"(["lessons"])");
  EXPECT_THAT(fake->grants(), IsEmpty());

  // Kinds: a README.md folder is missing; a linked docs folder and a .git file count as present.
  fs::create_directories(repo / "lessons");
  fs::remove(repo / "README.md");
  fs::create_directories(repo / "README.md");
  fs::rename(repo / "docs", dir / "real-docs");
  fs::create_directory_symlink(dir / "real-docs", repo / "docs");
  fs::rename(repo / ".git", dir / "gitdir");
  // A .git file whose gitdir line is relative: from repo, ../gitdir names dir/gitdir, and the head
  // still resolves there as LOOSE_REF.
  write_file(repo / ".git", "gitdir: ../gitdir\n");
  const Answer kinds = validate(repo.string());
  EXPECT_EQ(kinds.value["missing"].dump(), R"(["README.md"])");
  EXPECT_EQ(kinds.value["head"]["source"], "LOOSE_REF");
}

// The path goes through a directory link and ends in "./"; both the answer's root and the recorded
// grant must be the resolved repo folder itself.
TEST_F(OsLib, GrantTakesTheCanonicalFolder) {
  fs::create_directory_symlink(repo, dir / "link");
  const Answer g = grant((dir / "link/./").string());
  ASSERT_TRUE(g.ok) << g.value.dump();
  EXPECT_EQ(g.value["ok"], true);
  EXPECT_EQ(g.value["root"], repo.string());
  ASSERT_EQ(fake->grants().size(), 1u);
  EXPECT_EQ(fake->grants()[0].first, repo);
  EXPECT_TRUE(fake->grants()[0].second);
  // Repeated grants are not deduplicated; each call records another one.
  grant(repo.string());
  EXPECT_EQ(fake->grants().size(), 2u);  // granting again is fine

  // When the fake fails the grant, its error text is appended verbatim to the SCOPE_DENIED
  // message.
  fake->scope_error = "scope is closed";
  const Answer denied = grant(repo.string());
  EXPECT_EQ(denied.value.dump(),
            R"({"code":"SCOPE_DENIED","message":"The filesystem read scope could not be granted for that folder: )"
            R"(scope is closed","missing":[]})");
}

TEST_F(OsLib, HeadFromTheGitFolder) {
  json h = head();
  EXPECT_EQ(h.dump(), R"({"branch":"main","detached":false,"sha":")" + kSha +
                          R"(","shortSha":"89abcde","source":"LOOSE_REF"})");

  // With the loose ref gone, a packed-refs file whose comment line comes first resolves the branch
  // as PACKED_REF.
  fs::remove(repo / ".git/refs/heads/main");
  write_file(repo / ".git/packed-refs", "# pack-refs\n" + kSha + " refs/heads/main\n");
  EXPECT_EQ(head()["source"], "PACKED_REF");
  // A first line without a space ends the packed-refs search, so the matching line after it is
  // never reached. The branch is then unborn but keeps its name.
  write_file(repo / ".git/packed-refs", "oops\n" + kSha + " refs/heads/main\n");
  EXPECT_EQ(head()["source"], "UNBORN");
  EXPECT_EQ(head()["branch"], "main");

  // A HEAD that holds a bare id is detached, and its branch is null.
  write_file(repo / ".git/HEAD", kSha + "\n");
  h = head();
  EXPECT_EQ(h["source"], "DETACHED");
  EXPECT_TRUE(h["detached"].get<bool>());
  EXPECT_TRUE(h["branch"].is_null());

  // A 64-digit upper-case id is accepted and reported exactly as written.
  const std::string sha64(64, 'C');
  write_file(repo / ".git/HEAD", sha64);
  EXPECT_EQ(head()["sha"], sha64);

  // A HEAD that is no regular file is unreadable, and never waited on.
  fs::remove(repo / ".git/HEAD");
  // Opening a fifo for reading would block; the test only returns because the handler treats the
  // non-regular HEAD as UNREADABLE without waiting on it.
  ASSERT_EQ(::mkfifo((repo / ".git/HEAD").c_str(), 0600), 0);
  EXPECT_EQ(head()["source"], "UNREADABLE");
  fs::remove(repo / ".git/HEAD");
  // A link to a device counts as not regular, even though the link itself resolves.
  fs::create_symlink("/dev/zero", repo / ".git/HEAD");
  EXPECT_EQ(head()["source"], "UNREADABLE");
  fs::remove(repo / ".git/HEAD");
  // A valid ref line padded to 71,680 bytes is refused as a whole, so some size cap below that
  // applies to HEAD.
  write_file(repo / ".git/HEAD", "ref: refs/heads/main\n" + std::string(70 * 1024, ' '));
  EXPECT_EQ(head()["source"], "UNREADABLE");
}

// A relative gitdir resolves against the checkout folder, and an absolute one is accepted even
// without a newline. A target that does not exist, or a prefix in the wrong case, gives
// UNREADABLE, yet validate still answers ok.
TEST_F(OsLib, HeadThroughAGitdirFile) {
  // A worktree-style layout: main/.git/modules/os holds the git data of the checkout in os.
  fs::create_directories(dir / "main/.git/modules");
  fs::rename(repo / ".git", dir / "main/.git/modules/os");
  write_file(repo / ".git", "gitdir: ../main/.git/modules/os\n");
  EXPECT_EQ(head()["source"], "LOOSE_REF");
  write_file(repo / ".git", "gitdir: " + (dir / "main/.git/modules/os").string());
  EXPECT_EQ(head()["source"], "LOOSE_REF");
  write_file(repo / ".git", "gitdir: ../nowhere\n");
  EXPECT_EQ(head()["source"], "UNREADABLE");
  write_file(repo / ".git", "GitDir: ../main/.git/modules/os\n");
  EXPECT_EQ(head()["source"], "UNREADABLE");
  const Answer v = validate(repo.string());
  EXPECT_EQ(v.value["ok"], true);  // an unreadable head is still an answer
}

TEST_F(OsLib, AGitdirWhoseNameEndsWithABlankIsNotItsNeighbour) {
  // Two worktrees' git folders, "wt " and "wt", on different branches.
  write_file(dir / "main/.git/worktrees/wt /HEAD", "ref: refs/heads/blank\n");
  write_file(dir / "main/.git/worktrees/wt/HEAD", "ref: refs/heads/plain\n");
  fs::remove_all(repo / ".git");
  // The absolute path ends in a blank before the newline; the newline is dropped but the blank is
  // kept, so "wt " is read, not "wt".
  write_file(repo / ".git", "gitdir: " + (dir / "main/.git/worktrees/wt ").string() + "\n");
  EXPECT_EQ(head()["branch"], "blank");
  // A CRLF ending is stripped the same way, and the relative form still keeps the trailing blank.
  write_file(repo / ".git", "gitdir: ../main/.git/worktrees/wt \r\n");
  EXPECT_EQ(head()["branch"], "blank");
  // Only when the exact text names nothing is the trimmed one tried.
  fs::remove_all(dir / "main/.git/worktrees/wt ");
  // With "wt " gone, the trimmed name "wt" is tried as a fallback.
  EXPECT_EQ(head()["branch"], "plain");
}

// The fixture of the index: what is read, what is passed over silently and what is skipped.
TEST_F(OsLib, IndexWalk) {
  // The front matter is closed by "...", so title and description come from it and the text keeps
  // only the body. The bytes field still counts the whole file.
  const std::string changelog = "---\nname: Changes\ndescription: \"What changed\"\n...\n## 0.8.0\n";
  write_file(repo / "CHANGELOG.md", changelog);
  // The four-tilde fence is closed only by a tilde line at least as long, so the three-tilde lines
  // inside it hide nothing. "## C#" loses its trailing "#".
  write_file(repo / "docs/guide.MD", "# Guide\n~~~~\n# not a heading\n~~~\n# still hidden\n~~~~\n## C#\n");
  // Only .md names in any letter case are read; the other extensions are passed over without
  // appearing in skipped.
  write_file(repo / "docs/notes.markdown", "x");
  write_file(repo / "docs/notes.md.bak", "x");
  // Hidden names and ignored folder names are passed over silently, not reported as skipped.
  write_file(repo / "docs/.drafts/x.md", "x");
  write_file(repo / "docs/node_modules/y.md", "x");
  write_file(repo / "docs/build", "a file named like a skipped folder");
  write_file(repo / "docs/.hidden.md", "x");
  write_file(repo / "skills/03-code_review/SKILL.md", "Review steps\n");
  // Unclosed front matter leaves the whole text as body with a null description, and the title
  // falls back to the file name.
  write_file(repo / "lessons/2024-retro.md", "---\nname: x\nunclosed\n");
  // Content that cannot be read as text is listed in skipped instead of entries.
  write_file(repo / "lessons/bad.md", "\xFF\xFE not text");
  // 2,097,152 bytes is the largest file read; one byte more is skipped.
  write_file(repo / "lessons/huge.md", std::string(2'097'153, 'a'));
  write_file(repo / "lessons/limit.md", std::string(2'097'152, 'b'));
  // A folder outside the known sections is never walked, while root files such as CHANGELOG.md are
  // read.
  write_file(repo / "other/ignored.md", "not a section");
  // Ten nested folders: level 9 is skipped, level 8 is read.
  fs::path chain = repo / "docs";
  std::string rel = "docs";
  // Builds docs/l2 through docs/l10, each with a d.md. Files down to l8 are read, the l9 folder is
  // reported as skipped, and l10 is never reached.
  for (int level = 2; level <= 10; ++level) {
    chain /= "l" + std::to_string(level);
    rel += "/l" + std::to_string(level);
    write_file(chain / "d.md", "# Level " + std::to_string(level));
  }
  // Links: inside the root read once, outside skipped.
  TempDir outside;
  write_file(outside / "secret.md", "# Secret");
  // Links that lead outside the root are skipped and reported, both for a folder and for a single
  // file.
  fs::create_directory_symlink(outside.path(), repo / "docs/shared");
  fs::create_symlink(outside / "secret.md", repo / "docs/leak.md");
  // A link back to docs, which is already walked, is reported as skipped instead of being walked
  // twice.
  fs::create_directory_symlink(repo / "docs", repo / "skills/again");
  // A file link inside the root is listed under its own link path, in addition to its target's
  // path.
  fs::create_symlink(repo / "templates/brief.md", repo / "lessons/brief-link.md");

  const Answer a = index(repo.string());
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["root"], repo.string());
  EXPECT_EQ(a.value["head"]["source"], "LOOSE_REF");
  std::vector<std::string> paths;
  for (const auto& e : a.value["entries"]) paths.push_back(e["path"]);
  // Entries come back sorted by path bytes, which is why CHANGELOG.md comes before README.md.
  EXPECT_THAT(paths, ElementsAre("CHANGELOG.md", "README.md", "docs/00-start-here.md", "docs/guide.MD",
                                 "docs/l2/d.md", "docs/l2/l3/d.md", "docs/l2/l3/l4/d.md", "docs/l2/l3/l4/l5/d.md",
                                 "docs/l2/l3/l4/l5/l6/d.md", "docs/l2/l3/l4/l5/l6/l7/d.md",
                                 "docs/l2/l3/l4/l5/l6/l7/l8/d.md", "lessons/2024-retro.md", "lessons/brief-link.md",
                                 "lessons/limit.md", "skills/03-code_review/SKILL.md", "templates/brief.md"));
  EXPECT_EQ(a.value["skipped"].dump(),
            R"(["docs/l2/l3/l4/l5/l6/l7/l8/l9","docs/leak.md","docs/shared","lessons/bad.md","lessons/huge.md",)"
            R"("skills/again"])");

  std::map<std::string, nlohmann::ordered_json> by_path;
  for (const auto& e : a.value["entries"]) by_path[e["path"]] = e;
  EXPECT_EQ(by_path["CHANGELOG.md"].dump(),
            R"({"path":"CHANGELOG.md","section":"root","title":"Changes","description":"What changed",)"
            R"("headings":[{"depth":2,"text":"0.8.0"}],"text":"## 0.8.0\n","bytes":)" +
                std::to_string(changelog.size()) + "}");
  EXPECT_EQ(by_path["docs/guide.MD"]["headings"].dump(), R"([{"depth":1,"text":"Guide"},{"depth":2,"text":"C"}])");
  // Without a name or level-one heading, the title comes from the file name: the numeric prefix is
  // dropped, hyphens become spaces, and the first letter is upper-cased.
  EXPECT_EQ(by_path["docs/00-start-here.md"]["title"], "Start here");
  EXPECT_EQ(by_path["skills/03-code_review/SKILL.md"]["title"], "Code review");
  EXPECT_EQ(by_path["skills/03-code_review/SKILL.md"]["section"], "skills");
  EXPECT_EQ(by_path["lessons/2024-retro.md"]["title"], "Retro");
  EXPECT_EQ(by_path["lessons/2024-retro.md"]["text"], "---\nname: x\nunclosed\n");
  EXPECT_TRUE(by_path["lessons/2024-retro.md"]["description"].is_null());
  EXPECT_EQ(by_path["lessons/limit.md"]["bytes"], 2'097'152);
}

// docs is a link into another folder. The marker check accepts it through the link, but the index
// skips the whole section. README.md, linked to a device, and a fifo are also skipped, while the
// plain CHANGELOG.md is still read.
TEST_F(OsLib, IndexRefusesSectionsAndRootDocumentsOutsideTheRoot) {
  TempDir home;
  write_file(home / "private.md", "# Private");
  fs::rename(repo / "docs", dir / "docs-real");
  fs::create_directory_symlink(home.path(), repo / "docs");
  write_file(home / "00-start-here.md", "start");  // so that the marker is present through the link
  fs::remove(repo / "README.md");
  fs::create_symlink("/dev/zero", repo / "README.md");
  write_file(repo / "CHANGELOG.md", "x");
  ASSERT_EQ(::mkfifo((repo / "skills/pipe.md").c_str(), 0600), 0);

  const Answer a = index(repo.string());
  ASSERT_TRUE(a.ok) << a.value.dump();
  std::vector<std::string> paths;
  for (const auto& e : a.value["entries"]) paths.push_back(e["path"]);
  EXPECT_THAT(paths, ElementsAre("CHANGELOG.md", "templates/brief.md"));
  EXPECT_EQ(a.value["skipped"].dump(), R"(["README.md","docs","skills/pipe.md"])");
}

// Files n10001 to n11998 make 1,998, plus 00-start-here.md, for 1,999 in docs; with README.md the
// total is 2,000. templates/brief.md is then left out.
TEST_F(OsLib, IndexStopsAtTheEntryLimit) {
  // README and 1,999 documents in docs make 2,000; the walk ends at the next entry it meets.
  for (int i = 1; i < 1999; ++i) write_file(repo / "docs" / base::format("n{}.md", 10000 + i), "x");
  // This unreadable file and the too-deep lessons chain would show up in skipped. The empty
  // skipped list shows the walk stopped before reaching them.
  write_file(repo / "skills/bad.md", "\xFF");
  fs::path chain = repo / "lessons";
  for (int level = 2; level <= 10; ++level) chain /= "l";
  fs::create_directories(chain);

  const Answer a = index(repo.string());
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value["entries"].size(), 2000u);
  EXPECT_EQ(a.value["skipped"].dump(), "[]");
  std::vector<std::string> paths;
  for (const auto& e : a.value["entries"]) paths.push_back(e["path"]);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(paths.front(), "README.md");
  EXPECT_EQ(paths.back(), "docs/n11998.md");

  // One more document: still 2,000, and which one is left out follows the listing order.
  write_file(repo / "docs/extra.md", "x");
  EXPECT_EQ(index(repo.string()).value["entries"].size(), 2000u);
}

}  // namespace
}  // namespace tw::commands::oslib
