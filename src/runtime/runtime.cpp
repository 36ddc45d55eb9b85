#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace tw::runtime {

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<PoolTask>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  struct Places {
    std::size_t places = 0;
    std::size_t taken = 0;
  };
  Places runs, streams;
  Places& of(LongTask kind) { return kind == LongTask::Run ? runs : streams; }
  std::chrono::milliseconds idle_timeout;
  bool stopping = false;
  std::condition_variable all_done;
};

namespace {

void worker_loop(std::shared_ptr<BlockingPool::State> s) {
  platform::name_thread("tw-blocking");
  std::unique_lock lock(s->mu);
  for (;;) {
    while (s->queue.empty() && !s->stopping) {
      ++s->idle;
      const bool woke = s->cv.wait_for(lock, s->idle_timeout, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
    }
    if (s->queue.empty()) break;
    std::unique_ptr<PoolTask> task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    task->run();
    task.reset();
    lock.lock();
  }
  --s->threads;
  if (s->threads == 0) s->all_done.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  const std::size_t eighth = std::max<std::size_t>(1, state_->max_threads / 8);
  state_->streams.places = std::min(eighth, state_->max_threads - 1);
  state_->runs.places = state_->max_threads - std::min(state_->max_threads, eighth + state_->streams.places);
  state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
  state_->all_done.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::post(std::unique_ptr<PoolTask> task) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(task));
  // Every queued task beyond the idle threads gets a thread of its own, so a long step never waits for another.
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

std::size_t BlockingPool::long_task_places(LongTask kind) const { return state_->of(kind).places; }

bool BlockingPool::take_long_task_place(LongTask kind) {
  std::lock_guard lock(state_->mu);
  State::Places& p = state_->of(kind);
  if (p.taken >= p.places) return false;
  ++p.taken;
  return true;
}

void BlockingPool::give_back_long_task_place(LongTask kind) {
  std::lock_guard lock(state_->mu);
  State::Places& p = state_->of(kind);
  if (p.taken > 0) --p.taken;
}

std::size_t BlockingPool::long_tasks_taken() const {
  std::lock_guard lock(state_->mu);
  return state_->runs.taken + state_->streams.taken;
}

std::unique_ptr<LongTaskPlace> LongTaskPlace::take(BlockingPool& pool, LongTask kind) {
  if (!pool.take_long_task_place(kind)) return nullptr;
  return std::unique_ptr<LongTaskPlace>(new LongTaskPlace(pool, kind));
}

namespace {

// The pool whose worker the current thread is, if any.
thread_local const WorkerPool::State* t_worker_of = nullptr;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void run_task(std::unique_ptr<PoolTask>& task) {
  try {
    task->run();
  } catch (...) {
    // A worker outlives what one task threw; coroutine tasks catch their own.
  }
  task.reset();
}

}  // namespace

struct WorkerPool::State {
  struct Worker {
    std::condition_variable cv;
    bool woken = false;  // set by the waker, which has taken the worker off the parked stack
  };

  State(std::size_t threads, std::chrono::microseconds search_time) : workers(threads), search_time(search_time) {}

  std::mutex mu;
  std::deque<std::unique_ptr<PoolTask>> queue;
  std::atomic<std::size_t> queued{0};  // queue.size(), for the searcher to watch without the lock
  std::vector<Worker*> parked;         // the most recently parked last
  bool searching = false;              // one worker is looking for work instead of parking
  bool stopping = false;
  std::vector<Worker> workers;
  std::vector<std::thread> threads;
  const std::chrono::microseconds search_time;

  // With the lock held: a parked worker to wake when the queue holds more than the searcher will take.
  Worker* take_parked_for_queue() {
    if (queue.size() <= (searching ? 1u : 0u) || parked.empty()) return nullptr;
    Worker* w = parked.back();
    parked.pop_back();
    w->woken = true;
    return w;
  }

  std::unique_ptr<PoolTask> pop_locked() {
    std::unique_ptr<PoolTask> task = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    return task;
  }

  void push(std::unique_ptr<PoolTask> task) {
    Worker* wake = nullptr;
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(task));
      queued.store(queue.size(), std::memory_order_relaxed);
      wake = take_parked_for_queue();
    }
    if (wake) wake->cv.notify_one();
  }

