// The file-system plug-in's reads over a read scope of one granted folder and one picked file.
#include "shell/fs_reads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/path_within.h"
#include "base/crypto.h"
#include "platform/folders.h"
#include "support/temp_dir.h"

namespace tw::shell::fs_reads {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::write_file;

// Builds a tree with a granted folder, an outside folder and a picked file. It adds links that
// stay in or lead out, a file that is not valid UTF-8, and a FIFO, so each read can be tried
// against each case.
class FsReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalised so the scope's prefix test compares against the same resolved form the reads
    // work with; a temp path reached through a link would otherwise look outside.
    root = *platform::canonical_path(tmp.path());
    fs::create_directories(root / "granted" / "sub");
    fs::create_directories(root / "outside");
    write_file(root / "granted" / "a.txt", "alpha");
    write_file(root / "granted" / "sub" / "b.bin", std::string("\x00\xff\x10", 3));
    write_file(root / "granted" / "bad.txt", "caf\xe9!");
    write_file(root / "outside" / "secret.txt", "secret");
    write_file(root / "outside" / "picked.txt", "picked");
    // leak and door point out of the granted folder while lying lexically inside it; alias stays
    // inside.
    fs::create_symlink(root / "outside" / "secret.txt", root / "granted" / "leak");
    fs::create_symlink(root / "outside", root / "granted" / "door");
    fs::create_symlink(root / "granted" / "a.txt", root / "granted" / "alias");
    ::mkfifo((root / "granted" / "fifo").c_str(), 0600);
    // The scope admits anything within the granted folder plus exactly one outside file. Since
    // leak is lexically inside yet refused below, the reads must resolve links and dots before
    // asking it.
    scope = [this](const fs::path& p) {
      return app::path_is_within(p.string(), (root / "granted").string()) || p == root / "outside" / "picked.txt";
    };
  }

  // Wraps a path in the {"path": ...} argument object every read takes.
  json path(const fs::path& p) { return {{"path", p.string()}}; }

  TempDir tmp;
  fs::path root;
  ScopeCheck scope;
};

TEST_F(FsReads, ReadsInsideTheScope) {
  auto text = read_text_file(scope, path(root / "granted" / "a.txt"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "alpha");

  auto bytes = read_file(scope, path(root / "granted" / "sub" / "b.bin"));
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // read_file answers with base64 text, so the NUL and 0xFF bytes survive the JSON round trip.
  EXPECT_EQ(base::base64_decode(bytes->get<std::string>()), std::string("\x00\xff\x10", 3));

  EXPECT_EQ(read_text_file(scope, path(root / "outside" / "picked.txt")).value(), "picked");
  EXPECT_EQ(read_text_file(scope, path(root / "granted" / "alias")).value(), "alpha");  // a link that stays inside
  // The lone byte 0xE9 is not valid UTF-8, so read_text_file replaces it with U+FFFD, whose UTF-8
  // form is EF BF BD, rather than failing.
  EXPECT_EQ(read_text_file(scope, path(root / "granted" / "bad.txt")).value(), "caf\xef\xbf\xbd!");
  // The .. is resolved before the scope check: sub/../a.txt is granted/a.txt.
  EXPECT_EQ(read_text_file(scope, path(root / "granted" / "sub" / ".." / "a.txt")).value(), "alpha");
}

TEST_F(FsReads, RefusesEverythingOutsideTheScope) {
  const fs::path refused[] = {
      root / "outside" / "secret.txt",             // not granted
      root / "granted" / "leak",                   // a link out of the granted folder
      root / "granted" / "door" / "secret.txt",    // a folder link out of it
      root / "granted" / ".." / "outside" / "secret.txt",
      root / "granted" / "missing" / ".." / ".." / "outside" / "secret.txt",
      root / "outside",
      "/etc/passwd",
  };
  for (const fs::path& p : refused) {
    SCOPED_TRACE(p.string());
    // Each of the five operations must refuse with the same message, so none of them reveals
    // anything about a path outside the scope.
    for (auto op : {read_file, read_text_file, stat, exists, read_dir}) {
      auto r = op(scope, path(p));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Reading " + p.string() +
                               " is not allowed: the path is outside the folders and files this window may read.");
    }
  }
}

TEST_F(FsReads, ExistsTellsOnlyInsideTheScope) {
  // Within the scope, exists answers false for a missing name, even when whole intermediate
  // folders are missing.
  EXPECT_EQ(exists(scope, path(root / "granted" / "a.txt")).value(), true);
  EXPECT_EQ(exists(scope, path(root / "granted" / "nothing")).value(), false);
  EXPECT_EQ(exists(scope, path(root / "granted" / "no" / "such" / "thing")).value(), false);
  // Outside the scope exists fails instead of answering false, so a missing outside file and a
  // present one look alike.
  EXPECT_FALSE(exists(scope, path(root / "outside" / "nothing")).ok());
  EXPECT_FALSE(exists(scope, path(root / "outside" / "secret.txt")).ok());
}

TEST_F(FsReads, ListsAndDescribes) {
  auto listed = read_dir(scope, path(root / "granted"));
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> names;
  // Entries come back sorted by name, so fixed indexes pick out leak (5) and sub (6).
  for (const json& e : listed.value()) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "alias", "bad.txt", "door", "fifo", "leak", "sub"}));
  const json& leak = listed.value()[5];
  // A link is described as itself rather than its target: leak points at a regular file yet has
  // isFile false.
  EXPECT_EQ(leak["isSymlink"], true);
  EXPECT_EQ(leak["isFile"], false);
  EXPECT_EQ(listed.value()[6]["isDirectory"], true);

  auto st = stat(scope, path(root / "granted" / "a.txt"));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st.value()["size"], 5);
  EXPECT_EQ(st.value()["isFile"], true);
  EXPECT_EQ(stat(scope, path(root / "granted" / "sub")).value()["isDirectory"], true);
}

TEST_F(FsReads, ClearErrorsForWhatCannotBeRead) {
  struct Case {
    json args;
    std::string expected;
  };
  // Each failure gets its own message: a folder, a FIFO, a missing file carrying the system error
  // text, a relative path, an empty path, and no path key at all.
  const std::vector<Case> cases = {
      {path(root / "granted" / "sub"), (root / "granted" / "sub").string() + " cannot be read as a file: it is a folder."},
      {path(root / "granted" / "fifo"), (root / "granted" / "fifo").string() + " cannot be read: it is not a regular file."},
      {path(root / "granted" / "nothing"), (root / "granted" / "nothing").string() + " cannot be read: No such file or directory (os error 2)."},
      {path("granted/a.txt"), "The path granted/a.txt is not usable: it is not absolute."},
      {json{{"path", ""}}, "The file operation was given an empty path."},
      {json::object(), "The file operation needs a \"path\" text."},
  };
  for (const Case& c : cases) {
    auto r = read_file(scope, c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error(), c.expected);
  }
  // Listing a regular file fails rather than returning an empty list.
  auto listed = read_dir(scope, path(root / "granted" / "a.txt"));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), (root / "granted" / "a.txt").string() + " cannot be listed: it is not a folder.");
}

}  // namespace
}  // namespace tw::shell::fs_reads
