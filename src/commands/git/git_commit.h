#pragma once
// One file's diff, and a commit of exactly the chosen paths.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/result.h"
#include "commands/git/git_run.h"

namespace tw::commands::git {

inline constexpr std::size_t kMaxDiffTextBytes = 262144;
inline constexpr std::size_t kMaxCommitFiles = 1000;
inline constexpr std::size_t kMaxCommitMessageBytes = 8192;

struct GitDiff {
  std::string text;
  bool truncated = false;
  bool binary = false;
};

struct GitCommitResult {
  std::string sha;
  std::size_t files = 0;
};

nlohmann::ordered_json to_json(const GitDiff& diff);
nlohmann::ordered_json to_json(const GitCommitResult& result);

// Binary detection on the whole text, then the longest prefix of at most the limit that ends on a
// character boundary.
GitDiff diff_from_text(std::string text, std::size_t limit = kMaxDiffTextBytes);

// The trimmed message, or the INVALID_ARGUMENT refusal (empty, over 8 KiB, a NUL).
Result<std::string, GitError> parse_commit_message(std::string_view message);
// The count and pathspec checks of a commit's paths, in that order.
Result<std::vector<std::string>, GitError> check_commit_paths(const std::vector<std::string>& paths);

Result<GitDiff, GitError> diff_step(app::App& app, std::string_view path, std::string_view file, bool staged);
Result<GitCommitResult, GitError> commit_step(app::App& app, std::string_view path, std::string_view message,
                                              const std::vector<std::string>& paths);

}  // namespace tw::commands::git
