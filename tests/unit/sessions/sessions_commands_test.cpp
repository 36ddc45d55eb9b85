/*
 * Runs the two session commands end to end against a temporary home folder.
 * summarize_claude_sessions checks a folder against the projects root under the home and
 * summarises its log files. pick_claude_projects_dir asks a folder dialog and applies the same
 * checks. The SessionsCommands fixture builds a FakeApp whose home holds
 * .claude/projects/-work-demo, runs each command to completion with runtime::block_on and parses
 * the JSON outcome. Tests lay out real files, folders, links, a FIFO and sparse files, then check
 * the error code and message or the counts in the record.
 */
#include "commands/sessions/sessions_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "commands/sessions/session_log.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::commands::sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A minimal counted line: an assistant type and a timestamp.
const std::string kLine = R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z"})";

// Builds a line of the given type at 2026-01-01T00:mm:00Z with string content, so a user line from
// it is a prompt. The minute must fit the two-digit field, 0 to 59, and type is copied by its
// length.
std::string line_at(int minute, std::string_view type = "assistant") {
  char buf[160];
  std::snprintf(buf, sizeof buf, R"({"type":"%.*s","timestamp":"2026-01-01T00:%02d:00Z","message":{"content":"x"}})",
                static_cast<int>(type.size()), type.data(), minute);
  return buf;
}

class SessionsCommands : public ::testing::Test {
 protected:
  // home is a plain member on the FakeApp, so tests reset or replace it to reach the home checks.
  SessionsCommands() : app_(std::make_shared<test::FakeApp>(temp_ / "app")) {
    fs::create_directories(temp_ / "app");
    fs::create_directories(project());
    app_->home = temp_ / "home";
  }

  // The projects root that folders are checked against; project() is the one folder directly
  // inside it that the fixture creates.
  fs::path root() const { return temp_ / "home" / ".claude" / "projects"; }
  fs::path project() const { return root() / "-work-demo"; }

  app::Outcome summarize(const std::string& dir) {
    // The folder goes in as the dir input, and block_on waits for the command's outcome.
    return runtime::block_on(summarize_claude_sessions(app::CommandInput{app_, {{"dir", dir}}}));
  }
  // Expects success, printing the outcome text if it failed, and returns the parsed record.
  json summary(const std::string& dir) {
    const app::Outcome out = summarize(dir);
    EXPECT_TRUE(out.ok) << out.json_text;
    return json::parse(out.json_text);
  }
  // Tests queue dialog answers on the FakeApp before calling this.
  app::Outcome pick() { return runtime::block_on(pick_claude_projects_dir(app::CommandInput{app_})); }

  test::TempDir temp_;
  std::shared_ptr<test::FakeApp> app_;
};

// Expects a failed outcome and returns its error object.
json rejection(const app::Outcome& out) {
  EXPECT_FALSE(out.ok);
  return json::parse(out.json_text);
}

TEST_F(SessionsCommands, ValidatesTheFolderAgainstTheProjectsRoot) {
  fs::create_directories(project() / "deeper");
  fs::create_directories(temp_ / "elsewhere");
  fs::create_symlink(temp_ / "elsewhere", root() / "link-out");
  test::write_file(root() / "file.txt", "x");
  const std::string r = root().string(), p = project().string();
  struct Case {
    std::string dir;
    const char* code;
    std::string message;
  };
  // Cases: only blanks, a missing path, a file, the root itself, a path that sits two levels deep
  // once . and .. are resolved, a link that resolves outside the root, and a path with an embedded
  // NUL. The NUL path's lookup fails with os error 22 yet is reported as PATH_NOT_FOUND.
  const Case cases[] = {
      {" \t\xE3\x80\x80", "PATH_EMPTY", "No Claude Code project folder is bound. Choose one in Settings."},
      {r + "/missing", "PATH_NOT_FOUND",
       "Nothing exists at " + r +
           "/missing (No such file or directory (os error 2)). The folder may have been moved or "
           "cleared."},
      {r + "/file.txt", "PATH_NOT_A_DIRECTORY", r + "/file.txt is a file, not a folder."},
      {r, "IS_PROJECTS_ROOT",
       r + " is the folder that holds every project's session logs. Pick the one folder inside it that belongs to this "
           "project."},
      {p + "/./../-work-demo/deeper", "NOT_A_CLAUDE_PROJECTS_DIR",
       p + "/deeper sits deeper than one folder inside " + r +
           ". A Claude Code project's session logs live directly in it."},
      {r + "/link-out", "NOT_A_CLAUDE_PROJECTS_DIR",
       (temp_ / "elsewhere").string() + " is not inside " + r +
           ". Session metrics are read only from Claude Code's own log folders — nothing else on the disk is reachable "
           "from this screen."},
      {p + std::string("\0/x", 3), "PATH_NOT_FOUND",
       "Nothing exists at " + p + std::string("\0/x", 3) +
           " (Invalid argument (os error 22)). The folder may have been "
           "moved or cleared."},
  };
  for (const Case& c : cases) {
    const json err = rejection(summarize(c.dir));
    EXPECT_EQ(err["code"], c.code) << c.dir;
    EXPECT_EQ(err["message"], c.message) << c.dir;
    // Each error holds exactly code and message.
    EXPECT_EQ(err.size(), 2u);
  }
  // The trailing slash is dropped from the dir the record reports.
  EXPECT_EQ(summary(p + "/")["dir"], p);
}

