/*
 * Each git command reads its arguments from the CommandInput and captures them by value in a
 * lambda around the matching blocking step. It then awaits app::answer_from_blocking_step with
 * GitAnswers and returns the resulting Outcome. Because of the value captures, the lambda owns
 * copies of its text arguments and a copy of the app pointer, so nothing in it refers back to the
 * input once the coroutine has suspended. Every step except the environment check dereferences
 * that app pointer when it runs.
 */
#include "commands/git/git_commands.h"

#include "commands/git/git_answers.h"
#include "commands/git/git_branches.h"
#include "commands/git/git_commit.h"
#include "commands/git/git_remote.h"
#include "commands/git/git_run.h"
#include "commands/git/git_status.h"
#include "platform/folders.h"

namespace tw::commands::git {
namespace {

// A null app falls back to the platform's temp folder, so the environment check can run before an
// app exists.
std::filesystem::path temp_folder_of(const std::shared_ptr<app::App>& app) {
  return app ? app->temp_dir() : platform::temp_dir();
}

}  // namespace

asio::awaitable<app::Outcome> git_env_check(app::CommandInput input) {
  // The temp folder is resolved here, before the step is queued, and the lambda carries only that
  // path and not the app.
  auto step = [temp = temp_folder_of(input.app)] { return git_env_check_in(temp); };
  co_return co_await app::answer_from_blocking_step<GitAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> git_bind_check(app::CommandInput input) {
  std::optional<std::string> expected;
  // optional_text yields a null pointer when the argument is absent. The value is copied into an
  // optional the lambda owns, and an absent value means bind_check_step makes no remote
  // comparison.
  if (const std::string* url = input.args.optional_text("expectedRemoteUrl")) expected = *url;
  // The shared_ptr copy keeps the App alive until the step has run. The step dereferences it, so a
  // command reaching here needs a non-null app.
  auto step = [app = input.app, path = input.args.text("path"), expected = std::move(expected)] {
    return bind_check_step(*app, path, expected);
  };
  co_return co_await app::answer_from_blocking_step<GitAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> git_status(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path")] { return status_step(*app, path); };
  co_return co_await app::answer_from_blocking_step<GitAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> git_diff(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path"), file = input.args.text("file"),
               staged = input.args.flag("staged")] {
    return diff_step(*app, path, file, staged);
  };
  co_return co_await app::answer_from_blocking_step<GitAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> git_commit(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path"), message = input.args.text("message"),
               paths = input.args.texts("paths")] {
    return commit_step(*app, path, message, paths);
  };
  co_return co_await app::answer_from_blocking_step<GitAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> git_branches(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path")] { return branches_step(*app, path); };
  co_return co_await app::answer_from_blocking_step<GitAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> git_switch(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path"), branch = input.args.text("branch"),
               create = input.args.flag("create")] {
    return switch_step(*app, path, branch, create);
  };
  co_return co_await app::answer_from_blocking_step<GitAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> git_pr_url(app::CommandInput input) {
  // The GitHub endpoints are read from the input's services now and carried into the lambda by an
  // init-capture.
  auto step = [app = input.app, path = input.args.text("path"), github = app::services_of(input).github] {
    return pr_url_step(*app, path, github);
  };
  co_return co_await app::answer_from_blocking_step<GitAnswers>(std::move(step));
}

}  // namespace tw::commands::git
