#include "commands/qa/qa_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet.
namespace tw::commands::qa {

asio::awaitable<app::Outcome> qa_preflight(app::CommandInput) { co_return app::not_built("qa_preflight"); }
asio::awaitable<app::Outcome> qa_start(app::CommandInput) { co_return app::not_built("qa_start"); }
asio::awaitable<app::Outcome> qa_status(app::CommandInput) { co_return app::not_built("qa_status"); }
asio::awaitable<app::Outcome> qa_abort(app::CommandInput) { co_return app::not_built("qa_abort"); }
asio::awaitable<app::Outcome> qa_read_report(app::CommandInput) { co_return app::not_built("qa_read_report"); }

}  // namespace tw::commands::qa
