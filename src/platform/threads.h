#pragma once
// Thread names, so that a profile or a debugger shows what each of the program's threads is for.
#include <string_view>

namespace tw::platform {

// Names the calling thread; the system keeps at most 15 bytes of the name, the rest is cut.
void name_thread(std::string_view name);
// Whether the calling thread is the process's first one, which a toolkit's event loop must run on.
bool is_main_thread();

}  // namespace tw::platform
