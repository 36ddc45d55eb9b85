#pragma once
// The export commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::brief_export {

asio::awaitable<app::Outcome> export_brief_pack(app::CommandInput input);

}  // namespace tw::commands::brief_export
