#include "commands/notify/notify_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet.
namespace tw::commands::notify {

asio::awaitable<app::Outcome> notify_agreement(app::CommandInput) { co_return app::not_built("notify_agreement"); }

}  // namespace tw::commands::notify
