#pragma once
// The QA family's pure rules: the error record, the status JSON and file-time conversion.
#include <nlohmann/json.hpp>
#include <ctime>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "base/result.h"
#include "commands/proc/proc_error.h"
#include "commands/runs/run_state.h"

namespace tw::commands::qa {

using ordered_json = nlohmann::ordered_json;

inline constexpr std::chrono::seconds kQaRunTimeout{5400};
inline constexpr char kQaReportFile[] = "QA-REPORT.md";
inline constexpr char kInternalTestFile[] = "INTERNAL-TEST.md";
inline constexpr std::size_t kQaReportMaxBytes = 2u << 20;

// The whole instruction a QA run gets on its standard input.
inline constexpr char kQaKickoffPrompt[] =
    "Run the tw-qa skill for the project in the current working directory. Follow the repository's tw-qa law "
    "exactly as written: spawn the adversarial QA dimensions it prescribes, verify every finding before it is "
    "recorded, and write the versioned QA-REPORT.md at the project root. Work non-interactively: if a step cannot "
    "proceed, record that in the report and continue.";

enum class QaErrorCode {
  PathEmpty,
  PathNotFound,
  PathNotADirectory,
  NotAGitRepo,
  InsideOsRepo,
  InvalidRunId,
  RunAlreadyLive,
  RunIdTaken,
  RunNotFound,
  ReportMissing,
  ReportNotAFile,
  ReportOutsideRoot,
  ReportTooLarge,
  ReportUnreadable,
  StoreUnreadable,
  SpawnSetupFailed,
};
std::string_view code_name(QaErrorCode code);

using QaError = app::CommandError<QaErrorCode>;
nlohmann::json to_json(const QaError& error);

// "Could not set up the QA run: {kind}: {message}"
QaError qa_setup_error(const proc::ProcError& error);

inline std::string qa_event_name(std::string_view run_id) { return "qa://" + std::string(run_id); }

// A file time as Unix milliseconds; none before 1970.
std::optional<std::uint64_t> file_time_to_unix_ms(const std::timespec& t);
struct QaStatusSnapshot {
  std::string run_id;
  runs::RunState state;
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t started_at_ms = 0;
};
// {"runId", "state", "elapsedSeconds", "startedAtMs"}
ordered_json to_json(const QaStatusSnapshot& snapshot);

}  // namespace tw::commands::qa
