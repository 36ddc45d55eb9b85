#pragma once
// The inside of a run's control, shared by the runner and cancel_proc.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "commands/proc/proc.h"

namespace tw::commands::proc {

struct ProcControl::Slot {
  std::atomic<bool> cancelled{false};  // set once, never reset
  std::mutex mu;                       // guards only `group`, held for one operation at a time
  // The run's process group while its leader is unreaped (a zombie leader keeps the id from reuse).
  std::optional<pid_t> group;
};

}  // namespace tw::commands::proc
