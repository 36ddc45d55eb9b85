#include "commands/brief_interview/brief_interview_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet.
namespace tw::commands::brief_interview {

asio::awaitable<app::Outcome> interview_preflight(app::CommandInput) { co_return app::not_built("interview_preflight"); }
asio::awaitable<app::Outcome> interview_start(app::CommandInput) { co_return app::not_built("interview_start"); }
asio::awaitable<app::Outcome> interview_send(app::CommandInput) { co_return app::not_built("interview_send"); }
asio::awaitable<app::Outcome> interview_status(app::CommandInput) { co_return app::not_built("interview_status"); }
asio::awaitable<app::Outcome> interview_abort(app::CommandInput) { co_return app::not_built("interview_abort"); }

}  // namespace tw::commands::brief_interview
