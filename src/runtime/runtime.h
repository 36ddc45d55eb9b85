#pragma once
// The process-wide async runtime: a worker pool that runs command coroutines, and a separate
// blocking pool, grown on demand, for steps that wait on children, the network or files.
#include <asio.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/exception_text.h"
#include "base/result.h"

namespace tw::runtime {

// A move-only unit of work for the worker and blocking pools.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  virtual void run() = 0;
};

template <class F>
class FnPoolTask final : public PoolTask {
 public:
  explicit FnPoolTask(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

inline constexpr std::size_t kBlockingPoolThreads = 512;

// The kinds of task that hold a blocking-pool thread for long: a run (a QA run or an interview, for its whole
// life) and a stream (a streamed git run, up to its time-out).
enum class LongTask { Run, Stream };

class BlockingPool {
 public:
  // A new thread starts whenever no idle one is waiting, up to max_threads; idle threads end after idle_timeout.
  explicit BlockingPool(std::size_t max_threads = kBlockingPoolThreads,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  ~BlockingPool();

  void post(std::unique_ptr<PoolTask> task);
  template <class F>
  void post_fn(F f) {
    post(std::make_unique<FnPoolTask<F>>(std::move(f)));
  }

  std::size_t thread_count() const;

  // A task that holds its thread for long takes one of the pool's places for its kind before it is posted:
  // an eighth of the threads (at least one) are places for streams, the rest but the eighth that stays for
  // steps are places for runs, so neither kind takes the other's places and a step always gets a thread,
  // however many long tasks live.
  std::size_t long_task_places(LongTask kind) const;
  // False when every place of that kind is taken.
  bool take_long_task_place(LongTask kind);
  void give_back_long_task_place(LongTask kind);
  // The places taken, of both kinds.
  std::size_t long_tasks_taken() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The worker pool that runs command coroutines: an asio execution context of its own, so that co_spawn,
// awaitables and asio::post work on it unchanged. A hand-off to a parked thread costs a wake-up of tens of
// microseconds, so one worker that runs out of work keeps looking for a short while (the searcher) before it
// parks; a post that the searcher will not take wakes the most recently parked worker, whose stack and
// caches are the warmest. An idle pool spins only that short while and then uses no CPU at all.
class WorkerPool : public asio::execution_context {
 public:
  class executor_type;

  explicit WorkerPool(std::size_t threads, std::chrono::microseconds search = std::chrono::milliseconds(2));
  WorkerPool(const WorkerPool&) = delete;
  // Stops the workers after the task each is running; tasks still queued are dropped.
  ~WorkerPool();

  executor_type get_executor() noexcept;
  void post(std::unique_ptr<PoolTask> task);
  // True on one of this pool's workers.
  bool running_in_this_thread() const noexcept;
  std::size_t thread_count() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A standard asio executor of the pool. It never runs a function inside execute() unless asked for
// blocking.possibly (asio::dispatch) on one of the pool's own workers.
class WorkerPool::executor_type {
 public:
  executor_type(WorkerPool& pool, bool may_run_inline) noexcept : pool_(&pool), inline_(may_run_inline) {}

  template <class F>
  void execute(F&& f) const {
    if (inline_ && pool_->running_in_this_thread()) {
      std::decay_t<F> local(std::forward<F>(f));
      std::move(local)();
      return;
    }
    pool_->post(std::make_unique<FnPoolTask<std::decay_t<F>>>(std::forward<F>(f)));
  }

  executor_type require(asio::execution::blocking_t::never_t) const noexcept { return {*pool_, false}; }
  executor_type require(asio::execution::blocking_t::possibly_t) const noexcept { return {*pool_, true}; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return inline_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                   : asio::execution::blocking_t(asio::execution::blocking.never);
  }
  WorkerPool& query(asio::execution::context_t) const noexcept { return *pool_; }
  bool running_in_this_thread() const noexcept { return pool_->running_in_this_thread(); }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ == b.pool_ && a.inline_ == b.inline_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

 private:
  WorkerPool* pool_;
  bool inline_;
};

inline WorkerPool::executor_type WorkerPool::get_executor() noexcept { return {*this, false}; }

// One of the blocking pool's places for a long task, given back when dropped.
class LongTaskPlace {
 public:
  // None when every place of that kind is taken.
  static std::unique_ptr<LongTaskPlace> take(BlockingPool& pool, LongTask kind);
  ~LongTaskPlace() { pool_.give_back_long_task_place(kind_); }
  LongTaskPlace(const LongTaskPlace&) = delete;
  LongTaskPlace& operator=(const LongTaskPlace&) = delete;

 private:
  LongTaskPlace(BlockingPool& pool, LongTask kind) : pool_(pool), kind_(kind) {}
  BlockingPool& pool_;
  const LongTask kind_;
};

// The runtime's blocking pool's size (kBlockingPoolThreads unless set), read when the runtime is first used:
// a test that fills the pool sets a small one before that.
void set_blocking_pool_size(std::size_t max_threads);

class Runtime {
 public:
  // Created on first use; lives until the process ends (never destroyed, so no exit waits on a long run).
  static Runtime& get();

  asio::any_io_executor executor();
  WorkerPool& workers() { return workers_; }
  BlockingPool& blocking_pool() { return blocking_; }

 private:
  Runtime();
  WorkerPool workers_;
  BlockingPool blocking_;
};

// A blocking step that did not finish: it threw.
struct JoinError {
  std::string description;
};

template <class T>
using Joined = Result<T, JoinError>;

template <class F>
using StepResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Unit, std::invoke_result_t<F>>;

namespace detail {
inline JoinError describe_current_exception() {
  if (auto what = base::current_exception_what()) return {"the blocking step failed: " + *what};
  return {"the blocking step failed with an unknown error"};
}

template <class F>
Joined<StepResult<F>> run_step(F& step) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      step();
      return Unit{};
    } else {
      return step();
    }
  } catch (...) {
    return Err{describe_current_exception()};
  }
}
}  // namespace detail

// Starts a detached coroutine task on the worker pool.
void spawn(asio::awaitable<void> task);

// Runs f on the blocking pool, detached.
template <class F>
void spawn_blocking(F f) {
  Runtime::get().blocking_pool().post_fn([f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
    }
  });
}

// Awaits a step run on the blocking pool; yields its value, or a JoinError when it threw.
template <class F>
asio::awaitable<Joined<StepResult<F>>> blocking(F step) {
  using R = Joined<StepResult<F>>;
  auto init = [](auto handler, F step) {
    auto ex = asio::get_associated_executor(handler, Runtime::get().executor());
    Runtime::get().blocking_pool().post_fn(
        [step = std::move(step), handler = std::move(handler), ex = std::move(ex)]() mutable {
          auto result = std::make_shared<R>(detail::run_step(step));
          asio::post(ex, [handler = std::move(handler), result]() mutable { std::move(handler)(std::move(*result)); });
        });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(init, asio::use_awaitable,
                                                                                  std::move(step));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Starts an awaitable on the worker pool; the future holds its value or what it threw.
// The promise is kept by a plain handler that runs on the worker finishing the task. (asio::use_future
// would hand the result through asio's global system context, whose threads and scheduler are torn down
// by static destruction while a worker may still be signalling it.)
template <class T>
std::future<T> start(asio::awaitable<T> task) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  asio::co_spawn(Runtime::get().executor(), std::move(task),
                 [promise = std::move(promise)](std::exception_ptr error, auto&&... value) mutable {
                   if (error)
                     promise.set_exception(std::move(error));
                   else
                     promise.set_value(std::forward<decltype(value)>(value)...);
                 });
  return future;
}

// Runs an awaitable on the worker pool and waits for it from a thread outside the pool (tests, tools).
template <class T>
T block_on(asio::awaitable<T> task) {
  return start(std::move(task)).get();
}

}  // namespace tw::runtime
