/*
 * Reads the stored OS repository path from the settings store: a missing key or a non-string value
 * means no path, and a store that cannot be opened gives a message.
 */
#include "app/os_repo_path.h"

#include "app/settings_store.h"
#include "base/format.h"

namespace tw::app {

Result<std::optional<std::string>, std::string> read_os_repo_path(App& app) {
  auto store = app.settings_store();
  if (!store.ok()) return Err{base::format(kStoreUnreadableMessage, store.error())};
  const auto value = (*store)->get(kOsRepoPathKey);
  if (!value || !value->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{value->get<std::string>()};
}

}  // namespace tw::app
