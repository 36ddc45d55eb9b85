#pragma once
// The working-tree status: git's porcelain v2 listing read into branch, upstream, counts and entries.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/result.h"
#include "commands/git/git_run.h"

namespace tw::commands::git {

enum class ChangeKind { MODIFIED, ADDED, DELETED, RENAMED, COPIED, TYPE_CHANGED, UNTRACKED, UNMERGED };
std::string_view change_kind_name(ChangeKind kind);
// M A D R C T U (exact case); none for any other character.
std::optional<ChangeKind> change_kind_from_letter(char32_t letter);

struct StatusEntry {
  std::string path;
  std::optional<std::string> orig_path;
  bool staged = false;
  ChangeKind kind = ChangeKind::MODIFIED;
};

struct GitStatus {
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::vector<StatusEntry> entries;
  bool clean = true;
};

nlohmann::ordered_json to_json(const GitStatus& status);
// The same JSON text as to_json(status).dump(), written directly: a listing of 100,000 entries would
// otherwise spend more time in building JSON objects than git spends producing it.
std::string status_json_text(const GitStatus& status);

// Whether a listing is all git wrote, or was cut where the capture ended.
enum class ListingEnd { Whole, Cut };
// Reads the NUL-separated listing of `status --porcelain=v2 --branch -z`; PARSE_FAILED on a short record.
// A cut listing is read as far as its last whole record: the record the cut went through, and a rename
// whose old path was cut off, give no entry.
Result<GitStatus, GitError> parse_porcelain_status(std::string_view listing, ListingEnd end = ListingEnd::Whole);

// The status listing of a bound repository (canonical root), run and parsed.
Result<GitStatus, GitError> read_status(const std::filesystem::path& repo);

// The whole command after its argument is read: store, folder checks, git, parser.
Result<GitStatus, GitError> status_step(app::App& app, std::string_view path);

}  // namespace tw::commands::git
