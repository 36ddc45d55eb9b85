#pragma once
// Brief interviews: the process-wide registry, start, send, status, abort and the work folder's guarded
// removal.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "commands/brief_interview/interview_rules.h"
#include "commands/claude/claude_probe.h"
#include "commands/proc/stdin_queue.h"
#include "commands/runs/run_registry.h"
#include "commands/runs/run_worker.h"
#include "platform/held_folders.h"

namespace tw::commands::brief_interview {

struct InterviewRecord : runs::RunRecord {
  InterviewRecord(std::shared_ptr<proc::StdinQueue> q, std::string brief, std::filesystem::path folder)
      : queue(std::move(q)), brief_id(std::move(brief)), workdir(std::move(folder)) {}

  const std::shared_ptr<proc::StdinQueue> queue;  // the sending side, kept for the life of the process
  const std::string brief_id;
  const std::filesystem::path workdir;  // as built, not canonical
  // Keeps a later start of the program from taking the folder for a killed program's leftover; let go
  // of once the worker has removed the folder.
  platform::UniqueFd workdir_hold;
};

using InterviewRegistry = runs::RunRegistry<InterviewRecord>;
InterviewRegistry& interview_registry();  // the one of this process

struct InterviewOptions {
  std::chrono::nanoseconds timeout = kInterviewRunTimeout;
  runs::RunSpawner spawn;  // empty: runtime::spawn_blocking
};

// Creates the work folder in app->temp_dir(), registers the interview and hands the session off; resolves with
// {"runId", "briefId", "event", "startedAtMs"}. A refusal after the folder was made removes it again.
Result<ordered_json, InterviewError> start_interview(std::shared_ptr<app::App> app, InterviewRegistry& registry,
                                                     std::string_view brief_id, std::string_view run_id,
                                                     std::string kickoff, const InterviewOptions& options = {});
Result<ordered_json, InterviewError> send_interview_message(const InterviewRegistry& registry, std::string_view run_id,
                                                            std::string text);
Result<ordered_json, InterviewError> interview_run_status(const InterviewRegistry& registry, std::string_view run_id);
// Queues the close marker, then cancels the session.
Result<ordered_json, InterviewError> abort_interview(const InterviewRegistry& registry, std::string_view run_id);

// Removes `folder` with everything in it when it is exactly <temp>/tarnwick-brief-<runId>; never fails.
void remove_workdir(const std::filesystem::path& temp, std::string_view run_id, const std::filesystem::path& folder);

// Removes the work folders in `temp` that no live interview holds: what a killed program left behind. A
// folder counts as one only by the name start_interview gives it and the mark it leaves in it.
void remove_orphaned_workdirs(const std::filesystem::path& temp);

// `claude --version` in the temporary folder: the one row of the interview preflight.
claude::PreflightRow interview_preflight_checks(const std::filesystem::path& temp, const claude::ProbeOptions& options = {});

}  // namespace tw::commands::brief_interview
