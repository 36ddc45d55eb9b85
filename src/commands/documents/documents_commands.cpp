#include "commands/documents/documents_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet.
namespace tw::commands::documents {

asio::awaitable<app::Outcome> pick_agreement_document(app::CommandInput) { co_return app::not_built("pick_agreement_document"); }

}  // namespace tw::commands::documents
