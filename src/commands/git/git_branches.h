#pragma once
// Local branches with their upstreams, and switching to (or creating) a branch on a clean tree.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/result.h"
#include "commands/git/git_run.h"
#include "commands/git/git_status.h"

namespace tw::commands::git {

struct BranchRow {
  std::string name;
  std::optional<std::string> upstream;
  bool current = false;
};

struct GitBranches {
  std::optional<std::string> current;
  std::vector<BranchRow> branches;
};

// The result of a switch, and of a pull or push.
struct GitPushResult {
  std::string branch;
  bool set_upstream = false;
};

nlohmann::ordered_json to_json(const GitBranches& branches);
nlohmann::ordered_json to_json(const GitPushResult& result);

// Reads the for-each-ref listing: name 0x1F upstream 0x1F HEAD mark, one branch per line. Never fails.
GitBranches parse_branch_refs(std::string_view listing);

// The refusal of a switch over n uncommitted changes (entries that are not untracked), or none when n is 0.
std::optional<GitError> dirty_worktree_refusal(const GitStatus& status);

Result<GitBranches, GitError> branches_step(app::App& app, std::string_view path);
Result<GitPushResult, GitError> switch_step(app::App& app, std::string_view path, std::string_view branch, bool create);

}  // namespace tw::commands::git
