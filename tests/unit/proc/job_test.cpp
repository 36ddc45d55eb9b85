// The run's job: whatever the child starts, at any depth and in whatever session, ends with the run, with
// its control, and with the program itself; a killed program's folder does not outlive it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
#include "support/job_tree.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "unit/proc/proc_test_util.h"

namespace tw::commands::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::fake_request;
using test::RecordingSink;

// Each test gets a FakeBin, whose dir() holds the fake "git" that fake_request and spawn_tree run.
class JobTest : public ::testing::Test {
 protected:
  test::FakeBin bin;
};

// The fake child prints "tree-ready" once the tree it builds is started, so a test may inspect or
// end it only after this line.
bool is_tree_ready(const ProcLine& l) { return l.text == "tree-ready"; }

TEST_F(JobTest, NothingTheChildStartedOutlivesTheRun) {
  struct Case {
    const char* ending;
    std::vector<std::string> steps;
    std::chrono::seconds timeout;
    // The expected error kind. The time-out case keeps the default 600s limit off and relies on a
    // 3s limit instead.
    std::optional<ProcErrorKind> kind;  // none: the run succeeds
  };
  const Case cases[] = {
      {"cancel_proc", {"tree", "sleep=600000"}, 600s, ProcErrorKind::Killed},
      {"the time-out", {"tree", "sleep=600000"}, 3s, ProcErrorKind::Timeout},
      {"the child's own end", {"tree", "exit=0"}, 600s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    // TreeMark identifies the processes of this tree, so that marked() and left_after() can find
    // those still alive.
    const test::TreeMark mark;
    auto request = fake_request(c.steps);
    request.timeout = c.timeout;
    auto control = new_proc_control();
    auto sink = std::make_shared<RecordingSink>();
    std::optional<Result<Unit, ProcError>> result;
    // The run blocks, so it goes on its own thread while this thread waits for output and may
    // cancel.
    std::thread run([&] { result = run_proc_streamed(request, sink, control); });
    ASSERT_EQ(sink->wait_for(is_tree_ready, 30s), "tree-ready");
    // Only the cancel case counts the tree first. A time-out or the child's own exit may already
    // be ending it.
    if (c.kind == ProcErrorKind::Killed) {
      const auto running = mark.marked();
      EXPECT_EQ(running.size(), test::kTreeProcesses) << test::describe_processes(running);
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
    // A short grace period is allowed here, while the keeper-death tests below demand that nothing
    // is left at once.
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
    // Beside the tree, a grandchild that shows no mark: only the child's session still ties it to the job.
    std::thread run([&] {
      result = run_proc_streamed(fake_request({"grandchild-bare", "tree", "sleep=600000"}), sink, control);
    });
    ASSERT_EQ(sink->wait_for(is_tree_ready, 30s), "tree-ready");
    // The fake child reports the grandchild's pid as "grandchild=<pid>", and number_after parses
    // it out.
    const pid_t unmarked = test::number_after(
        sink->wait_for([](const ProcLine& l) { return l.text.starts_with("grandchild="); }), "grandchild");
    ASSERT_GT(unmarked, 1);
    {
      // The job is stored in the control's slot under its mutex, and must be there before the
      // keeper is killed.
      std::lock_guard lock(control->slot().mu);
      ASSERT_TRUE(control->slot().job);
    }
    // ASSERT_NO_FATAL_FAILURE stops this test if the helper failed an assertion, since a fatal
    // failure inside a helper only returns from the helper.
    ASSERT_NO_FATAL_FAILURE(test::kill_keeper(test::keeper_of(mark)));
    if (cancel) cancel_proc(*control);
    run.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, ProcErrorKind::IoFailed);
    // The message is compared word for word. The path is that of the fake git the request ran.
    EXPECT_EQ(result->error().message, "Lost track of " + (bin.dir() / "git").string() +
                                           " while it ran: its job ended unexpectedly, so every process still "
                                           "found to belong to it was stopped; a process it started that cleared "
                                           "its environment may still be running.");
    // Gone by the time the run has ended, not some time later.
    const auto left = mark.marked();
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    EXPECT_FALSE(test::is_running(unmarked)) << test::describe_processes({unmarked});
    // Stops a survivor so that it does not outlive the test.
    if (test::is_running(unmarked)) ::kill(unmarked, SIGKILL);
  }
}

TEST_F(JobTest, AJobWhoseKeeperDiedIsStillKilledByKillAndClose) {
  for (const bool by_kill : {true, false}) {
    SCOPED_TRACE(by_kill ? "kill" : "close");
    const test::TreeMark mark;
    auto child = test::spawn_tree(bin.dir() / "git");
    ASSERT_TRUE(child.job);
    ASSERT_NO_FATAL_FAILURE(test::kill_keeper(test::keeper_of(mark)));
    // Killing the keeper drops the marked count by exactly one, so the keeper is itself a marked
    // process, and the rest of the tree is still alive.
    EXPECT_EQ(mark.marked().size(), test::kTreeProcesses - 1);
    if (by_kill)
      child.job->kill();
    else
      child.job->close();
    const auto left = mark.left_after(2s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    // keeper_lost() stays true after kill() or close() has ended the tree.
    EXPECT_TRUE(child.job->keeper_lost());
  }
}

TEST_F(JobTest, AProgramThatExitsAfterItsKeeperDiedTakesTheTreeAndTheFolderWithIt) {
  const test::TreeMark mark;
  test::TempDir temp;
  const fs::path folder = test::make_work_folder(temp);
  // "ready" carries the keeper's pid from the forked program to the test, and "go" tells the
  // program to go on once the test has killed the keeper.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  // A stand-in for the program: its job's keeper dies, then it exits as a closed window does.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    auto child = test::spawn_tree(bin.dir() / "git", folder);
    // Any failure in the program ends it with _exit(1), so the test's read of "ready" gets nothing
    // and its assertion fails.
    if (!child.job) ::_exit(1);
    const auto keepers = mark.keepers();
    if (keepers.size() != 1) ::_exit(1);
    const pid_t keeper = keepers.front();
    char c = 0;
    if (::write(ready[1], &keeper, sizeof keeper) != sizeof keeper || ::read(go[0], &c, 1) != 1) ::_exit(1);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT);
    // std::exit runs exit-time handlers but does not destroy the automatic "child", so its job is
    // not closed by its destructor.
    std::exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  pid_t keeper = -1;
  ASSERT_EQ(::read(ready[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
  ::close(ready[0]);
  EXPECT_EQ(mark.marked().size(), test::kTreeProcesses);
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  const auto left = mark.left_after(2s);
  EXPECT_TRUE(left.empty()) << test::describe_processes(left);
  // The work folder passed to spawn_tree is gone once the program has exited.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(JobTest, TheControlsLastReferenceEndsTheJobInItsSlot) {
  const test::TreeMark mark;
  auto child = test::spawn_tree(bin.dir() / "git");
  ASSERT_TRUE(child.job);
  auto control = new_proc_control();
  // The job moves into the control's slot, so from here on its lifetime is tied to the control.
  control->slot().job = std::move(child.job);
  EXPECT_EQ(mark.marked().size(), test::kTreeProcesses);
  // Dropping the test's only reference to the control must end the whole tree.
  control.reset();
  const auto left = mark.left_after(2s);
  EXPECT_TRUE(left.empty()) << test::describe_processes(left);
}

TEST_F(JobTest, AKilledProgramTakesItsJobAndTheJobsFolderWithIt) {
  const test::TreeMark mark;
  test::TempDir temp;
  const fs::path folder = test::make_work_folder(temp);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A stand-in for the program: it starts the job and is then killed, so it can do nothing more.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(ready[0]);
    auto child = test::spawn_tree(bin.dir() / "git", folder);
    if (!child.job || ::write(ready[1], "r", 1) != 1) ::_exit(1);
    // The program stays alive until the test kills it with SIGKILL, which runs no handler in it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(mark.marked().size(), test::kTreeProcesses);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  const auto left = mark.left_after(2s);
  EXPECT_TRUE(left.empty()) << test::describe_processes(left);
  // Removing the folder can lag behind the program's death, so the test polls for up to two
  // seconds every 20ms before asserting.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (fs::exists(folder) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(JobTest, TheFolderStaysWhenTheRunEndsWhileTheProgramLives) {
  // Removing it then is the run's owner's business, after it has recorded the outcome.
  test::TempDir temp;
  auto request = fake_request({"exit=0"});
  // orphan_folder is the folder tied to the run; after a normal end it must still exist.
  request.orphan_folder = temp / "work";
  fs::create_directories(request.orphan_folder);
  ASSERT_TRUE(run_proc_captured(request, new_proc_control()).ok());
  EXPECT_TRUE(fs::is_directory(request.orphan_folder));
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
      // The fake child's "fds" step lists its open descriptors. Only 0, 1 and 2 may be open,
      // whether stdin carries input or not.
      EXPECT_EQ(r->stdout_bytes, "fds=0,1,2\n");
    }
  }
  // A hook that git itself runs holds no more than git was handed.
  const test::ScopedEnv real_git("PATH", "/usr/bin:/bin");
  test::TempDir repo;
  test::git(repo.path(), "init -q");
  test::install_fake_child(repo / ".git" / "hooks", "pre-commit");
  // The installed hook reads its steps from FAKE_CHILD_STEPS, inherited through git.
  const test::ScopedEnv steps("FAKE_CHILD_STEPS", "fds");
  auto request = fake_request({"hook", "run", "pre-commit"});
  request.cwd = repo.path();
  auto r = run_proc_captured(request, new_proc_control());
  ASSERT_TRUE(r.ok()) << r.error().message;
  // git sends a hook's standard output to its standard error, so the hook's listing is expected on
  // stderr.
  EXPECT_EQ(r->stderr_bytes, "fds=0,1,2\n");
  ::close(leaked);
}

TEST(LeftoverFolders, OnlyUnheldFoldersOfThisUserWithThePrefixGo) {
  test::TempDir temp, elsewhere;
  // Every folder gets a nested file and a ".mark" file, the name passed to remove_unheld_folders
  // below.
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
  // A prefixed link to a folder elsewhere: the link stays and its target is left untouched.
  fs::create_directory_symlink(elsewhere / "target", temp / "pre-link");
  // A prefixed plain file, not a folder, which is also kept.
  test::write_file(temp / "pre-file", "x");
  // The hold keeps "pre-live" from removal for as long as it lives; live->reset() releases it.
  auto live = platform::hold_folder(temp / "pre-live");
  ASSERT_TRUE(live.ok()) << live.error().text();

  // Of the prefixed entries, only "pre-dead" is an unheld folder, so it alone is removed on this
  // pass.
  platform::remove_unheld_folders(temp.path(), is_leftover, ".mark");

  EXPECT_FALSE(fs::exists(temp / "pre-dead"));
  EXPECT_TRUE(fs::exists(temp / "pre-live" / "sub" / "f"));
  EXPECT_TRUE(fs::exists(temp / "other" / "sub" / "f"));
  EXPECT_TRUE(fs::is_symlink(temp / "pre-link"));
  EXPECT_TRUE(fs::exists(elsewhere / "target" / "sub" / "f"));
  EXPECT_TRUE(fs::exists(temp / "pre-file"));

  live->reset();
  // Once released, "pre-live" is removed by a second pass.
  platform::remove_unheld_folders(temp.path(), is_leftover, ".mark");
  EXPECT_FALSE(fs::exists(temp / "pre-live"));
}

TEST(LeftoverFolders, AnotherUsersFolderStaysWhoeverOwnsItsMark) {
  // Run as root, every folder is this user's to remove, so only the owner tells the user's own apart.
  constexpr uid_t kOther = 65534;
  test::TempDir temp;
  struct Case {
    const char* name;
    bool folder_theirs, mark_theirs;
  };
  // Three ownership mixes: both folder and mark owned by kOther, only the folder, or only the
  // mark. Each must survive.
  const Case cases[] = {{"pre-theirs", true, true}, {"pre-their-folder", true, false}, {"pre-their-mark", false, true}};
  for (const Case& c : cases) {
    const fs::path folder = temp / c.name;
    fs::create_directories(folder / "sub");
    test::write_file(folder / "sub" / "f", "x");
    test::write_file(folder / ".mark", "");
    // chown to another owner needs privileges the test may lack; GTEST_SKIP then returns from the
    // whole test.
    if ((c.mark_theirs && ::chown((folder / ".mark").c_str(), kOther, kOther) != 0) ||
        (c.folder_theirs && ::chown(folder.c_str(), kOther, kOther) != 0))
      GTEST_SKIP() << "another user's folder cannot be made here: " << std::strerror(errno);
  }
  platform::remove_unheld_folders(temp.path(), [](std::string_view name) { return name.starts_with("pre-"); }, ".mark");
  for (const Case& c : cases) EXPECT_TRUE(fs::exists(temp / c.name / "sub" / "f")) << c.name;
}

// hold_folder accepts only a real directory: a symlink to one, or a path that does not exist, is
// refused.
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
