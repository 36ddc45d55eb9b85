#include "commands/git/git_commit.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tw::commands::git {
namespace {

TEST(DiffText, CutsOnACharacterBoundaryAtTheLimit) {
  const std::string exact(kMaxDiffTextBytes, 'a');
  const GitDiff whole = diff_from_text(exact);
  EXPECT_EQ(whole.text.size(), kMaxDiffTextBytes);
  EXPECT_FALSE(whole.truncated);

  const GitDiff cut = diff_from_text(exact + "b");
  EXPECT_EQ(cut.text, exact);
  EXPECT_TRUE(cut.truncated);

  // "é" (2 bytes) straddling the limit is dropped whole; one ending on it is kept.
  const std::string straddle = std::string(kMaxDiffTextBytes - 1, 'a') + "\xC3\xA9";
  const GitDiff back = diff_from_text(straddle);
  EXPECT_EQ(back.text.size(), kMaxDiffTextBytes - 1);
  EXPECT_TRUE(back.truncated);
  EXPECT_TRUE(base::is_valid_utf8(back.text));
  const std::string ends_on = std::string(kMaxDiffTextBytes - 2, 'a') + "\xC3\xA9" + "z";
  EXPECT_EQ(diff_from_text(ends_on).text.size(), kMaxDiffTextBytes);

  EXPECT_EQ(to_json(diff_from_text("")).dump(), R"({"text":"","truncated":false,"binary":false})");
}

TEST(DiffText, FindsTheBinaryLine) {
  EXPECT_TRUE(diff_from_text("diff --git a/x b/x\nindex 1..2\nBinary files a/x and b/x differ\n").binary);
  EXPECT_TRUE(diff_from_text("Binary files a/x and b/x differ").binary);
  EXPECT_FALSE(diff_from_text("+Binary files are fine\n").binary);
  EXPECT_FALSE(diff_from_text("Binary files").binary);
  // Decided on the whole text, before the cut.
  const GitDiff late = diff_from_text(std::string(kMaxDiffTextBytes, 'a') + "\nBinary files a b differ");
  EXPECT_TRUE(late.binary);
  EXPECT_TRUE(late.truncated);
}

TEST(CommitMessage, IsTrimmedAndBounded) {
  const std::string max(kMaxCommitMessageBytes, 'm');
  auto fine = parse_commit_message(" \n\t" + max + "\u3000\n");
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, max);
  EXPECT_EQ(*parse_commit_message("line one\n\nline two"), "line one\n\nline two");

  struct Case {
    std::string message;
    std::string shown;
    std::string reason;
  };
  const Case cases[] = {
      {" \n \r\n", "\"\"", "git refuses an empty message"},
      {max + "m", "\"" + std::string(kMaxQuotedBytes, 'm') + "\"\u2026", "it is longer than 8 KiB"},  // its start
      {std::string("a\0b", 3), "\"a\\0b\"", "it contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto got = parse_commit_message(c.message);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, GitErrorCode::InvalidArgument);
    EXPECT_EQ(got.error().message, "commit message " + c.shown + " is not usable: " + c.reason + ".");
  }
}

TEST(CommitPaths, CountsBeforeCheckingEachPath) {
  auto empty = check_commit_paths({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, GitErrorCode::EmptyCommit);
  EXPECT_EQ(empty.error().message, "Nothing was selected, so there is nothing to commit.");

  EXPECT_TRUE(check_commit_paths(std::vector<std::string>(kMaxCommitFiles, "a")).ok());
  std::vector<std::string> too_many(kMaxCommitFiles + 1, "-bad");
  auto over = check_commit_paths(too_many);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, GitErrorCode::InvalidArgument);
  EXPECT_EQ(over.error().message, "A commit may name at most 1000 files.");

  auto bad = check_commit_paths({"ok", "a/../b", "-x"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, GitErrorCode::InvalidArgument);
  EXPECT_EQ(bad.error().message, "path \"a/../b\" is not usable: .. would climb out of the repository.");
}

TEST(CommitResult, WritesShaThenFiles) {
  EXPECT_EQ(to_json(GitCommitResult{"abc", 2}).dump(), R"({"sha":"abc","files":2})");
}

}  // namespace
}  // namespace tw::commands::git
