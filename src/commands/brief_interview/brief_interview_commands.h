#pragma once
// The brief interview commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::brief_interview {

asio::awaitable<app::Outcome> interview_preflight(app::CommandInput input);
asio::awaitable<app::Outcome> interview_start(app::CommandInput input);
asio::awaitable<app::Outcome> interview_send(app::CommandInput input);
asio::awaitable<app::Outcome> interview_status(app::CommandInput input);
asio::awaitable<app::Outcome> interview_abort(app::CommandInput input);

}  // namespace tw::commands::brief_interview
