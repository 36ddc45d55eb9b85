#pragma once
// Starting the program afresh in place of the running one.
#include <string>
#include <vector>

#include "base/result.h"

namespace tw::shell {

// The command line the process was started with (from /proc/self/cmdline).
std::vector<std::string> own_command_line();

// Replaces the process with a fresh run of its own file and the same arguments and environment. Returns only
// when that failed, with the reason.
Result<Unit, std::string> exec_own_program();

}  // namespace tw::shell
