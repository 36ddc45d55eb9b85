#pragma once
// The QA family's file-system checks: the project folder, the report's time, reading the report back,
// and the preflight rows (including the claude probe that the interview preflight shares).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct PreflightRow {
  std::string key;
  bool ok = false;
  std::string detail;
};
ordered_json to_json(const std::vector<PreflightRow>& rows);

struct ProbeOptions {
  std::chrono::nanoseconds timeout = kVersionProbeTimeout;
};

// `claude --version` in `folder`: the row "claude" with the version or why it cannot run.
PreflightRow claude_probe(const std::filesystem::path& folder, const ProbeOptions& options = {});

// The five rows "path", "git", "claude", "internal_test", "report_location". `temp` is where the probe runs
// when the project path is not valid.
std::vector<PreflightRow> qa_preflight_checks(std::string_view project_path, const std::optional<std::string>& os_repo_path,
                                              const std::filesystem::path& temp, const ProbeOptions& options = {});

}  // namespace tw::commands::qa
