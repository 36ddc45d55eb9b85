/*
 * Tests the descriptor layer against a real temporary folder: facts about a path with its final
 * link followed or refused, listing a folder, opening folders so that no link is crossed, acting
 * on entries relative to an open folder, opens that never block, bounded reads, making one folder,
 * and a failed process image replacement. The Kinds fixture builds one entry of each kind before
 * every test. The tests then check the shape of each result and, on failure, the errno value it
 * carries.
 */
#include "platform/fd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>

#include "platform/files.h"
#include "platform/this_process.h"
#include "support/temp_dir.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// A folder holding one of each kind: a file, a folder, a FIFO, a link to the file and a dangling link.
class Kinds : public ::testing::Test {
 protected:
  // The links hold relative targets, so "link" resolves to the file beside it wherever the
  // temporary folder lives, and "dangling" names an entry that is never made. If mkfifo fails, the
  // ASSERT stops the test before it starts.
  void SetUp() override {
    test::write_file(dir_ / "file", "abc");
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink("file", dir_ / "link");
    fs::create_symlink("nowhere", dir_ / "dangling");
  }
  test::TempDir dir_;
};

TEST_F(Kinds, FactsTellTheLinkOrWhereItLeads) {
  struct Case {
    const char* name;
    Links links;
    std::optional<FileKind> kind;  // none: the call fails
  };
  // A followed link reports its target's kind. A refused link reports Link even when it dangles. A
  // dangling link that is followed fails with ENOENT, just as a missing name does.
  const Case cases[] = {
      {"file", Links::Follow, FileKind::Regular},    {"folder", Links::Follow, FileKind::Folder},
      {"fifo", Links::Follow, FileKind::Other},      {"link", Links::Follow, FileKind::Regular},
      {"link", Links::Refuse, FileKind::Link},       {"dangling", Links::Refuse, FileKind::Link},
      {"dangling", Links::Follow, std::nullopt},     {"missing", Links::Refuse, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == Links::Follow ? " followed" : " itself"));
    const auto facts = file_facts(dir_ / c.name, c.links);
    // Checking success against the expected outcome first means a wrong result stops the case
    // before the value or the error is read.
    ASSERT_EQ(facts.ok(), c.kind.has_value());
    if (facts) {
      EXPECT_EQ(facts->kind, *c.kind);
    } else {
      EXPECT_EQ(facts.error().errno_value, ENOENT);
    }
  }
  // The 3 is the length of "abc" written in SetUp, reached through the followed link.
  EXPECT_EQ(file_facts(dir_ / "link", Links::Follow)->size, 3u);
}

