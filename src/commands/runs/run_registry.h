#pragma once
// The process-wide map from run id to record that QA runs and interviews keep, and the part of a record
// every family shares. Lock order: the registry lock is always taken before a state lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/proc/run_control.h"
#include "commands/runs/run_state.h"

namespace tw::commands::runs {

// What every registered run holds whatever its family: its state, its child's control, its wall-clock start.
struct RunRecord {
  RunStateCell cell{std::chrono::steady_clock::now()};
  const std::shared_ptr<proc::ProcControl> control = proc::new_proc_control();
  const std::uint64_t started_at_ms = now_unix_ms();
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

}  // namespace tw::commands::runs
