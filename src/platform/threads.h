#pragma once
// Thread names, so that a profile or a debugger shows what each of the program's threads is for.
#include <cstddef>
#include <functional>
#include <string_view>

namespace tw::platform {

// Names the calling thread; the system keeps at most 15 bytes of the name, the rest is cut.
void name_thread(std::string_view name);
// Whether the calling thread is the process's first one, which a toolkit's event loop must run on.
bool is_main_thread();
// Runs `body` on a new thread named `name` with a stack of `stack_bytes`, and returns once it has ended. When
// the thread cannot be started, `body` never runs and the system's error number is returned; 0 otherwise.
int run_on_own_thread(std::string_view name, std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace tw::platform
