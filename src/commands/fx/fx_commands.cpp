#include "commands/fx/fx_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet.
namespace tw::commands::fx {

asio::awaitable<app::Outcome> fetch_fx_rates(app::CommandInput) { co_return app::not_built("fetch_fx_rates"); }

}  // namespace tw::commands::fx
