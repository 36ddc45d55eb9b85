#include "commands/export/export_commands.h"

// Placeholder until the family lands: every command answers that it is not built yet.
namespace tw::commands::brief_export {

asio::awaitable<app::Outcome> export_brief_pack(app::CommandInput) { co_return app::not_built("export_brief_pack"); }

}  // namespace tw::commands::brief_export
