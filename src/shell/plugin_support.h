#pragma once
// What the plug-in set's own files share: answering a call and the parts each file serves.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/chooser_request.h"
#include "shell/shell.h"

namespace tw::shell::plugin_support {

using Json = nlohmann::json;

void answer(const Reply& reply, const Result<Json, std::string>& r);
void answer(const Reply& reply, const Result<Unit, std::string>& r);
void refuse(const Call& call, const std::string& text);
std::string not_found(std::string_view plugin, std::string_view op);
const Json& args_of(const Call& call);
std::optional<std::uint32_t> rid_of(const Json& args);

// Dialogs (main thread).
// Shows the native chooser; done gets the local paths picked, or none when it was dismissed.
void show_chooser(Application& shell, const ChooserRequest& r,
                  std::function<void(std::optional<std::vector<std::filesystem::path>>)> done);
void dialog_open(Application& shell, Call call, bool save);
void dialog_message(Application& shell, Call call);

// Window and webview facilities (main thread).
Result<Json, std::string> window_query(Application& shell, std::string_view op, const Json& args);
Result<Json, std::string> webview_query(Application& shell, std::string_view op, const Json& args);

}  // namespace tw::shell::plugin_support
