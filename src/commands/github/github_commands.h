#pragma once
// The github commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::github {

asio::awaitable<app::Outcome> github_device_start(app::CommandInput input);
asio::awaitable<app::Outcome> github_device_poll(app::CommandInput input);
asio::awaitable<app::Outcome> github_identity(app::CommandInput input);
asio::awaitable<app::Outcome> github_identity_verify(app::CommandInput input);
asio::awaitable<app::Outcome> github_disconnect(app::CommandInput input);

}  // namespace tw::commands::github
