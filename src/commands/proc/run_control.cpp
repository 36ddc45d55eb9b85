/*
 * Lets any holder of a run's control cancel it: cancel_proc sets the flag before locking, and the
 * runner checks it under the same lock when it stores the job, so one side kills it. Destruction
 * closes any job left.
 */
#include "commands/proc/run_control.h"

#include "commands/proc/proc_control.h"
#include "platform/job.h"

namespace tw::commands::proc {

ProcControl::ProcControl() : slot_(std::make_unique<Slot>()) {}

ProcControl::~ProcControl() {
  std::shared_ptr<platform::Job> job;
  {
    std::lock_guard lock(slot_->mu);
    job = std::move(slot_->job);
  }
  if (job) job->close();  // whatever still runs in the job ends with it
}

bool ProcControl::cancelled() const { return slot_->cancelled.load(); }

std::shared_ptr<ProcControl> new_proc_control() { return std::make_shared<ProcControl>(); }

void cancel_proc(ProcControl& control) {
  auto& slot = control.slot();
  slot.cancelled.exchange(true);
  std::lock_guard lock(slot.mu);
  if (slot.job) slot.job->kill();
}

}  // namespace tw::commands::proc
