#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <functional>
#include <set>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw::runtime {
namespace {

TEST(Blocking, YieldsTheStepsValue) {
  auto result = block_on([]() -> asio::awaitable<Joined<int>> { co_return co_await blocking([] { return 42; }); }());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 42);
}

TEST(Blocking, AThrowingStepIsAJoinFailureWithItsDescription) {
  auto result = block_on([]() -> asio::awaitable<Joined<int>> {
    co_return co_await blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().description.find("disk on fire"), std::string::npos);
}

TEST(Blocking, VoidStepsAndTheCoroutineResumesOnAWorker) {
  std::thread::id step_thread, resumed_thread;
  block_on([&]() -> asio::awaitable<int> {
    auto r = co_await blocking([&] { step_thread = std::this_thread::get_id(); });
    resumed_thread = std::this_thread::get_id();
    co_return r.ok() ? 1 : 0;
  }());
  EXPECT_NE(step_thread, resumed_thread);
}

// Many long steps holding the pool must not hold back a quick one.
TEST(Blocking, LongStepsNeverStarveAQuickOne) {
  constexpr int kLong = 64;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  std::vector<std::future<Joined<Unit>>> longs;
  for (int i = 0; i < kLong; ++i)
    longs.push_back(start(blocking([&] {
      ++started;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    })));
  auto quick = start(blocking([] { return 7; }));
  const bool answered = quick.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& f : longs) EXPECT_TRUE(f.get().ok());
  ASSERT_TRUE(answered) << "a quick step waited behind " << started << " long ones";
  EXPECT_EQ(*quick.get(), 7);
}

TEST(BlockOn, GivesTheValueRunsVoidTasksAndRethrowsWhatTheTaskThrew) {
  EXPECT_EQ(block_on([]() -> asio::awaitable<int> { co_return 3; }()), 3);
  int ran = 0;
  block_on([](int* r) -> asio::awaitable<void> {
    *r = 1;
    co_return;
  }(&ran));
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(block_on([]() -> asio::awaitable<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST(Spawn, RunsDetachedTasksAndSleeps) {
  std::promise<int> done;
  spawn([](std::promise<int>* p) -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(10));
    p->set_value(5);
  }(&done));
  EXPECT_EQ(done.get_future().get(), 5);
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(8, std::chrono::milliseconds(50));
  std::promise<void> ran;
  pool.post_fn([&] { ran.set_value(); });
  ran.get_future().get();
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.thread_count(), 0u);
}

// The pool's threads in three shares: runs take what streams and the eighth kept for steps leave.
TEST(BlockingPool, LongTasksOfEachKindTakeTheirOwnShareAndAStepAlwaysHasAThread) {
  struct Row {
    std::size_t threads, runs, streams;
  };
  for (const Row row : {Row{512, 384, 64}, Row{16, 12, 2}, Row{9, 7, 1}, Row{8, 6, 1}, Row{3, 1, 1}, Row{1, 0, 0}}) {
    SCOPED_TRACE(row.threads);
    BlockingPool pool(row.threads);
    EXPECT_EQ(pool.long_task_places(LongTask::Run), row.runs);
    EXPECT_EQ(pool.long_task_places(LongTask::Stream), row.streams);
  }
}

// Whatever was taken, refused and given back before, every place can be taken again once all are back.
TEST(BlockingPool, EveryPlaceGivenBackCanBeTakenAgainAfterRefusals) {
  BlockingPool pool(16);
  for (const LongTask kind : {LongTask::Run, LongTask::Stream}) {
    const std::size_t places = pool.long_task_places(kind);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::unique_ptr<LongTaskPlace>> taken;
      for (std::size_t i = 0; i < places; ++i) {
        taken.push_back(LongTaskPlace::take(pool, kind));
        ASSERT_TRUE(taken.back()) << "place " << i << " of " << places;
      }
      for (int refused = 0; refused < 3; ++refused) EXPECT_FALSE(LongTaskPlace::take(pool, kind));
      EXPECT_EQ(pool.long_tasks_taken(), places);
    }
  }
  EXPECT_EQ(pool.long_tasks_taken(), 0u);
}

std::string own_thread_name() {
  std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(Runtime, WorkerAndBlockingThreadsCarryTheirNames) {
  const auto names = block_on([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    const std::string worker = own_thread_name();
    auto step = co_await blocking([] { return own_thread_name(); });
    co_return std::pair{worker, step.ok() ? *step : std::string()};
  }());
  EXPECT_EQ(names.first, "tw-worker");
  EXPECT_EQ(names.second, "tw-blocking");
}

// Holds `parties` tasks until all of them run at once, each on a worker of its own; false when that did not
// happen within the limit (a task was left queued while a worker stayed parked).
class Gathering {
 public:
  explicit Gathering(std::size_t parties) : parties_(parties) {}
  void arrive() {
    std::unique_lock lock(mu_);
    tids_.push_back(static_cast<long>(syscall(SYS_gettid)));
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return tids_.size() >= parties_; });
  }
  bool all_arrived(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return tids_.size() >= parties_; });
  }
  std::vector<long> tids() {
    std::lock_guard lock(mu_);
    return tids_;
  }

 private:
  std::size_t parties_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<long> tids_;
};