TEST_F(SessionsCommands, RefusesWithoutAHomeOrAProjectsRoot) {
  // With no home both commands refuse, and pick opens no dialog, as the empty request list below
  // shows.
  app_->home.reset();
  json err = rejection(summarize(project().string()));
  EXPECT_EQ(err["code"], "NO_HOME_DIR");
  EXPECT_EQ(rejection(pick())["code"], "NO_HOME_DIR");

  // A home without the projects root gives PROJECTS_ROOT_MISSING, with the root path and the
  // system error in the message.
  app_->home = temp_ / "nobody";
  err = rejection(summarize(project().string()));
  EXPECT_EQ(err["code"], "PROJECTS_ROOT_MISSING");
  EXPECT_EQ(err["message"], (temp_ / "nobody" / ".claude" / "projects").string() +
                                " does not exist or cannot be read (No such file or directory (os error 2)). Claude "
                                "Code writes its session logs there the first time it runs on this machine.");
  EXPECT_TRUE(app_->dialog_requests().empty());
}

TEST_F(SessionsCommands, CollectsOnlyDirectLogFilesAndSkipsWhatCannotBeRead) {
  const fs::path p = project();
  test::write_file(p / "a.JSONL", line_at(1) + "\n");
  test::write_file(p / "b.jsonl", line_at(2) + "\n");
  test::write_file(p / ".jsonl", line_at(3) + "\n");
  test::write_file(p / "a.jsonl.bak", line_at(4) + "\n");
  test::write_file(p / "a.json", line_at(5) + "\n");
  test::write_file(p / "sub" / "c.jsonl", line_at(6) + "\n");
  fs::create_directories(p / "x.jsonl");
  ASSERT_EQ(::mkfifo((p / "fifo.jsonl").c_str(), 0600), 0);  // opening it for a read would wait for a writer
  test::write_file(temp_ / "outside.jsonl", line_at(7) + "\n");
  fs::create_symlink(temp_ / "outside.jsonl", p / "out.jsonl");
  fs::create_symlink(p / "b.jsonl", p / "twin.jsonl");  // a link inside the folder is still a link
  fs::create_symlink(p / "gone", p / "dangling.jsonl");

  // Only direct entries whose names pass is_log_file_name are seen, so .jsonl, .bak, .json and
  // sub/c.jsonl are not. Of the seven seen, the folder, the FIFO and the three links are skipped,
  // leaving a.JSONL and b.jsonl as two one-line sessions.
  const json s = summary(p.string());
  EXPECT_EQ(s["filesSeen"], 7);  // a.JSONL b x fifo out twin dangling
  EXPECT_EQ(s["filesSkipped"], 5);
  EXPECT_EQ(s["sessionCount"], 2);
  EXPECT_EQ(s["linesParsed"], 2);
  // The window spans the earliest and latest timestamps read: minutes 1 and 2.
  EXPECT_EQ(s["windowStart"], "2026-01-01T00:01:00Z");
  EXPECT_EQ(s["windowEnd"], "2026-01-01T00:02:00Z");
}

TEST_F(SessionsCommands, ReadsAFileOfExactlyTheSizeLimitAndSkipsOneByteMore) {
  // Writes one line, then truncate extends the file to the given size; the rest reads as zero
  // bytes.
  const auto sparse = [&](const fs::path& file, off_t size) {
    test::write_file(file, kLine + "\n");
    ASSERT_EQ(::truncate(file.c_str(), size), 0);
  };
  sparse(project() / "exact.jsonl", static_cast<off_t>(kMaxSessionFileBytes));
  sparse(project() / "over.jsonl", static_cast<off_t>(kMaxSessionFileBytes) + 1);
  const json s = summary(project().string());
  // exact is read and over is skipped on its size, so only exact's line is parsed.
  EXPECT_EQ(s["filesSeen"], 2);
  EXPECT_EQ(s["filesSkipped"], 1);
  EXPECT_EQ(s["linesParsed"], 1);
  EXPECT_EQ(s["linesSkipped"], 1);  // the zeros after the line: one line far over the line limit
}

