// The real window with a QA run, an interview and a streaming git pull live, each of whose children has
// started processes of its own (git's in a session of its own): however the program ends, nothing it
// started is left, and the interview's work folder is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "e2e/app_process.h"
#include "support/git_setup.h"
#include "support/job_tree.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Three keepers, two claudes with a grandchild each, git (a sleep by then) and the sleep it left in a
// session of its own.
constexpr std::size_t kRunProcesses = 9;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void write_script(const fs::path& file, const std::string& text) {
  write_file(file, text);
  fs::permissions(file, fs::perms::owner_all);
}

// The processes of the mark other than the program and its web engine's helpers (those are the engine's
// to end, and not among what the runs started).
std::vector<pid_t> run_processes(const TreeMark& mark, pid_t program) {
  std::vector<pid_t> out;
  for (pid_t pid : mark.marked()) {
    if (pid == program) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("WebKit")) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> run_processes_left_after(const TreeMark& mark, std::chrono::milliseconds timeout,
                                            pid_t program = -1) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = run_processes(mark, program);
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(20ms);
  }
}

bool gone_within(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (fs::exists(fs::symlink_status(path))) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

constexpr char kStartRuns[] = R"JS(
  const bridge = window.__TW_IPC__;
  const invoke = (name, args) => bridge.invoke(name, args).catch((e) => {
    throw new Error(name + " rejected: " + JSON.stringify(e)); });
  const gitLines = [];
  const handler = bridge.registerCallback((e) => gitLines.push(e.payload));
  await invoke("plugin:event|listen", { event: "git://line/pull-e2e", handler });
  await invoke("qa_start", { projectPath: args.project, runId: "qa-e2e" });
  await invoke("interview_start", { briefId: "brief-e2e", runId: "iv-e2e", kickoff: "Let us begin." });
  window.__pull = bridge.invoke("git_pull", { path: args.repo, runId: "pull-e2e" });
  const deadline = Date.now() + 60000;
  while (gitLines.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  const qa = await invoke("qa_status", { runId: "qa-e2e" });
  const interview = await invoke("interview_status", { runId: "iv-e2e" });
  return { git: gitLines.map((l) => l.text), qa: qa.state.kind, interview: interview.state.kind };
)JS";

class JobsInTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
    fs::create_directories(log_);
    fs::create_directories(project_ / ".git");
    fs::create_symlink(TW_FAKE_CLAUDE, bin_ / "claude");
    // git pull stands for a hook that leaves a sleep behind in a session of its own and a transfer that
    // takes its time; every other git command is git itself.
    write_script(bin_ / "git",
                 "#!/bin/sh\ncase \" $* \" in *\" pull \"*)\n"
                 "  setsid sleep 300 &\n  echo pulling\n  exec sleep 600;;\nesac\nexec /usr/bin/git \"$@\"\n");
    sh(hermetic_git_command() + "init -q -b main " + repo_.string());
    sh(hermetic_git_command() + "-C " + repo_.string() + " remote add origin https://example.invalid/repo.git");
  }

  std::unique_ptr<AppProcess> start_app() {
    std::vector<std::string> env = hermetic_git_vars(home_ / ".gitconfig");
    env.insert(env.end(), {"PATH=" + bin_.string() + ":/usr/bin:/bin", "TMPDIR=" + tmp_.string(),
                           "FAKE_CLAUDE_MODE=grandchild", "FAKE_CLAUDE_LOG=" + log_.string()});
    auto app = std::make_unique<AppProcess>(TW_E2E_APP, std::vector<std::string>{}, home_.path(), env);
    EXPECT_TRUE(app->wait_ready()) << app->err();
    return app;
  }

  // Starts the three runs and waits until every process they make is there.
  void start_runs(AppProcess& app) {
    const json args = {{"project", project_.string()}, {"repo", repo_.string()}};
    const json r = app.js("const args = " + args.dump() + ";\n" + kStartRuns);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["git"], json::array({"pulling"})) << r.dump();
    EXPECT_EQ(r["qa"], "running");
    EXPECT_EQ(r["interview"], "running");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (run_processes(mark_, app.pid()).size() < kRunProcesses && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    const auto running = run_processes(mark_, app.pid());
    ASSERT_EQ(running.size(), kRunProcesses) << describe_processes(running);
    ASSERT_TRUE(fs::is_directory(workdir_));
  }

  // The three runs' keepers, each held so that a signal sent later reaches only that keeper.
  std::vector<HeldProcess> keepers_of(AppProcess& app) {
    std::vector<HeldProcess> keepers;
    for (pid_t pid : run_processes(mark_, app.pid())) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "tarnwick-os-keeper")
        keepers.emplace_back(pid);
    }
    return keepers;
  }

  // SIGKILL to the three runs' keepers alone; waits until each is dead.
  void kill_keepers(AppProcess& app) {
    const auto keepers = keepers_of(app);
    ASSERT_EQ(keepers.size(), 3u);
    for (const auto& keeper : keepers) ASSERT_TRUE(keeper.signal(SIGKILL));
    for (const auto& keeper : keepers)
      while (fs::exists("/proc/" + std::to_string(keeper.pid()) + "/exe")) std::this_thread::sleep_for(5ms);
  }

  void expect_nothing_left(pid_t program = -1) {
    const auto left = run_processes_left_after(mark_, 2s, program);
    EXPECT_TRUE(left.empty()) << describe_processes(left);
  }

  const TreeMark mark_;
  TempDir home_, work_;
  const fs::path bin_ = work_ / "bin", tmp_ = work_ / "tmp", log_ = work_ / "log";
  const fs::path project_ = work_ / "project", repo_ = work_ / "repo";
  const fs::path workdir_ = tmp_ / "tarnwick-brief-iv-e2e";
};

