#pragma once
// The shell's view of the generated context: the window records, the application's origin, the asset server
// and the access check, all answered from one AppContext.
#include <memory>

#include "host/app_context.h"
#include "shell/shell.h"

namespace tw::host {

shell::ShellContext make_shell_context(std::shared_ptr<const AppContext> context);

}  // namespace tw::host
