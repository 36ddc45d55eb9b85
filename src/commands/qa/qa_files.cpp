#include "commands/qa/qa_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/path_within.h"
#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "platform/folders.h"

namespace tw::commands::qa {
namespace fs = std::filesystem;
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

QaError error(QaErrorCode code, std::string message) { return {code, std::move(message)}; }

bool stat_path(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

}  // namespace

Result<fs::path, QaError> validate_qa_project(std::string_view project_path, const std::optional<std::string>& os_repo_path) {
  if (base::trim(project_path).empty())
    return Err{error(QaErrorCode::PATH_EMPTY,
                     "No project folder was given. Pick the project repo's root folder and try again.")};
  const std::string shown = base::lossy_utf8(project_path);
  // A NUL would cut the path short and name another folder than the one given.
  int err = EINVAL;
  std::optional<fs::path> root;
  if (project_path.find('\0') == std::string_view::npos) root = platform::canonical_path(fs::path(std::string(project_path)), &err);
  if (!root)
    return Err{error(QaErrorCode::PATH_NOT_FOUND, base::format("Nothing exists at {} ({}). The folder may have been moved.",
                                                              shown, base::os_error_text(err)))};
  struct stat st {};
  if (!stat_path(*root, st) || !S_ISDIR(st.st_mode))
    return Err{error(QaErrorCode::PATH_NOT_A_DIRECTORY, base::format("{} is a file, not a folder.", base::path_text(*root)))};
  if (!stat_path(*root / ".git", st))
    return Err{error(QaErrorCode::NOT_A_GIT_REPO,
                     base::format("{} has no .git entry, so it is not a git repository. QA runs against a project's repo root.",
                                  base::path_text(*root)))};
  if (os_repo_path && os_repo_path->find('\0') == std::string::npos) {
    // An OS repository setting that names nothing is passed over.
    if (auto os_root = platform::canonical_path(fs::path(*os_repo_path));
        os_root && app::path_is_within(root->native(), os_root->native()))
      return Err{error(QaErrorCode::INSIDE_OS_REPO,
                       base::format("That folder is inside the tarnwick-os repo ({}). QA sessions run against client project "
                                    "repos — the OS repo is only ever changed through a pull request.",
                                    base::path_text(*os_root)))};
  }
  return *root;
}

std::optional<std::uint64_t> report_mtime_ms(const fs::path& root) {
  struct stat st {};
  if (!stat_path(root / kQaReportFile, st)) return std::nullopt;
  return file_time_to_unix_ms(st.st_mtim);
}

ordered_json write_qa_report(const QaReport& report) {
  ordered_json j = ordered_json::object();
  j["contents"] = report.contents;
  j["mtimeMs"] = report.mtime_ms;
  j["bytes"] = report.bytes;
  return j;
}

Result<QaReport, QaError> read_qa_report(const fs::path& root, std::size_t max_bytes) {
  const auto report = platform::canonical_path(root / kQaReportFile);
  if (!report)
    return Err{error(QaErrorCode::REPORT_MISSING, base::format("No {} exists at {} yet.", kQaReportFile, base::path_text(root)))};
  const std::string shown = base::path_text(*report);
  if (!app::path_is_within(report->native(), root.native()))
    return Err{error(QaErrorCode::REPORT_OUTSIDE_ROOT,
                     base::format("{} at {} resolves outside the project ({}). A report is only ever read from inside the "
                                  "validated root.",
                                  kQaReportFile, base::path_text(root), shown))};
  auto unreadable = [&](int e) {
    return Err{error(QaErrorCode::REPORT_UNREADABLE, base::format("{} could not be read ({}).", shown, base::os_error_text(e)))};
  };
  auto not_a_file = [&] { return Err{error(QaErrorCode::REPORT_NOT_A_FILE, base::format("{} is not a regular file.", shown))}; };
  auto too_large = [&](std::uint64_t size) {
    return Err{error(QaErrorCode::REPORT_TOO_LARGE,
                     base::format("{} is {} bytes, over the {} MiB cap. That is not a QA report.", shown, size, 2))};
  };

  struct stat st {};
  if (!stat_path(*report, st)) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return not_a_file();
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(static_cast<std::uint64_t>(st.st_size));
  QaReport out;
  out.bytes = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ms = file_time_to_unix_ms(st.st_mtim).value_or(0);

  // The read checks the open file again: the entry may have been swapped for a FIFO or a link, or grown.
  Fd in{::open(report->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return unreadable(errno);
  struct stat open_st {};
  if (::fstat(in.fd, &open_st) != 0) return unreadable(errno);
  if (!S_ISREG(open_st.st_mode)) return not_a_file();
  std::string bytes;
  char buf[65536];
  while (bytes.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - bytes.size());
    const ssize_t n = ::read(in.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > max_bytes) {
    const std::uint64_t now = ::fstat(in.fd, &open_st) == 0 ? static_cast<std::uint64_t>(open_st.st_size) : 0;
    return too_large(std::max<std::uint64_t>(now, bytes.size()));
  }
  out.contents = base::lossy_utf8(bytes);
  return out;
}

ordered_json write_preflight_rows(const std::vector<PreflightRow>& rows) {
  ordered_json list = ordered_json::array();
  for (const PreflightRow& r : rows) {
    ordered_json j = ordered_json::object();
    j["key"] = r.key;
    j["ok"] = r.ok;
    j["detail"] = r.detail;
    list.push_back(std::move(j));
  }
  return list;
}

PreflightRow claude_probe(const fs::path& folder, const ProbeOptions& options) {
  auto program = proc::resolve_program(proc::ProcProgram::Claude);
  if (!program) return {"claude", false, program.error().message};
  auto failed = [&](std::string_view why) {
    return PreflightRow{"claude", false,
                        base::format("{} was found, but `claude --version` failed: {}", base::path_text(*program), why)};
  };
  auto cwd = proc::validate_run_folder(folder.native());
  if (!cwd) return failed(cwd.error().message);
  proc::ProcRequest request = proc::claude_request(proc::ClaudeMode::Probe, std::nullopt, *cwd);
  request.timeout = options.timeout;
  auto run = proc::run_proc_captured(request, proc::new_proc_control());
  if (!run) return failed(run.error().message);
  return {"claude", true, std::string(base::trim(base::lossy_utf8(run->stdout_bytes)))};
}

namespace {

PreflightRow internal_test_row(const fs::path& root) {
  struct stat st {};
  if (stat_path(root / kInternalTestFile, st) && S_ISREG(st.st_mode))
    return {"internal_test", true, base::format("{} is present at the root.", kInternalTestFile)};
  return {"internal_test", false,
          base::format("{} is missing. tw-qa only accepts a project that has passed the developer's internal test floor, "
                       "and that file is its record.",
                       kInternalTestFile)};
}

PreflightRow report_location_row(const fs::path& root) {
  const fs::path report = root / kQaReportFile;
  struct stat st {};
  if (stat_path(report, st)) {
    // Opened for appending without creating, then closed: nothing is written. Never waits on a FIFO.
    Fd out{::open(report.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC)};
    int e = out.fd < 0 ? errno : 0;
    struct stat open_st {};
    if (e == 0 && (::fstat(out.fd, &open_st) != 0 || !S_ISREG(open_st.st_mode))) e = EINVAL;
    if (e != 0)
      return {"report_location", false,
              base::format("{} exists but cannot be written ({}).", kQaReportFile, base::os_error_text(e))};
    return {"report_location", true, base::format("{} exists and is writable (a run will supersede it).", kQaReportFile)};
  }
  if (!stat_path(root, st) || ::faccessat(AT_FDCWD, root.c_str(), W_OK, AT_EACCESS) != 0)
    return {"report_location", false, base::format("The project root is read-only, so {} cannot be written.", kQaReportFile)};
  return {"report_location", true, base::format("No {} yet; the project root is writable.", kQaReportFile)};
}

}  // namespace

std::vector<PreflightRow> qa_preflight_checks(std::string_view project_path, const std::optional<std::string>& os_repo_path,
                                              const fs::path& temp, const ProbeOptions& options) {
  const auto root = validate_qa_project(project_path, os_repo_path);
  std::vector<PreflightRow> rows;
  if (root) {
    rows.push_back({"path", true, base::path_text(*root)});
  } else {
    rows.push_back({"path", false, root.error().message});
  }
  auto git = proc::resolve_program(proc::ProcProgram::Git);
  rows.push_back(git ? PreflightRow{"git", true, base::path_text(*git)} : PreflightRow{"git", false, git.error().message});
  rows.push_back(claude_probe(root ? *root : temp, options));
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
