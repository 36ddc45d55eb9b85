#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tw::platform