  // Spins until something is queued or the search time is over. What it sees is only a hint: the caller
  // looks at the queue again under the lock.
  void search() const {
    const auto deadline = std::chrono::steady_clock::now() + search_time;
    for (;;) {
      for (int i = 0; i < 16; ++i) {
        if (queued.load(std::memory_order_relaxed) != 0) return;
        cpu_relax();
      }
      // On a busy machine the thread that will post (the main loop) may be waiting for this very core.
      std::this_thread::yield();
      if (std::chrono::steady_clock::now() >= deadline) return;
    }
  }

  void run(Worker& me) {
    platform::name_thread("tw-worker");
    t_worker_of = this;
    std::unique_lock lock(mu);
    bool may_search = true;
    for (;;) {
      if (stopping) return;
      if (!queue.empty()) {
        std::unique_ptr<PoolTask> task = pop_locked();
        Worker* wake = take_parked_for_queue();
        lock.unlock();
        if (wake) wake->cv.notify_one();
        run_task(task);
        lock.lock();
        may_search = true;
        continue;
      }
      if (may_search && !searching) {
        searching = true;
        lock.unlock();
        search();
        lock.lock();
        searching = false;
        may_search = false;  // nothing came: park unless the queue holds something now
        continue;
      }
      me.woken = false;
      parked.push_back(&me);
      me.cv.wait(lock, [&] { return me.woken || stopping; });
      may_search = true;
    }
  }
};

WorkerPool::WorkerPool(std::size_t threads, std::chrono::microseconds search)
    : state_(std::make_unique<State>(std::max<std::size_t>(1, threads), search)) {
  State& s = *state_;
  s.threads.reserve(s.workers.size());
  try {
    for (State::Worker& w : s.workers) s.threads.emplace_back([&s, &w] { s.run(w); });
  } catch (...) {
    {
      std::lock_guard lock(s.mu);
      s.stopping = true;
    }
    for (State::Worker& w : s.workers) w.cv.notify_all();
    for (std::thread& t : s.threads) t.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  for (State::Worker& w : s.workers) w.cv.notify_all();
  for (std::thread& t : s.threads) t.join();
  // Dropping a task can post another (a handler's destructor); those are dropped too.
  for (;;) {
    std::deque<std::unique_ptr<PoolTask>> left;
    {
      std::lock_guard lock(s.mu);
      left.swap(s.queue);
      s.queued.store(0, std::memory_order_relaxed);
    }
    if (left.empty()) break;
  }
  shutdown();
  destroy();
}

void WorkerPool::post(std::unique_ptr<PoolTask> task) { state_->push(std::move(task)); }

bool WorkerPool::running_in_this_thread() const noexcept { return t_worker_of == state_.get(); }

std::size_t WorkerPool::thread_count() const noexcept { return state_->threads.size(); }

namespace {
std::atomic<std::size_t> g_blocking_pool_size{kBlockingPoolThreads};
}  // namespace

void set_blocking_pool_size(std::size_t max_threads) { g_blocking_pool_size.store(max_threads); }

Runtime::Runtime()
    : workers_(std::max(4u, std::thread::hardware_concurrency())), blocking_(g_blocking_pool_size.load()) {}

Runtime& Runtime::get() {
  static Runtime* rt = new Runtime();  // deliberately never destroyed
  return *rt;
}

asio::any_io_executor Runtime::executor() { return workers_.get_executor(); }

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(Runtime::get().executor(), std::move(task), [](std::exception_ptr) {});
}

// A blocking step rather than an asio timer: a timer on the worker pool would start asio's own reactor thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto pause = [d] { std::this_thread::sleep_for(d); };
  co_await blocking(std::move(pause));
}

}  // namespace tw::runtime
