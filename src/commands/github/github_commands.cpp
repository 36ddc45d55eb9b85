#include "commands/github/github_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet.
namespace tw::commands::github {

asio::awaitable<app::Outcome> github_device_start(app::CommandInput) { co_return app::not_built("github_device_start"); }
asio::awaitable<app::Outcome> github_device_poll(app::CommandInput) { co_return app::not_built("github_device_poll"); }
asio::awaitable<app::Outcome> github_identity(app::CommandInput) { co_return app::not_built("github_identity"); }
asio::awaitable<app::Outcome> github_identity_verify(app::CommandInput) { co_return app::not_built("github_identity_verify"); }
asio::awaitable<app::Outcome> github_disconnect(app::CommandInput) { co_return app::not_built("github_disconnect"); }

}  // namespace tw::commands::github
