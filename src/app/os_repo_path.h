#pragma once
// The OS repository folder as stored in the settings: read only, from memory.
#include <optional>
#include <string>

#include "app/app.h"
#include "base/result.h"

namespace tw::app {

inline constexpr char kStoreUnreadableMessage[] = "Could not read the app settings to check the OS repo path: {}";

// The stored "os_repo_path" exactly as stored when it is a JSON string, none for any other value or no key.
// A store that cannot be opened gives the full "Could not read ..." sentence, for the family's STORE_UNREADABLE.
Result<std::optional<std::string>, std::string> read_os_repo_path(App& app);

}  // namespace tw::app
