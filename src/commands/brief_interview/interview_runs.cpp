/*
 * Carries out the interview commands against a registry of InterviewRecord values keyed by run id.
 * start_interview checks the ids, creates a private work folder, holds and marks it, builds the
 * request, takes a run place, registers the record and hands it to a run worker whose cleanup
 * removes the folder. Send, status and abort look the record up and act on its queue, run cell or
 * control. Every removal goes through workdir_removable, and the start-up sweep takes only unheld,
 * marked folders with interview names.
 */
#include "commands/brief_interview/interview_runs.h"

#include <cerrno>

#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "commands/proc/child_setup.h"
#include "commands/runs/run_id.h"
#include "platform/files.h"

namespace tw::commands::brief_interview {
namespace fs = std::filesystem;
namespace {

// Turns the run-id parser's refusal text into INVALID_RUN_ID; the parsed id, not the raw text, is
// what the registry is searched with.
Result<std::string, InterviewError> checked_run_id(std::string_view run_id) {
  auto id = runs::parse_run_id(run_id);
  if (!id) return Err{InterviewError{InterviewErrorCode::InvalidRunId, id.error()}};
  return std::move(id).value();
}

// Two failures: text that is no run id gives INVALID_RUN_ID, an id not registered in this process
// gives RUN_NOT_FOUND.
Result<std::shared_ptr<InterviewRecord>, InterviewError> find_interview(const InterviewRegistry& registry,
                                                                        std::string_view run_id) {
  auto id = checked_run_id(run_id);
  if (!id) return Err{id.error()};
  auto record = registry.find(*id);
  if (!record)
    return Err{InterviewError{InterviewErrorCode::RunNotFound,
                              base::format("No interview {:?} exists in this app session.", *id)}};
  return record;
}

ordered_json status_of(const InterviewRecord& record, std::string_view run_id) {
  // State and elapsed seconds come from the run cell at the current steady-clock time; the start
  // time comes from the record.
  auto [state, elapsed] = record.cell.snapshot(std::chrono::steady_clock::now());
  return to_json({std::string(run_id), record.brief_id, std::move(state), elapsed, record.started_at_ms});
}

}  // namespace

InterviewRegistry& interview_registry() {
  // Never deleted, so no destructor runs at exit; C++ creates a function-local static once even
  // when it is first reached from several threads.
  static InterviewRegistry* registry = new InterviewRegistry();  // lives as long as the process
  return *registry;
}

void remove_workdir(const fs::path& temp, std::string_view run_id, const fs::path& folder) {
  // The guard comes first, so a caller's wrong path only makes this a no-op.
  if (!workdir_removable(temp, run_id, folder)) return;
  std::error_code ignored;
  // The error_code form keeps remove_all from throwing; any failure is dropped.
  fs::remove_all(folder, ignored);  // a link in its place is removed itself, never followed
}

Result<ordered_json, InterviewError> start_interview(std::shared_ptr<app::App> app, InterviewRegistry& registry,
                                                     std::string_view brief_id_text, std::string_view run_id_text,
                                                     std::string kickoff, const InterviewOptions& options) {
  // Both ids are checked before anything touches the disk, so these refusals leave no folder
  // behind.
  auto run_id = checked_run_id(run_id_text);
  if (!run_id) return Err{run_id.error()};
  auto brief_id = runs::parse_id("Brief id", brief_id_text);
  if (!brief_id) return Err{InterviewError{InterviewErrorCode::InvalidBriefId, brief_id.error()}};

  const fs::path temp = app->temp_dir();
  const fs::path workdir = workdir_path(temp, *run_id);
  auto workdir_failed = [&](const platform::OsError& error) {
    return InterviewError{InterviewErrorCode::WorkdirFailed,
                          base::format("The interview needs an empty folder to run in and {} could not be created ({}). "
                                       "Start another interview — a fresh run id gets a fresh folder.",
                                       base::path_text(workdir), error.text())};
  };
  // Private to this user: the temporary folder is shared.
  if (auto made = platform::make_folder(workdir, 0700); !made) return Err{workdir_failed(made.error())};
  // Every refusal from here on takes the folder away again.
  auto refuse = [&](InterviewError error) -> Result<ordered_json, InterviewError> {
    remove_workdir(temp, *run_id, workdir);
    return Err{std::move(error)};
  };
  auto hold = platform::hold_folder(workdir);
  if (!hold) return refuse(workdir_failed(hold.error()));
  // Marked only once held, so that no sweep takes the folder between the two.
  if (auto marked = platform::make_new_file(workdir / kWorkdirMark, 0600); !marked)
    return refuse(workdir_failed(marked.error()));

  // Every check from here on runs after the folder exists, so each failure goes through refuse.
  auto cwd = proc::validate_run_folder(workdir.native());
  if (!cwd) return refuse(interview_setup_error(cwd.error()));
  // The kickoff is checked only now, so a refused kickoff also takes its folder away.
  auto prompt = check_message_text(std::move(kickoff));
  if (!prompt) return refuse(prompt.error());
  proc::ProcRequest request = claude::claude_request(claude::ClaudeMode::Interview, *prompt, *cwd);
  request.timeout = options.timeout;
  request.orphan_folder = workdir;  // should the program end while the session runs

  auto place = runs::take_run_place();
  if (!place) return refuse({InterviewErrorCode::SpawnSetupFailed, place.error()});
  // The queue gets kInterviewQueueSlots places, and the hold moves into the record so it lasts as
  // long as the record does.
  auto record = std::make_shared<InterviewRecord>(std::make_shared<proc::StdinQueue>(proc::kInterviewQueueSlots), *brief_id, workdir);
  record->workdir_hold = std::move(*hold);
  const auto refusal =
      registry.insert(*run_id, record, [&](const InterviewRecord& other) { return other.brief_id == record->brief_id; });
  if (refusal) {
    // Dropped before refuse removes the folder, so when nothing else owns the record its hold is
    // let go of first.
    record.reset();
    if (*refusal == InterviewRegistry::Refusal::IdTaken)
      return refuse({InterviewErrorCode::RunIdTaken,
                     base::format("Run id {:?} is already registered in this app session.", *run_id)});
    return refuse({InterviewErrorCode::RunAlreadyLive,
                   "An interview is already open for this brief. Finish or stop it first — two sessions proposing a "
                   "draft for the same brief would overwrite each other."});
  }

  // The session's folder goes once its end is recorded, and the hold on it with it.
  auto remove_folder = [app, record, id = *run_id] {
    remove_workdir(app->temp_dir(), id, record->workdir);
    record->workdir_hold.reset();
  };
  const std::string event = interview_event_name(*run_id);
  runs::start_run_worker(app, event, std::move(request), record, {"interview", record->queue, std::move(remove_folder)},
                         std::move(*place), options.spawn);

  // Built after the worker has started; startedAtMs is read from the record so the receipt matches
  // later status reports.
  ordered_json receipt = ordered_json::object();
  receipt["runId"] = *run_id;
  receipt["briefId"] = *brief_id;
  receipt["event"] = event;
  receipt["startedAtMs"] = record->started_at_ms;
  return receipt;
}

Result<ordered_json, InterviewError> send_interview_message(const InterviewRegistry& registry, std::string_view run_id,
                                                            std::string text) {
  auto record = find_interview(registry, run_id);
  if (!record) return Err{record.error()};
  const InterviewRecord& r = **record;
  // Liveness is checked before the text, so a message to an ended interview reports RUN_NOT_LIVE
  // even if its text would be refused.
  if (!r.cell.running())
    return Err{InterviewError{InterviewErrorCode::RunNotLive,
                              "This interview has ended, so there is nothing to send to. Start a new one."}};
  auto prompt = check_message_text(std::move(text));
  if (!prompt) return Err{prompt.error()};
  // false marks an ordinary line; abort queues true with no text as the close marker.
  auto queued = proc::queue_stdin_line(*r.queue, {false, claude::stream_json_user_line(*prompt)});
  // A queue that refuses the line, such as a full or closed one, gives SEND_FAILED with the
  // queue's own message.
  if (!queued) return Err{InterviewError{InterviewErrorCode::SendFailed, queued.error().message}};
  return status_of(r, run_id);
}

Result<ordered_json, InterviewError> interview_run_status(const InterviewRegistry& registry, std::string_view run_id) {
  auto record = find_interview(registry, run_id);
  if (!record) return Err{record.error()};
  return status_of(**record, run_id);
}

Result<ordered_json, InterviewError> abort_interview(const InterviewRegistry& registry, std::string_view run_id) {
  auto record = find_interview(registry, run_id);
  if (!record) return Err{record.error()};
  // A full or closed queue is passed over: the cancel ends the session anyway.
  (void)proc::queue_stdin_line(*(*record)->queue, {true, {}});
  // Cancelled after the marker is queued, so the session gets its close marker before it is
  // stopped.
  proc::cancel_proc(*(*record)->control);
  return status_of(**record, run_id);
}

void remove_orphaned_workdirs(const fs::path& temp) {
  // Folders of live interviews are held through workdir_hold, which is what keeps the sweep from
  // taking them.
  platform::remove_unheld_folders(temp, is_workdir_name, kWorkdirMark);
}

claude::PreflightRow interview_preflight_checks(const fs::path& temp, const claude::ProbeOptions& options) {
  // Passes straight through: the interview's preflight is just the claude probe run in the
  // temporary folder.
  return claude::claude_probe(temp, options);
}

}  // namespace tw::commands::brief_interview
