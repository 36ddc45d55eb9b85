#include "commands/git/git_commands.h"

#include "base/format.h"
#include "commands/git/git_branches.h"
#include "commands/git/git_commit.h"
#include "commands/git/git_remote.h"
#include "commands/git/git_run.h"
#include "commands/git/git_status.h"
#include "runtime/runtime.h"

// git_env_check lives with the git invocation layer in git_run.cpp.
namespace tw::commands::git {
namespace {

template <class T>
nlohmann::ordered_json to_json_value(const T& value) {
  return to_json(value);
}
nlohmann::ordered_json to_json_value(const std::string& text) { return nlohmann::ordered_json(text); }

template <class T>
app::Outcome resolved(const T& value) {
  return app::Outcome::resolved(to_json_value(value));
}
app::Outcome resolved(const GitStatus& status) { return {true, status_json_text(status)}; }

// Every command's work is one blocking step; its value resolves the call, its GitError rejects it.
// Callers name the step before awaiting: g++ 12 destroys a temporary inside a co_await expression twice.
template <class Step>
asio::awaitable<app::Outcome> answer_from_step(Step step) {
  auto joined = co_await runtime::blocking(std::move(step));
  if (!joined)
    co_return app::Outcome::rejected(serialize_git_error(
        git_error(GitErrorCode::INTERNAL, base::format("The git step did not finish ({}).", joined.error().description))));
  auto& result = joined.value();
  if (!result) co_return app::Outcome::rejected(serialize_git_error(result.error()));
  co_return resolved(result.value());
}

}  // namespace

asio::awaitable<app::Outcome> git_bind_check(app::CommandInput input) {
  std::optional<std::string> expected;
  if (const std::string* url = input.args.optional_text("expectedRemoteUrl")) expected = *url;
  auto step = [app = input.app, path = input.args.text("path"), expected = std::move(expected)] {
    return bind_check_step(*app, path, expected);
  };
  co_return co_await answer_from_step(std::move(step));
}

asio::awaitable<app::Outcome> git_status(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path")] { return status_step(*app, path); };
  co_return co_await answer_from_step(std::move(step));
}

asio::awaitable<app::Outcome> git_diff(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path"), file = input.args.text("file"),
               staged = input.args.flag("staged")] {
    return diff_step(*app, path, file, staged);
  };
  co_return co_await answer_from_step(std::move(step));
}

asio::awaitable<app::Outcome> git_commit(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path"), message = input.args.text("message"),
               paths = input.args.texts("paths")] {
    return commit_step(*app, path, message, paths);
  };
  co_return co_await answer_from_step(std::move(step));
}

asio::awaitable<app::Outcome> git_branches(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path")] { return branches_step(*app, path); };
  co_return co_await answer_from_step(std::move(step));
}

asio::awaitable<app::Outcome> git_switch(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path"), branch = input.args.text("branch"),
               create = input.args.flag("create")] {
    return switch_step(*app, path, branch, create);
  };
  co_return co_await answer_from_step(std::move(step));
}

asio::awaitable<app::Outcome> git_pr_url(app::CommandInput input) {
  auto step = [app = input.app, path = input.args.text("path"), github = app::services_of(input).github] {
    return pr_url_step(*app, path, github);
  };
  co_return co_await answer_from_step(std::move(step));
}

}  // namespace tw::commands::git
