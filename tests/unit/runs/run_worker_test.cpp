// The worker QA runs and interviews share, through the real runner with the fake child standing in.
#include "commands/runs/run_worker.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "commands/proc/proc_control.h"
#include "support/fake_app.h"
#include "support/fake_bin.h"
#include "support/job_tree.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"

namespace tw::commands::runs {
namespace {

using namespace std::chrono_literals;

struct Rec : RunRecord {};

// Records the lines, and how the run stood when the worker waited for them to reach the page.
class PageSink : public proc::OutputLineSink {
 public:
  // The sink holds a reference, so the record must outlive it; with page_gone, flush records its
  // values and then throws, standing for a page that went away.
  explicit PageSink(const RunRecord& record, bool page_gone = false) : record_(record), page_gone_(page_gone) {}
  void on_line(const proc::ProcLine& line) override { lines.push_back(line.text); }
  void flush() override {
    // Read before any throw, so a test can tell whether the end was already recorded when the
    // worker flushed the lines.
    running_at_flush = record_.cell.running();
    lines_at_flush = lines.size();
    if (page_gone_) throw std::runtime_error("the page went away");
  }

  std::vector<std::string> lines;
  bool running_at_flush = false;
  std::size_t lines_at_flush = 0;

 private:
  const RunRecord& record_;
  bool page_gone_;
};

// Each step is an instruction to the fake program passed as its arguments; for example out= writes
// a line, echo-stdin passes back what the input gave, and exit= sets the exit code.
proc::ProcRequest fake_request(std::vector<std::string> steps) {
  proc::ProcRequest r;
  r.args = std::move(steps);
  r.cwd = "/";
  r.timeout = 60s;
  return r;
}

// Reads the state as of now and drops the elapsed seconds.
RunState state_of(const RunRecord& record) { return record.cell.snapshot(std::chrono::steady_clock::now()).first; }

struct RunWorkerTest : ::testing::Test {
  test::FakeBin bin;
  std::shared_ptr<Rec> record = std::make_shared<Rec>();
  std::shared_ptr<proc::StdinQueue> input = std::make_shared<proc::StdinQueue>(4);
  int ends = 0;
  // The label shows up in the failure messages the worker builds, and the callback counts how
  // often the run's end is handled; the tests expect exactly one.
  RunWork work{"test run", input, [this] { ++ends; }};
};

TEST_F(RunWorkerTest, FeedsTheInputAndRecordsTheEndOnlyOnceTheLinesReachedThePage) {
  // Both items are queued before the worker starts: a line for echo-stdin to pass back, then an
  // item flagged true with no text.
  ASSERT_EQ(input->offer({false, "from the page\n"}), proc::StdinQueue::Offer::Queued);
  ASSERT_EQ(input->offer({true, {}}), proc::StdinQueue::Offer::Queued);
  auto sink = std::make_shared<PageSink>(*record);
  run_worker(fake_request({"out=first\\n", "echo-stdin", "exit=3"}), sink, record, work);

  EXPECT_EQ(sink->lines, (std::vector<std::string>{"first", "from the page"}));
  // Still running at flush, with both lines already delivered: the worker records the end only
  // after the lines reached the page.
  EXPECT_TRUE(sink->running_at_flush);
  EXPECT_EQ(sink->lines_at_flush, 2u);
  const RunState ended = state_of(*record);
  EXPECT_EQ(ended.kind, RunState::Kind::Exited);
  EXPECT_EQ(ended.exit_code, 3);
  EXPECT_EQ(ends, 1);
  // Once the run has ended, the input queue refuses further offers.
  EXPECT_EQ(input->offer({false, "late\n"}), proc::StdinQueue::Offer::Disconnected);
}

TEST_F(RunWorkerTest, AWorkerLeftByAnExceptionStillEndsTheRunAndCleansUp) {
  auto sink = std::make_shared<PageSink>(*record, /*page_gone=*/true);
  // The sink's exception leaves run_worker, yet the run is still ended as failed and its clean-up
  // still runs.
  EXPECT_THROW(run_worker(fake_request({"out=a\\n"}), sink, record, work), std::runtime_error);

  const RunState ended = state_of(*record);
  EXPECT_EQ(ended.kind, RunState::Kind::Failed);
  EXPECT_EQ(ended.failure_code, "IoFailed");
  EXPECT_EQ(ended.failure_message, "The test run stopped unexpectedly.");
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(input->offer({false, "late\n"}), proc::StdinQueue::Offer::Disconnected);
}

TEST_F(RunWorkerTest, ARunEndedBeforeItsWorkerStartsNothingButIsCleanedUp) {
  // Ended before the worker runs, as an abort would; the touch step would create the marker if the
  // child were started.
  record->cell.finish(state_from_outcome(Err{proc::error_from_text(proc::ProcErrorKind::Killed, "k")}, 0));
  test::TempDir dir;
  const auto marker = dir / "started";
  auto sink = std::make_shared<PageSink>(*record);
  run_worker(fake_request({"touch=" + marker.string()}), sink, record, work);

  EXPECT_FALSE(std::filesystem::exists(marker));
  // The earlier end is kept, and the end callback still runs once even though nothing was started.
  EXPECT_EQ(state_of(*record).reason, "abort");
  EXPECT_EQ(ends, 1);
}

TEST_F(RunWorkerTest, AHandOffThatFailsEndsTheRunOnceAndOnlyAnEndItRecordedCleansUp) {
  test::TempDir dir;
  auto app = std::make_shared<test::FakeApp>(dir / "app");
  // A spawner that throws as thread creation does when resources run out, so the run can never be
  // handed off.
  const RunSpawner refusing = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
  start_run_worker(app, "test://r", fake_request({"out=a\\n"}), record, work, nullptr, refusing);
  const RunState ended = state_of(*record);
  EXPECT_EQ(ended.kind, RunState::Kind::Failed);
  EXPECT_EQ(ended.failure_code, "SpawnFailed");
  // system_error's what() joins the given text and the code's message with ": ", which the failure
  // message wraps in parentheses.
  EXPECT_EQ(ended.failure_message, "Could not start the test run's worker (no thread: " +
                                       std::make_error_code(std::errc::resource_unavailable_try_again).message() + ").");
  EXPECT_EQ(ended.elapsed_seconds, 0u);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(input->offer({false, "late\n"}), proc::StdinQueue::Offer::Disconnected);

  // A run that another caller ended already keeps that end, and its clean-up is that caller's.
  auto aborted = std::make_shared<Rec>();
  aborted->cell.finish(state_from_outcome(Err{proc::error_from_text(proc::ProcErrorKind::Killed, "k")}, 0));
  // This record was already finished, so the failed hand-off keeps its "abort" end and does not
  // run the callback again.
  start_run_worker(app, "test://s", fake_request({"out=a\\n"}), aborted, work, nullptr, refusing);
  EXPECT_EQ(state_of(*aborted).reason, "abort");
  EXPECT_EQ(ends, 1);
  // Neither failed hand-off left an event on the fake app.
  EXPECT_TRUE(app->events().empty());
}

// Whether the run's job gets into its control within a while.
bool job_in_control(const RunRecord& record) {
  // The 30 s limit makes a broken run fail the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    {
      // The job slot is read under its mutex, since the worker fills it from its own thread.
      std::lock_guard lock(record.control->slot().mu);
      if (record.control->slot().job) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The keeper of the run's tree once all of the tree runs.
pid_t keeper_of_whole_tree(const RunRecord& record, const test::TreeMark& mark) {
  // -1 when the job never appeared, which the callers' ASSERT_GT then reports.
  if (!job_in_control(record)) return -1;
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Waits until all kTreeProcesses of the tree have marked themselves, so the keeper is looked up
  // only once the whole tree is up.
  while (mark.marked().size() < test::kTreeProcesses && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mark.marked().size(), test::kTreeProcesses) << test::describe_processes(mark.marked());
  return test::keeper_of(mark);
}

TEST_F(RunWorkerTest, AfterItsKeeperDiedTheRunEndsOnlyOnceNothingOfItsTreeIsLeft) {
  const test::TreeMark mark;
  std::optional<std::size_t> left_at_clean_up;
  // Clean-up records how many marked processes are left at that moment; zero means the run ended
  // only after its tree was gone.
  work.after_end = [&] { left_at_clean_up = mark.marked().size(); };
  auto sink = std::make_shared<PageSink>(*record);
  // sleep=600000 keeps the tree alive far longer than the test, so only the keeper's death can end
  // the run.
  std::thread worker([&] { run_worker(fake_request({"tree", "sleep=600000"}), sink, record, work); });
  const pid_t keeper = keeper_of_whole_tree(*record, mark);
  ASSERT_GT(keeper, 1);
  // Killing the keeper outright must end the run as failed with IoFailed, not as an exit or an
  // abort.
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  worker.join();

  ASSERT_TRUE(left_at_clean_up.has_value());
  EXPECT_EQ(*left_at_clean_up, 0u);
  const RunState ended = state_of(*record);
  EXPECT_EQ(ended.kind, RunState::Kind::Failed);
  EXPECT_EQ(ended.failure_code, "IoFailed");
  EXPECT_NE(ended.failure_message.find("its job ended unexpectedly"), std::string::npos) << ended.failure_message;
}

TEST_F(RunWorkerTest, AnAbortWhileTheKeeperIsStoppedEndsTheRunAsAbortedOnceNothingOfItsTreeIsLeft) {
  const test::TreeMark mark;
  std::optional<std::size_t> left_at_clean_up;
  work.after_end = [&] { left_at_clean_up = mark.marked().size(); };
  auto sink = std::make_shared<PageSink>(*record);
  // done lets the test wait with a limit; joining at once would hang if the run kept waiting on
  // the stopped keeper.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    run_worker(fake_request({"tree", "sleep=600000"}), sink, record, work);
    done.store(true);
  });
  const pid_t keeper = keeper_of_whole_tree(*record, mark);
  ASSERT_GT(keeper, 1);
  ASSERT_NO_FATAL_FAILURE(test::stop_keeper(keeper));
  proc::cancel_proc(*record->control);  // what an abort does to the run
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done.load()) << "the run waited for its stopped keeper";
  // If the run is still waiting, resuming the keeper lets the worker finish so join can return.
  if (!done.load()) ::kill(keeper, SIGCONT);
  worker.join();

