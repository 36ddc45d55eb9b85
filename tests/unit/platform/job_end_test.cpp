// A job whose keeper stops answering, or dies while the program closes: the job is still ended, all of it,
// before its folder goes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/job.h"
#include "support/fake_bin.h"
#include "support/job_tree.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct JobEndTest : ::testing::Test {
  test::FakeBin bin;
};

// Kills what a failed check left behind, its keepers woken first.
void clean_up(const test::TreeMark& mark) {
  for (const pid_t pid : mark.marked()) {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
  }
}

TEST_F(JobEndTest, AStoppedKeeperIsGivenUpAndItsJobEndedWithoutIt) {
  // Closed, or killed and watched until the child has ended.
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "kill");
    const test::TreeMark mark;
    auto child = test::spawn_tree(bin.dir() / "git");
    ASSERT_TRUE(child.job);
    const pid_t keeper = test::keeper_of(mark);
    ASSERT_NO_FATAL_FAILURE(test::stop_keeper(keeper));
    const auto until = std::chrono::steady_clock::now() + 30s;
    if (close) {
      child.job->close();
    } else {
      child.job->kill();
      bool ended = false;
      while (!ended && std::chrono::steady_clock::now() < until) {
        auto r = child.job->child_ended();
        ASSERT_TRUE(r.ok()) << r.error().text();
        ended = *r;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(ended) << "the child's end waited for its stopped keeper";
      if (ended) {
        const auto code = child.job->exit_code();
        ASSERT_TRUE(code.ok()) << code.error().text();
        EXPECT_EQ(*code, 128 + SIGKILL);
      }
    }
    const auto left = mark.marked();
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    EXPECT_TRUE(child.job->keeper_lost());
    clean_up(mark);
  }
}

// Writes one byte; reads one, waiting up to a generous while. False when the other side is gone.
bool tell(int fd) { return ::write(fd, "x", 1) == 1; }
bool hear(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) == 1;
}

// A stand-in for the program: two runs with folders of their own, then the close as the program's exit
// makes it, then the program's own end, which comes a little later.
TEST_F(JobEndTest, KeepersThatDieOrStopAroundTheCloseLeaveNothingAndTheFoldersGo) {
  enum class Moment { BeforeTheClose, AtOnce, DuringTheClose, AfterTheClose, StoppedBeforeTheClose };
  const struct Case {
    const char* name;
    Moment moment;
  } cases[] = {
      {"killed before the close", Moment::BeforeTheClose},
      {"killed as the close begins", Moment::AtOnce},
      {"killed while the close is under way", Moment::DuringTheClose},
      {"killed once the close is done, before the program has ended", Moment::AfterTheClose},
      {"stopped before the close", Moment::StoppedBeforeTheClose},
  };
  constexpr int kRuns = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TreeMark mark;
    test::TempDir temp;
    int to_program[2], from_program[2];
    ASSERT_EQ(::pipe(to_program), 0);
    ASSERT_EQ(::pipe(from_program), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::close(to_program[1]);
      ::close(from_program[0]);
      std::vector<SpawnedChild> runs;
      for (int i = 0; i < kRuns; ++i) {
        const fs::path folder = temp / ("work-" + std::to_string(i));
        fs::create_directories(folder / "inner");
        runs.push_back(test::spawn_tree(bin.dir() / "git", folder));
        if (!runs.back().job) ::_exit(1);
      }
      const auto keepers = mark.keepers();
      if (keepers.size() != kRuns) ::_exit(1);
      for (const pid_t keeper : keepers)
        if (::write(from_program[1], &keeper, sizeof keeper) != sizeof keeper) ::_exit(1);
      if (!hear(to_program[0])) ::_exit(1);
      end_jobs_at_exit();
      if (!tell(from_program[1]) || !hear(to_program[0])) ::_exit(1);
      ::_exit(0);
    }
    ::close(to_program[0]);
    ::close(from_program[1]);
    std::vector<test::HeldProcess> keepers;
    for (int i = 0; i < kRuns; ++i) {
      pid_t keeper = -1;
      ASSERT_EQ(::read(from_program[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
      keepers.emplace_back(keeper);
    }
    EXPECT_EQ(mark.marked().size(), kRuns * test::kTreeProcesses);
    const auto kill_keepers = [&] {
      for (const auto& k : keepers) k.signal(SIGKILL);
    };
    if (c.moment == Moment::BeforeTheClose) {
      kill_keepers();
      for (const auto& k : keepers)
        while (test::is_running(k.pid())) std::this_thread::sleep_for(5ms);
    }
    if (c.moment == Moment::StoppedBeforeTheClose)
      for (const auto& k : keepers) ASSERT_NO_FATAL_FAILURE(test::stop_keeper(k.pid()));
    ASSERT_TRUE(tell(to_program[1]));
    if (c.moment == Moment::AtOnce) kill_keepers();
    if (c.moment == Moment::DuringTheClose) {
      std::this_thread::sleep_for(5ms);
      kill_keepers();
    }
    EXPECT_TRUE(hear(from_program[0]));
    if (c.moment == Moment::AfterTheClose) kill_keepers();
    ASSERT_TRUE(tell(to_program[1]));
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(to_program[1]);
    ::close(from_program[0]);

    // A little while after the program's end, should a keeper have been left to end its tree after all.
    const auto left = mark.left_after(1s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    for (int i = 0; i < kRuns; ++i) EXPECT_FALSE(fs::exists(temp / ("work-" + std::to_string(i)))) << i;
    for (const auto& k : keepers) k.signal(SIGCONT);
    clean_up(mark);
  }
}

}  // namespace
}  // namespace tw::platform
