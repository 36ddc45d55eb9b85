/*
 * Tests the plain helpers behind QA runs: turning file times into Unix milliseconds, the kickoff
 * prompt's length, the event name built from a run id, and the JSON and text forms of run states,
 * error codes and setup errors.
 */
#include "commands/qa/qa_rules.h"

#include <gtest/gtest.h>

namespace tw::commands::qa {
namespace {

using proc::ProcErrorKind;

TEST(Times, FileTimesBefore1970HaveNone) {
  // A negative seconds value gives no time at all, even when the nanosecond part is large.
  EXPECT_EQ(file_time_to_unix_ms({-1, 999999999}), std::nullopt);
  EXPECT_EQ(file_time_to_unix_ms({0, 0}), 0u);
  // Nanoseconds are cut off, not rounded: 123999999 ns adds 123 ms, giving 1700000000123.
  EXPECT_EQ(file_time_to_unix_ms({1700000000, 123999999}), 1700000000123u);
  EXPECT_GT(runs::now_unix_ms(), 1700000000000u);
}

TEST(QaRecords, TheKickoffAndTheWireForms) {
  EXPECT_EQ(std::string_view(kQaKickoffPrompt).size(), 366u);
  EXPECT_EQ(qa_event_name("r-1"), "qa://r-1");
  EXPECT_EQ(to_json({"r", runs::RunState{runs::RunState::Kind::Aborted, 0, "abort"}, 4, 17}).dump(),
            R"({"runId":"r","state":{"kind":"aborted","reason":"abort"},"elapsedSeconds":4,"startedAtMs":17})");
  EXPECT_EQ(to_json({QaErrorCode::RunNotFound, "No."}).dump(), R"({"code":"RUN_NOT_FOUND","message":"No."})");
  EXPECT_EQ(code_name(QaErrorCode::PathEmpty), "PATH_EMPTY");
  EXPECT_EQ(code_name(QaErrorCode::SpawnSetupFailed), "SPAWN_SETUP_FAILED");
  EXPECT_EQ(qa_setup_error(proc::error_from_text(ProcErrorKind::CwdNotFound, "Nothing exists at /x.")).message,
            "Could not set up the QA run: CwdNotFound: Nothing exists at /x.");
}

}  // namespace
}  // namespace tw::commands::qa
