// git_pull, git_push, git_clone and git_cancel as the dispatcher starts them.
#include "base/format.h"
#include "commands/git/git_commands.h"
#include "commands/git/git_stream.h"
#include "runtime/runtime.h"

namespace tw::commands::git {
namespace {

// GitHub is where the start-up says it is: the build's own hosts in the program, a loopback server in a test program.
StreamContext production_context(std::shared_ptr<app::App> app, const github::GithubEndpoints& github) {
  return StreamContext{std::move(app), platform::secret_service_store(), github, git_run_registry()};
}

// The blocking steps as plain objects: g++ 12 mis-copies a capturing lambda passed into a coroutine.
struct PullStep {
  std::shared_ptr<app::App> app;
  github::GithubEndpoints github;
  std::string path, run_id;
  Result<GitPushResult, GitError> operator()() const { return pull_step(production_context(app, github), path, run_id); }
};

struct PushStep {
  std::shared_ptr<app::App> app;
  github::GithubEndpoints github;
  std::string path, run_id;
  Result<GitPushResult, GitError> operator()() const { return push_step(production_context(app, github), path, run_id); }
};

struct CloneStep {
  std::shared_ptr<app::App> app;
  github::GithubEndpoints github;
  std::string url, parent_dir, dir_name, run_id;
  Result<GitCloneResult, GitError> operator()() const {
    return clone_step(production_context(app, github), url, parent_dir, dir_name, run_id);
  }
};

template <class Step>
asio::awaitable<app::Outcome> run_step(Step step) {
  auto joined = co_await runtime::blocking(std::move(step));
  if (!joined.ok())
    co_return app::Outcome::rejected(to_json(
        git_error(GitErrorCode::Internal, base::format("The git step did not finish ({}).", joined.error().description))));
  auto& result = joined.value();
  if (!result.ok()) co_return app::Outcome::rejected(to_json(result.error()));
  co_return app::Outcome::resolved(to_json(result.value()));
}

}  // namespace

asio::awaitable<app::Outcome> git_pull(app::CommandInput input) {
  return run_step(
      PullStep{input.app, app::services_of(input).github, input.args.text("path"), input.args.text("runId")});
}

asio::awaitable<app::Outcome> git_push(app::CommandInput input) {
  return run_step(
      PushStep{input.app, app::services_of(input).github, input.args.text("path"), input.args.text("runId")});
}

asio::awaitable<app::Outcome> git_clone(app::CommandInput input) {
  return run_step(CloneStep{input.app, app::services_of(input).github, input.args.text("url"),
                            input.args.text("parentDir"), input.args.text("dirName"), input.args.text("runId")});
}

asio::awaitable<app::Outcome> git_cancel(app::CommandInput input) {
  // On the worker itself: finding the run and setting its cancel flag never waits.
  auto cancelled = cancel_step(git_run_registry(), input.args.text("runId"));
  if (!cancelled.ok()) co_return app::Outcome::rejected(to_json(cancelled.error()));
  co_return app::Outcome::resolved(nlohmann::json(cancelled.value()));
}

}  // namespace tw::commands::git
