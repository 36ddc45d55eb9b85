#pragma once
// The worker QA runs and interviews share: it starts the child through proc, hands each output line to the
// page as an event, records the end once those lines have been sent, and always records an end.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "commands/proc/runner.h"
#include "commands/runs/run_registry.h"
#include "runtime/runtime.h"

namespace tw::commands::runs {

// Hands a run's body to a thread of its own; the default is the runtime's blocking pool.
using RunSpawner = std::function<void(std::function<void()>)>;

// What differs between one family's runs and another's.
struct RunWork {
  // The run as its failure messages name it ("QA run", "interview"); a literal, since it outlives the call.
  std::string_view noun;
  // The child's input after the request's own text; none for a run that is told everything up front.
  // Its receiving side is dropped once the run has ended.
  std::shared_ptr<proc::StdinQueue> input;
  // The family's clean-up once the end is recorded; may be empty.
  std::function<void()> after_end;
};

// The body of one run. A run already ended (its worker could not be handed off) starts nothing. Whatever
// way the body leaves, the input is disconnected, an end is recorded ("The {noun} stopped unexpectedly." if
// none was), and after_end runs.
void run_worker(const proc::ProcRequest& request, std::shared_ptr<proc::OutputLineSink> sink,
                std::shared_ptr<RunRecord> record, const RunWork& work);

// What one live run holds of the program's descriptors (its job, its pipes, its start's own), counted high.
inline constexpr std::size_t kRunDescriptors = 12;
// The descriptors no run may take: what the program keeps for answering the window (the page's messages,
// the store's saves, the steps of every other command).
inline constexpr std::size_t kAnsweringDescriptors = 256;

// A place for one more live run. Each run holds a blocking-pool thread for its whole life (a streamed git run,
// up to its time-out), and runs may take only the pool's places of their kind, so that every other command
// still finds a thread. A start is refused too while the descriptors left, less kRunDescriptors for each live
// run and for this one, would fall below kAnsweringDescriptors. Each refusal says which limit it met.
using RunPlace = std::shared_ptr<runtime::LongTaskPlace>;
// For QA runs and interviews.
Result<RunPlace, std::string> take_run_place();
// For streamed git runs (pull, push, clone).
Result<RunPlace, std::string> take_stream_place();

// Hands the worker, with the run's lines sent to the page as `event`, to `spawn` (empty: the blocking pool);
// the worker holds `place` until it ends.
// Should the hand-off fail, the run is ended here as SpawnFailed ("Could not start the {noun}'s worker
// ({why}).") so its target is not blocked for the life of the process, and after_end runs if this call
// recorded that end.
void start_run_worker(std::shared_ptr<app::App> app, std::string event, proc::ProcRequest request,
                      std::shared_ptr<RunRecord> record, RunWork work, RunPlace place, const RunSpawner& spawn);

}  // namespace tw::commands::runs
