#pragma once
// The inside of a run's control (run_control.h), shared by the runner and cancel_proc.
#include <atomic>
#include <memory>
#include <mutex>

#include "commands/proc/run_control.h"
#include "platform/job.h"

namespace tw::commands::proc {

struct ProcControl::Slot {
  std::atomic<bool> cancelled{false};  // set once, never reset
  std::mutex mu;                       // guards only `job`, held for one operation at a time
  std::shared_ptr<platform::Job> job;  // the run's job from its start until the run closes it
};

}  // namespace tw::commands::proc
