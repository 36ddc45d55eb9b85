/*
 * Runs a registered record's child on a blocking worker, records how it ended, and rations the
 * places long tasks hold. A caller takes a place first, through take_run_place or
 * take_stream_place, and then passes it to start_run_worker. That function builds the event sink
 * and hands a body owning the request, the record and the place to the spawner. run_worker runs
 * the process, flushes its lines and finishes the cell, and only then does the body release the
 * place. WorkerEnd ends the cell on any exit the normal path missed.
 */
#include "commands/runs/run_worker.h"

#include <exception>
#include <mutex>
#include <utility>

#include "base/exception_text.h"
#include "base/format.h"
#include "platform/this_process.h"
#include "runtime/runtime.h"

namespace tw::commands::runs {
namespace {

// Runs on every way out of the worker, an exception included.
class WorkerEnd {
 public:
  // Holds references only; in run_worker both the record and the work outlive it.
  WorkerEnd(RunRecord& record, const RunWork& work) : record_(record), work_(work) {}
  WorkerEnd(const WorkerEnd&) = delete;
  ~WorkerEnd() {
    if (work_.input) work_.input->disconnect_receiver();
    // finish changes only a running cell, so after run_worker's own finish this does nothing; it
    // takes effect only on an exit that skipped that finish.
    record_.cell.finish(failed_state(proc::ProcErrorKind::IoFailed,
                                     base::format("The {} stopped unexpectedly.", work_.noun), record_.cell.elapsed_now()));
    // Runs on every exit, whether or not this destructor was the one that ended the cell.
    if (work_.after_end) work_.after_end();
  }

 private:
  RunRecord& record_;
  const RunWork& work_;
};

}  // namespace

void run_worker(const proc::ProcRequest& request, std::shared_ptr<proc::OutputLineSink> sink,
                std::shared_ptr<RunRecord> record, const RunWork& work) {
  WorkerEnd end(*record, work);
  // A record that has already ended gets no child, but WorkerEnd still disconnects the input and
  // runs after_end.
  if (!record->cell.running()) return;
  RunState ended;
  // A second handle is kept because sink is moved into run_proc, and the flush below still needs
  // it.
  const std::shared_ptr<proc::OutputLineSink> lines = sink;
  try {
    auto outcome = proc::run_proc(request, std::move(sink), record->control, work.input);
    const std::uint64_t elapsed = record->cell.elapsed_now();
    ended = outcome ? state_from_outcome(Unit{}, elapsed) : state_from_outcome(Err{outcome.error()}, elapsed);
  } catch (...) {
    ended = failed_state(proc::ProcErrorKind::IoFailed,
                         base::format("The {} stopped unexpectedly ({}).", work.noun, base::current_exception_text()),
                         record->cell.elapsed_now());
  }
  // The page hears of the end only once the run's last lines have reached it.
  lines->flush();
  record->cell.finish(std::move(ended));
}

namespace {

struct PlaceWords {
  std::string_view runs;  // what the kind's limit counts
  std::string_view stop;  // how the person ends one
};

Result<RunPlace, std::string> take_place(runtime::LongTask kind, PlaceWords words) {
  auto& pool = runtime::Runtime::get().blocking_pool();
  // One start at a time counts the descriptors and takes its place, so that starts side by side cannot each
  // count the same room.
  static std::mutex one_start;
  std::lock_guard lock(one_start);
  const platform::DescriptorRoom room = platform::descriptor_room();
  // The claim includes this start: with 2 long tasks already taken, room is needed for 3 runs'
  // worth of descriptors.
  const std::size_t claimed = kRunDescriptors * (pool.long_tasks_taken() + 1);
  // The descriptor check comes before the pool's place count, so a shortage of descriptors is
  // reported even when a place is free.
  if (room.left() < kAnsweringDescriptors + claimed)
    return Err{base::format("Too few file descriptors are left to start another run: {} of the {} this program may "
                            "hold are open, and {} are kept for answering the window. Wait for a run to finish, or "
                            "{} one, then start again.",
                            room.open, room.limit, kAnsweringDescriptors, words.stop)};
  if (auto place = runtime::LongTaskPlace::take(pool, kind)) return RunPlace(std::move(place));
  // Only LongTask::Run is worded "runs"; any other kind, such as the stream places, reads "git
  // runs".
  return Err{base::format("Too many {} are live: at most {} {} run at once. Wait for one to finish, or {} one, then "
                          "start again.",
                          kind == runtime::LongTask::Run ? "runs" : "git runs", pool.long_task_places(kind), words.runs,
                          words.stop)};
}

}  // namespace

Result<RunPlace, std::string> take_run_place() {
  return take_place(runtime::LongTask::Run, {"QA runs and interviews", "abort"});
}

Result<RunPlace, std::string> take_stream_place() {
  return take_place(runtime::LongTask::Stream, {"pulls, pushes and clones", "cancel"});
}

void start_run_worker(std::shared_ptr<app::App> app, std::string event, proc::ProcRequest request,
                      std::shared_ptr<RunRecord> record, RunWork work, RunPlace place, const RunSpawner& spawn) {
  try {
    auto sink = std::make_shared<proc::EventLineSink>(std::move(app), std::move(event));
    // The body owns a copy of the work, because run_worker only borrows it; resetting the place
    // after run_worker returns frees the slot once the end is recorded.
    auto body = [request = std::move(request), sink, record, work, place = std::move(place)]() mutable {
      run_worker(request, std::move(sink), std::move(record), work);
      place.reset();
    };
    if (spawn)
      spawn(std::move(body));
    else
      runtime::spawn_blocking(std::move(body));
  } catch (...) {
    // When building the sink or spawning throws, the run is ended here as SpawnFailed with 0
    // elapsed seconds.
    if (work.input) work.input->disconnect_receiver();
    const bool ended_here = record->cell.finish(failed_state(
        proc::ProcErrorKind::SpawnFailed,
        base::format("Could not start the {}'s worker ({}).", work.noun, base::current_exception_text()), 0));
    // after_end runs only when this call made the end, so it is not run a second time for an
    // already-ended record.
    if (ended_here && work.after_end) work.after_end();
  }
}

}  // namespace tw::commands::runs
