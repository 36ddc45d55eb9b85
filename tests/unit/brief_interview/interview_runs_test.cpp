// Brief interviews against the fake claude (tests/support/fake_claude.cpp) through the real runner.
#include "commands/brief_interview/interview_runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "commands/brief_interview/brief_interview_commands.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/fake_claude.h"
#include "support/temp_dir.h"

namespace tw::commands::brief_interview {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Gives each test its own temporary folder, a fake app whose temporary folder is temp, and a fresh
// registry of runs. fs::canonical resolves links in the test folder's path, so the cwd the fake
// program logs compares equal to workdir().
struct InterviewTest : ::testing::Test {
  test::TempDir dir;
  fs::path temp = fs::canonical(dir.path()) / "tmp";
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>(dir / "app");
  InterviewRegistry registry;

  void SetUp() override {
    fs::create_directories(temp);
    fs::create_directories(dir / "app");
    // The interview code takes its temporary folder from the app, so every run folder lands under
    // temp.
    app->temp = temp;
  }

  // The folder path a run id is expected to get, the same shape workdir_path gives.
  fs::path workdir(const std::string& id) const { return temp / ("tarnwick-brief-" + id); }

  // Starts an interview that must succeed and returns its receipt as parsed JSON. On failure it
  // records the failure and returns null JSON, so the test still reaches its later checks.
  json start(const std::string& brief, const std::string& id, std::string kickoff = "Hi", InterviewOptions options = {}) {
    auto r = start_interview(app, registry, brief, id, std::move(kickoff), options);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? json::parse(r->dump()) : json();
  }
  // Starts an interview that must be refused and returns the error, or a default InterviewError if
  // the start was wrongly accepted.
  InterviewError refusal(const std::string& brief, const std::string& id, std::string kickoff = "Hi") {
    auto r = start_interview(app, registry, brief, id, std::move(kickoff));
    EXPECT_FALSE(r) << id;
    return r ? InterviewError{} : r.error();
  }
  // Dereferences the status result, so it is called only for ids the registry knows.
  json status(const std::string& id) { return json::parse(interview_run_status(registry, id)->dump()); }
  // Polls every 20 ms until the state leaves "running" or 30 seconds pass, then returns the last
  // status either way, so callers check the kind themselves.
  json final_status(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    json s = status(id);
    while (s["state"]["kind"] == "running" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = status(id);
    }
    return s;
  }
  // The folder goes right after the state is recorded.
  bool gone_soon(const fs::path& folder) {
    // Up to 500 checks 10 ms apart, about five seconds in all.
    for (int i = 0; i < 500 && fs::exists(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !fs::exists(folder);
  }
  // Each app event's payload is a JSON line carrying a stream and a text. Only the stdout texts
  // are collected, in event order.
  std::vector<std::string> stdout_lines() const {
    std::vector<std::string> lines;
    for (const auto& e : app->events()) {
      const json line = json::parse(e.payload);
      if (line["stream"] == "stdout") lines.push_back(line["text"]);
    }
    return lines;
  }
};

TEST_F(InterviewTest, TheKickoffIsTheFirstLineAndEachAnswerFollows) {
  // In this mode the fake program logs its stdin, arguments, cwd and environment. As the
  // expectations below show, it answers each message with a line quoting it, followed by a result
  // line.
  test::FakeClaude claude("interview");
  // The variable is set in the test's own environment, so the child's log reporting it absent
  // shows the runner keeps it from the session.
  test::ScopedEnv claudecode("CLAUDECODE", "1");
  // Quotes, a backslash, a path with backslashes, a tab, low control bytes, DEL, non-ASCII text
  // and CR LF, to check how each is written to stdin.
  const std::string kickoff = "Say \"hi\" \\ to C:\\x/y\t\x01\x1f\x7f caf\xc3\xa9\r\n";
  const json receipt = start("brief-1", "iv-1", kickoff);
  // startedAtMs depends on the clock, so its value is read back from the receipt itself;
  // everything else must match exactly.
  EXPECT_EQ(receipt.dump(), R"({"briefId":"brief-1","event":"brief://iv-1","runId":"iv-1","startedAtMs":)" +
                                std::to_string(receipt["startedAtMs"].get<std::uint64_t>()) + "}");
  ASSERT_TRUE(claude.wait_for_log("stdin"));
  // Each message goes to stdin as one line of JSON. Control bytes below 0x20 are escaped, while
  // DEL and non-ASCII bytes pass through as they are.
  const std::string first =
      "{\"message\":{\"content\":\"Say \\\"hi\\\" \\\\ to C:\\\\x/y\\t\\u0001\\u001f\x7f caf\xc3\xa9\\r\\n\","
      "\"role\":\"user\"},\"type\":\"user\"}\n";
  EXPECT_EQ(claude.logged("stdin"), first);

  // Sending answers with the run's status, which stays running while the session lives.
  auto sent = send_interview_message(registry, "iv-1", "a\"b\\c\n");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(json::parse(sent->dump())["state"]["kind"], "running");
  const std::string second = "{\"message\":{\"content\":\"a\\\"b\\\\c\\n\",\"role\":\"user\"},\"type\":\"user\"}\n";
  // Pins the second line at 64 bytes, so the wait below knows the stdin log must reach
  // first.size() plus 64 bytes.
  EXPECT_EQ(second.size(), 64u);
  ASSERT_TRUE(claude.wait_for_log("stdin", first.size() + second.size()));
  EXPECT_EQ(claude.logged("stdin"), first + second);

  // Each argument is one line in the log, so the empty value after --tools shows up as an empty
  // line.
  EXPECT_EQ(claude.logged("args"),
            "--print\n--input-format\nstream-json\n--output-format\nstream-json\n--verbose\n--tools\n\n"
            "--strict-mcp-config\n--disable-slash-commands\n");
  // The session runs inside its own run folder.
  EXPECT_EQ(claude.logged("cwd"), workdir("iv-1").string() + "\n");
  EXPECT_TRUE(claude.logged("env").ends_with("CLAUDECODE=absent\n"));
  struct stat st {};
  ASSERT_EQ(::stat(workdir("iv-1").c_str(), &st), 0);
  // The run folder is made for its owner only, with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // At least four stdout events are awaited, and the first three are then checked by content.
  ASSERT_TRUE(app->wait_for_events(4, std::chrono::seconds(10)));
  const auto lines = stdout_lines();
  ASSERT_GE(lines.size(), 4u);
  // The fake answer quotes the stdin line it read, without its newline, so the message is checked
  // end to end.
  EXPECT_EQ(lines[0], "{\"type\":\"assistant\",\"quote\":" + first.substr(0, first.size() - 1) + "}");
  EXPECT_EQ(lines[1], R"({"type":"result","n":1})");
  EXPECT_EQ(lines[2], "{\"type\":\"assistant\",\"quote\":" + second.substr(0, second.size() - 1) + "}");
  for (const auto& e : app->events()) EXPECT_EQ(e.name, "brief://iv-1");

  ASSERT_TRUE(abort_interview(registry, "iv-1"));
  // Abort ends the session with the kind "aborted", after which the run folder is removed.
  EXPECT_EQ(final_status("iv-1")["state"]["kind"], "aborted");
  EXPECT_TRUE(gone_soon(workdir("iv-1")));
}

TEST_F(InterviewTest, ASessionThatEndsRefusesFurtherMessagesEvenBlankOnes) {
  // In this mode the fake program exits after its first message, so the run ends on its own with
  // exit code 0.
  test::FakeClaude claude("exit-after-first");
  start("brief-2", "iv-2");
  const json end = final_status("iv-2");
  EXPECT_EQ(end["state"], json::parse(R"({"kind":"exited","code":0})"));
  EXPECT_EQ(end["briefId"], "brief-2");
  EXPECT_TRUE(gone_soon(workdir("iv-2")));
  // Once a run has ended, every send is refused as not live before its text is checked, so blank
  // text gets the same refusal.
  for (const char* text : {"more", "", "   "}) {
    auto r = send_interview_message(registry, "iv-2", text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, InterviewErrorCode::RunNotLive);
    EXPECT_EQ(r.error().message, "This interview has ended, so there is nothing to send to. Start a new one.");
  }
  // A new interview for the same brief is welcome now; the old id stays taken.
  start("brief-2", "iv-2b");
  // The ended run no longer blocks its brief, but its run id stays in the registry and cannot be
  // reused, and the refused start makes no folder.
  EXPECT_EQ(refusal("brief-2", "iv-2").code, InterviewErrorCode::RunIdTaken);
  EXPECT_FALSE(fs::exists(workdir("iv-2")));
  // Lets the second session end before the fixture is torn down.
  final_status("iv-2b");
}

TEST_F(InterviewTest, TheQueueHoldsThirtyTwoWaitingMessages) {
  // In this mode the fake program never reads stdin.
  test::FakeClaude claude("no-read");
  // A kickoff larger than the pipe keeps the writer busy, so every later message waits in the queue.
  start("brief-3", "iv-3", std::string(200000, 'k'));
  // The started log appears once the fake program runs, so the sends below meet a live session.
  ASSERT_TRUE(claude.wait_for_log("started"));
  auto blank = send_interview_message(registry, "iv-3", " ");
  // The blank message is refused on its text and takes no place in the queue, since all 32 sends
  // below still succeed.
  EXPECT_EQ(blank.error().code, InterviewErrorCode::InvalidPrompt);
  const std::string big(100000, 'm');
  // 32 messages of 100,000 bytes each are accepted, and the 33rd finds the queue full.
  for (int i = 0; i < 32; ++i) {
    auto r = send_interview_message(registry, "iv-3", big);
    ASSERT_TRUE(r) << i << ": " << r.error().message;
  }
  auto full = send_interview_message(registry, "iv-3", big);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, InterviewErrorCode::SendFailed);
  EXPECT_EQ(full.error().message,
            "The session has not read the messages already queued for it, so this one was not sent. Wait for it to answer.");
  ASSERT_TRUE(abort_interview(registry, "iv-3"));
  // An abort records the reason "abort"; the time-out test below records "timeout".
  EXPECT_EQ(final_status("iv-3")["state"], json::parse(R"({"kind":"aborted","reason":"abort"})"));
  EXPECT_TRUE(gone_soon(workdir("iv-3")));
}

TEST_F(InterviewTest, AbortQueuesTheCloseMarkerAndEndsASessionThatNeverStarted) {
  test::FakeClaude claude("interview");
  std::function<void()> held;
  InterviewOptions options;
  // The spawn option receives the worker body instead of starting it, so the test decides when, or
  // whether, the worker runs.
  options.spawn = [&](std::function<void()> body) { held = std::move(body); };
  start("brief-4", "iv-4", "Hi", options);
  ASSERT_TRUE(fs::is_directory(workdir("iv-4")));
  const json reply = json::parse(abort_interview(registry, "iv-4")->dump());
  // Before the worker runs, abort only cancels the run and queues a close marker, so the state
  // still reads running.
  EXPECT_EQ(reply["state"]["kind"], "running");
  auto record = registry.find("iv-4");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->control->cancelled());
  // A zero wait reads what is already queued without blocking, and the first item received must be
  // the close marker.
  auto marker = record->queue->receive(std::chrono::milliseconds(0));
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->close);

