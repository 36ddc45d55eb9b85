#include "runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tw::runtime {

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Job>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  bool stopping = false;
  std::condition_variable all_done;
};

namespace {

void worker_loop(std::shared_ptr<BlockingPool::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    while (s->queue.empty() && !s->stopping) {
      ++s->idle;
      const bool woke = s->cv.wait_for(lock, s->idle_timeout, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
    }
    if (s->queue.empty()) break;
    std::unique_ptr<Job> job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
  --s->threads;
  if (s->threads == 0) s->all_done.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
  state_->all_done.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::post(std::unique_ptr<Job> job) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(job));
  // Every queued job beyond the idle threads gets a thread of its own, so a long step never waits for another.
  if (state_->idle >= state_->queue.size()) {
    state_->cv.notify_one();
    return;
  }
  if (state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(worker_loop, state_).detach();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

Runtime::Runtime() : workers_(std::max(4u, std::thread::hardware_concurrency())) {}

Runtime& Runtime::get() {
  static Runtime* rt = new Runtime();  // deliberately never destroyed
  return *rt;
}

asio::any_io_executor Runtime::executor() { return workers_.get_executor(); }

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(Runtime::get().executor(), std::move(task), [](std::exception_ptr) {});
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tw::runtime
