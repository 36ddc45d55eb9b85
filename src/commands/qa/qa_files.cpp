/*
 * Checks a QA project folder and reads its report. validate_qa_project turns a given path into a
 * canonical git repository root that lies outside the OS repository. read_qa_report reads the
 * report under that root, within a size cap. qa_preflight_checks gathers pass/fail rows for the
 * path, git, the claude probe, the internal test file and the report location. Failures come back
 * as QaError values or failed rows with a sentence for the user. When the path is invalid, the
 * dependent rows are still filled in and marked blocked.
 */
#include "commands/qa/qa_files.h"

#include <algorithm>
#include <cerrno>

#include "app/path_within.h"
#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "commands/proc/child_setup.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tw::commands::qa {
namespace fs = std::filesystem;
namespace {

using platform::FileKind;

QaError error(QaErrorCode code, std::string message) { return {code, std::move(message)}; }

// What the path names, links followed; the system's error when nothing can be looked at there.
Result<platform::FileFacts, platform::OsError> facts_of(const fs::path& p) {
  return platform::file_facts(p, platform::Links::Follow);
}

}  // namespace

// Checks run in order: empty, existing, a folder, has a .git entry, not within the OS repository.
// The first failure is returned. Containment is tested on canonical paths, so links are already
// resolved.
Result<fs::path, QaError> validate_qa_project(std::string_view project_path, const std::optional<std::string>& os_repo_path) {
  if (base::trim(project_path).empty())
    return Err{error(QaErrorCode::PathEmpty,
                     "No project folder was given. Pick the project repo's root folder and try again.")};
  const std::string shown = base::lossy_utf8(project_path);
  // A NUL would cut the path short and name another folder than the one given.
  int err = EINVAL;
  std::optional<fs::path> root;
  if (project_path.find('\0') == std::string_view::npos) root = platform::canonical_path(fs::path(std::string(project_path)), &err);
  if (!root)
    return Err{error(QaErrorCode::PathNotFound, base::format("Nothing exists at {} ({}). The folder may have been moved.",
                                                              shown, base::os_error_text(err)))};
  if (const auto st = facts_of(*root); !st || st->kind != FileKind::Folder)
    return Err{error(QaErrorCode::PathNotADirectory, base::format("{} is a file, not a folder.", base::path_text(*root)))};
  // Only existence is checked, with links followed, so a .git file passes as well as a .git
  // folder.
  if (!facts_of(*root / ".git"))
    return Err{error(QaErrorCode::NotAGitRepo,
                     base::format("{} has no .git entry, so it is not a git repository. QA runs against a project's repo root.",
                                  base::path_text(*root)))};
  // A setting that holds a NUL, or that resolves to nothing, disables this check rather than
  // failing validation.
  if (os_repo_path && os_repo_path->find('\0') == std::string::npos) {
    // An OS repository setting that names nothing is passed over.
    if (auto os_root = platform::canonical_path(fs::path(*os_repo_path));
        os_root && app::path_is_within(root->native(), os_root->native()))
      return Err{error(QaErrorCode::InsideOsRepo,
                       base::format("That folder is inside the tarnwick-os repo ({}). QA sessions run against client project "
                                    "repos — the OS repo is only ever changed through a pull request.",
                                    base::path_text(*os_root)))};
  }
  return *root;
}

// nullopt when the report cannot be looked at or its time cannot be converted.
std::optional<std::uint64_t> report_mtime_ms(const fs::path& root) {
  const auto st = facts_of(root / kQaReportFile);
  if (!st) return std::nullopt;
  return file_time_to_unix_ms(st->mtime);
}

ordered_json to_json(const QaReport& report) {
  ordered_json j = ordered_json::object();
  j["contents"] = report.contents;
  j["mtimeMs"] = report.mtime_ms;
  j["bytes"] = report.bytes;
  return j;
}