  ASSERT_TRUE(left_at_clean_up.has_value());
  EXPECT_EQ(*left_at_clean_up, 0u);
  const RunState ended = state_of(*record);
  EXPECT_EQ(ended.kind, RunState::Kind::Aborted);
  EXPECT_EQ(ended.reason, "abort");
  // Kills any marked process still present so none outlives the test.
  for (const pid_t pid : mark.marked()) ::kill(pid, SIGKILL);
}

TEST_F(RunWorkerTest, AnAbortWhileTheKeeperIsSilentEndsTheRunAsAborted) {
  test::TempDir dir;
  const auto silent = dir / "silent-keeper";
  // A keeper that only sleeps and never answers, so the run waits on a silent keeper when the
  // abort comes.
  test::write_file(silent, "#!/bin/sh\nexec sleep 45\n");
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  // The keeper path is set for the runs that follow and is put back to TW_JOB_KEEPER after the
  // join, so later tests get the real keeper.
  platform::use_job_keeper(silent);
  auto sink = std::make_shared<PageSink>(*record);
  std::thread worker([&] { run_worker(fake_request({"exit=0"}), sink, record, work); });
  // Gives the worker time to start and reach the silent keeper before the abort.
  std::this_thread::sleep_for(300ms);
  proc::cancel_proc(*record->control);
  worker.join();
  platform::use_job_keeper(TW_JOB_KEEPER);
  const RunState ended = state_of(*record);
  EXPECT_EQ(ended.kind, RunState::Kind::Aborted);
  EXPECT_EQ(ended.reason, "abort");
  // The abort ends the run as aborted, and its end is handled exactly once.
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace tw::commands::runs
