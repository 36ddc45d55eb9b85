/*
 * Checks the rules behind brief interviews that need no running process. These are the working
 * folder's name under the temporary folder and whether a given folder is the one a run may remove,
 * the JSON and wire names of errors and status, and the event name of a run. The prompt check is
 * also covered: it refuses blank text but keeps the spaces around accepted text.
 */
#include "commands/brief_interview/interview_rules.h"

#include <gtest/gtest.h>

namespace tw::commands::brief_interview {
namespace {
namespace fs = std::filesystem;

TEST(Workdir, NameAndTheShapeThatMayBeRemoved) {
  EXPECT_EQ(workdir_path("/tmp", "iv-7"), fs::path("/tmp/tarnwick-brief-iv-7"));
  struct Case {
    fs::path temp;
    const char* run_id;
    fs::path folder;
    bool removable;
  };
  // A folder is removable only when it is exactly the temporary folder joined with the prefixed
  // run id. A different id, another parent or an id with "../" is refused, while an empty id still
  // names the bare prefix folder.
  const Case cases[] = {
      {"/tmp", "iv-7", "/tmp/tarnwick-brief-iv-7", true},
      {"/tmp", "iv-7", "/tmp/tarnwick-brief-iv-8", false},
      {"/tmp", "iv-7", "/var/tmp/tarnwick-brief-iv-7", false},
      {"/tmp", "", "/tmp/tarnwick-brief-", true},
      {"/tmp", "../x", "/tmp/tarnwick-brief-../x", false},  // the name is "x"
      {"/", "", "/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(workdir_removable(c.temp, c.run_id, c.folder), c.removable) << c.temp << " " << c.run_id << " " << c.folder;
}

TEST(InterviewRecords, ErrorsMessagesAndStatus) {
  EXPECT_EQ(to_json({InterviewErrorCode::WorkdirFailed, "m"}).dump(),
            R"({"code":"WORKDIR_FAILED","message":"m"})");
  EXPECT_EQ(code_name(InterviewErrorCode::InvalidRunId), "INVALID_RUN_ID");
  EXPECT_EQ(code_name(InterviewErrorCode::SpawnSetupFailed), "SPAWN_SETUP_FAILED");
  EXPECT_EQ(interview_event_name("iv-1"), "brief://iv-1");
  // The setup error message joins a fixed lead, the name of the process error's kind and that
  // error's text.
  EXPECT_EQ(interview_setup_error(proc::error_from_text(proc::ProcErrorKind::CwdNotFound, "Nothing.")).message,
            "Could not set up the interview: CwdNotFound: Nothing.");
  EXPECT_EQ(to_json({"iv", "b-1", RunState{}, 2, 9}).dump(),
            R"({"runId":"iv","briefId":"b-1","state":{"kind":"running"},"elapsedSeconds":2,"startedAtMs":9})");

  auto blank = check_message_text(" \n\t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, InterviewErrorCode::InvalidPrompt);
  // The refused text is quoted with escapes, so the newline and tab show in the message.
  EXPECT_EQ(blank.error().message, "That message cannot be sent: prompt \" \\n\\t\" is not usable: it is empty.");
  EXPECT_EQ(check_message_text(" hi ")->text(), " hi ");
}

}  // namespace
}  // namespace tw::commands::brief_interview
