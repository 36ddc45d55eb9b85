// QA runs and the preflight against the fake claude (tests/support/fake_claude.cpp) through the real runner.
#include "commands/qa/qa_runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include "commands/qa/qa_commands.h"
#include "commands/qa/qa_files.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/fake_claude.h"
#include "support/temp_dir.h"

namespace tw::commands::qa {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The exact text the fake claude must receive on its stdin; the streaming test compares the logged
// stdin against it byte for byte.
constexpr char kKickoffAsWritten[] =
    "Run the tw-qa skill for the project in the current working directory. Follow the repository's tw-qa law exactly as "
    "written: spawn the adversarial QA dimensions it prescribes, verify every finding before it is recorded, and write "
    "the versioned QA-REPORT.md at the project root. Work non-interactively: if a step cannot proceed, record that in "
    "the report and continue.";

// Collects keys in stored order; with ordered_json that is insertion order, so tests can check the
// field order of a receipt and not only its contents.
std::vector<std::string> keys_of(const ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Each test gets a fresh temp folder, a project "proj" holding a .git directory, a fake app rooted
// in "app" and an empty registry, so run ids and busy folders never carry over between tests.
struct QaRunTest : ::testing::Test {
  test::TempDir dir;
  // Canonical, so comparisons with the working folder the child logs are not thrown off by
  // symlinks in the temp path.
  fs::path root = fs::canonical(dir.path()) / "proj";
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>(dir / "app");
  QaRegistry registry;

  void SetUp() override {
    fs::create_directories(root / ".git");
    fs::create_directories(dir / "app");
  }

  // Starts a run that must be accepted; on refusal the test fails with the error message, and an
  // empty receipt is returned so the caller never dereferences a failed result.
  ordered_json start(const std::string& id, QaRunOptions options = {}) {
    auto r = start_qa_run(app, registry, root.string(), id, options);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : ordered_json();
  }
  // Starts a run that must be refused and returns its error; if it was wrongly accepted, a default
  // QaError comes back and the caller's comparisons fail.
  QaError refusal(const std::string& id, const std::string& project) {
    auto r = start_qa_run(app, registry, project, id);
    EXPECT_FALSE(r) << id;
    return r ? QaError{} : r.error();
  }
  // Re-parses the status as plain json, so whole-object comparisons below do not depend on key
  // order; the result is dereferenced, so the id must exist.
  json status(const std::string& id) { return json::parse(qa_run_status(registry, id)->dump()); }
  // Polls until the run has ended.
  json final_status(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Polls every 20 ms until the limit; past it, the last status is returned even if still
    // running, so the caller's state check reports a hang instead of waiting forever.
    const auto until = std::chrono::steady_clock::now() + limit;
    json s = status(id);
    while (s["state"]["kind"] == "running" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = status(id);
    }
    return s;
  }
};

TEST_F(QaRunTest, RunsClaudeInTheProjectAndStreamsEveryLine) {
  test::FakeClaude claude("qa");
  // Both variables are set in the parent so the env log can prove the run removes them before the
  // child starts.
  test::ScopedEnv claudecode("CLAUDECODE", "1");
  test::ScopedEnv git_dir("GIT_DIR", "/elsewhere/.git");
  const ordered_json receipt = start("run-1");
  EXPECT_EQ(receipt["runId"], "run-1");
  EXPECT_EQ(receipt["event"], "qa://run-1");
  // No QA-REPORT.md existed before the run, so the receipt leaves the field out rather than
  // sending null.
  EXPECT_FALSE(receipt.contains("preRunReportMtimeMs"));
  EXPECT_GT(receipt["startedAtMs"].get<std::uint64_t>(), 1700000000000u);
  EXPECT_EQ(keys_of(receipt), (std::vector<std::string>{"runId", "event", "startedAtMs"}));

  const json end = final_status("run-1");
  EXPECT_EQ(end["state"], json::parse(R"({"kind":"exited","code":0})"));
  EXPECT_EQ(end["runId"], "run-1");
  EXPECT_EQ(end["startedAtMs"], receipt["startedAtMs"]);

  // The child gets exactly these four arguments, logged one per line.
  EXPECT_EQ(claude.logged("args"), "--print\n--output-format\nstream-json\n--verbose\n");
  EXPECT_EQ(claude.logged("cwd"), root.string() + "\n");
  EXPECT_EQ(claude.logged("stdin"), kKickoffAsWritten);
  // Every listed git variable and CLAUDECODE must be gone from the child's environment, so git
  // inside the child finds the project's own repository rather than the /elsewhere one set above.
  EXPECT_EQ(claude.logged("env"),
            "GIT_DIR=absent\nGIT_WORK_TREE=absent\nGIT_INDEX_FILE=absent\nGIT_OBJECT_DIRECTORY=absent\n"
            "GIT_ALTERNATE_OBJECT_DIRECTORIES=absent\nGIT_CONFIG=absent\nGIT_CONFIG_COUNT=absent\n"
            "GIT_CONFIG_PARAMETERS=absent\nCLAUDECODE=absent\n");
  // The report written in the project root shows the child wrote relative to the working folder it
  // was given.
  EXPECT_EQ(test::read_file(root / "QA-REPORT.md"), "# QA report\n\nNo findings.\n");

  std::vector<std::string> out, err;
  std::vector<std::uint64_t> seqs;
  // Every event goes to the run's channel, and each payload is a JSON line whose first key is seq.
  for (const auto& e : app->events()) {
    EXPECT_EQ(e.name, "qa://run-1");
    const json line = json::parse(e.payload);
    EXPECT_EQ(line.begin().key(), "seq");
    seqs.push_back(line["seq"]);
    (line["stream"] == "stdout" ? out : err).push_back(line["text"]);
  }
  // Sorting first means only the set counts: across both streams the seqs must be exactly 0 to
  // n-1, one per line, with no gaps or repeats.
  std::sort(seqs.begin(), seqs.end());
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
  EXPECT_EQ(err, (std::vector<std::string>{"warming up", "last words"}));
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out.front(), R"({"type":"system","subtype":"init"})");
  EXPECT_EQ(out[1], R"({"type":"assistant","text":"crlf"})");
  EXPECT_EQ(out.back(), R"({"type":"result","subtype":"success"})");
  // A 200000-byte line comes back in pieces; every piece except the last must be at least 64 KiB,
  // and joined they must give the line back unchanged, for example 65536 three times plus 3392.
  std::string long_line;
  for (std::size_t i = 2; i + 1 < out.size(); ++i) {
    if (i + 2 < out.size()) {
      EXPECT_GE(out[i].size(), 65536u);
    }
    long_line += out[i];
  }
  EXPECT_EQ(long_line, std::string(200000, 'x'));
}

TEST_F(QaRunTest, ExitCodesAndDeathsBecomeTheFinalState) {
  {
    test::FakeClaude claude("qa");
    test::ScopedEnv code("FAKE_CLAUDE_EXIT", "3");
    start("exit-3");
    EXPECT_EQ(final_status("exit-3")["state"], json::parse(R"({"kind":"exited","code":3})"));
  }
  {
    test::FakeClaude claude("signal");
    start("killed-by-signal");
    const json state = final_status("killed-by-signal")["state"];
    // How a signal death is reported is left open: the test only requires an end state other than
    // a clean exit.
    EXPECT_NE(state["kind"], "running");
    EXPECT_NE(state, json::parse(R"({"kind":"exited","code":0})"));
  }
  {
    // With claude not installed the start is still accepted; the missing binary shows up later as
    // a failed run with BinNotFound.
    test::FakeClaude claude("qa", /*installed=*/false);
    start("no-claude");
    const json state = final_status("no-claude")["state"];
    EXPECT_EQ(state["kind"], "failed");
    EXPECT_EQ(state["code"], "BinNotFound");
    EXPECT_TRUE(state["message"].get<std::string>().starts_with("claude was not found."));
  }
}

TEST_F(QaRunTest, TheReceiptCarriesTheOldReportsTime) {
  test::FakeClaude claude("qa");
  test::write_file(root / "QA-REPORT.md", "old");
  // utimes takes microseconds: 250000 us is 250 ms, so the receipt must read 1700000000 * 1000 +
  // 250 = 1700000000250.
  const timeval times[2] = {{1700000000, 250000}, {1700000000, 250000}};
  ASSERT_EQ(::utimes((root / "QA-REPORT.md").c_str(), times), 0);
  const ordered_json receipt = start("with-report");
  EXPECT_EQ(receipt["preRunReportMtimeMs"], 1700000000250u);
  // When present, the old report's time comes last in the receipt.
  EXPECT_EQ(keys_of(receipt), (std::vector<std::string>{"runId", "event", "startedAtMs", "preRunReportMtimeMs"}));
  // Waits for the run to end so it does not outlive the test's temp folder.
  final_status("with-report");
}

TEST_F(QaRunTest, ATakenIdIsReportedBeforeALiveFolderAndEndedRunsFreeTheFolder) {
  test::FakeClaude claude("hang");
  start("first");
  // With the folder busy, a new id is refused as RunAlreadyLive.
  EXPECT_EQ(refusal("second", root.string()).code, QaErrorCode::RunAlreadyLive);
  EXPECT_EQ(refusal("second", root.string()).message,
            "A QA run is already in flight for " + root.string() +
                ". Wait for it to finish, or abort it first — two sessions in one working tree would fight over the same "
                "report and the same git index.");
  // When the id is taken and the folder is busy as well, the id error wins.
  const QaError both = refusal("first", root.string());
  EXPECT_EQ(both.code, QaErrorCode::RunIdTaken);
  EXPECT_EQ(both.message, "Run id \"first\" is already registered in this app session.");

  // Aborting frees the folder once the run has ended, so a new id can then start there.
  ASSERT_TRUE(abort_qa_run(registry, "first"));
  EXPECT_EQ(final_status("first")["state"], json::parse(R"({"kind":"aborted","reason":"abort"})"));
  start("second");  // the folder is free again
  const fs::path other = root.parent_path() / "other";
  fs::create_directories(other / ".git");
  // Ended runs stay in the registry, so "first" is refused even for a different folder.
  EXPECT_EQ(refusal("first", other.string()).code, QaErrorCode::RunIdTaken);  // the id stays taken
  ASSERT_TRUE(abort_qa_run(registry, "second"));
  final_status("second");
}

TEST_F(QaRunTest, ConcurrentStartsOnOneFolderRegisterOnce) {
  test::FakeClaude claude("hang");
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  // Eight threads each try a distinct id and then the shared "same-id", all on one folder built
  // again from its parent, so 16 attempts compete; exactly one may succeed, showing the folder
  // check and the registration happen as one step.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (start_qa_run(app, registry, root.string(), "race-" + std::to_string(i))) ++started;
      if (start_qa_run(app, registry, (root.parent_path() / "proj").string(), "same-id")) ++started;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started, 1);
  // Aborts go to every id; those that were never registered just return an error, which is ignored
  // here.
  for (int i = 0; i < 8; ++i) abort_qa_run(registry, "race-" + std::to_string(i));
  abort_qa_run(registry, "same-id");
  // Only the run that was registered is polled to its end.
  for (int i = 0; i < 8; ++i)
    if (registry.find("race-" + std::to_string(i))) {
      EXPECT_NE(final_status("race-" + std::to_string(i))["state"]["kind"], "running");
    }
}

