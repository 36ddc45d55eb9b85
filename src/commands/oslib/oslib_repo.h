#pragma once
// The OS library's file-system side: the repository check, the HEAD reader and the library walk.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/oslib/oslib_rules.h"

namespace tw::commands::oslib {

// The check's outcome with the canonical folder itself (its text in `validation.root` may be lossy).
struct CheckedRepo {
  std::filesystem::path root;
  RepoValidation validation;
};

Result<CheckedRepo, OsLibError> check_os_repo(std::string_view path);

bool repo_marker_missing(const std::filesystem::path& root, const RepoMarker& marker);

// Never fails: every failure is an UNREADABLE head.
RepoHead read_repo_head(const std::filesystem::path& root);

struct LibraryWalk {
  std::vector<LibraryEntry> entries;  // sorted by path
  std::vector<std::string> skipped;   // sorted
};

// Walks the root documents and the section folders of a checked repository.
LibraryWalk walk_library(const std::filesystem::path& root);

}  // namespace tw::commands::oslib
