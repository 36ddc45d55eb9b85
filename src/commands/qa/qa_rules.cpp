#include "commands/qa/qa_rules.h"

#include <array>
#include <exception>

#include "base/format.h"
#include "base/text.h"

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

std::optional<std::string_view> id_rule_reason(std::string_view id) {
  if (id.empty()) return "it is empty";
  // The length goes first, so a long id with bad characters hears about its length.
  if (id.size() > kRunIdMaxBytes) return "it is longer than 64 bytes";
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return "only letters, digits, - and _ are allowed";
  }
  return std::nullopt;
}

Result<std::string, std::string> parse_id(std::string_view label, std::string_view id) {
  if (auto reason = id_rule_reason(id)) return Err{base::format("{} {:?} is not usable: {}.", label, id, *reason)};
  return std::string(id);
}

QaError qa_setup_error(const proc::ProcError& error) {
  return {QaErrorCode::SPAWN_SETUP_FAILED, "Could not set up the QA run: " + proc::fmt_proc_error(error)};
}

ordered_json run_state_json(const RunState& state) {
  ordered_json j = ordered_json::object();
  switch (state.kind) {
    case RunState::Kind::Running: j["kind"] = "running"; break;
    case RunState::Kind::Exited:
      j["kind"] = "exited";
      j["code"] = state.exit_code;
      break;
    case RunState::Kind::Aborted:
      j["kind"] = "aborted";
      j["reason"] = state.reason;
      break;
    case RunState::Kind::Failed:
      j["kind"] = "failed";
      j["code"] = state.failure_code;
      j["message"] = state.failure_message;
      break;
  }
  return j;
}

RunState failed_state(proc::ProcErrorKind kind, std::string_view message, std::uint64_t elapsed_seconds) {
  return state_from_outcome(Err{proc::error_from_text(kind, message)}, elapsed_seconds);
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

RunState state_from_outcome(const Result<Unit, proc::ProcError>& outcome, std::uint64_t elapsed_seconds) {
  RunState s;
  s.elapsed_seconds = elapsed_seconds;
  if (outcome.ok()) {
    s.kind = RunState::Kind::Exited;
    s.exit_code = 0;
    return s;
  }
  const proc::ProcError& e = outcome.error();
  switch (e.kind) {
    case proc::ProcErrorKind::NonzeroExit:
      s.kind = RunState::Kind::Exited;
      s.exit_code = e.exit_code.value_or(-1);
      break;
    case proc::ProcErrorKind::Timeout:
      s.kind = RunState::Kind::Aborted;
      s.reason = "timeout";
      break;
    case proc::ProcErrorKind::Killed:
      s.kind = RunState::Kind::Aborted;
      s.reason = "abort";
      break;
    default:
      s.kind = RunState::Kind::Failed;
      s.failure_code = std::string(proc::kind_name(e.kind));
      s.failure_message = e.message;
      break;
  }
  return s;
}

std::uint64_t whole_seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

std::optional<std::uint64_t> file_time_to_unix_ms(const timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

ordered_json write_qa_status(const QaStatusSnapshot& snapshot) {
  ordered_json j = ordered_json::object();
  j["runId"] = snapshot.run_id;
  j["state"] = run_state_json(snapshot.state);
  j["elapsedSeconds"] = snapshot.elapsed_seconds;
  j["startedAtMs"] = snapshot.started_at_ms;
  return j;
}

}  // namespace tw::commands::qa