TEST_F(QaRunTest, UnknownIdsOfAnyFormAreNotFound) {
  // Empty, over-long and space-holding ids all get RunNotFound from both status and abort, not an
  // invalid-id error.
  for (const std::string& id : {std::string(), std::string(100, 'z'), std::string("no such.run")}) {
    for (auto r : {qa_run_status(registry, id), abort_qa_run(registry, id)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, QaErrorCode::RunNotFound);
      EXPECT_EQ(r.error().message, "No QA run \"" + id + "\" exists in this app session.");
    }
  }
}

TEST_F(QaRunTest, AbortRightAfterStartEndsTheRunBeforeItsChildStarts) {
  test::FakeClaude claude("qa");
  std::function<void()> held;
  QaRunOptions options;
  // The custom spawn keeps the worker body instead of running it, so the test decides when the
  // worker's work happens.
  options.spawn = [&](std::function<void()> body) { held = std::move(body); };
  start("early", options);
  const json reply = json::parse(abort_qa_run(registry, "early")->dump());
  EXPECT_EQ(reply["state"]["kind"], "running");  // the worker records the end
  // The held body runs only now: it finds the abort already requested and records aborted without
  // starting claude, as the missing started log confirms.
  held();
  EXPECT_EQ(status("early")["state"], json::parse(R"({"kind":"aborted","reason":"abort"})"));
  EXPECT_FALSE(fs::exists(claude.log("started")));
  // Repeated aborts give the same final status.
  EXPECT_EQ(json::parse(abort_qa_run(registry, "early")->dump())["state"], status("early")["state"]);
}