TEST_F(JobsInTheWindow, ClosingTheWindowEndsEveryRunsTreeAndRemovesTheInterviewFolder) {
  auto app = start_app();
  ASSERT_NO_FATAL_FAILURE(start_runs(*app));
  app->send({{"op", "close"}});
  EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
  expect_nothing_left();
  EXPECT_TRUE(gone_within(workdir_, 2s));
}

TEST_F(JobsInTheWindow, RunsWhoseKeepersDiedLeaveNothingAndEndAsLost) {
  auto app = start_app();
  ASSERT_NO_FATAL_FAILURE(start_runs(*app));
  ASSERT_NO_FATAL_FAILURE(kill_keepers(*app));
  const json r = app->js(R"JS(
    const bridge = window.__TW_IPC__;
    await bridge.invoke("qa_abort", { runId: "qa-e2e" });
    await bridge.invoke("interview_abort", { runId: "iv-e2e" });
    await bridge.invoke("git_cancel", { runId: "pull-e2e" });
    const pull = await window.__pull.then((v) => ({ resolved: v }), (e) => e);
    const ended = async (name) => {
      for (;;) {
        const s = await bridge.invoke(name, { runId: name === "qa_status" ? "qa-e2e" : "iv-e2e" });
        if (s.state.kind !== "running") return s.state;
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    return { pull, qa: await ended("qa_status"), interview: await ended("interview_status") };
  )JS");
  expect_nothing_left(app->pid());
  EXPECT_TRUE(gone_within(workdir_, 2s));
  for (const char* run : {"qa", "interview"}) {
    EXPECT_EQ(r[run]["kind"], "failed") << r.dump();
    EXPECT_NE(r[run].value("message", "").find("its job ended unexpectedly"), std::string::npos) << r.dump();
  }
  EXPECT_NE(r["pull"].dump().find("its job ended unexpectedly"), std::string::npos) << r.dump();
}

TEST_F(JobsInTheWindow, RunsWhoseKeepersStoppedAreStillAbortedAndLeaveNothing) {
  auto app = start_app();
  ASSERT_NO_FATAL_FAILURE(start_runs(*app));
  const auto keepers = keepers_of(*app);
  ASSERT_EQ(keepers.size(), 3u);
  for (const auto& keeper : keepers) ASSERT_NO_FATAL_FAILURE(stop_keeper(keeper.pid()));
  // Each wait is bounded, so that runs still held by their keepers are reported rather than waited for.
  const json r = app->js(R"JS(
    const bridge = window.__TW_IPC__;
    const deadline = Date.now() + 30000;
    await bridge.invoke("qa_abort", { runId: "qa-e2e" });
    await bridge.invoke("interview_abort", { runId: "iv-e2e" });
    await bridge.invoke("git_cancel", { runId: "pull-e2e" });
    const pull = await Promise.race([window.__pull.then((v) => ({ resolved: v }), (e) => e),
                                     new Promise((r) => setTimeout(() => r("still pulling"), 30000))]);
    const ended = async (name, runId) => {
      for (;;) {
        const s = await bridge.invoke(name, { runId });
        if (s.state.kind !== "running" || Date.now() > deadline) return s.state;
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    return { pull, qa: await ended("qa_status", "qa-e2e"), interview: await ended("interview_status", "iv-e2e") };
  )JS");
  for (const auto& keeper : keepers) keeper.signal(SIGCONT);
  EXPECT_EQ(r["qa"]["kind"], "aborted") << r.dump();
  EXPECT_EQ(r["interview"]["kind"], "aborted") << r.dump();
  EXPECT_NE(r["pull"].dump().find("\"KILLED\""), std::string::npos) << r.dump();
  expect_nothing_left(app->pid());
  EXPECT_TRUE(gone_within(workdir_, 2s));
}

TEST_F(JobsInTheWindow, ClosingTheWindowWithTheKeepersStoppedLeavesNothing) {
  auto app = start_app();
  ASSERT_NO_FATAL_FAILURE(start_runs(*app));
  const auto keepers = keepers_of(*app);
  ASSERT_EQ(keepers.size(), 3u);
  for (const auto& keeper : keepers) ASSERT_NO_FATAL_FAILURE(stop_keeper(keeper.pid()));
  app->send({{"op", "close"}});
  EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
  const auto left = run_processes_left_after(mark_, 2s);
  EXPECT_TRUE(left.empty()) << describe_processes(left);
  EXPECT_TRUE(gone_within(workdir_, 2s));
  for (const auto& keeper : keepers) keeper.signal(SIGCONT);
}

TEST_F(JobsInTheWindow, KeepersKilledWhileTheWindowClosesLeaveNothing) {
  // The program takes a tenth of a second or more to end once asked to close.
  for (const auto after : {0ms, 40ms, 70ms}) {
    SCOPED_TRACE(std::to_string(after.count()) + " ms after the close request");
    auto app = start_app();
    ASSERT_NO_FATAL_FAILURE(start_runs(*app));
    const auto keepers = keepers_of(*app);
    ASSERT_EQ(keepers.size(), 3u);
    app->send({{"op", "close"}});
    std::this_thread::sleep_for(after);
    for (const auto& keeper : keepers) keeper.signal(SIGKILL);
    EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
    expect_nothing_left();
    EXPECT_TRUE(gone_within(workdir_, 2s));
    // What a failed row left would be counted by the next one.
    for (const pid_t pid : run_processes(mark_, -1)) ::kill(pid, SIGKILL);
    fs::remove_all(workdir_);
  }
}

TEST_F(JobsInTheWindow, ClosingTheWindowAfterTheKeepersDiedLeavesNothing) {
  auto app = start_app();
  ASSERT_NO_FATAL_FAILURE(start_runs(*app));
  ASSERT_NO_FATAL_FAILURE(kill_keepers(*app));
  app->send({{"op", "close"}});
  EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
  expect_nothing_left();
  EXPECT_TRUE(gone_within(workdir_, 2s));
}

TEST_F(JobsInTheWindow, SigtermEndsEveryRunsTreeAndRemovesTheInterviewFolder) {
  auto app = start_app();
  ASSERT_NO_FATAL_FAILURE(start_runs(*app));
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->wait_exit(30s), 0) << "SIGTERM ends the program as the window's close does";
  expect_nothing_left();
  EXPECT_TRUE(gone_within(workdir_, 2s));
}

// A second ending signal while the program ends (a stopped keeper makes that end last some two seconds) joins
// that end: the program still ends with status 0 and every run's processes ended.
TEST_F(JobsInTheWindow, ASecondSignalWhileTheProgramEndsJoinsThatEnd) {
  for (const int second : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(std::string("then ") + strsignal(second));
    auto app = start_app();
    ASSERT_NO_FATAL_FAILURE(start_runs(*app));
    const auto keepers = keepers_of(*app);
    ASSERT_EQ(keepers.size(), 3u);
    ASSERT_NO_FATAL_FAILURE(stop_keeper(keepers[0].pid()));
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    std::this_thread::sleep_for(700ms);
    ::kill(app->pid(), second);
    EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
    expect_nothing_left();
    EXPECT_TRUE(gone_within(workdir_, 2s));
    keepers[0].signal(SIGCONT);
    for (const pid_t pid : run_processes(mark_, -1)) ::kill(pid, SIGKILL);
    fs::remove_all(workdir_);
  }
}

TEST_F(JobsInTheWindow, SigkillEndsEveryRunsTreeAndTheNextStartClearsWhatIsLeft) {
  auto app = start_app();
  ASSERT_NO_FATAL_FAILURE(start_runs(*app));
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  EXPECT_EQ(app->wait_exit(30s), 128 + SIGKILL);
  expect_nothing_left();
  EXPECT_TRUE(gone_within(workdir_, 2s));

  // A folder whose keeper was killed with the program stays until the next start; one that a live
  // interview of another instance holds is left alone.
  const fs::path stale = tmp_ / "tarnwick-brief-stale", held = tmp_ / "tarnwick-brief-held";
  fs::create_directories(stale / "draft");
  fs::create_directories(held);
  write_file(stale / "draft" / "notes.md", "left behind");
  write_file(stale / ".tarnwick-workdir", "");  // as the program marks the folders it makes
  // Held as a live interview's folder is.
  const int hold = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  ASSERT_EQ(::flock(hold, LOCK_SH), 0);
  auto next = start_app();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::is_directory(held));
  // The run id of the killed program's interview is free again in the new one.
  const json r = next->js(R"JS(
    return await window.__TW_IPC__.invoke("interview_start",
        { briefId: "brief-e2e", runId: "iv-e2e", kickoff: "Again." }).then((v) => v.runId, (e) => e);
  )JS");
  EXPECT_EQ(r, "iv-e2e") << r.dump();
  ::close(hold);
}

}  // namespace
}  // namespace tw::test
