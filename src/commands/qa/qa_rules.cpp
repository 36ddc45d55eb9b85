/*
 * Gives each QA error code its wire name and builds error objects from it, files process set-up
 * failures under SpawnSetupFailed, turns a file time into Unix milliseconds, and writes a status
 * snapshot as JSON.
 */
#include "commands/qa/qa_rules.h"

#include <array>

#include "base/code_names.h"

namespace tw::commands::qa {
namespace {

constexpr auto kCodeNames = std::to_array<base::CodeName<QaErrorCode>>({
    {QaErrorCode::PathEmpty, "PATH_EMPTY"},
    {QaErrorCode::PathNotFound, "PATH_NOT_FOUND"},
    {QaErrorCode::PathNotADirectory, "PATH_NOT_A_DIRECTORY"},
    {QaErrorCode::NotAGitRepo, "NOT_A_GIT_REPO"},
    {QaErrorCode::InsideOsRepo, "INSIDE_OS_REPO"},
    {QaErrorCode::InvalidRunId, "INVALID_RUN_ID"},
    {QaErrorCode::RunAlreadyLive, "RUN_ALREADY_LIVE"},
    {QaErrorCode::RunIdTaken, "RUN_ID_TAKEN"},
    {QaErrorCode::RunNotFound, "RUN_NOT_FOUND"},
    {QaErrorCode::ReportMissing, "REPORT_MISSING"},
    {QaErrorCode::ReportNotAFile, "REPORT_NOT_A_FILE"},
    {QaErrorCode::ReportOutsideRoot, "REPORT_OUTSIDE_ROOT"},
    {QaErrorCode::ReportTooLarge, "REPORT_TOO_LARGE"},
    {QaErrorCode::ReportUnreadable, "REPORT_UNREADABLE"},
    {QaErrorCode::StoreUnreadable, "STORE_UNREADABLE"},
    {QaErrorCode::SpawnSetupFailed, "SPAWN_SETUP_FAILED"},
});
// Checked at compile time, with SpawnSetupFailed, the last enumerator of QaErrorCode, as the bound
// for the table.
static_assert(base::lists_every_code(kCodeNames, QaErrorCode::SpawnSetupFailed));

}  // namespace

std::string_view code_name(QaErrorCode code) { return base::name_of(kCodeNames, code, QaErrorCode::SpawnSetupFailed); }

nlohmann::json to_json(const QaError& error) { return app::error_object(code_name(error.code), error.message); }

// Whatever kind the process error has, the QA code is SpawnSetupFailed; the kind survives only
// inside the message text.
QaError qa_setup_error(const proc::ProcError& error) {
  return {QaErrorCode::SpawnSetupFailed, "Could not set up the QA run: " + proc::fmt_proc_error(error)};
}

std::optional<std::uint64_t> file_time_to_unix_ms(const std::timespec& t) {
  // A negative second count (before 1970) gives none instead of wrapping to a huge value in the
  // unsigned cast.
  if (t.tv_sec < 0) return std::nullopt;
  // Sub-millisecond parts are dropped: tv_sec 1 and tv_nsec 999999999 give 1000 + 999 = 1999.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
}

// ordered_json keeps the keys in the order they are set here, and the state takes its own shape
// from runs::to_json.
ordered_json to_json(const QaStatusSnapshot& snapshot) {
  ordered_json j = ordered_json::object();
  j["runId"] = snapshot.run_id;
  j["state"] = runs::to_json(snapshot.state);
  j["elapsedSeconds"] = snapshot.elapsed_seconds;
  j["startedAtMs"] = snapshot.started_at_ms;
  return j;
}

}  // namespace tw::commands::qa
