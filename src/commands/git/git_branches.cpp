/*
 * Parses git's branch listing into GitBranches rows and writes branch and switch results as
 * ordered JSON. branches_step resolves the bound repository, runs the list-branches operation and
 * parses its output. switch_step reads the status first and refuses a dirty worktree before it
 * parses the branch name and runs the switch.
 */
#include "commands/git/git_branches.h"

#include "base/format.h"
#include "base/text.h"
#include "commands/git/git_rules.h"

namespace tw::commands::git {

nlohmann::ordered_json to_json(const GitBranches& branches) {
  using oj = nlohmann::ordered_json;
  oj rows = oj::array();
  for (const BranchRow& row : branches.branches) {
    oj item = oj::object();
    item["name"] = row.name;
    item["upstream"] = row.upstream ? oj(*row.upstream) : oj(nullptr);
    item["current"] = row.current;
    rows.push_back(std::move(item));
  }
  oj out = oj::object();
  out["current"] = branches.current ? oj(*branches.current) : oj(nullptr);
  out["branches"] = std::move(rows);
  return out;
}

nlohmann::ordered_json to_json(const GitPushResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["branch"] = result.branch;
  out["setUpstream"] = result.set_upstream;
  return out;
}

GitBranches parse_branch_refs(std::string_view listing) {
  GitBranches out;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? listing.size() : end + 1;
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    // A '\r' is stripped only before a '\n', so a final unterminated line keeps a trailing '\r'.
    if (end < listing.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = next;
    if (base::trim(line).empty()) continue;

    std::string_view fields[3];
    std::size_t count = 0;
    std::size_t pos = 0;
    // Splits on the 0x1F unit separator into at most three fields, dropping text after a third
    // separator: "main", 0x1F, "origin/main", 0x1F, "*" gives name main, upstream origin/main and
    // current; a bare "main" has no upstream and is not current.
    while (count < 3) {
      const std::size_t sep = line.find('\x1f', pos);
      fields[count++] = line.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
      if (sep == std::string_view::npos) break;
      pos = sep + 1;
    }
    BranchRow row;
    row.name = std::string(fields[0]);
    if (count >= 2 && !fields[1].empty()) row.upstream = std::string(fields[1]);
    row.current = count >= 3 && base::trim(fields[2]) == "*";
    // If more than one row is marked, the last one becomes the current branch.
    if (row.current) out.current = row.name;
    out.branches.push_back(std::move(row));
  }
  return out;
}

std::optional<GitError> dirty_worktree_refusal(const GitStatus& status) {
  std::size_t n = 0;
  for (const StatusEntry& entry : status.entries)
    if (entry.kind != ChangeKind::UNTRACKED) ++n;
  if (n == 0) return std::nullopt;
  constexpr std::string_view kTemplate =
      "There {} {} uncommitted change{} here. Commit or discard {} before switching branches — this app will not "
      "stash your work behind your back.";
  // With n = 1 the text reads "There is 1 uncommitted change … discard it"; with 3 it reads "There
  // are 3 uncommitted changes … discard them".
  const bool one = n == 1;
  return git_error(GitErrorCode::DirtyWorktree,
                   base::format(kTemplate, one ? "is" : "are", n, one ? "" : "s", one ? "it" : "them"));
}

Result<GitBranches, GitError> branches_step(app::App& app, std::string_view path) {
  auto repo = bound_repo(app, path);
  if (!repo) return Err{std::move(repo).error()};
  auto out = run_git(repo->folder.native(), op::list_branches());
  if (!out) return Err{std::move(out).error()};
  return parse_branch_refs(base::lossy_utf8(out->stdout_bytes));
}

Result<GitPushResult, GitError> switch_step(app::App& app, std::string_view path, std::string_view branch, bool create) {
  auto repo = bound_repo(app, path, BoundCheck::RepositoryData);
  if (!repo) return Err{std::move(repo).error()};
  auto status = read_status(repo->folder);
  if (!status) return Err{std::move(status).error()};
  // The dirty check comes before the name is parsed, so a dirty worktree is refused even when the
  // branch name is also invalid.
  if (auto dirty = dirty_worktree_refusal(*status)) return Err{std::move(*dirty)};
  auto name = parse_ref_name(base::trim(branch));
  if (!name) return Err{git_error_from_proc(name.error())};
  auto run = run_git(repo->folder.native(), create ? op::switch_create(*name) : op::switch_to(*name));
  if (!run) return Err{std::move(run).error()};
  // set_upstream is always false for a switch; the result only carries the parsed branch name
  // back.
  return GitPushResult{std::move(*name), false};
}

}  // namespace tw::commands::git