TEST_F(SessionsCommands, LooksAtNoMoreThanTwentyThousandLogs) {
  // 20'001 empty files, one past the cap. Empty files add no session, so only filesSeen shows the
  // cap.
  for (int i = 0; i <= 20'000; ++i) {
    const std::string name = (project() / base::format("s{}.jsonl", i)).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const json s = summary(project().string());
  EXPECT_EQ(s["filesSeen"], 20'000);
  EXPECT_EQ(s["filesSkipped"], 0);
  EXPECT_EQ(s["sessionCount"], 0);
}

TEST_F(SessionsCommands, CountsEachSubagentLogIntoTheSessionItBelongsTo) {
  const fs::path p = project();
  // Builds a usage line in minutes 0 to 9: the minute is appended after a literal 0, so it must be
  // a single digit.
  const auto usage_at = [](int minute, const char* id, int in, int out) {
    return R"({"type":"assistant","timestamp":"2026-01-01T00:0)" + std::to_string(minute) +
           R"(:00Z","message":{"id":")" + id + R"(","model":"claude-sonnet-4","usage":{"input_tokens":)" +
           std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) + "}}}";
  };
  // A sidechain user line: it is counted and joins the timeline, but it is not a prompt.
  const std::string sidechain = R"({"type":"user","isSidechain":true,"timestamp":"2026-01-01T00:02:00Z",)"
                                R"("message":{"content":"look around"}})";
  // The session's own log: a prompt and one answer.
  test::write_file(p / "s1.jsonl", line_at(0, "user") + "\n" + usage_at(1, "m1", 30, 20) + "\n");
  // Its subagent works at minutes 2 and 3, inside the same session.
  test::write_file(p / "s1" / "subagents" / "agent-a1.jsonl", sidechain + "\n" + usage_at(3, "m2", 12, 7) + "\n");
  // These are not counted: a non-log name in subagents, a log in another subfolder, a log one
  // level below subagents, logs outside the project, and subagents folders reached through links.
  test::write_file(p / "s1" / "subagents" / "notes.txt", usage_at(4, "m3", 1000, 1000) + "\n");
  test::write_file(p / "s1" / "tool-results" / "t.jsonl", usage_at(4, "m4", 1000, 1000) + "\n");
  test::write_file(p / "s1" / "subagents" / "deeper" / "agent-x.jsonl", usage_at(4, "m5", 1000, 1000) + "\n");
  test::write_file(temp_ / "outside" / "subagents" / "agent-o.jsonl", usage_at(4, "m6", 1000, 1000) + "\n");
  test::write_file(temp_ / "outside.jsonl", usage_at(4, "m7", 1000, 1000) + "\n");
  fs::create_symlink(temp_ / "outside", p / "s3");  // neither a session folder nor its subagents folder is a link
  fs::create_directories(p / "s4");
  fs::create_symlink(temp_ / "outside" / "subagents", p / "s4" / "subagents");
  fs::create_symlink(temp_ / "outside.jsonl", p / "s1" / "subagents" / "agent-l.jsonl");  // collected, then skipped
  // A subagent log whose session's own log is gone still makes a session.
  test::write_file(p / "s2" / "subagents" / "agent-b.jsonl", usage_at(5, "m8", 1, 1) + "\n");

  const json s = summary(p.string());
  EXPECT_EQ(s["filesSeen"], 4);  // s1.jsonl, agent-a1, agent-l, agent-b
  EXPECT_EQ(s["filesSkipped"], 1);
  // s1 with its subagent log makes one session, and s2's lone subagent log another.
  EXPECT_EQ(s["sessionCount"], 2);
  // One touchpoint per session, from each session's first event.
  EXPECT_EQ(s["touchpointCount"], 2);
  EXPECT_EQ(s["promptCount"], 1);
  // Two lines from s1.jsonl, two from agent-a1 and one from agent-b.
  EXPECT_EQ(s["linesParsed"], 5);
  // 30 + 12 + 1 input and 20 + 7 + 1 output, all under one model.
  EXPECT_EQ(s["tokensInput"], 43);
  EXPECT_EQ(s["tokensOutput"], 28);
  EXPECT_EQ(s["tokensByModel"], json({{"claude-sonnet-4", {{"input", 43}, {"output", 28}}}}));
  // Minutes 0 to 3 make one timeline: three one-minute agent gaps.
  EXPECT_EQ(s["claudeSeconds"], 180);
  // The window end comes from s2's line at minute 5.
  EXPECT_EQ(s["windowEnd"], "2026-01-01T00:05:00Z");
}

TEST_F(SessionsCommands, TheFileCapCountsSubagentLogsToo) {
  const auto touch = [](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  // 19'999 session logs plus two subagent logs make 20'001, one over the cap.
  for (int i = 0; i < 19'999; ++i) touch(project() / base::format("s{}.jsonl", i));
  fs::create_directories(project() / "s0" / "subagents");
  touch(project() / "s0" / "subagents" / "agent-1.jsonl");
  touch(project() / "s0" / "subagents" / "agent-2.jsonl");
  const json s = summary(project().string());
  EXPECT_EQ(s["filesSeen"], 20'000);  // 20,001 logs in all, whichever the listing gives first
  EXPECT_EQ(s["filesSkipped"], 0);
}

TEST_F(SessionsCommands, SummarisesAFolderIntoTheMetricsRecord) {
  // The same usage line, with the same uuid and message id, goes into both files.
  const std::string usage =
      R"({"type":"assistant","timestamp":"2026-01-01T00:01:00Z","uuid":"6f1c8d1e-3a2b-4c5d-8e9f-0a1b2c3d4e5f",)"
      R"("message":{"id":"msg_1","model":"claude-opus-4-1","usage":{"input_tokens":3,"cache_creation_input_tokens":4,)"
      R"("output_tokens":5,"cache_read_input_tokens":6}}})";
  test::write_file(project() / "one.jsonl", line_at(0, "user") + "\r\n" + usage + "\r\n");
  test::write_file(project() / "two.jsonl", usage + "\n" + line_at(30, "user") + "\n");
  const app::Outcome out = summarize(project().string());
  ASSERT_TRUE(out.ok) << out.json_text;
  // two.jsonl's copy of the usage line is skipped as a repeated uuid, so tokens count once: 3 + 4
  // input, 5 output and 6 cache read. Agent time is the one-minute gap in one.jsonl. two.jsonl
  // keeps only its prompt at minute 30, so no human time is counted.
  EXPECT_EQ(out.json_text,
            R"({"dir":")" + project().string() +
                R"(","sessionCount":2,"promptCount":2,"touchpointCount":2,"claudeSeconds":60,"humanSeconds":0,)"
                R"("tokensInput":7,"tokensOutput":5,"tokensCacheRead":6,"tokensByModel":{"claude-opus-4-1":)"
                R"({"input":7,"output":5}},"windowStart":"2026-01-01T00:00:00Z","windowEnd":"2026-01-01T00:30:00Z",)"
                R"("filesSeen":2,"filesSkipped":0,"linesParsed":3,"linesSkipped":1})");
}

TEST_F(SessionsCommands, ReportsAFolderThatCannotBeListed) {
  SummaryBuilder builder;
  // summarize_log_folder is called directly on a folder that does not exist, and listing it fails
  // with READ_FAILED.
  const auto result = summarize_log_folder(project() / "vanished", builder);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(to_json(result.error()).dump(),
            json({{"code", "READ_FAILED"},
                  {"message",
                   (project() / "vanished").string() + " could not be read (No such file or directory (os error 2))."}})
                .dump());
}

TEST_F(SessionsCommands, PicksAFolderThroughTheDialog) {
  using Kind = app::DialogPick::Kind;
  // The answers are used in order, one per pick: a picked path ending in . that needs resolving, a
  // dismissal, a pick that has no local path, the projects root, and no dialog at all.
  app_->dialog_answers.push_back({Kind::Picked, project() / ".", {}});
  app_->dialog_answers.push_back({Kind::Dismissed, std::nullopt, {}});
  app_->dialog_answers.push_back({Kind::Picked, std::nullopt, "no local path for sftp://host/x"});
  app_->dialog_answers.push_back({Kind::Picked, root(), {}});
  app_->dialog_answers.push_back({Kind::Unavailable, std::nullopt, "no display"});

  const app::Outcome chosen = pick();
  ASSERT_TRUE(chosen.ok) << chosen.json_text;
  // The chosen folder comes back as a JSON string with the trailing . removed.
  EXPECT_EQ(json::parse(chosen.json_text), project().string());

  json err = rejection(pick());
  EXPECT_EQ(err, json({{"code", "PICKER_DISMISSED"}, {"message", "No folder was chosen."}}));
  err = rejection(pick());
  // A pick with no local path puts the dialog's own message in parentheses.
  EXPECT_EQ(err,
            json({{"code", "PATH_NOT_FOUND"},
                  {"message", "That selection is not a path on this machine (no local path for sftp://host/x)."}}));
  // Picking the root itself is refused by the same check summarize applies.
  EXPECT_EQ(rejection(pick())["code"], "IS_PROJECTS_ROOT");
  EXPECT_EQ(rejection(pick())["code"], "PICKER_UNAVAILABLE");

  // Each pick made one dialog request; the first asks for a folder and starts at the projects
  // root.
  const auto requests = app_->dialog_requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].title, "Choose this project's Claude Code session folder");
  EXPECT_TRUE(requests[0].folder);
  EXPECT_EQ(requests[0].start_folder, root());
}

}  // namespace
}  // namespace tw::commands::sessions
