#pragma once
// The generated application context as start-up hands it to the shell.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace tw::host {

struct AppContext;

// build_app_context over the embedded interface.
std::shared_ptr<const AppContext> make_app_context();

// The window records, the application's origin, asset serving and the access check, over the context.
shell::ShellContext shell_context_of(std::shared_ptr<const AppContext> context);

// The opener's URL scope of the context's permission table.
Result<Unit, std::string> opener_check(const AppContext& context, std::string_view url);

struct AppIdentity {
  std::string name, version, identifier;
};
AppIdentity identity_of(const AppContext& context);

}  // namespace tw::host
