#include "commands/runs/run_worker.h"

#include <exception>
#include <utility>

#include "base/exception_text.h"
#include "base/format.h"
#include "runtime/runtime.h"

namespace tw::commands::runs {
namespace {

// Runs on every way out of the worker, an exception included.
class WorkerEnd {
 public:
  WorkerEnd(RunRecord& record, const RunWork& work) : record_(record), work_(work) {}
  WorkerEnd(const WorkerEnd&) = delete;
  ~WorkerEnd() {
    if (work_.input) work_.input->disconnect_receiver();
    record_.cell.finish(failed_state(proc::ProcErrorKind::IoFailed,
                                     base::format("The {} stopped unexpectedly.", work_.noun), record_.cell.elapsed_now()));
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
  if (!record->cell.running()) return;
  RunState ended;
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

Result<RunPlace, std::string> take_run_place() {
  auto& pool = runtime::Runtime::get().blocking_pool();
  if (auto place = runtime::LongTaskPlace::take(pool)) return RunPlace(std::move(place));
  return Err{base::format("Too many runs are live: at most {} QA runs and interviews run at once. Wait for one to "
                          "finish, or abort one, then start again.",
                          pool.long_task_places())};
}

void start_run_worker(std::shared_ptr<app::App> app, std::string event, proc::ProcRequest request,
                      std::shared_ptr<RunRecord> record, RunWork work, RunPlace place, const RunSpawner& spawn) {
  try {
    auto sink = std::make_shared<proc::EventLineSink>(std::move(app), std::move(event));
    auto body = [request = std::move(request), sink, record, work, place = std::move(place)]() mutable {
      run_worker(request, std::move(sink), std::move(record), work);
      place.reset();
    };
    if (spawn)
      spawn(std::move(body));
    else
      runtime::spawn_blocking(std::move(body));
  } catch (...) {
    if (work.input) work.input->disconnect_receiver();
    const bool ended_here = record->cell.finish(failed_state(
        proc::ProcErrorKind::SpawnFailed,
        base::format("Could not start the {}'s worker ({}).", work.noun, base::current_exception_text()), 0));
    if (ended_here && work.after_end) work.after_end();
  }
}

}  // namespace tw::commands::runs
