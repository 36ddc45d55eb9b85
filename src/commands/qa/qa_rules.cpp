#include "commands/qa/qa_rules.h"

#include <array>

namespace tw::commands::qa {

std::string_view code_name(QaErrorCode code) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "PATH_EMPTY",        "PATH_NOT_FOUND",    "PATH_NOT_A_DIRECTORY", "NOT_A_GIT_REPO",
      "INSIDE_OS_REPO",    "INVALID_RUN_ID",    "RUN_ALREADY_LIVE",     "RUN_ID_TAKEN",
      "RUN_NOT_FOUND",     "REPORT_MISSING",    "REPORT_NOT_A_FILE",    "REPORT_OUTSIDE_ROOT",
      "REPORT_TOO_LARGE",  "REPORT_UNREADABLE", "STORE_UNREADABLE",     "SPAWN_SETUP_FAILED",
  };
  return kNames[static_cast<std::size_t>(code)];
}

nlohmann::json serialize_qa_error(const QaError& error) { return app::error_object(code_name(error.code), error.message); }

QaError qa_setup_error(const proc::ProcError& error) {
  return {QaErrorCode::SPAWN_SETUP_FAILED, "Could not set up the QA run: " + proc::fmt_proc_error(error)};
}

std::optional<std::uint64_t> file_time_to_unix_ms(const std::timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
}

ordered_json write_qa_status(const QaStatusSnapshot& snapshot) {
  ordered_json j = ordered_json::object();
  j["runId"] = snapshot.run_id;
  j["state"] = runs::run_state_json(snapshot.state);
  j["elapsedSeconds"] = snapshot.elapsed_seconds;
  j["startedAtMs"] = snapshot.started_at_ms;
  return j;
}

}  // namespace tw::commands::qa
