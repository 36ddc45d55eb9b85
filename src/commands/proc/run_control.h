#pragma once
// The shared control of one run: whoever holds it can cancel the run from any thread, and the run's job
// ends with the last holder. Its inside is in proc_control.h, for the runner.
#include <memory>

namespace tw::commands::proc {

class ProcControl {
 public:
  ProcControl();
  ~ProcControl();  // a job still in the slot is closed, which kills what runs in it
  ProcControl(const ProcControl&) = delete;
  bool cancelled() const;

  struct Slot;  // the runner's; holds the job

  Slot& slot() { return *slot_; }

 private:
  std::unique_ptr<Slot> slot_;
};

std::shared_ptr<ProcControl> new_proc_control();
// Sets the cancel flag, then kills the run's job if one is registered. Never waits, never fails.
void cancel_proc(ProcControl& control);

}  // namespace tw::commands::proc
