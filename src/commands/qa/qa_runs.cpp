/*
 * Starts, inspects and aborts QA runs kept in one process-wide registry. start_qa_run checks the
 * run id, the OS repository path, the project and the run folder, and builds the claude request.
 * Only then does it take a run place and register the record, and it returns a receipt as soon as
 * the worker has been handed the request. Status and abort find the record by id and report its
 * cell, so they see whatever end the worker has recorded.
 */
#include "commands/qa/qa_runs.h"

#include "app/os_repo_path.h"
#include "base/format.h"
#include "base/path_text.h"
#include "commands/claude/claude_request.h"
#include "commands/proc/child_setup.h"
#include "commands/qa/qa_files.h"
#include "commands/runs/run_id.h"

namespace tw::commands::qa {
namespace {

// Any id text is only looked up, never checked for form, so an ill-formed id just ends as
// RunNotFound.
Result<std::shared_ptr<QaRecord>, QaError> find_qa_run(const QaRegistry& registry, std::string_view run_id) {
  auto record = registry.find(run_id);
  if (!record)
    return Err{QaError{QaErrorCode::RunNotFound, base::format("No QA run {:?} exists in this app session.", run_id)}};
  return record;
}

ordered_json status_of(const QaRecord& record, std::string_view run_id) {
  // State and elapsed seconds come from one hold of the cell's lock, so they always agree.
  auto [state, elapsed] = record.cell.snapshot(std::chrono::steady_clock::now());
  return to_json({std::string(run_id), std::move(state), elapsed, record.started_at_ms});
}

}  // namespace

QaRegistry& qa_registry() {
  // A function-local static, created on the first call; the language makes that first creation
  // happen once even with concurrent callers.
  static QaRegistry* registry = new QaRegistry();  // lives as long as the process: runs outlive every caller
  return *registry;
}

Result<ordered_json, QaError> start_qa_run(std::shared_ptr<app::App> app, QaRegistry& registry,
                                           std::string_view project_path, std::string_view run_id_text,
                                           const QaRunOptions& options) {
  // The id is checked first, so a bad id fails before the store or the file system is touched.
  auto run_id = runs::parse_run_id(run_id_text);
  if (!run_id) return Err{QaError{QaErrorCode::InvalidRunId, run_id.error()}};
  auto os_repo = app::read_os_repo_path(*app);
  if (!os_repo) return Err{QaError{QaErrorCode::StoreUnreadable, os_repo.error()}};
  auto project = validate_qa_project(project_path, *os_repo);
  if (!project) return Err{project.error()};
  // Folder and prompt failures are process errors, so both are reported through qa_setup_error as
  // SpawnSetupFailed.
  auto cwd = proc::validate_run_folder(project->native());
  if (!cwd) return Err{qa_setup_error(cwd.error())};
  auto prompt = claude::Prompt::parse(kQaKickoffPrompt);
  if (!prompt) return Err{qa_setup_error(prompt.error())};
  proc::ProcRequest request = claude::claude_request(claude::ClaudeMode::Qa, *prompt, *cwd);
  // The default from QaRunOptions is kQaRunTimeout, 5400 seconds or 90 minutes.
  request.timeout = options.timeout;

  // Taken only after every check above has passed; on a refusal below, the place goes out of scope
  // here instead of moving into the worker.
  auto place = runs::take_run_place();
  if (!place) return Err{QaError{QaErrorCode::SpawnSetupFailed, place.error()}};
  // The report time is read before the worker starts, so it is the report as it stood before this
  // run.
  auto record = std::make_shared<QaRecord>(*project, report_mtime_ms(*project));
  // Both paths are canonical, so two spellings of one folder count as the same target; a taken id
  // is refused before this comparison runs.
  const auto refusal = registry.insert(*run_id, record, [&](const QaRecord& other) { return other.project == record->project; });
  if (refusal == QaRegistry::Refusal::IdTaken)
    return Err{QaError{QaErrorCode::RunIdTaken,
                       base::format("Run id {:?} is already registered in this app session.", *run_id)}};
  if (refusal == QaRegistry::Refusal::AlreadyLive)
    return Err{QaError{QaErrorCode::RunAlreadyLive,
                       base::format("A QA run is already in flight for {}. Wait for it to finish, or abort it first — two "
                                    "sessions in one working tree would fight over the same report and the same git index.",
                                    base::path_text(record->project))}};

  const std::string event = qa_event_name(*run_id);
  // The noun "QA run" appears in the worker's failure messages; the other two members are left
  // null.
  runs::start_run_worker(app, event, std::move(request), record, {"QA run", nullptr, nullptr}, std::move(*place),
                         options.spawn);

  ordered_json receipt = ordered_json::object();
  receipt["runId"] = *run_id;
  receipt["event"] = event;
  receipt["startedAtMs"] = record->started_at_ms;
  // The key is present only when the report existed at the start with a time from 1970 on.
  if (record->pre_run_report_mtime_ms) receipt["preRunReportMtimeMs"] = *record->pre_run_report_mtime_ms;
  return receipt;
}

Result<ordered_json, QaError> qa_run_status(const QaRegistry& registry, std::string_view run_id) {
  auto record = find_qa_run(registry, run_id);
  if (!record) return Err{record.error()};
  return status_of(**record, run_id);
}

Result<ordered_json, QaError> abort_qa_run(const QaRegistry& registry, std::string_view run_id) {
  auto record = find_qa_run(registry, run_id);
  if (!record) return Err{record.error()};
  // The end is recorded by the worker when its runner returns, so the status returned right after
  // a cancel may still show running.
  proc::cancel_proc(*(*record)->control);
  return status_of(**record, run_id);
}

}  // namespace tw::commands::qa
