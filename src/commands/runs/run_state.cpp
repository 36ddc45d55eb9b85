/*
 * Turns a run state into JSON and works out which ended state a finished runner call means, with
 * two clock helpers. Failures outside the child go through the same mapping as runner outcomes.
 */
#include "commands/runs/run_state.h"

namespace tw::commands::runs {

// Only the active variant's members are written; for example, Exited with code 3 gives
// {"kind":"exited","code":3}. elapsed_seconds is never included.
ordered_json to_json(const RunState& state) {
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
  // The failure is wrapped as an error outcome, so the kind goes through the same mapping as a
  // runner's own errors.
  return state_from_outcome(Err{proc::error_from_text(kind, message)}, elapsed_seconds);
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
      // A nonzero exit with no code recorded is reported as -1.
      s.exit_code = e.exit_code.value_or(-1);
      break;
    // A timeout and a kill both end as Aborted and differ only in the reason.
    case proc::ProcErrorKind::Timeout:
      s.kind = RunState::Kind::Aborted;
      s.reason = "timeout";
      break;
    case proc::ProcErrorKind::Killed:
      s.kind = RunState::Kind::Aborted;
      s.reason = "abort";
      break;
    // Every other kind is Failed, with the kind's name as the code and the error's own message.
    default:
      s.kind = RunState::Kind::Failed;
      s.failure_code = std::string(proc::kind_name(e.kind));
      s.failure_message = e.message;
      break;
  }
  return s;
}

std::uint64_t whole_seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // A reading at or before the start gives 0 instead of a negative value cast to unsigned; 2.9
  // seconds gives 2.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A wall clock before 1970 gives a negative count, so it is clamped to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tw::commands::runs
