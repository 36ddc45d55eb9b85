// The run's job: whatever the child starts, at any depth and in whatever session, ends with the run, with
// its control, and with the program itself; a killed program's folder does not outlive it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/proc/proc.h"
#include "commands/proc/proc_control.h"
#include "platform/process.h"
#include "support/fake_bin.h"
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
    std::vector<platform::ReadWait> waits{{child->stdout_fd.get()}};
    (void)platform::wait_readable(waits, 100);
    const auto r = platform::read_some(child->stdout_fd.get(), buf, sizeof buf);
    if (r.kind == platform::IoResult::Kind::Data) out.append(buf, r.bytes);
    if (r.kind == platform::IoResult::Kind::End) break;
  }
  EXPECT_NE(out.find("tree-ready\n"), std::string::npos) << out;
  return std::move(*child);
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
  const fs::path folder = temp / "work";
  fs::create_directories(folder / "inner");
  test::write_file(folder / "inner" / "draft.md", "draft");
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
  platform::use_job_keeper(temp / "no-keeper");
  auto r = run_proc_captured(fake_request({"touch=" + (temp / "ran").string()}), new_proc_control());
  platform::use_job_keeper(TW_JOB_KEEPER);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::SpawnFailed);
  EXPECT_EQ(r.error().message, "Started " + (bin.dir() / "git").string() +
                                   " but could not put it in its own process group (No such file or directory (os "
                                   "error 2)), so it was stopped again — a run that cannot be cancelled is worse "
                                   "than one that never began.");
  EXPECT_FALSE(fs::exists(temp / "ran"));
}

TEST(LeftoverFolders, OnlyUnheldFoldersOfThisUserWithThePrefixGo) {
  test::TempDir temp, elsewhere;
  const auto make = [](const fs::path& folder) {
    fs::create_directories(folder / "sub");
    test::write_file(folder / "sub" / "f", "x");
  };
  make(temp / "pre-dead");
  make(temp / "pre-live");
  make(temp / "other");
  make(elsewhere / "target");
  fs::create_directory_symlink(elsewhere / "target", temp / "pre-link");
  test::write_file(temp / "pre-file", "x");
  auto live = platform::hold_folder(temp / "pre-live");
  ASSERT_TRUE(live.ok()) << live.error().text();

  platform::remove_unheld_folders(temp.path(), "pre-");

  EXPECT_FALSE(fs::exists(temp / "pre-dead"));
  EXPECT_TRUE(fs::exists(temp / "pre-live" / "sub" / "f"));
  EXPECT_TRUE(fs::exists(temp / "other" / "sub" / "f"));
  EXPECT_TRUE(fs::is_symlink(temp / "pre-link"));
  EXPECT_TRUE(fs::exists(elsewhere / "target" / "sub" / "f"));
  EXPECT_TRUE(fs::exists(temp / "pre-file"));

  live->reset();
  platform::remove_unheld_folders(temp.path(), "pre-");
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
