#pragma once
#include <string>
#include <string_view>

namespace tw::shell {

// The name of the script-message handler the bridge posts to.
inline constexpr char kIpcHandlerName[] = "tw_ipc";

// The script injected at document start into the application's own documents: the page's internal channel to
// the shell, opened with this token, and the shell's page defaults (external links, alert and confirm, drag
// regions).
std::string bridge_script(std::string_view token);

}  // namespace tw::shell
