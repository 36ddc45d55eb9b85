#pragma once
// What QA runs and interviews share: a run's guarded state and the process-wide map from run id to record.
// Lock order: the registry lock is always taken before a state lock.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/qa/qa_rules.h"

namespace tw::commands::qa {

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

 private:
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  RunState state_;
};

// Records are inserted once and never removed, so a run id stays taken for the life of the process.
// Record needs a member `RunStateCell cell`.
template <class Record>
class RunRegistry {
 public:
  enum class Refusal { IdTaken, AlreadyLive };

  // Under one hold of the lock: a taken id is refused first, then a running record for which
  // `same_target(record)` holds; otherwise the record is inserted.
  template <class SameTarget>
  std::optional<Refusal> insert(const std::string& run_id, std::shared_ptr<Record> record, SameTarget same_target) {
    std::lock_guard lock(mu_);
    if (runs_.contains(run_id)) return Refusal::IdTaken;
    for (const auto& [id, other] : runs_)
      if (other->cell.running() && same_target(*other)) return Refusal::AlreadyLive;
    runs_.emplace(run_id, std::move(record));
    return std::nullopt;
  }

  std::shared_ptr<Record> find(std::string_view run_id) const {
    std::lock_guard lock(mu_);
    auto it = runs_.find(std::string(run_id));
    return it == runs_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Record>> runs_;
};

}  // namespace tw::commands::qa
