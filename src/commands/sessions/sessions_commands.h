#pragma once
// The sessions commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::sessions {

asio::awaitable<app::Outcome> pick_claude_projects_dir(app::CommandInput input);
asio::awaitable<app::Outcome> summarize_claude_sessions(app::CommandInput input);

}  // namespace tw::commands::sessions