TEST_F(Kinds, ListingNamesEveryEntryOnceWithItsKind) {
  auto dir = Dir::open(dir_.path(), Links::Refuse);
  ASSERT_TRUE(dir.ok());
  // emplace returns false for a name that is already in the map, so an entry listed twice fails
  // the check.
  std::map<std::string, std::optional<FileKind>> seen;
  for (;;) {
    auto next = dir->next();
    ASSERT_TRUE(next.ok());
    // next gives an optional entry, and an empty one marks the end. The exact match below means
    // "." and ".." must not appear.
    if (!*next) break;
    // kind_of reports a link as Link and not as its target's kind.
    EXPECT_TRUE(seen.emplace(std::string((*next)->name), dir->kind_of(**next)).second);
  }
  const std::map<std::string, std::optional<FileKind>> expected{
      {"file", FileKind::Regular}, {"folder", FileKind::Folder}, {"fifo", FileKind::Other},
      {"link", FileKind::Link},    {"dangling", FileKind::Link}};
  EXPECT_EQ(seen, expected);
  // The listing is read once: at its end it stays at the end.
  auto again = dir->next();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST_F(Kinds, FoldersOpenedWithoutLinksRefuseOneAtAnyStep) {
  fs::create_directory(dir_ / "folder" / "inner");
  fs::create_directory_symlink("folder", dir_ / "folder-link");

  EXPECT_TRUE(Dir::open(dir_ / "folder-link", Links::Follow).ok());
  // A folder asked for where a link stands: the system says it is no folder.
  const auto refused = Dir::open(dir_ / "folder-link", Links::Refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().errno_value, ENOTDIR);
  EXPECT_EQ(Dir::open(dir_ / "file", Links::Follow).error().errno_value, ENOTDIR);

  // The canonical path holds no links, so the only refusals below come from "folder-link".
  const fs::path real = fs::canonical(dir_.path());
  EXPECT_TRUE(Dir::open_every_step_unlinked(real / "folder" / "inner").ok());
  EXPECT_TRUE(Dir::open_every_step_unlinked("/").ok());
  EXPECT_FALSE(Dir::open_every_step_unlinked(real / "folder-link" / "inner").ok());  // a link above the last step
  EXPECT_FALSE(Dir::open_every_step_unlinked(real / "folder-link").ok());

  auto base = Dir::open(dir_.path(), Links::Refuse);
  ASSERT_TRUE(base.ok());
  // A relative name of several steps succeeds when every step is a real folder.
  EXPECT_TRUE(base->open_folder("folder/inner").ok());
  EXPECT_EQ(base->open_folder("folder-link").error().errno_value, ENOTDIR);
  EXPECT_EQ(base->open_folder("file").error().errno_value, ENOTDIR);
}

TEST_F(Kinds, EntriesAreMadeLookedAtAndReadRelativeToTheFolder) {
  auto base = Dir::open(dir_.path(), Links::Refuse);
  ASSERT_TRUE(base.ok());
  ASSERT_TRUE(base->make_folder("made").ok());
  // A taken name gives EEXIST whether it holds a folder or a file.
  EXPECT_EQ(base->make_folder("made").error().errno_value, EEXIST);
  EXPECT_EQ(base->make_folder("file").error().errno_value, EEXIST);
  EXPECT_EQ(base->entry_facts("made")->kind, FileKind::Folder);
  EXPECT_EQ(base->entry_facts("link")->kind, FileKind::Link);
  EXPECT_TRUE(base->flush().ok());

  auto file = base->open_file("link");  // a file opened relative to the folder follows its link
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(read_up_to(*file, 100).value(), "abc");

  // Moving the value out of the Result leaves moved holding the open folder.
  Dir moved = std::move(base).value();
  EXPECT_TRUE(moved.valid());
  moved.close();
  EXPECT_FALSE(moved.valid());
  moved.close();  // idempotent
}

TEST_F(Kinds, OpeningNeverWaitsAndRefusesLinksWhenAsked) {
  // A FIFO without a writer would hold a blocking open for reading forever.
  EXPECT_TRUE(open_path(dir_ / "fifo", OpenFor::Reading, Links::Refuse).ok());
  // Refusing links makes a final link fail with ELOOP, while following it succeeds.
  EXPECT_EQ(open_path(dir_ / "link", OpenFor::Reading, Links::Refuse).error().errno_value, ELOOP);
  EXPECT_TRUE(open_path(dir_ / "link", OpenFor::Reading, Links::Follow).ok());
  EXPECT_EQ(open_path(dir_ / "file", OpenFor::Listing, Links::Follow).error().errno_value, ENOTDIR);
  EXPECT_EQ(open_path(dir_ / "missing", OpenFor::Appending, Links::Follow).error().errno_value, ENOENT);

  const auto looked = open_path(dir_ / "folder", OpenFor::Looking, Links::Refuse);
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(file_facts(*looked)->kind, FileKind::Folder);
  // opened_path reports the canonical path of what the descriptor refers to. An empty UniqueFd
  // gives nullopt.
  EXPECT_EQ(opened_path(*looked), fs::canonical(dir_ / "folder"));
  EXPECT_EQ(opened_path(UniqueFd()), std::nullopt);
}

TEST(ReadUpTo, StopsAtTheEndOrTheLimitWhateverTheExpectedSize) {
  test::TempDir dir;
  // The extra 7 bytes leave a tail past a whole number of KiB.
  const std::string big(200 * 1024 + 7, 'x');
  test::write_file(dir / "big", big);
  test::write_file(dir / "empty", "");
  struct Case {
    const char* file;
    std::size_t limit;
    std::size_t expected_size;
    std::size_t got;
  };
  // In every case the bytes returned are the smaller of the limit and the file's size;
  // expected_size does not change them. For example, a limit of 1000 with an expected size of
  // 204807 gives 1000 bytes.
  const Case cases[] = {
      {"big", big.size() + 1, big.size() + 1, big.size()},  // the usual whole read
      {"big", big.size() + 1, 0, big.size()},               // size unknown: the buffer grows
      {"big", big.size() + 1, 10, big.size()},              // a file larger than it said
      {"big", 1000, big.size(), 1000},                      // the limit wins
      {"big", 0, 0, 0},
      {"empty", 100, 0, 0},
      {"empty", 100, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " limit " + std::to_string(c.limit) + " expected " +
                 std::to_string(c.expected_size));
    const auto fd = open_path(dir / c.file, OpenFor::Reading, Links::Refuse);
    ASSERT_TRUE(fd.ok());
    const auto data = read_up_to(*fd, c.limit, c.expected_size);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, big.substr(0, c.got));
  }
  // Opening a folder for reading succeeds; reading from it then fails with EISDIR.
  const auto folder = open_path(dir.path(), OpenFor::Reading, Links::Refuse);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(read_up_to(*folder, 10).error().errno_value, EISDIR);
}

TEST(MakeFolder, CreatesOneFolderWithTheGivenBitsAndRefusesATakenName) {
  test::TempDir dir;
  // The known umask of 022 leaves 0700 unchanged, and the old mask is restored straight after the
  // call.
  const ::mode_t old_mask = ::umask(022);
  ASSERT_TRUE(make_folder(dir / "private", 0700).ok());
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir / "private").permissions(), fs::perms::owner_all);
  EXPECT_EQ(make_folder(dir / "private", 0700).error().errno_value, EEXIST);
  // Only one folder is made, so a missing parent gives ENOENT.
  EXPECT_EQ(make_folder(dir / "no" / "parent", 0700).error().errno_value, ENOENT);
}

TEST(ReplaceProcessImage, AFailureReturnsWithTheErrorAndTheProcessGoesOn) {
  test::TempDir dir;
  // The call comes back only on failure. The error's text carries the errno number, which is 2 for
  // ENOENT on Linux.
  const OsError failed = replace_process_image((dir / "missing").string(), {"missing", "--flag"});
  EXPECT_EQ(failed.errno_value, ENOENT);
  EXPECT_NE(failed.text().find("(os error 2)"), std::string::npos);
  // The process is still running after the failed replacement.
  EXPECT_GT(process_id(), 0);
}

}  // namespace
}  // namespace tw::platform
