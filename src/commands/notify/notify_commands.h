#pragma once
// The notify commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::notify {

asio::awaitable<app::Outcome> notify_agreement(app::CommandInput input);

}  // namespace tw::commands::notify
