#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "support/temp_dir.h"

namespace tw::platform {

// Found by the test framework beside the type, so that a failure names the steps.
void PrintTo(ReplaceStep step, std::ostream* os);
void PrintTo(ReplaceStep step, std::ostream* os) {
  constexpr const char* kNames[] = {"CreateTemp", "WriteTemp", "FlushTemp", "CloseTemp", "Rename", "FlushFolder"};
  *os << kNames[static_cast<int>(step)];
}

namespace {

namespace fs = std::filesystem;

std::mutex steps_mu;
std::vector<ReplaceStep> steps_seen;

void record_step(ReplaceStep step) {
  std::lock_guard lock(steps_mu);
  steps_seen.push_back(step);
}

// The calls one write makes, in order.
std::vector<ReplaceStep> steps_of(const std::function<void()>& write) {
  {
    std::lock_guard lock(steps_mu);
    steps_seen.clear();
  }
  set_replace_observer(record_step);
  write();
  set_replace_observer(nullptr);
  std::lock_guard lock(steps_mu);
  return steps_seen;
}

// A crash must leave the old file or the whole new one: the temporary file reaches the disk before it takes the
// file's name, and the folder holding the new name is flushed after.
TEST(WriteFileAtomically, FlushesTheTemporaryFileBeforeTheRenameAndTheFolderAfter) {
  using S = ReplaceStep;
  const std::vector<ReplaceStep> expected = {S::CreateTemp, S::WriteTemp, S::FlushTemp,
                                             S::CloseTemp,  S::Rename,    S::FlushFolder};
  test::TempDir dir;
  test::write_file(dir / "old.json", "old");
  const struct {
    const char* what;
    fs::path file;
    std::optional<unsigned> mode;
  } cases[] = {
      {"a new file in a new folder", dir / "new/settings.json", std::nullopt},
      {"over a file", dir / "old.json", std::nullopt},
      {"with a mode", dir / "old.json", 0600u},
  };
  for (const auto& c : cases) {
    const auto steps = steps_of([&] { ASSERT_TRUE(write_file_atomically(c.file, "{}", c.mode).ok()) << c.what; });
    EXPECT_EQ(steps, expected) << c.what;
    EXPECT_EQ(test::read_file(c.file), "{}") << c.what;
  }
}

TEST(RenameWithoutReplacing, NeverTakesANameInUse) {
  test::TempDir dir;
  test::write_file(dir / "from", "moved");
  test::write_file(dir / "file", "kept");
  fs::create_directories(dir / "folder");
  for (const char* taken : {"file", "folder"}) {
    auto refused = rename_without_replacing(dir / "from", dir / taken);
    ASSERT_FALSE(refused.ok()) << taken;
    EXPECT_EQ(refused.error().errno_value, EEXIST) << taken;
  }
  EXPECT_EQ(test::read_file(dir / "from"), "moved");
  EXPECT_EQ(test::read_file(dir / "file"), "kept");
  EXPECT_TRUE(fs::is_empty(dir / "folder"));

  ASSERT_TRUE(rename_without_replacing(dir / "from", dir / "free").ok());
  EXPECT_EQ(test::read_file(dir / "free"), "moved");
  ASSERT_TRUE(rename_without_replacing(dir / "folder", dir / "folder.2").ok());
  EXPECT_TRUE(fs::is_directory(dir / "folder.2"));
  EXPECT_EQ(rename_without_replacing(dir / "gone", dir / "elsewhere").error().errno_value, ENOENT);
}

// The sweep of a writer's leftovers: only the names it is given, a link itself and not where it leads, no
// folder, and nothing at all while a live writer holds the folder.
TEST(RemoveLeftoverTemps, TakesLeftoverFilesAndLinksOnlyWhileNoWriterHoldsTheFolder) {
  test::TempDir dir, elsewhere;
  test::write_file(elsewhere / "target", "kept");
  const auto make = [&] {
    test::write_file(dir / ".left-1", "old");
    fs::create_symlink(elsewhere / "target", dir / ".left-link");
    fs::create_directories(dir / ".left-folder" / "inside");
  };
  make();
  test::write_file(dir / "settings.json", "{}");
  const auto is_leftover = [](std::string_view name) { return name.starts_with(".left-"); };

  auto writer = Dir::open(dir.path(), Links::Refuse);
  ASSERT_TRUE(writer.ok());
  ASSERT_EQ(::flock(FdView(*writer).native(), LOCK_SH), 0);
  EXPECT_EQ(remove_leftover_temps(dir.path(), is_leftover), 0u);
  EXPECT_TRUE(fs::exists(dir / ".left-1"));
  writer->close();

  EXPECT_EQ(remove_leftover_temps(dir.path(), is_leftover), 2u);
  EXPECT_FALSE(fs::exists(dir / ".left-1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".left-link")));
  EXPECT_EQ(test::read_file(elsewhere / "target"), "kept");
  EXPECT_TRUE(fs::exists(dir / ".left-folder" / "inside"));
  EXPECT_EQ(test::read_file(dir / "settings.json"), "{}");

  // The same through an open folder, which stays usable after the sweep.
  fs::remove_all(dir / ".left-folder");
  make();
  auto folder = Dir::open(dir.path(), Links::Refuse);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(remove_leftover_temps(*folder, is_leftover), 2u);
  EXPECT_TRUE(folder->entry_facts("settings.json").ok());
}

}  // namespace
}  // namespace tw::platform
