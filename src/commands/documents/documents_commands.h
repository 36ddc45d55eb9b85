#pragma once
// The documents commands as the dispatcher starts them.
#include "app/command.h"

namespace tw::commands::documents {

asio::awaitable<app::Outcome> pick_agreement_document(app::CommandInput input);

}  // namespace tw::commands::documents
