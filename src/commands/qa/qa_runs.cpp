#include "commands/qa/qa_runs.h"

#include <exception>

#include "app/os_repo_path.h"
#include "base/format.h"
#include "commands/qa/qa_files.h"
#include "runtime/runtime.h"

namespace tw::commands::qa {
namespace {

Result<std::shared_ptr<QaRecord>, QaError> find_qa_run(const QaRegistry& registry, std::string_view run_id) {
  auto record = registry.find(run_id);
  if (!record)
    return Err{QaError{QaErrorCode::RUN_NOT_FOUND, base::format("No QA run {:?} exists in this app session.", run_id)}};
  return record;
}

ordered_json status_of(const QaRecord& record, std::string_view run_id) {
  auto [state, elapsed] = record.cell.snapshot(std::chrono::steady_clock::now());
  return write_qa_status({std::string(run_id), std::move(state), elapsed, record.started_at_ms});
}

}  // namespace

QaRegistry& qa_registry() {
  static QaRegistry* registry = new QaRegistry();  // lives as long as the process: runs outlive every caller
  return *registry;
}

void qa_worker(const proc::ProcRequest& request, std::shared_ptr<proc::OutputLineSink> sink,
               std::shared_ptr<QaRecord> record) {
  // A run that was already ended (its worker could not be handed off) starts nothing.
  if (!record->cell.running()) return;
  RunState ended;
  const std::shared_ptr<proc::OutputLineSink> lines = sink;
  try {
    auto outcome = proc::run_proc_streamed(request, std::move(sink), record->control);
    ended = state_from_outcome(outcome, whole_seconds(record->cell.start(), std::chrono::steady_clock::now()));
  } catch (...) {
    ended = failed_state(proc::ProcErrorKind::IoFailed,
                         base::format("The QA run stopped unexpectedly ({}).", current_exception_text()),
                         whole_seconds(record->cell.start(), std::chrono::steady_clock::now()));
  }
  // The page hears of the end only once the run's last lines have reached it.
  lines->flush();
  record->cell.finish(std::move(ended));
}

Result<ordered_json, QaError> start_qa_run(std::shared_ptr<app::App> app, QaRegistry& registry,
                                           std::string_view project_path, std::string_view run_id_text,
                                           const QaRunOptions& options) {
  auto run_id = parse_run_id(run_id_text);
  if (!run_id) return Err{QaError{QaErrorCode::INVALID_RUN_ID, run_id.error()}};
  auto os_repo = app::read_os_repo_path(*app);
  if (!os_repo) return Err{QaError{QaErrorCode::STORE_UNREADABLE, os_repo.error()}};
  auto project = validate_qa_project(project_path, *os_repo);
  if (!project) return Err{project.error()};
  auto cwd = proc::validate_run_folder(project->native());
  if (!cwd) return Err{qa_setup_error(cwd.error())};
  auto prompt = proc::Prompt::parse(kQaKickoffPrompt);
  if (!prompt) return Err{qa_setup_error(prompt.error())};
  proc::ProcRequest request = proc::claude_request(proc::ClaudeMode::Qa, *prompt, *cwd);
  request.timeout = options.timeout;

  auto record = std::make_shared<QaRecord>(*project, report_mtime_ms(*project));
  const auto refusal = registry.insert(*run_id, record, [&](const QaRecord& other) { return other.project == record->project; });
  if (refusal == QaRegistry::Refusal::IdTaken)
    return Err{QaError{QaErrorCode::RUN_ID_TAKEN,
                       base::format("Run id {:?} is already registered in this app session.", *run_id)}};
  if (refusal == QaRegistry::Refusal::AlreadyLive)
    return Err{QaError{QaErrorCode::RUN_ALREADY_LIVE,
                       base::format("A QA run is already in flight for {}. Wait for it to finish, or abort it first — two "
                                    "sessions in one working tree would fight over the same report and the same git index.",
                                    path_text(record->project))}};

  const std::string event = qa_event_name(*run_id);
  try {
    auto sink = std::make_shared<proc::EventLineSink>(app, event);
    auto body = [request = std::move(request), sink, record]() mutable { qa_worker(request, sink, record); };
    if (options.spawn)
      options.spawn(std::move(body));
    else
      runtime::spawn_blocking(std::move(body));
  } catch (...) {
    // Registered but never handed off: ended here, so the folder is not blocked for the life of the process.
    record->cell.finish(failed_state(proc::ProcErrorKind::SpawnFailed,
                                     base::format("Could not start the QA run's worker ({}).", current_exception_text()), 0));
  }

  ordered_json receipt = ordered_json::object();
  receipt["runId"] = *run_id;
  receipt["event"] = event;
  receipt["startedAtMs"] = record->started_at_ms;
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
  proc::cancel_proc(*(*record)->control);
  return status_of(**record, run_id);
}

}  // namespace tw::commands::qa
