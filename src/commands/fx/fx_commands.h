#pragma once
// The fx commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::fx {

asio::awaitable<app::Outcome> fetch_fx_rates(app::CommandInput input);

}  // namespace tw::commands::fx
