#include "commands/git/git_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet (git_env_check is
// in git_run.cpp).
namespace tw::commands::git {

asio::awaitable<app::Outcome> git_bind_check(app::CommandInput) { co_return app::not_built("git_bind_check"); }
asio::awaitable<app::Outcome> git_status(app::CommandInput) { co_return app::not_built("git_status"); }
asio::awaitable<app::Outcome> git_diff(app::CommandInput) { co_return app::not_built("git_diff"); }
asio::awaitable<app::Outcome> git_commit(app::CommandInput) { co_return app::not_built("git_commit"); }
asio::awaitable<app::Outcome> git_branches(app::CommandInput) { co_return app::not_built("git_branches"); }
asio::awaitable<app::Outcome> git_switch(app::CommandInput) { co_return app::not_built("git_switch"); }
asio::awaitable<app::Outcome> git_pr_url(app::CommandInput) { co_return app::not_built("git_pr_url"); }
asio::awaitable<app::Outcome> git_pull(app::CommandInput) { co_return app::not_built("git_pull"); }
asio::awaitable<app::Outcome> git_push(app::CommandInput) { co_return app::not_built("git_push"); }
asio::awaitable<app::Outcome> git_clone(app::CommandInput) { co_return app::not_built("git_clone"); }
asio::awaitable<app::Outcome> git_cancel(app::CommandInput) { co_return app::not_built("git_cancel"); }

}  // namespace tw::commands::git
