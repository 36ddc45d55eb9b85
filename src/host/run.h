#pragma once

namespace tw::host {

// Starts the desktop application; ends the process itself.
[[noreturn]] void run();

}  // namespace tw::host
