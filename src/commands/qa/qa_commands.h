#pragma once
// The qa commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::qa {

asio::awaitable<app::Outcome> qa_preflight(app::CommandInput input);
asio::awaitable<app::Outcome> qa_start(app::CommandInput input);
asio::awaitable<app::Outcome> qa_status(app::CommandInput input);
asio::awaitable<app::Outcome> qa_abort(app::CommandInput input);
asio::awaitable<app::Outcome> qa_read_report(app::CommandInput input);

}  // namespace tw::commands::qa
