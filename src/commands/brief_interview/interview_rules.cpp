/*
 * Implements the interview's pure rules: a table mapping each error code to its wire name, the
 * error and status JSON builders, and the work-folder naming and removal test that interview_runs
 * relies on. No function here touches the disk; workdir_removable only compares paths and names.
 */
#include "commands/brief_interview/interview_rules.h"

#include <array>

#include "base/code_names.h"
#include "base/text.h"
#include "commands/runs/run_id.h"

namespace tw::commands::brief_interview {
namespace {

// Rows follow the enum's order; SpawnSetupFailed, the last enumerator, is passed both to the check
// below and to name_of in code_name.
constexpr auto kCodeNames = std::to_array<base::CodeName<InterviewErrorCode>>({
    {InterviewErrorCode::InvalidRunId, "INVALID_RUN_ID"},
    {InterviewErrorCode::InvalidBriefId, "INVALID_BRIEF_ID"},
    {InterviewErrorCode::InvalidPrompt, "INVALID_PROMPT"},
    {InterviewErrorCode::RunAlreadyLive, "RUN_ALREADY_LIVE"},
    {InterviewErrorCode::RunIdTaken, "RUN_ID_TAKEN"},
    {InterviewErrorCode::RunNotFound, "RUN_NOT_FOUND"},
    {InterviewErrorCode::RunNotLive, "RUN_NOT_LIVE"},
    {InterviewErrorCode::SendFailed, "SEND_FAILED"},
    {InterviewErrorCode::WorkdirFailed, "WORKDIR_FAILED"},
    {InterviewErrorCode::SpawnSetupFailed, "SPAWN_SETUP_FAILED"},
});
static_assert(base::lists_every_code(kCodeNames, InterviewErrorCode::SpawnSetupFailed));

}  // namespace

std::string_view code_name(InterviewErrorCode code) { return base::name_of(kCodeNames, code, InterviewErrorCode::SpawnSetupFailed); }

nlohmann::json to_json(const InterviewError& error) {
  return app::error_object(code_name(error.code), error.message);
}

std::filesystem::path workdir_path(const std::filesystem::path& base, std::string_view run_id) {
  // Example: base "/tmp" and run id "r1" give "/tmp/tarnwick-brief-r1"; the run id is not checked
  // here.
  return base / (std::string(kWorkdirPrefix) + std::string(run_id));
}

bool is_workdir_name(std::string_view name) {
  // Used by the orphan sweep to pick candidate folders: the rest of the name after the prefix must
  // parse as a run id.
  return name.starts_with(kWorkdirPrefix) && runs::parse_run_id(name.substr(kWorkdirPrefix.size())).ok();
}

bool workdir_removable(const std::filesystem::path& temp, std::string_view run_id, const std::filesystem::path& folder) {
  // Path comparison is lexical, so the same folder written another way, with ".." or a trailing
  // separator, is refused rather than removed.
  if (folder != workdir_path(temp, run_id)) return false;
  const std::string name = folder.filename().native();
  // The folder's own name is checked as well, so a removal never reaches past a folder carrying
  // the prefix.
  return base::is_valid_utf8(name) && name.size() >= kWorkdirPrefix.size() && name.starts_with(kWorkdirPrefix);
}

InterviewError interview_setup_error(const proc::ProcError& error) {
  return {InterviewErrorCode::SpawnSetupFailed, "Could not set up the interview: " + proc::fmt_proc_error(error)};
}

Result<claude::Prompt, InterviewError> check_message_text(std::string text) {
  auto prompt = claude::Prompt::parse(std::move(text));
  // The parse refusal's message is kept after the fixed lead-in, so the caller sees why the text
  // was refused.
  if (!prompt) return Err{InterviewError{InterviewErrorCode::InvalidPrompt, "That message cannot be sent: " + prompt.error().message}};
  return std::move(prompt).value();
}

ordered_json to_json(const InterviewStatusSnapshot& snapshot) {
  // ordered_json keeps keys in insertion order, so the status object always lists runId first and
  // startedAtMs last.
  ordered_json j = ordered_json::object();
  j["runId"] = snapshot.run_id;
  j["briefId"] = snapshot.brief_id;
  j["state"] = runs::to_json(snapshot.state);
  j["elapsedSeconds"] = snapshot.elapsed_seconds;
  j["startedAtMs"] = snapshot.started_at_ms;
  return j;
}

}  // namespace tw::commands::brief_interview