// Counts finished tasks and lets a test wait for a number of them.
class Countdown {
 public:
  void done() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

TEST(WorkerPool, EveryTaskPostedFromManyThreadsRunsExactlyOnce) {
  constexpr int kPosters = 16;
  constexpr int kEach = 5000;
  WorkerPool pool(4);
  const asio::any_io_executor ex = pool.get_executor();
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  Countdown finished;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const int task = p * kEach + i;
        asio::post(ex, [&, task] {
          runs[task].fetch_add(1);
          finished.done();
        });
        if (i % 512 == 0) std::this_thread::yield();  // lets the pool drain and park between bursts
      }
    });
  for (auto& t : posters) t.join();
  ASSERT_TRUE(finished.wait_for(runs.size(), std::chrono::seconds(60)));
  int not_once = 0;
  for (const auto& r : runs) not_once += r.load() != 1;
  EXPECT_EQ(not_once, 0);
}

// Each task posts two more from its worker, down to a depth: every one of them runs.
TEST(WorkerPool, TasksPostedFromWorkersRun) {
  constexpr int kDepth = 12;
  constexpr std::size_t kTasks = (1u << (kDepth + 1)) - 1;
  WorkerPool pool(4);
  const asio::any_io_executor ex = pool.get_executor();
  Countdown finished;
  std::function<void(int)> task = [&](int depth) {
    if (depth < kDepth)
      for (int i = 0; i < 2; ++i) asio::post(ex, [&, depth] { task(depth + 1); });
    finished.done();
  };
  asio::post(ex, [&] { task(0); });
  EXPECT_TRUE(finished.wait_for(kTasks, std::chrono::seconds(60)));
}

// Posts that each need a worker of their own, posted at once, just apart and far apart, onto a pool whose
// workers are all parked or whose searcher still looks: none may stay queued while a worker sleeps.
TEST(WorkerPool, PostsWakeParkedWorkersUntilEveryTaskHasOne) {
  constexpr std::size_t kThreads = 4;
  struct Case {
    std::chrono::microseconds gap;
    bool searcher_looking;  // a task has just ended, so its worker searches when the posts come
  };
  const Case cases[] = {
      {std::chrono::microseconds(0), false},   {std::chrono::microseconds(200), false},
      {std::chrono::microseconds(10000), false}, {std::chrono::microseconds(0), true},
      {std::chrono::microseconds(200), true},
  };
  WorkerPool pool(kThreads);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gap " << c.gap.count() << " us, searcher looking " << c.searcher_looking);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every worker parks
    if (c.searcher_looking) {
      std::promise<void> ran;
      pool.post(std::make_unique<FnPoolTask<std::function<void()>>>([&] { ran.set_value(); }));
      ran.get_future().get();
    }
    auto gathering = std::make_shared<Gathering>(kThreads);  // the last task to leave drops it
    for (std::size_t i = 0; i < kThreads; ++i) {
      pool.post(std::make_unique<FnPoolTask<std::function<void()>>>([gathering] { gathering->arrive(); }));
      std::this_thread::sleep_for(c.gap);
    }
    EXPECT_TRUE(gathering->all_arrived(std::chrono::seconds(20)));
    std::set<long> distinct;
    for (long tid : gathering->tids()) distinct.insert(tid);
    EXPECT_EQ(distinct.size(), kThreads);
  }
}

// User and system CPU time of a thread of this process, in clock ticks.
long cpu_ticks(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The searcher spins only briefly: with nothing to do, the pool's threads use no CPU time.
TEST(WorkerPool, AnIdlePoolParksAndUsesNoCpu) {
  constexpr std::size_t kThreads = 4;
  WorkerPool pool(kThreads);
  auto gathering = std::make_shared<Gathering>(kThreads);
  for (std::size_t i = 0; i < kThreads; ++i)
    pool.post(std::make_unique<FnPoolTask<std::function<void()>>>([gathering] { gathering->arrive(); }));
  ASSERT_TRUE(gathering->all_arrived(std::chrono::seconds(20)));
  const std::vector<long> tids = gathering->tids();
  // Some traffic first, so that a searcher is left spinning when it ends.
  Countdown finished;
  for (int i = 0; i < 1000; ++i) pool.post(std::make_unique<FnPoolTask<std::function<void()>>>([&] { finished.done(); }));
  ASSERT_TRUE(finished.wait_for(1000, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto total = [&] {
    long sum = 0;
    for (long tid : tids) sum += cpu_ticks(tid);
    return sum;
  };
  const long before = total();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A searcher that never parked would take most of a core's 200 ticks here, even on a loaded machine.
  EXPECT_LE(total() - before, 10);
}

}  // namespace
}  // namespace tw::runtime
