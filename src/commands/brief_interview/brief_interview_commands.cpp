#include "commands/brief_interview/brief_interview_commands.h"

#include "base/format.h"
#include "commands/brief_interview/interview_runs.h"
#include "platform/folders.h"
#include "runtime/runtime.h"

namespace tw::commands::brief_interview {
namespace {

app::Outcome answer(const Result<ordered_json, InterviewError>& result) {
  if (!result) return app::Outcome::rejected(to_json(result.error()));
  return app::Outcome::resolved(*result);
}

}  // namespace

asio::awaitable<app::Outcome> interview_preflight(app::CommandInput) {
  // This command gets no application handle: the system's temporary folder is asked directly.
  // Bound to a name first: g++ 12 mis-copies a lambda written straight into co_await.
  auto step = [] { return interview_preflight_checks(platform::temp_dir()); };
  auto row = co_await runtime::blocking(std::move(step));
  if (!row)
    co_return app::Outcome::rejected(to_json(InterviewError{
        InterviewErrorCode::SpawnSetupFailed, base::format("Preflight task failed: {}", row.error().description)}));
  co_return app::Outcome::resolved(claude::to_json(std::vector<claude::PreflightRow>{*row}));
}

// Its checks, the run's work folder and the registration are done here, on the worker: every thread of the
// blocking pool may be held by live runs, and a start must still be answered then. Only the run itself goes
// to the pool.
asio::awaitable<app::Outcome> interview_start(app::CommandInput input) {
  co_return answer(start_interview(input.app, interview_registry(), input.args.text("briefId"),
                                   input.args.text("runId"), input.args.text("kickoff")));
}

asio::awaitable<app::Outcome> interview_send(app::CommandInput input) {
  co_return answer(send_interview_message(interview_registry(), input.args.text("runId"), input.args.text("text")));
}

asio::awaitable<app::Outcome> interview_status(app::CommandInput input) {
  co_return answer(interview_run_status(interview_registry(), input.args.text("runId")));
}

asio::awaitable<app::Outcome> interview_abort(app::CommandInput input) {
  co_return answer(abort_interview(interview_registry(), input.args.text("runId")));
}

}  // namespace tw::commands::brief_interview
