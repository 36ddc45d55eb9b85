// The run's job: whatever the child starts, at any depth and in whatever session, ends with the run, with
// its control, and with the program itself; a killed program's folder does not outlive it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/proc/proc_error.h"
#include "commands/proc/proc_line.h"
#include "commands/proc/run_control.h"
#include "commands/proc/runner.h"
#include "commands/proc/proc_control.h"
#include "platform/held_folders.h"
#include "platform/io_wait.h"
#include "platform/job.h"
#include "platform/this_process.h"
#include "support/fake_bin.h"
#include "support/git_setup.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "unit/proc/proc_test_util.h"

namespace tw::commands::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::fake_request;
using test::RecordingSink;

// keeper, child, and the four of the tree that stay (A has ended)
constexpr std::size_t kTreeProcesses = 6;

class JobTest : public ::testing::Test {
 protected:
  test::FakeBin bin;
};

bool is_tree_ready(const ProcLine& l) { return l.text == "tree-ready"; }

// The fake child started through the platform alone, its tree built; reads its output until then.
platform::SpawnedChild spawn_tree(const fs::path& program, const fs::path& orphan_folder = {}) {
  platform::SpawnRequest request;
  request.program = program.string();
  request.argv = {program.string(), "tree", "sleep=600000"};
  request.env = platform::environment_snapshot();
  request.cwd = "/";
  request.orphan_folder = orphan_folder;
  auto child = platform::spawn_child(request);
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error().text();
    return {};
  }
  std::string out;
  char buf[256];
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (out.find("tree-ready\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::vector<platform::ReadWait> waits{{child->stdout_fd}};
    (void)platform::wait_readable(waits, 100);
    const auto r = platform::read_some(child->stdout_fd, buf, sizeof buf);
    if (r.kind == platform::IoResult::Kind::Data) out.append(buf, r.bytes);
    if (r.kind == platform::IoResult::Kind::End) break;
  }
  EXPECT_NE(out.find("tree-ready\n"), std::string::npos) << out;
  return std::move(*child);
}

// A run's folder with something in it.
fs::path make_work_folder(const test::TempDir& temp) {
  const fs::path folder = temp / "work";
  fs::create_directories(folder / "inner");
  test::write_file(folder / "inner" / "draft.md", "draft");
  return folder;
}

// SIGKILL to the keeper alone of the one job of the mark, whose child runs; waits until it is dead (a
// zombie, or reaped already by a run that noticed).
void kill_keeper_of(const test::TreeMark& mark) {
  const auto keepers = mark.keepers();
  ASSERT_EQ(keepers.size(), 1u) << test::describe_processes(mark.marked());
  const pid_t keeper = keepers.front();
  ASSERT_GT(keeper, 1);
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT);
}

TEST_F(JobTest, NothingTheChildStartedOutlivesTheRun) {
  struct Case {
    const char* ending;
    std::vector<std::string> steps;
    std::chrono::seconds timeout;
    std::optional<ProcErrorKind> kind;  // none: the run succeeds
  };
  const Case cases[] = {
      {"cancel_proc", {"tree", "sleep=600000"}, 600s, ProcErrorKind::Killed},
      {"the time-out", {"tree", "sleep=600000"}, 3s, ProcErrorKind::Timeout},
      {"the child's own end", {"tree", "exit=0"}, 600s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    const test::TreeMark mark;
    auto request = fake_request(c.steps);
    request.timeout = c.timeout;
    auto control = new_proc_control();
    auto sink = std::make_shared<RecordingSink>();
    std::optional<Result<Unit, ProcError>> result;
    std::thread run([&] { result = run_proc_streamed(request, sink, control); });
    ASSERT_EQ(sink->wait_for(is_tree_ready, 30s), "tree-ready");
    if (c.kind == ProcErrorKind::Killed) {
      const auto running = mark.marked();
      EXPECT_EQ(running.size(), kTreeProcesses) << test::describe_processes(running);
      cancel_proc(*control);
    }
    run.join();
    ASSERT_TRUE(result.has_value());
    if (c.kind) {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error().kind, *c.kind) << result->error().message;
    } else {
      EXPECT_TRUE(result->ok()) << result->error().message;
    }
    const auto left = mark.left_after(2s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
  }
}

TEST_F(JobTest, AKeeperThatDiesDoesNotSetItsTreeFree) {
  // What the run does after the keeper's death: notice it on its own, or be cancelled at once.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled after the keeper's death" : "left to notice it");
    const test::TreeMark mark;
    auto control = new_proc_control();
    auto sink = std::make_shared<RecordingSink>();
    std::optional<Result<Unit, ProcError>> result;
    std::thread run([&] { result = run_proc_streamed(fake_request({"tree", "sleep=600000"}), sink, control); });
    ASSERT_EQ(sink->wait_for(is_tree_ready, 30s), "tree-ready");
    {
      std::lock_guard lock(control->slot().mu);
      ASSERT_TRUE(control->slot().job);
    }
    ASSERT_NO_FATAL_FAILURE(kill_keeper_of(mark));
    if (cancel) cancel_proc(*control);
    run.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, ProcErrorKind::IoFailed);
    EXPECT_EQ(result->error().message, "Lost track of " + (bin.dir() / "git").string() +
                                           " while it ran: its job ended unexpectedly, so it was stopped along "
                                           "with everything it started.");
    // Gone by the time the run has ended, not some time later.
    const auto left = mark.marked();
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
  }
}

