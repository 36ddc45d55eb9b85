#include "commands/git/git_branches.h"

#include <gtest/gtest.h>

namespace tw::commands::git {
namespace {

TEST(BranchRefs, ReadsNamesUpstreamsAndTheCurrentMark) {
  const GitBranches b = parse_branch_refs("feature/x\x1f\x1f \nmain\x1forigin/main\x1f*\n");
  EXPECT_EQ(to_json(b).dump(),
            R"({"current":"main","branches":[{"name":"feature/x","upstream":null,"current":false},)"
            R"({"name":"main","upstream":"origin/main","current":true}]})");
}

TEST(BranchRefs, ToleratesLineEndsBlanksAndShortLines) {
  const std::string plain = "a\x1f\x1f*\nb\x1fo/b\x1f \n";
  const std::string crlf = "a\x1f\x1f*\r\nb\x1fo/b\x1f \r\n";
  EXPECT_EQ(to_json(parse_branch_refs(crlf)), to_json(parse_branch_refs(plain)));

  const GitBranches b = parse_branch_refs("\n   \nlast-without-newline\nonly-name\x1fup\n\x1f\x1f *\x1f\x1f" "extra");
  ASSERT_EQ(b.branches.size(), 3u);
  EXPECT_EQ(b.branches[0].name, "last-without-newline");
  EXPECT_FALSE(b.branches[0].upstream.has_value());
  EXPECT_EQ(b.branches[1].upstream, "up");
  EXPECT_FALSE(b.branches[1].current);
  // The name is taken exactly, even empty; the mark is trimmed.
  EXPECT_EQ(b.branches[2].name, "");
  EXPECT_TRUE(b.branches[2].current);
  EXPECT_EQ(b.current, "");
}

TEST(BranchRefs, NoBranchesOrNoneCurrent) {
  EXPECT_EQ(to_json(parse_branch_refs("")).dump(), R"({"current":null,"branches":[]})");
  EXPECT_EQ(parse_branch_refs("a\x1f\x1f \nb\x1f\x1f \n").current, std::nullopt);
}

TEST(DirtyWorktree, CountsEntriesThatAreNotUntracked) {
  auto status_of = [](std::vector<ChangeKind> kinds) {
    GitStatus s;
    for (ChangeKind k : kinds) s.entries.push_back({"p", std::nullopt, false, k});
    return s;
  };
  EXPECT_FALSE(dirty_worktree_refusal(status_of({})).has_value());
  EXPECT_FALSE(dirty_worktree_refusal(status_of({ChangeKind::UNTRACKED, ChangeKind::UNTRACKED})).has_value());

  auto one = dirty_worktree_refusal(status_of({ChangeKind::MODIFIED, ChangeKind::UNTRACKED}));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->code, GitErrorCode::DirtyWorktree);
  EXPECT_EQ(one->message,
            "There is 1 uncommitted change here. Commit or discard it before switching branches — this app will not "
            "stash your work behind your back.");
  auto two = dirty_worktree_refusal(status_of({ChangeKind::MODIFIED, ChangeKind::UNMERGED}));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->message,
            "There are 2 uncommitted changes here. Commit or discard them before switching branches — this app will "
            "not stash your work behind your back.");
  EXPECT_FALSE(two->exit_code.has_value());
}

TEST(SwitchResult, WritesBranchThenSetUpstream) {
  EXPECT_EQ(to_json(GitPushResult{"feature/x", false}).dump(), R"({"branch":"feature/x","setUpstream":false})");
}

}  // namespace
}  // namespace tw::commands::git
