#pragma once
// A run's state, shared by QA runs and interviews: its variants and their JSON, what a finished runner call
// means for it, elapsed time, and the guarded cell that holds it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "commands/proc/proc_error.h"

namespace tw::commands::runs {

using ordered_json = nlohmann::ordered_json;

// The ended variants carry the elapsed seconds frozen when the runner returned.
struct RunState {
  enum class Kind { Running, Exited, Aborted, Failed };
  Kind kind = Kind::Running;
  std::int32_t exit_code = 0;  // Exited
  std::string reason;          // Aborted: "abort" or "timeout"
  std::string failure_code;    // Failed: the runner's error kind
  std::string failure_message;
  std::uint64_t elapsed_seconds = 0;

  bool running() const { return kind == Kind::Running; }
};

// {"kind": ...} with the variant's members in order.
ordered_json to_json(const RunState& state);

// What a finished runner call means for the run.
RunState state_from_outcome(const Result<Unit, proc::ProcError>& outcome, std::uint64_t elapsed_seconds);
// A run that failed outside its child (its worker could not start, or stopped on an exception).
RunState failed_state(proc::ProcErrorKind kind, std::string_view message, std::uint64_t elapsed_seconds);

// Whole seconds (fractions dropped) between two monotonic readings.
std::uint64_t whole_seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);
// The wall clock now in Unix milliseconds; 0 before 1970.
std::uint64_t now_unix_ms();

// A run's state behind its own lock; it changes once, from running to an ended variant.
class RunStateCell {
 public:
  explicit RunStateCell(std::chrono::steady_clock::time_point start) : start_(start) {}

  bool running() const {
    std::lock_guard lock(mu_);
    return state_.running();
  }
  // Records the end; false (and nothing changes) when the run has ended already.
  bool finish(RunState ended) {
    std::lock_guard lock(mu_);
    if (!state_.running()) return false;
    state_ = std::move(ended);
    return true;
  }
  // The state and its elapsed seconds: counted up to `now` while running, frozen once ended.
  std::pair<RunState, std::uint64_t> snapshot(std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(mu_);
    return {state_, state_.running() ? whole_seconds(start_, now) : state_.elapsed_seconds};
  }
  std::chrono::steady_clock::time_point start() const { return start_; }
  // Seconds since the start, for an end recorded now.
  std::uint64_t elapsed_now() const { return whole_seconds(start_, std::chrono::steady_clock::now()); }

 private:
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  RunState state_;
};

}  // namespace tw::commands::runs
