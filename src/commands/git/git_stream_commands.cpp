// git_pull, git_push, git_clone and git_cancel as the dispatcher starts them.
#include "commands/git/git_answers.h"
#include "commands/git/git_commands.h"
#include "commands/git/git_stream.h"
#include "commands/runs/run_worker.h"

namespace tw::commands::git {
namespace {

// GitHub is where the start-up says it is: the build's own hosts in the program, a loopback server in a test program.
StreamContext production_context(std::shared_ptr<app::App> app, const app::GithubEndpoints& github) {
  return StreamContext{std::move(app), platform::secret_service_store(), github, git_run_registry()};
}

// A streamed run holds its pool thread up to its time-out, so it takes a place of its own first: past the
// limit the start is refused, and every other command still finds a thread. An id the step would refuse takes
// none.
Result<runs::RunPlace, GitError> stream_place(std::string_view run_id) {
  if (!parse_git_run_id(run_id).ok()) return runs::RunPlace();
  auto place = runs::take_stream_place();
  if (!place) return Err{git_error(GitErrorCode::SpawnFailed, std::move(place).error())};
  return std::move(*place);
}

// The streamed step with its place, given back as the step ends (before its answer goes out).
template <class Step>
asio::awaitable<app::Outcome> answer_from_streamed_step(std::string_view run_id, Step step) {
  auto place = stream_place(run_id);
  if (!place.ok()) co_return app::Outcome::rejected(to_json(place.error()));
  auto held = [place = std::move(*place), step = std::move(step)]() mutable {
    auto result = step();
    place.reset();
    return result;
  };
  co_return co_await app::answer_from_blocking_step<GitAnswers>(std::move(held));
}

}  // namespace

asio::awaitable<app::Outcome> git_pull(app::CommandInput input) {
  auto step = [app = input.app, github = app::services_of(input).github, path = input.args.text("path"),
               run_id = input.args.text("runId")] { return pull_step(production_context(app, github), path, run_id); };
  co_return co_await answer_from_streamed_step(input.args.text("runId"), std::move(step));
}

asio::awaitable<app::Outcome> git_push(app::CommandInput input) {
  auto step = [app = input.app, github = app::services_of(input).github, path = input.args.text("path"),
               run_id = input.args.text("runId")] { return push_step(production_context(app, github), path, run_id); };
  co_return co_await answer_from_streamed_step(input.args.text("runId"), std::move(step));
}

asio::awaitable<app::Outcome> git_clone(app::CommandInput input) {
  auto step = [app = input.app, github = app::services_of(input).github, url = input.args.text("url"),
               parent_dir = input.args.text("parentDir"), dir_name = input.args.text("dirName"),
               run_id = input.args.text("runId")] {
    return clone_step(production_context(app, github), url, parent_dir, dir_name, run_id);
  };
  co_return co_await answer_from_streamed_step(input.args.text("runId"), std::move(step));
}

asio::awaitable<app::Outcome> git_cancel(app::CommandInput input) {
  // On the worker itself: finding the run and setting its cancel flag never waits.
  auto cancelled = cancel_step(git_run_registry(), input.args.text("runId"));
  if (!cancelled.ok()) co_return app::Outcome::rejected(to_json(cancelled.error()));
  co_return app::Outcome::resolved(nlohmann::json(cancelled.value()));
}

}  // namespace tw::commands::git
