#pragma once
// The export commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::brief_export {

asio::awaitable<app::Outcome> export_brief_pack(app::CommandInput input);

// The export itself, on the calling thread: "destDir" and "files" as the dispatcher has decoded them.
app::Outcome run_export(app::App& app, const app::CommandArgs& args);

}  // namespace tw::commands::brief_export