// The report path is resolved first and must lie within root, so a link pointing outside the
// project is refused before anything is opened.
Result<QaReport, QaError> read_qa_report(const fs::path& root, std::size_t max_bytes) {
  const auto report = platform::canonical_path(root / kQaReportFile);
  if (!report)
    return Err{error(QaErrorCode::ReportMissing, base::format("No {} exists at {} yet.", kQaReportFile, base::path_text(root)))};
  const std::string shown = base::path_text(*report);
  if (!app::path_is_within(report->native(), root.native()))
    return Err{error(QaErrorCode::ReportOutsideRoot,
                     base::format("{} at {} resolves outside the project ({}). A report is only ever read from inside the "
                                  "validated root.",
                                  kQaReportFile, base::path_text(root), shown))};
  auto unreadable = [&](int e) {
    return Err{error(QaErrorCode::ReportUnreadable, base::format("{} could not be read ({}).", shown, base::os_error_text(e)))};
  };
  auto not_a_file = [&] { return Err{error(QaErrorCode::ReportNotAFile, base::format("{} is not a regular file.", shown))}; };
  auto too_large = [&](std::uint64_t size) {
    return Err{error(QaErrorCode::ReportTooLarge,
                     base::format("{} is {} bytes, over the {} MiB cap. That is not a QA report.", shown, size, 2))};
  };

  const auto st = facts_of(*report);
  if (!st) return unreadable(st.error().errno_value);
  if (st->kind != FileKind::Regular) return not_a_file();
  if (st->size > max_bytes) return too_large(st->size);
  QaReport out;
  out.bytes = st->size;
  // A modification time that cannot be converted is recorded as 0.
  out.mtime_ms = file_time_to_unix_ms(st->mtime).value_or(0);

  // The read checks the open file again: the entry may have been swapped for a FIFO or a link, or grown.
  const auto in = platform::open_path(*report, platform::OpenFor::Reading, platform::Links::Refuse);
  if (!in) return unreadable(in.error().errno_value);
  const auto open_st = platform::file_facts(*in);
  if (!open_st) return unreadable(open_st.error().errno_value);
  if (open_st->kind != FileKind::Regular) return not_a_file();
  // Asking for one byte past the cap is what reveals a file that grew after the size check. With
  // max_bytes of 100, a read returning 101 bytes means too large.
  auto read = platform::read_up_to(*in, max_bytes + 1, static_cast<std::size_t>(open_st->size) + 1);
  if (!read) return unreadable(read.error().errno_value);
  const std::string& bytes = *read;
  if (bytes.size() > max_bytes) {
    const auto now = platform::file_facts(*in);
    // The message gives the larger of the size now and the count read, since the file may still be
    // growing. A failed look-up counts as 0.
    return too_large(std::max<std::uint64_t>(now ? now->size : 0, bytes.size()));
  }
  // bytes keeps the size taken from the path check, not the length of the converted text.
  out.contents = base::lossy_utf8(bytes);
  return out;
}

namespace {

// Passes only when the file exists and, with links followed, is a regular file.
PreflightRow internal_test_row(const fs::path& root) {
  if (const auto st = facts_of(root / kInternalTestFile); st && st->kind == FileKind::Regular)
    return {"internal_test", true, base::format("{} is present at the root.", kInternalTestFile)};
  return {"internal_test", false,
          base::format("{} is missing. tw-qa only accepts a project that has passed the developer's internal test floor, "
                       "and that file is its record.",
                       kInternalTestFile)};
}

// An existing report is judged by actually opening it. When there is no report, the root's own
// writability decides.
PreflightRow report_location_row(const fs::path& root) {
  const fs::path report = root / kQaReportFile;
  if (facts_of(report)) {
    // Opened for appending without creating, then closed: nothing is written. Never waits on a FIFO.
    const auto out = platform::open_path(report, platform::OpenFor::Appending, platform::Links::Follow);
    int e = out ? 0 : out.error().errno_value;
    if (e == 0) {
      const auto open_st = platform::file_facts(*out);
      // An open that lands on something other than a regular file is reported with EINVAL.
      if (!open_st || open_st->kind != FileKind::Regular) e = EINVAL;
    }
    if (e != 0)
      return {"report_location", false,
              base::format("{} exists but cannot be written ({}).", kQaReportFile, base::os_error_text(e))};
    return {"report_location", true, base::format("{} exists and is writable (a run will supersede it).", kQaReportFile)};
  }
  // A root that cannot be looked at is treated as read-only.
  if (!facts_of(root) || !platform::process_may_write(root))
    return {"report_location", false, base::format("The project root is read-only, so {} cannot be written.", kQaReportFile)};
  return {"report_location", true, base::format("No {} yet; the project root is writable.", kQaReportFile)};
}

}  // namespace

// Always returns five rows in a fixed order: path, git, the claude probe's row, internal_test,
// report_location. This holds whether or not the path is valid.
std::vector<PreflightRow> qa_preflight_checks(std::string_view project_path, const std::optional<std::string>& os_repo_path,
                                              const fs::path& temp, const ProbeOptions& options) {
  const auto root = validate_qa_project(project_path, os_repo_path);
  std::vector<PreflightRow> rows;
  if (root) {
    rows.push_back({"path", true, base::path_text(*root)});
  } else {
    rows.push_back({"path", false, root.error().message});
  }
  // The git lookup does not depend on the project, so its row is real even when the path fails.
  auto git = proc::resolve_program(proc::ProcProgram::Git);
  rows.push_back(git ? PreflightRow{"git", true, base::path_text(*git)} : PreflightRow{"git", false, git.error().message});
  // With no valid root, the probe runs in the temp folder so that its row still carries a result.
  rows.push_back(claude::claude_probe(root ? *root : temp, options));
  if (root) {
    rows.push_back(internal_test_row(*root));
    rows.push_back(report_location_row(*root));
  } else {
    rows.push_back({"internal_test", false, "Blocked until the project path is valid."});
    rows.push_back({"report_location", false, "Blocked until the project path is valid."});
  }
  return rows;
}

}  // namespace tw::commands::qa
