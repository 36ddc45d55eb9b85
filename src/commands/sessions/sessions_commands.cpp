#include "commands/sessions/sessions_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet.
namespace tw::commands::sessions {

asio::awaitable<app::Outcome> pick_claude_projects_dir(app::CommandInput) { co_return app::not_built("pick_claude_projects_dir"); }
asio::awaitable<app::Outcome> summarize_claude_sessions(app::CommandInput) { co_return app::not_built("summarize_claude_sessions"); }

}  // namespace tw::commands::sessions