  // The held worker now runs, finds the run cancelled, records the abort and removes the folder
  // without ever starting the fake program, so its started log never appears.
  held();
  EXPECT_EQ(status("iv-4")["state"], json::parse(R"({"kind":"aborted","reason":"abort"})"));
  EXPECT_FALSE(fs::exists(workdir("iv-4")));
  EXPECT_FALSE(fs::exists(claude.log("started")));
  // A second abort changes nothing and answers with the state already recorded.
  EXPECT_EQ(json::parse(abort_interview(registry, "iv-4")->dump())["state"], status("iv-4")["state"]);
}

TEST_F(InterviewTest, ATimeOutAbortsTheSessionAndRemovesItsFolder) {
  // In this mode the fake program keeps running after its stdin closes, so only the one-second
  // time-out can end it.
  test::FakeClaude claude("ignore-eof");
  InterviewOptions options;
  options.timeout = std::chrono::seconds(1);
  start("brief-5", "iv-5", "Hi", options);
  EXPECT_EQ(final_status("iv-5")["state"], json::parse(R"({"kind":"aborted","reason":"timeout"})"));
  EXPECT_TRUE(gone_soon(workdir("iv-5")));
}

TEST_F(InterviewTest, AbortEndsTheSessionWithEverythingItStarted) {
  // In this mode the fake program starts a further process that keeps appending to the heartbeat
  // log.
  test::FakeClaude claude("grandchild");
  start("brief-6", "iv-6");
  // Waits for 20 bytes of heartbeats, so the further process is known to be running before the
  // abort.
  ASSERT_TRUE(claude.wait_for_log("heartbeat", 20));
  ASSERT_TRUE(abort_interview(registry, "iv-6"));
  EXPECT_EQ(final_status("iv-6")["state"], json::parse(R"({"kind":"aborted","reason":"abort"})"));
  const auto size = fs::file_size(claude.log("heartbeat"));
  // If that process had survived the abort, 300 ms would add to the log and its size would change.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fs::file_size(claude.log("heartbeat")), size) << "the grandchild still beats";
  EXPECT_TRUE(gone_soon(workdir("iv-6")));
}