TEST_F(QaRunTest, AbortEndsTheChildWithEverythingItStarted) {
  test::FakeClaude claude("grandchild");
  start("tree");
  // Waits until the grandchild writes heartbeats, so the abort hits a live process tree.
  ASSERT_TRUE(claude.wait_for_log("heartbeat", 20));
  ASSERT_TRUE(abort_qa_run(registry, "tree"));
  EXPECT_EQ(final_status("tree")["state"], json::parse(R"({"kind":"aborted","reason":"abort"})"));
  // If the heartbeat file still grew 300 ms after the run ended, a grandchild escaped the kill; an
  // unchanged size shows the whole tree was ended.
  const auto size = fs::file_size(claude.log("heartbeat"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fs::file_size(claude.log("heartbeat")), size) << "the grandchild still beats";
}

TEST_F(QaRunTest, ATimeOutAbortsTheRunAndFreezesItsTime) {
  test::FakeClaude claude("hang");
  QaRunOptions options;
  // A one-second limit against a child that never ends on its own.
  options.timeout = std::chrono::seconds(1);
  start("slow", options);
  const json end = final_status("slow");
  EXPECT_EQ(end["state"], json::parse(R"({"kind":"aborted","reason":"timeout"})"));
  // The time runs until the child is gone: one second, or a little more when ending it is slow.
  const auto at_end = end["elapsedSeconds"].get<std::uint64_t>();
  EXPECT_GE(at_end, 1u);
  EXPECT_LT(at_end, 10u);
  // Read an hour later, the ended run still counts the time it had at its end.
  const auto record = registry.find("slow");
  ASSERT_NE(record, nullptr);
  // A snapshot taken an hour later still gives the value at the end, so elapsed time is frozen
  // when the run ends rather than counted up to now.
  EXPECT_EQ(record->cell.snapshot(std::chrono::steady_clock::now() + std::chrono::hours(1)).second, at_end);
  EXPECT_EQ(status("slow")["elapsedSeconds"], at_end);
}

TEST_F(QaRunTest, AWorkerThatCannotStartEndsTheRunAsFailed) {
  test::FakeClaude claude("qa");
  QaRunOptions options;
  // The spawn hook throws as thread creation does when resources run out; the start is still
  // answered, and the run is already failed with SpawnFailed when first read, with no polling.
  options.spawn = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  start("no-thread", options);
  const json state = status("no-thread")["state"];
  EXPECT_EQ(state["kind"], "failed");
  EXPECT_EQ(state["code"], "SpawnFailed");
  start("after-no-thread");  // the folder is not blocked
  final_status("after-no-thread");
}

TEST_F(QaRunTest, RefusalsLeaveNoTrace) {
  test::FakeClaude claude("qa");
  // Each refusal comes from a different check: id format, id length (65 bytes, one over the
  // 64-byte limit), blank path, unreadable store, and a project inside the OS repo path.
  EXPECT_EQ(refusal("bad id", root.string()).code, QaErrorCode::InvalidRunId);
  // With an empty project path the length error is still the one reported, so the id is checked
  // before the path.
  EXPECT_EQ(refusal(std::string(65, 'a'), "").message,
            "Run id \"" + std::string(65, 'a') + "\" is not usable: it is longer than 64 bytes.");
  EXPECT_EQ(refusal("blank", "  ").code, QaErrorCode::PathEmpty);
  app->store_error = "the store is locked";
  const QaError store = refusal("store", root.string());
  EXPECT_EQ(store.code, QaErrorCode::StoreUnreadable);
  EXPECT_EQ(store.message, "Could not read the app settings to check the OS repo path: the store is locked");
  app->store_error.reset();
  // The stored OS repo path is the project's parent, so the project lies inside it and is refused.
  app->store()->set("os_repo_path", root.parent_path().string());
  EXPECT_EQ(refusal("inside", root.string()).code, QaErrorCode::InsideOsRepo);
  // No refused start may register its id, send an event or launch claude.
  for (const char* id : {"bad id", "blank", "store", "inside"}) EXPECT_EQ(registry.find(id), nullptr);
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(fs::exists(claude.log("started")));
}

TEST_F(QaRunTest, TheCommandsAnswerThroughTheirHandlers) {
  // Through the command handler the error is sent with its wire code name and ok set to false.
  const app::Outcome unknown = runtime::block_on(qa_status(app::CommandInput{app, {{"runId", "never-started-here"}}}));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json_text, R"({"code":"RUN_NOT_FOUND","message":"No QA run \"never-started-here\" exists in this app session."})");
  test::write_file(root / "QA-REPORT.md", "# r");
  // Only the ends are checked because mtimeMs depends on when the file was written; bytes is 3 for
  // "# r".
  const app::Outcome report = runtime::block_on(qa_read_report(app::CommandInput{app, {{"projectPath", root.string()}}}));
  ASSERT_TRUE(report.ok) << report.json_text;
  EXPECT_TRUE(report.json_text.starts_with(R"({"contents":"# r","mtimeMs":)"));
  EXPECT_TRUE(report.json_text.ends_with(R"(,"bytes":3})"));
}

// ---- preflight ----

std::string not_found_message(const fs::path& home) {
  // Builds the expected not-found text for a given home, naming its .local/bin folder before
  // /usr/local/bin and /usr/bin.
  return "claude was not found. This app looked on its own PATH — which is not the PATH your shell sets up, because an "
         "app opened from Finder or the Dock never reads your shell's startup files — and then in these known install "
         "folders: " +
         (home / ".local" / "bin").string() +
         ", /usr/local/bin, /usr/bin. If claude runs in your terminal, it is installed somewhere else: install it into "
         "one of those folders, or open the app from a terminal that can already see it.";
}

// Row keys in order, to check the rows' order as well as their presence.
std::vector<std::string> keys(const std::vector<PreflightRow>& rows) {
  std::vector<std::string> k;
  for (const auto& r : rows) k.push_back(r.key);
  return k;
}

// Each preflight below, with a good project, an empty path or no claude, returns these five rows
// in this order.
const std::vector<std::string> kFiveKeys = {"path", "git", "claude", "internal_test", "report_location"};

TEST_F(QaRunTest, PreflightOfAGoodProject) {
  test::FakeClaude claude("qa");
  test::write_file(root / "INTERNAL-TEST.md", "passed");
  // The third argument is the fallback folder for the claude probe; with a valid project path the
  // probe runs in the project root instead, as probe-cwd shows.
  const auto rows = qa_preflight_checks(root.string(), std::nullopt, dir.path());
  ASSERT_EQ(keys(rows), kFiveKeys);
  EXPECT_EQ(rows[0].detail, root.string());
  EXPECT_TRUE(rows[1].ok) << rows[1].detail;
  // The git row's detail is the path of the git binary that was found.
  EXPECT_TRUE(rows[1].detail.ends_with("/git"));
  EXPECT_TRUE(rows[2].ok);
  EXPECT_EQ(rows[2].detail, "2.0.14 (Claude Code)");
  EXPECT_EQ(claude.logged("probe-args"), "--version\n");
  EXPECT_EQ(claude.logged("probe-cwd"), root.string() + "\n");
  EXPECT_TRUE(rows[3].ok);
  EXPECT_EQ(rows[3].detail, "INTERNAL-TEST.md is present at the root.");
  EXPECT_TRUE(rows[4].ok);
  EXPECT_EQ(rows[4].detail, "No QA-REPORT.md yet; the project root is writable.");
  EXPECT_EQ(to_json(rows).size(), 5u);
}

TEST_F(QaRunTest, PreflightWithAnEmptyPathStillChecksTheTools) {
  test::FakeClaude claude("qa");
  const fs::path temp = fs::canonical(dir.path());
  // With no project path the claude probe runs in the fallback folder, which is why the canonical
  // temp path is passed and compared.
  const auto rows = qa_preflight_checks("", std::nullopt, temp);
  ASSERT_EQ(keys(rows), kFiveKeys);
  EXPECT_FALSE(rows[0].ok);
  EXPECT_EQ(rows[0].detail, "No project folder was given. Pick the project repo's root folder and try again.");
  EXPECT_TRUE(rows[1].ok);
  EXPECT_TRUE(rows[2].ok);
  EXPECT_EQ(claude.logged("probe-cwd"), temp.string() + "\n");
  // The rows that need the project folder are reported as blocked rather than checked.
  for (int i : {3, 4}) {
    EXPECT_FALSE(rows[i].ok);
    EXPECT_EQ(rows[i].detail, "Blocked until the project path is valid.");
  }
}

TEST_F(QaRunTest, PreflightWithoutClaude) {
  test::FakeClaude claude("qa", /*installed=*/false);
  const auto rows = qa_preflight_checks(root.string(), std::nullopt, dir.path());
  ASSERT_EQ(keys(rows), kFiveKeys);
  EXPECT_FALSE(rows[2].ok);
  EXPECT_EQ(rows[2].detail, not_found_message(claude.home()));
}

TEST_F(QaRunTest, PreflightVersionProbeOutcomes) {
  test::FakeClaude claude("qa");
  // Every probe failure message starts with the full path of the claude that was found.
  const std::string found = (claude.bin() / "claude").string() + " was found, but `claude --version` failed: ";
  struct Case {
    const char* how;
    bool ok;
    std::string detail;
  };
  // FAKE_CLAUDE_VERSION picks how the version check behaves; output that is not clean text still
  // passes, a failing check quotes its exit code and what it said, and a hanging one is stopped
  // after the one-second limit.
  const Case cases[] = {
      {"ok", true, "2.0.14 (Claude Code)"},
      {"invalid", true, "1.0\xef\xbf\xbd"},
      {"fail", false, found + "claude ended with exit code 3. It said: version check broke"},
      {"hang", false, found + "claude ran longer than 1 seconds and was stopped, along with everything it started."},
  };
  for (const Case& c : cases) {
    test::ScopedEnv how("FAKE_CLAUDE_VERSION", c.how);
    const PreflightRow row = claude::claude_probe(root, ProbeOptions{std::chrono::seconds(1)});
    EXPECT_EQ(row.key, "claude");
    EXPECT_EQ(row.ok, c.ok) << c.how;
    EXPECT_EQ(row.detail, c.detail) << c.how;
  }
  // Default options with a missing working folder: the probe cannot start, and the detail names
  // the folder.
  const PreflightRow nowhere = claude::claude_probe(root / "gone");
  EXPECT_FALSE(nowhere.ok);
  EXPECT_TRUE(nowhere.detail.starts_with(found + "Nothing exists at " + (root / "gone").string())) << nowhere.detail;
}

TEST_F(QaRunTest, PreflightReportLocationAndInternalTestRows) {
  test::FakeClaude claude("qa");
  auto rows_now = [&] { return qa_preflight_checks(root.string(), std::nullopt, dir.path()); };
  const fs::path report = root / "QA-REPORT.md";

  // A directory named INTERNAL-TEST.md does not count as the file.
  fs::create_directories(root / "INTERNAL-TEST.md");
  auto rows = rows_now();
  EXPECT_FALSE(rows[3].ok);
  EXPECT_EQ(rows[3].detail,
            "INTERNAL-TEST.md is missing. tw-qa only accepts a project that has passed the developer's internal test "
            "floor, and that file is its record.");

  // An existing report is checked for writing without being changed: it still reads "old"
  // afterwards.
  test::write_file(report, "old");
  rows = rows_now();
  EXPECT_TRUE(rows[4].ok);
  EXPECT_EQ(rows[4].detail, "QA-REPORT.md exists and is writable (a run will supersede it).");
  EXPECT_EQ(test::read_file(report), "old");
  fs::remove(report);

  // A directory at the report path fails with the OS error text in the detail.
  fs::create_directories(report);
  rows = rows_now();
  EXPECT_FALSE(rows[4].ok);
  EXPECT_EQ(rows[4].detail, "QA-REPORT.md exists but cannot be written (Is a directory (os error 21)).");
  fs::remove(report);

  // A FIFO must not block the check.
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  // Only the start of the message is fixed, since the error text for a FIFO is not pinned down
  // here.
  rows = rows_now();
  EXPECT_FALSE(rows[4].ok);
  EXPECT_TRUE(rows[4].detail.starts_with("QA-REPORT.md exists but cannot be written (")) << rows[4].detail;
  fs::remove(report);

  // Skipped for root, where these permission bits do not stop writes.
  if (::geteuid() != 0) {
    test::write_file(report, "old");
    fs::permissions(report, fs::perms::owner_read);
    EXPECT_EQ(rows_now()[4].detail, "QA-REPORT.md exists but cannot be written (Permission denied (os error 13)).");
    fs::remove(report);
    // With the root not writable and no report present, the row blames the root itself.
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(rows_now()[4].detail, "The project root is read-only, so QA-REPORT.md cannot be written.");
    // Giving the owner full rights back lets the temp folder be removed afterwards.
    fs::permissions(root, fs::perms::owner_all);
  }
}

TEST_F(QaRunTest, PreflightHandlerRefusesAnUnreadableStore) {
  app->store_error = "locked";
  // The preflight handler refuses with STORE_UNREADABLE instead of answering with rows when the
  // store cannot be read.
  const app::Outcome o = runtime::block_on(qa_preflight(app::CommandInput{app, {{"projectPath", root.string()}}}));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.json_text,
            R"({"code":"STORE_UNREADABLE","message":"Could not read the app settings to check the OS repo path: locked"})");
}

}  // namespace
}  // namespace tw::commands::qa
