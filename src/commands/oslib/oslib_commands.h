#pragma once
// The oslib commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::oslib {

asio::awaitable<app::Outcome> validate_os_repo(app::CommandInput input);
asio::awaitable<app::Outcome> index_os_repo(app::CommandInput input);
asio::awaitable<app::Outcome> grant_repo_scope(app::CommandInput input);

}  // namespace tw::commands::oslib