TEST_F(InterviewTest, RefusalsAfterTheFolderWasMadeRemoveIt) {
  test::FakeClaude claude("no-read");
  // A blank kickoff is refused and leaves no run folder behind.
  const InterviewError blank = refusal("brief-7", "iv-7", " \n ");
  EXPECT_EQ(blank.code, InterviewErrorCode::InvalidPrompt);
  EXPECT_FALSE(fs::exists(workdir("iv-7")));

  start("brief-7", "iv-7a");
  // A second interview for a brief that already has a live one is refused, and the refused run's
  // folder is removed.
  const InterviewError live = refusal("brief-7", "iv-7b");
  EXPECT_EQ(live.code, InterviewErrorCode::RunAlreadyLive);
  EXPECT_EQ(live.message,
            "An interview is already open for this brief. Finish or stop it first — two sessions proposing a draft for "
            "the same brief would overwrite each other.");
  EXPECT_FALSE(fs::exists(workdir("iv-7b")));
  // The running session's own folder exists, so its id is refused before the registry is asked.
  EXPECT_EQ(refusal("brief-other", "iv-7a").code, InterviewErrorCode::WorkdirFailed);
  EXPECT_TRUE(fs::is_directory(workdir("iv-7a")));
  ASSERT_TRUE(abort_interview(registry, "iv-7a"));
  final_status("iv-7a");
  ASSERT_TRUE(gone_soon(workdir("iv-7a")));
  // Once the ended run's folder is gone, the same id passes the folder step and is refused by the
  // registry instead.
  EXPECT_EQ(refusal("brief-other", "iv-7a").code, InterviewErrorCode::RunIdTaken);
  EXPECT_FALSE(fs::exists(workdir("iv-7a")));

  // A temporary folder that is not absolute fails the run-folder check after the folder was made.
  const fs::path here = fs::current_path();
  // With a relative temporary folder the run folder is made relative to this directory, but the
  // spawn check for an absolute working directory fails. The cwd and temp are restored before any
  // assertion can stop the test.
  fs::current_path(dir.path());
  app->temp = "tmp";
  const InterviewError setup = refusal("brief-8", "iv-8");
  fs::current_path(here);
  app->temp = temp;
  EXPECT_EQ(setup.code, InterviewErrorCode::SpawnSetupFailed);
  EXPECT_TRUE(setup.message.starts_with("Could not set up the interview: CwdNotAbsolute: ")) << setup.message;
  EXPECT_FALSE(fs::exists(workdir("iv-8")));
}

