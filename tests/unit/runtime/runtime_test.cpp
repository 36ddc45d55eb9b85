#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace tw::runtime
