#pragma once
// The export commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::brief_export {

asio::awaitable<app::Outcome> export_brief_pack(app::CommandInput input);

// The export itself, on the calling thread: {"destDir", "files"} as the dispatcher has checked them.
app::Outcome run_export(app::App& app, const app::json& args);

}  // namespace tw::commands::brief_export