TEST_F(JobTest, AJobWhoseKeeperDiedIsStillKilledByKillAndClose) {
  for (const bool by_kill : {true, false}) {
    SCOPED_TRACE(by_kill ? "kill" : "close");
    const test::TreeMark mark;
    auto child = spawn_tree(bin.dir() / "git");
    ASSERT_TRUE(child.job);
    ASSERT_NO_FATAL_FAILURE(kill_keeper_of(mark));
    EXPECT_EQ(mark.marked().size(), kTreeProcesses - 1);
    if (by_kill)
      child.job->kill();
    else
      child.job->close();
    const auto left = mark.left_after(2s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    EXPECT_TRUE(child.job->keeper_lost());
  }
}

TEST_F(JobTest, AProgramThatExitsAfterItsKeeperDiedTakesTheTreeAndTheFolderWithIt) {
  const test::TreeMark mark;
  test::TempDir temp;
  const fs::path folder = make_work_folder(temp);
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  // A stand-in for the program: its job's keeper dies, then it exits as a closed window does.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    auto child = spawn_tree(bin.dir() / "git", folder);
    if (!child.job) ::_exit(1);
    const auto keepers = mark.keepers();
    if (keepers.size() != 1) ::_exit(1);
    const pid_t keeper = keepers.front();
    char c = 0;
    if (::write(ready[1], &keeper, sizeof keeper) != sizeof keeper || ::read(go[0], &c, 1) != 1) ::_exit(1);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT);
    std::exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  pid_t keeper = -1;
  ASSERT_EQ(::read(ready[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
  ::close(ready[0]);
  EXPECT_EQ(mark.marked().size(), kTreeProcesses);
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  const auto left = mark.left_after(2s);
  EXPECT_TRUE(left.empty()) << test::describe_processes(left);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(JobTest, AKeeperThatNeverReportsIsGivenUp) {
  test::TempDir temp;
  const fs::path silent = temp / "silent-keeper";
  test::write_file(silent, "#!/bin/sh\nexec sleep 45\n");
  fs::permissions(silent, fs::perms::owner_all);
  // Without a cancel the start fails once the keeper's time is up; a cancel meanwhile ends it at once.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while waiting" : "left to wait");
    const test::TreeMark mark;
    platform::use_job_keeper(silent);
    auto control = new_proc_control();
    std::optional<Result<ProcOutput, ProcError>> result;
    const auto started = std::chrono::steady_clock::now();
    std::thread run([&] { result = run_proc_captured(fake_request({"touch=" + (temp / "ran").string()}), control); });
    if (cancel) {
      std::this_thread::sleep_for(300ms);
      cancel_proc(*control);
    }
    run.join();
    const auto took = std::chrono::steady_clock::now() - started;
    platform::use_job_keeper(TW_JOB_KEEPER);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    if (cancel) {
      EXPECT_EQ(result->error().kind, ProcErrorKind::Killed);
      EXPECT_EQ(result->error().message, "git was stopped.");
      EXPECT_LT(took, 2s);
    } else {
      EXPECT_EQ(result->error().kind, ProcErrorKind::SpawnFailed);
      EXPECT_EQ(result->error().message,
                "Could not start " + (bin.dir() / "git").string() + ": its job keeper " + silent.string() +
                    " could not be started (it did not report within 5 seconds that it had started the program). "
                    "Every run needs that file beside the program, so the program's installation is incomplete — "
                    "reinstall it.");
      EXPECT_LT(took, 8s);
    }
    const auto left = mark.left_after(2s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    EXPECT_FALSE(fs::exists(temp / "ran"));
  }
}

TEST_F(JobTest, TheControlsLastReferenceEndsTheJobInItsSlot) {
  const test::TreeMark mark;
  auto child = spawn_tree(bin.dir() / "git");
  ASSERT_TRUE(child.job);
  auto control = new_proc_control();
  control->slot().job = std::move(child.job);
  EXPECT_EQ(mark.marked().size(), kTreeProcesses);
  control.reset();
  const auto left = mark.left_after(2s);
  EXPECT_TRUE(left.empty()) << test::describe_processes(left);
}

TEST_F(JobTest, AKilledProgramTakesItsJobAndTheJobsFolderWithIt) {
  const test::TreeMark mark;
  test::TempDir temp;
  const fs::path folder = make_work_folder(temp);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A stand-in for the program: it starts the job and is then killed, so it can do nothing more.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(ready[0]);
    auto child = spawn_tree(bin.dir() / "git", folder);
    if (!child.job || ::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(mark.marked().size(), kTreeProcesses);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  const auto left = mark.left_after(2s);
  EXPECT_TRUE(left.empty()) << test::describe_processes(left);
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (fs::exists(folder) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(JobTest, TheFolderStaysWhenTheRunEndsWhileTheProgramLives) {
  // Removing it then is the run's owner's business, after it has recorded the outcome.
  test::TempDir temp;
  auto request = fake_request({"exit=0"});
  request.orphan_folder = temp / "work";
  fs::create_directories(request.orphan_folder);
  ASSERT_TRUE(run_proc_captured(request, new_proc_control()).ok());
  EXPECT_TRUE(fs::is_directory(request.orphan_folder));
}

TEST_F(JobTest, AJobThatCannotBeMadeStartsNothing) {
  test::TempDir temp;
  const auto script = [&](const char* name, const std::string& text, fs::perms perms) {
    test::write_file(temp / name, text);
    fs::permissions(temp / name, perms);
    return temp / name;
  };
  const struct Case {
    fs::path keeper;
    std::string reason;
  } cases[] = {
      {temp / "no-keeper", "No such file or directory (os error 2)"},
      {script("not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write),
       "Permission denied (os error 13)"},
      {script("ends-at-once", "#!/bin/sh\nexit 3\n", fs::perms::owner_all),
       "it ended with exit code 3 before it started the program"},
      {script("killed-at-once", "#!/bin/sh\nkill -9 $$\n", fs::perms::owner_all),
       "it was ended by signal 9 before it started the program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keeper.filename().string());
    platform::use_job_keeper(c.keeper);
    auto r = run_proc_captured(fake_request({"touch=" + (temp / "ran").string()}), new_proc_control());
    platform::use_job_keeper(TW_JOB_KEEPER);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ProcErrorKind::SpawnFailed);
    EXPECT_EQ(r.error().message, "Could not start " + (bin.dir() / "git").string() + ": its job keeper " +
                                     c.keeper.string() + " could not be started (" + c.reason +
                                     "). Every run needs that file beside the program, so the program's "
                                     "installation is incomplete — reinstall it.");
    EXPECT_FALSE(fs::exists(temp / "ran"));
  }
}

TEST_F(JobTest, ChildrenHoldOnlyTheirStandardStreams) {
  // As a library of the program leaves one: open, and not close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  for (const ProcProgram program : {ProcProgram::Git, ProcProgram::Claude}) {
    SCOPED_TRACE(std::string(program_name(program)));
    for (const bool with_input : {false, true}) {
      auto request = fake_request({"fds"}, program);
      if (with_input) request.stdin_text = "input";
      auto r = run_proc_captured(request, new_proc_control());
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->stdout_bytes, "fds=0,1,2\n");
    }
  }
  // A hook that git itself runs holds no more than git was handed.
  const test::ScopedEnv real_git("PATH", "/usr/bin:/bin");
  test::TempDir repo;
  test::git(repo.path(), "init -q");
  test::install_fake_child(repo / ".git" / "hooks", "pre-commit");
  const test::ScopedEnv steps("FAKE_CHILD_STEPS", "fds");
  auto request = fake_request({"hook", "run", "pre-commit"});
  request.cwd = repo.path();
  auto r = run_proc_captured(request, new_proc_control());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->stderr_bytes, "fds=0,1,2\n");
  ::close(leaked);
}

TEST(LeftoverFolders, OnlyUnheldFoldersOfThisUserWithThePrefixGo) {
  test::TempDir temp, elsewhere;
  const auto make = [](const fs::path& folder) {
    fs::create_directories(folder / "sub");
    test::write_file(folder / "sub" / "f", "x");
    test::write_file(folder / ".mark", "");
  };
  const auto is_leftover = [](std::string_view name) { return name.starts_with("pre-"); };
  make(temp / "pre-dead");
  make(temp / "pre-live");
  make(temp / "other");
  make(elsewhere / "target");
  fs::create_directory_symlink(elsewhere / "target", temp / "pre-link");
  test::write_file(temp / "pre-file", "x");
  auto live = platform::hold_folder(temp / "pre-live");
  ASSERT_TRUE(live.ok()) << live.error().text();

  platform::remove_unheld_folders(temp.path(), is_leftover, ".mark");

  EXPECT_FALSE(fs::exists(temp / "pre-dead"));
  EXPECT_TRUE(fs::exists(temp / "pre-live" / "sub" / "f"));
  EXPECT_TRUE(fs::exists(temp / "other" / "sub" / "f"));
  EXPECT_TRUE(fs::is_symlink(temp / "pre-link"));
  EXPECT_TRUE(fs::exists(elsewhere / "target" / "sub" / "f"));
  EXPECT_TRUE(fs::exists(temp / "pre-file"));

  live->reset();
  platform::remove_unheld_folders(temp.path(), is_leftover, ".mark");
  EXPECT_FALSE(fs::exists(temp / "pre-live"));
}

TEST(LeftoverFolders, AHoldIsRefusedForALinkOrAMissingFolder) {
  test::TempDir temp;
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  EXPECT_FALSE(platform::hold_folder(temp / "link").ok());
  EXPECT_FALSE(platform::hold_folder(temp / "missing").ok());
  EXPECT_TRUE(platform::hold_folder(temp / "real").ok());
}

}  // namespace
}  // namespace tw::commands::proc
