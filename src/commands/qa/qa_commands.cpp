#include "commands/qa/qa_commands.h"

#include "app/os_repo_path.h"
#include "base/format.h"
#include "commands/qa/qa_files.h"
#include "commands/qa/qa_runs.h"
#include "runtime/runtime.h"

namespace tw::commands::qa {
namespace {

template <class T>
app::Outcome answer(const Result<T, QaError>& result) {
  if (!result) return app::Outcome::rejected(to_json(result.error()));
  return app::Outcome::resolved(*result);
}

app::Outcome rejected(QaErrorCode code, std::string message) { return app::Outcome::rejected(to_json({code, std::move(message)})); }

}  // namespace

asio::awaitable<app::Outcome> qa_preflight(app::CommandInput input) {
  std::string project = input.args.text("projectPath");
  auto os_repo = app::read_os_repo_path(*input.app);
  if (!os_repo) co_return rejected(QaErrorCode::StoreUnreadable, os_repo.error());
  // Bound to a name first: g++ 12 mis-copies a capturing lambda written straight into co_await.
  auto step = [project = std::move(project), os_repo = std::move(*os_repo), temp = input.app->temp_dir()] {
    return qa_preflight_checks(project, os_repo, temp);
  };
  auto rows = co_await runtime::blocking(std::move(step));
  if (!rows) co_return rejected(QaErrorCode::SpawnSetupFailed, base::format("Preflight task failed: {}", rows.error().description));
  co_return app::Outcome::resolved(to_json(*rows));
}

// Its checks and the registration run here, on the worker: every thread of the blocking pool may be held by
// live runs, and a start must still be answered then. Only the run itself goes to the pool.
asio::awaitable<app::Outcome> qa_start(app::CommandInput input) {
  co_return answer(start_qa_run(input.app, qa_registry(), input.args.text("projectPath"), input.args.text("runId")));
}

asio::awaitable<app::Outcome> qa_status(app::CommandInput input) {
  co_return answer(qa_run_status(qa_registry(), input.args.text("runId")));
}

asio::awaitable<app::Outcome> qa_abort(app::CommandInput input) {
  co_return answer(abort_qa_run(qa_registry(), input.args.text("runId")));
}

asio::awaitable<app::Outcome> qa_read_report(app::CommandInput input) {
  auto body = [app = input.app, project = input.args.text("projectPath")] {
    auto os_repo = app::read_os_repo_path(*app);
    if (!os_repo) return rejected(QaErrorCode::StoreUnreadable, os_repo.error());
    auto root = validate_qa_project(project, *os_repo);
    if (!root) return answer(Result<ordered_json, QaError>(Err{root.error()}));
    auto report = read_qa_report(*root);
    if (!report) return answer(Result<ordered_json, QaError>(Err{report.error()}));
    return app::Outcome::resolved(to_json(*report));
  };
  co_return co_await app::on_blocking_pool(std::move(body));
}

}  // namespace tw::commands::qa