TEST_F(InterviewTest, AFolderThatAlreadyExistsIsLeftAlone) {
  test::FakeClaude claude("interview");
  // A folder already at the run's path, with a file in it, makes the start fail with the system's
  // "File exists" error. The file is left untouched and nothing is registered.
  test::write_file(workdir("iv-9") / "keep.txt", "mine");
  const InterviewError e = refusal("brief-9", "iv-9");
  EXPECT_EQ(e.code, InterviewErrorCode::WorkdirFailed);
  EXPECT_EQ(e.message, "The interview needs an empty folder to run in and " + workdir("iv-9").string() +
                           " could not be created (File exists (os error 17)). Start another interview — a fresh run id "
                           "gets a fresh folder.");
  EXPECT_EQ(test::read_file(workdir("iv-9") / "keep.txt"), "mine");
  EXPECT_EQ(registry.find("iv-9"), nullptr);
}

TEST_F(InterviewTest, TheStartUpSweepRemovesOnlyFoldersThisProgramMadeAndLeftBehind) {
  test::FakeClaude claude("no-read");
  // A live session's own folder carries the mark and is held while it runs.
  start("brief-13", "iv-13");
  const fs::path live = workdir("iv-13");
  struct stat mark {};
  // lstat rather than stat, so a link named like the mark would be seen as a link. The live run's
  // mark must be a regular file.
  ASSERT_EQ(::lstat((live / ".tarnwick-workdir").c_str(), &mark), 0);
  EXPECT_TRUE(S_ISREG(mark.st_mode));

  // What a killed program leaves: a folder of its name shape with the mark it made.
  test::write_file(workdir("left-1") / ".tarnwick-workdir", "");
  test::write_file(workdir("left-1") / "draft" / "notes.md", "the session's");
  struct Kept {
    std::string name, why;
  };
  // Each of these must survive the sweep, which needs both a name a run id could produce and a
  // mark that is a regular file, not a link or a folder.
  const std::vector<Kept> kept = {
      {"tarnwick-brief-mine", "the user's own folder"},
      {"tarnwick-brief-iv-14", "the name shape without the mark"},
      {"tarnwick-brief-a.b", "the mark under a name no run id makes"},
      {"tarnwick-brief-", "the mark under the bare prefix"},
      {"tarnwick-brief-linked", "the mark as a link"},
      {"tarnwick-brief-dir", "the mark as a folder"},
  };
  test::write_file(temp / "tarnwick-brief-mine" / "notes.txt", "mine");
  test::write_file(temp / "tarnwick-brief-iv-14" / "notes.txt", "mine");
  test::write_file(temp / "tarnwick-brief-a.b" / ".tarnwick-workdir", "");
  test::write_file(temp / "tarnwick-brief-" / ".tarnwick-workdir", "");
  test::write_file(temp / "mark-target", "");
  fs::create_directories(temp / "tarnwick-brief-linked");
  fs::create_symlink(temp / "mark-target", temp / "tarnwick-brief-linked" / ".tarnwick-workdir");
  fs::create_directories(temp / "tarnwick-brief-dir" / ".tarnwick-workdir");

  // The sweep runs while iv-13 is live, and that run's folder must survive it.
  remove_orphaned_workdirs(temp);
  EXPECT_FALSE(fs::exists(workdir("left-1")));
  for (const Kept& k : kept) EXPECT_TRUE(fs::is_directory(temp / k.name)) << k.name << ": " << k.why;
  EXPECT_EQ(test::read_file(temp / "tarnwick-brief-mine" / "notes.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(live));

  ASSERT_TRUE(abort_interview(registry, "iv-13"));
  final_status("iv-13");
  EXPECT_TRUE(gone_soon(live));
}

TEST_F(InterviewTest, IdsAreCheckedFirstAndEveryCommandChecksTheRunId) {
  test::FakeClaude claude("interview");
  // Ids are checked before any folder is made. The run id is checked first, then the brief id,
  // each limited to 64 bytes.
  EXPECT_EQ(refusal("bad.brief", std::string(65, 'r')).message,
            "Run id \"" + std::string(65, 'r') + "\" is not usable: it is longer than 64 bytes.");
  EXPECT_EQ(refusal(std::string(65, 'b'), "iv-10").message,
            "Brief id \"" + std::string(65, 'b') + "\" is not usable: it is longer than 64 bytes.");
  // A dot is outside the letters, digits, '-' and '_' allowed in a brief id, and no folder appears
  // under temp.
  const InterviewError dot = refusal("b.1", "iv-10");
  EXPECT_EQ(dot.code, InterviewErrorCode::InvalidBriefId);
  EXPECT_EQ(dot.message, "Brief id \"b.1\" is not usable: only letters, digits, - and _ are allowed.");
  EXPECT_TRUE(fs::is_empty(temp));

  // Status, abort and send each validate the run id before looking it up.
  for (auto r : {interview_run_status(registry, ""), abort_interview(registry, ""), send_interview_message(registry, "", "x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, InterviewErrorCode::InvalidRunId);
    EXPECT_EQ(r.error().message, "Run id \"\" is not usable: it is empty.");
  }
  // A well-formed id that this registry does not hold gives RunNotFound.
  auto unknown = interview_run_status(registry, "nobody");
  EXPECT_EQ(unknown.error().code, InterviewErrorCode::RunNotFound);
  EXPECT_EQ(unknown.error().message, "No interview \"nobody\" exists in this app session.");
}

TEST_F(InterviewTest, AWorkerThatCannotStartEndsTheInterviewAndCleansUp) {
  test::FakeClaude claude("interview");
  InterviewOptions options;
  // A spawn that throws, as thread creation can when resources run out, still lets the start
  // return a receipt. The run is then marked failed with SpawnFailed at once, and its folder is
  // removed.
  options.spawn = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  start("brief-11", "iv-11", "Hi", options);
  const json state = status("iv-11")["state"];
  EXPECT_EQ(state["kind"], "failed");
  EXPECT_EQ(state["code"], "SpawnFailed");
  EXPECT_FALSE(fs::exists(workdir("iv-11")));
  EXPECT_EQ(send_interview_message(registry, "iv-11", "x").error().code, InterviewErrorCode::RunNotLive);
  start("brief-11", "iv-11b");  // the brief is not blocked
  ASSERT_TRUE(abort_interview(registry, "iv-11b"));
  final_status("iv-11b");
}

TEST_F(InterviewTest, WithoutClaudeTheSessionFailsAndItsFolderGoes) {
  // Without the fake program installed the runner cannot find it, so the session fails with
  // BinNotFound and still removes its folder.
  test::FakeClaude claude("interview", /*installed=*/false);
  start("brief-12", "iv-12");
  const json state = final_status("iv-12")["state"];
  EXPECT_EQ(state["kind"], "failed");
  EXPECT_EQ(state["code"], "BinNotFound");
  EXPECT_TRUE(gone_soon(workdir("iv-12")));
}

TEST_F(InterviewTest, PreflightProbesInTheTemporaryFolder) {
  test::FakeClaude claude("interview");
  // The probe runs inside the given temporary folder and reports the version text the fake program
  // prints.
  const claude::PreflightRow row = interview_preflight_checks(temp);
  EXPECT_EQ(row.key, "claude");
  EXPECT_TRUE(row.ok);
  EXPECT_EQ(row.detail, "2.0.14 (Claude Code)");
  EXPECT_EQ(claude.logged("probe-cwd"), temp.string() + "\n");

  // TMPDIR points the command's own temporary folder at temp, so the command form, run to
  // completion with block_on, returns the same row as a one-element JSON array.
  test::ScopedEnv tmpdir("TMPDIR", temp.c_str());
  const app::Outcome o = runtime::block_on(interview_preflight(app::CommandInput{}));
  ASSERT_TRUE(o.ok) << o.json_text;
  EXPECT_EQ(o.json_text, R"x([{"key":"claude","ok":true,"detail":"2.0.14 (Claude Code)"}])x");
}

}  // namespace
}  // namespace tw::commands::brief_interview
