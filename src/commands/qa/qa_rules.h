#pragma once
// The QA family's pure rules: run ids, the error record, run states and their JSON, the outcome of a
// finished run, elapsed time and file-time conversion. Shared with the brief interviews.
#include <nlohmann/json.hpp>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "base/result.h"
#include "commands/proc/proc.h"

namespace tw::commands::qa {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::chrono::seconds kQaRunTimeout{5400};
inline constexpr std::chrono::seconds kVersionProbeTimeout{20};
inline constexpr char kQaReportFile[] = "QA-REPORT.md";
inline constexpr char kInternalTestFile[] = "INTERNAL-TEST.md";
inline constexpr std::size_t kQaReportMaxBytes = 2u << 20;
inline constexpr std::size_t kRunIdMaxBytes = 64;

// The whole instruction a QA run gets on its standard input.
inline constexpr char kQaKickoffPrompt[] =
    "Run the tw-qa skill for the project in the current working directory. Follow the repository's tw-qa law "
    "exactly as written: spawn the adversarial QA dimensions it prescribes, verify every finding before it is "
    "recorded, and write the versioned QA-REPORT.md at the project root. Work non-interactively: if a step cannot "
    "proceed, record that in the report and continue.";

enum class QaErrorCode {
  PATH_EMPTY,
  PATH_NOT_FOUND,
  PATH_NOT_A_DIRECTORY,
  NOT_A_GIT_REPO,
  INSIDE_OS_REPO,
  INVALID_RUN_ID,
  RUN_ALREADY_LIVE,
  RUN_ID_TAKEN,
  RUN_NOT_FOUND,
  REPORT_MISSING,
  REPORT_NOT_A_FILE,
  REPORT_OUTSIDE_ROOT,
  REPORT_TOO_LARGE,
  REPORT_UNREADABLE,
  STORE_UNREADABLE,
  SPAWN_SETUP_FAILED,
};
std::string_view code_name(QaErrorCode code);

using QaError = app::CommandError<QaErrorCode>;
nlohmann::json serialize_qa_error(const QaError& error);

// The reason an id breaks the run-id rule (1 to 64 bytes of ASCII letters, digits, "-" and "_"), or none.
std::optional<std::string_view> id_rule_reason(std::string_view id);
// "{label} {id:?} is not usable: {reason}." for an id that breaks the rule; the id itself otherwise.
Result<std::string, std::string> parse_id(std::string_view label, std::string_view id);
inline Result<std::string, std::string> parse_run_id(std::string_view id) { return parse_id("Run id", id); }

// "Could not set up the QA run: {kind}: {message}"
QaError qa_setup_error(const proc::ProcError& error);

inline std::string qa_event_name(std::string_view run_id) { return "qa://" + std::string(run_id); }

// A run's state; the ended variants carry the elapsed seconds frozen when the runner returned.
struct RunState {
  enum class Kind { Running, Exited, Aborted, Failed };
  Kind kind = Kind::Running;
  std::int32_t exit_code = 0;  // Exited
  std::string reason;          // Aborted: "abort" or "timeout"
  std::string failure_code;    // Failed: the runner's error kind
  std::string failure_message;
  std::uint64_t elapsed_seconds = 0;

  bool running() const { return kind == Kind::Running; }
};

// {"kind": ...} with the variant's members in order.
ordered_json run_state_json(const RunState& state);

// What a finished runner call means for the run.
RunState state_from_outcome(const Result<Unit, proc::ProcError>& outcome, std::uint64_t elapsed_seconds);
// A run that failed outside its child (its worker could not start, or stopped on an exception).
RunState failed_state(proc::ProcErrorKind kind, std::string_view message, std::uint64_t elapsed_seconds);
// The text of the exception being handled, for such a failure's message; call only inside a catch block.
std::string current_exception_text();

// Whole seconds (fractions dropped) between two monotonic readings.
std::uint64_t whole_seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// A file time as Unix milliseconds; none before 1970.
std::optional<std::uint64_t> file_time_to_unix_ms(const timespec& t);
// The wall clock now in Unix milliseconds; 0 before 1970.
std::uint64_t now_unix_ms();

// A path as text for messages: its bytes decoded as UTF-8, invalid ones replaced.
std::string path_text(const std::filesystem::path& path);

struct QaStatusSnapshot {
  std::string run_id;
  RunState state;
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t started_at_ms = 0;
};
// {"runId", "state", "elapsedSeconds", "startedAtMs"}
ordered_json write_qa_status(const QaStatusSnapshot& snapshot);

}  // namespace tw::commands::qa
