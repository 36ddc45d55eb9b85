#pragma once
// The QA family's file-system checks: the project folder, the report's time, reading the report back,
// and the preflight rows.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/claude/claude_probe.h"
#include "commands/qa/qa_rules.h"

namespace tw::commands::qa {

// The canonical project folder: given, existing, a folder, a git repository, not inside the OS repository.
Result<std::filesystem::path, QaError> validate_qa_project(std::string_view project_path,
                                                          const std::optional<std::string>& os_repo_path);

// The last-write time of <root>/QA-REPORT.md (links followed, any kind of entry), none when absent or before 1970.
std::optional<std::uint64_t> report_mtime_ms(const std::filesystem::path& root);

struct QaReport {
  std::string contents;  // decoded as UTF-8, invalid bytes replaced
  std::uint64_t mtime_ms = 0;
  std::uint64_t bytes = 0;  // the size before the read
};
// {"contents", "mtimeMs", "bytes"}
ordered_json to_json(const QaReport& report);

// <root>/QA-REPORT.md of a validated root: only a regular file inside the root, never more than `max_bytes` read.
Result<QaReport, QaError> read_qa_report(const std::filesystem::path& root, std::size_t max_bytes = kQaReportMaxBytes);

// The preflight rows and the claude probe are claude's, shared with the interview preflight.
using claude::PreflightRow;
using claude::ProbeOptions;
using claude::to_json;

// The five rows "path", "git", "claude", "internal_test", "report_location". `temp` is where the claude probe runs
// when the project path is not valid.
std::vector<PreflightRow> qa_preflight_checks(std::string_view project_path, const std::optional<std::string>& os_repo_path,
                                              const std::filesystem::path& temp, const ProbeOptions& options = {});

}  // namespace tw::commands::qa
