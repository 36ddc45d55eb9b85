#include "commands/oslib/oslib_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet.
namespace tw::commands::oslib {

asio::awaitable<app::Outcome> validate_os_repo(app::CommandInput) { co_return app::not_built("validate_os_repo"); }
asio::awaitable<app::Outcome> index_os_repo(app::CommandInput) { co_return app::not_built("index_os_repo"); }
asio::awaitable<app::Outcome> grant_repo_scope(app::CommandInput) { co_return app::not_built("grant_repo_scope"); }

}  // namespace tw::commands::oslib
