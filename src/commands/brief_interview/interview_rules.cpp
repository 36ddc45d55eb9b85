#include "commands/brief_interview/interview_rules.h"

#include <array>

#include "base/text.h"

namespace tw::commands::brief_interview {

std::string_view code_name(InterviewErrorCode code) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "INVALID_RUN_ID", "INVALID_BRIEF_ID", "INVALID_PROMPT", "RUN_ALREADY_LIVE", "RUN_ID_TAKEN",
      "RUN_NOT_FOUND",  "RUN_NOT_LIVE",     "SEND_FAILED",    "WORKDIR_FAILED",   "SPAWN_SETUP_FAILED",
  };
  return kNames[static_cast<std::size_t>(code)];
}

nlohmann::json serialize_interview_error(const InterviewError& error) {
  return app::error_object(code_name(error.code), error.message);
}

std::filesystem::path workdir_path(const std::filesystem::path& base, std::string_view run_id) {
  return base / (std::string(kWorkdirPrefix) + std::string(run_id));
}

bool workdir_removable(const std::filesystem::path& temp, std::string_view run_id, const std::filesystem::path& folder) {
  if (folder != workdir_path(temp, run_id)) return false;
  const std::string name = folder.filename().native();
  return base::is_valid_utf8(name) && name.size() >= kWorkdirPrefix.size() && name.starts_with(kWorkdirPrefix);
}

InterviewError interview_setup_error(const proc::ProcError& error) {
  return {InterviewErrorCode::SPAWN_SETUP_FAILED, "Could not set up the interview: " + proc::fmt_proc_error(error)};
}

Result<proc::Prompt, InterviewError> check_message_text(std::string text) {
  auto prompt = proc::Prompt::parse(std::move(text));
  if (!prompt) return Err{InterviewError{InterviewErrorCode::INVALID_PROMPT, "That message cannot be sent: " + prompt.error().message}};
  return std::move(prompt).value();
}

ordered_json write_interview_status(const InterviewStatusSnapshot& snapshot) {
  ordered_json j = ordered_json::object();
  j["runId"] = snapshot.run_id;
  j["briefId"] = snapshot.brief_id;
  j["state"] = runs::run_state_json(snapshot.state);
  j["elapsedSeconds"] = snapshot.elapsed_seconds;
  j["startedAtMs"] = snapshot.started_at_ms;
  return j;
}

}  // namespace tw::commands::brief_interview
