#pragma once
// What the native file chooser is asked to show: from the page's dialog options, or from a host command's
// request. Plain data, so the mapping is testable without a display.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/app.h"

namespace tw::shell {

struct ChooserRequest {
  std::string title;
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::vector<app::FileFilter> filters;
  std::optional<std::string> default_path;  // a folder opens there; a file is preselected (or named, to save)
};

// The page's options of plugin:dialog|open and |save; members of the wrong type are passed over.
ChooserRequest chooser_request(const nlohmann::json& options, bool save);

// A host command's open dialog: one file or folder, starting where the request says.
ChooserRequest chooser_request(const app::DialogRequest& request);

}  // namespace tw::shell
