/*
 * Declares the entry points the dispatcher starts for the git commands. Each coroutine takes its
 * CommandInput by value, so the arguments live in the coroutine frame across suspension, and each
 * resolves to the app::Outcome of one git operation.
 */
#pragma once
// The git commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::git {

asio::awaitable<app::Outcome> git_env_check(app::CommandInput input);
asio::awaitable<app::Outcome> git_bind_check(app::CommandInput input);
asio::awaitable<app::Outcome> git_status(app::CommandInput input);
asio::awaitable<app::Outcome> git_diff(app::CommandInput input);
asio::awaitable<app::Outcome> git_commit(app::CommandInput input);
asio::awaitable<app::Outcome> git_branches(app::CommandInput input);
asio::awaitable<app::Outcome> git_switch(app::CommandInput input);
asio::awaitable<app::Outcome> git_pr_url(app::CommandInput input);
asio::awaitable<app::Outcome> git_pull(app::CommandInput input);
asio::awaitable<app::Outcome> git_push(app::CommandInput input);
asio::awaitable<app::Outcome> git_clone(app::CommandInput input);
asio::awaitable<app::Outcome> git_cancel(app::CommandInput input);

}  // namespace tw::commands::git
