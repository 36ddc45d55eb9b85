#pragma once
// The brief interview's pure rules: its error record, work-folder names, the queue's refusals and the
// status JSON. Run ids, run states and the outcome mapping are those of every run.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "commands/claude/claude_request.h"
#include "commands/proc/proc_error.h"
#include "commands/runs/run_state.h"

namespace tw::commands::brief_interview {

using ordered_json = nlohmann::ordered_json;
using runs::RunState;

inline constexpr std::chrono::seconds kInterviewRunTimeout{3600};
inline constexpr std::string_view kWorkdirPrefix = "tarnwick-brief-";
// The file interview_start leaves in each work folder it makes: the start-up sweep takes no other folder.
inline constexpr std::string_view kWorkdirMark = ".tarnwick-workdir";

enum class InterviewErrorCode {
  InvalidRunId,
  InvalidBriefId,
  InvalidPrompt,
  RunAlreadyLive,
  RunIdTaken,
  RunNotFound,
  RunNotLive,
  SendFailed,
  WorkdirFailed,
  SpawnSetupFailed,
};
std::string_view code_name(InterviewErrorCode code);

using InterviewError = app::CommandError<InterviewErrorCode>;
nlohmann::json to_json(const InterviewError& error);

inline std::string interview_event_name(std::string_view run_id) { return "brief://" + std::string(run_id); }

// <base>/tarnwick-brief-<runId>
std::filesystem::path workdir_path(const std::filesystem::path& base, std::string_view run_id);
// A name workdir_path gives: the prefix and a usable run id.
bool is_workdir_name(std::string_view name);
// Only a folder of exactly the expected path whose name starts with the prefix may be removed.
bool workdir_removable(const std::filesystem::path& temp, std::string_view run_id, const std::filesystem::path& folder);

// "Could not set up the interview: {kind}: {message}"
InterviewError interview_setup_error(const proc::ProcError& error);

// A message text for the session, or "INVALID_PROMPT" with the refusal's message.
Result<claude::Prompt, InterviewError> check_message_text(std::string text);

struct InterviewStatusSnapshot {
  std::string run_id;
  std::string brief_id;
  RunState state;
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t started_at_ms = 0;
};
// {"runId", "briefId", "state", "elapsedSeconds", "startedAtMs"}
ordered_json to_json(const InterviewStatusSnapshot& snapshot);

}  // namespace tw::commands::brief_interview
