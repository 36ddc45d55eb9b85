// The run's job when its keeper fails: a keeper that cannot be run, one that ends, is stopped or stays
// silent before the child runs, one stopped while the child runs; and the descriptors a keeper holds and
// hands on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/proc/proc_control.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/proc_line.h"
#include "commands/proc/run_control.h"
#include "commands/proc/runner.h"
#include "platform/job.h"
#include "platform/job_keeper_protocol_posix.h"
#include "support/fake_bin.h"
#include "support/job_tree.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"
#include "unit/proc/proc_test_util.h"

extern char** environ;

namespace tw::commands::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::fake_request;
using test::RecordingSink;

class KeeperFailureTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::use_job_keeper(TW_JOB_KEEPER); }

  fs::path script(const char* name, const std::string& text, fs::perms perms = fs::perms::owner_all) {
    test::write_file(temp / name, text);
    fs::permissions(temp / name, perms);
    return temp / name;
  }

  std::string git() const { return (bin.dir() / "git").string(); }

  test::FakeBin bin;
  test::TempDir temp;
};

// The installation is blamed only when the keeper's file cannot be run; a keeper that ran and then ended
// is reported as what happened to it.
TEST_F(KeeperFailureTest, AJobThatCannotBeMadeStartsNothingAndSaysWhy) {
  const auto missing = [&](const fs::path& keeper, const char* reason) {
    return "Could not start " + git() + ": its job keeper " + keeper.string() + " could not be started (" + reason +
           "). Every run needs that file beside the program, so the program's installation is incomplete — "
           "reinstall it.";
  };
  const auto ended = [&](const fs::path& keeper, const char* what) {
    return "Could not start " + git() + " (its job keeper " + keeper.string() + " " + what +
           " before it reported that it had started the program).";
  };
  const fs::path absent = temp / "no-keeper";
  const fs::path unreadable = script("not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path no_interpreter = script("no-interpreter", "#!/nonexistent/sh\n");
  const fs::path exits = script("ends-at-once", "#!/bin/sh\nexit 3\n");
  const fs::path killed = script("killed-at-once", "#!/bin/sh\nkill -9 $$\n");
  const struct Case {
    fs::path keeper;
    std::string message;
  } cases[] = {
      {absent, missing(absent, "No such file or directory (os error 2)")},
      {unreadable, missing(unreadable, "Permission denied (os error 13)")},
      {no_interpreter, missing(no_interpreter, "No such file or directory (os error 2)")},
      {exits, ended(exits, "ended with exit code 3")},
      {killed, ended(killed, "was ended by signal 9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keeper.filename().string());
    platform::use_job_keeper(c.keeper);
    auto r = run_proc_captured(fake_request({"touch=" + (temp / "ran").string()}), new_proc_control());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ProcErrorKind::SpawnFailed);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(fs::exists(temp / "ran"));
  }
}

// A keeper that says nothing in time is given up, and the failure says what became of it.
TEST_F(KeeperFailureTest, AKeeperThatNeverReportsIsGivenUpAndSaysWhy) {
  const fs::path silent = script("silent-keeper", "#!/bin/sh\nexec sleep 45\n");
  const fs::path stopped = script("stopped-keeper", "#!/bin/sh\nkill -STOP $$\n");
  const std::string waited = " did not report within 5 seconds that it had started the program).";
  const struct Case {
    fs::path keeper;
    std::string message;
  } cases[] = {
      {silent, "Could not start " + git() + " (its job keeper " + silent.string() + waited},
      {stopped, "Could not start " + git() + " (its job keeper " + stopped.string() + " was stopped and" + waited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keeper.filename().string());
    const test::TreeMark mark;
    platform::use_job_keeper(c.keeper);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_proc_captured(fake_request({"exit=0"}), new_proc_control());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ProcErrorKind::SpawnFailed);
    EXPECT_EQ(r.error().message, c.message);
    const auto left = mark.left_after(2s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

// A keeper given up before it said that the child runs may have started it already: that child goes too.
TEST_F(KeeperFailureTest, AKeeperGivenUpBeforeItReportedTakesTheChildItStartedWithIt) {
  // It starts the child as the real keeper would, and then never says so.
  platform::use_job_keeper(
      script("silent-keeper", "#!/bin/sh\nprogram=$2\nshift 3\n\"$program\" \"$@\" &\nexec sleep 45\n"));
  // Without a cancel the start fails once the keeper's time is up; a cancel meanwhile ends it at once.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled while waiting" : "left to wait");
    const test::TreeMark mark;
    auto control = new_proc_control();
    std::optional<Result<ProcOutput, ProcError>> result;
    const auto started = std::chrono::steady_clock::now();
    std::thread run([&] { result = run_proc_captured(fake_request({"sleep=600000"}), control); });
    if (cancel) {
      std::this_thread::sleep_for(300ms);
      cancel_proc(*control);
    }
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, cancel ? 3s : 10s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, cancel ? ProcErrorKind::Killed : ProcErrorKind::SpawnFailed);
    const auto left = mark.left_after(2s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

// Waits up to a generous while for the run to end; a run still held then is set free by waking its keeper,
// so that a failure does not hang the test.
bool ended_within(std::thread& run, const std::atomic<bool>& done, pid_t keeper, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const bool ended = done.load();
  if (!ended) ::kill(keeper, SIGCONT);
  run.join();
  return ended;
}

TEST_F(KeeperFailureTest, AStoppedKeeperDoesNotHoldACancelOrTheTimeOut) {
  const struct Case {
    const char* ending;
    std::chrono::seconds timeout;
    ProcErrorKind kind;
    const char* message;
  } cases[] = {
      {"cancel_proc", 600s, ProcErrorKind::Killed, "git was stopped."},
      {"the time-out", 2s, ProcErrorKind::Timeout,
       "git ran longer than 2 seconds and was stopped, along with everything it started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    const test::TreeMark mark;
    auto request = fake_request({"tree", "sleep=600000"});
    request.timeout = c.timeout;
    auto control = new_proc_control();
    auto sink = std::make_shared<RecordingSink>();
    std::optional<Result<Unit, ProcError>> result;
    std::atomic<bool> done{false};
    std::thread run([&] {
      result = run_proc_streamed(request, sink, control);
      done.store(true);
    });
    ASSERT_EQ(sink->wait_for([](const ProcLine& l) { return l.text == "tree-ready"; }, 30s), "tree-ready");
    const pid_t keeper = test::keeper_of(mark);
    ASSERT_NO_FATAL_FAILURE(test::stop_keeper(keeper));
    if (c.kind == ProcErrorKind::Killed) cancel_proc(*control);
    EXPECT_TRUE(ended_within(run, done, keeper, 30s)) << "the run waited for its stopped keeper";
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, c.kind);
    EXPECT_EQ(result->error().message, c.message);
    // Gone by the time the run has ended, the keeper too.
    const auto left = mark.marked();
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

// The program's side is the guard: whatever this process holds open never reaches the keeper. The
// keeper's own closing guards the child, whatever the keeper itself was started with.
TEST_F(KeeperFailureTest, TheKeeperGetsNoDescriptorButItsStreamsAndItsChannel) {
  // As a library of the program leaves one: open, and not close-on-exec; above the numbers the keeper's
  // own descriptors take, so that none of them hides it.
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int leaked = ::fcntl(opened, F_DUPFD, 20);
  ::close(opened);
  ASSERT_GE(leaked, 20);
  const fs::path seen = temp / "keeper-fds";
  platform::use_job_keeper(script("listing-keeper", "#!/bin/sh\nexec '" + git() + "' fds > '" + seen.string() + "'\n"));
  (void)run_proc_captured(fake_request({"exit=0"}), new_proc_control());
  ::close(leaked);
  EXPECT_EQ(test::read_file(seen), "fds=0,1,2,3\n");
}

TEST_F(KeeperFailureTest, TheKeeperHandsTheChildNoDescriptorButItsStandardStreams) {
  int pair[2], out[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Started as something other than this program might start it: with one more descriptor open.
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pair[1], platform::keeper::kChannelFd);
  posix_spawn_file_actions_adddup2(&fa, extra, platform::keeper::kChannelFd + 5);
  std::string keeper = TW_JOB_KEEPER, folder, limit, program = git(), step = "fds";
  char* argv[] = {keeper.data(), folder.data(), limit.data(), program.data(), program.data(), step.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, keeper.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(pair[1]);
  ::close(extra);
  std::string said;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::close(pair[0]);  // the keeper's "program" is gone, so it ends
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(said, "fds=0,1,2\n");
}

}  // namespace
}  // namespace tw::commands::proc
