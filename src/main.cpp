// Process entry: git's credential prompt when TW_ASKPASS is present, the desktop application otherwise.
#include <cstdlib>

#include "host/application_library.h"
#include "host/askpass.h"
#include "platform/this_process.h"

namespace {

// A stream the program was started without must not become one of its files. The loader runs every library's
// initialisers before main, and any of them may open one: the executable's pre-initialisers run before all of them.
void open_closed_streams_first(int, char**, char**) { tw::platform::open_closed_standard_streams(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kOpenClosedStreamsFirst)(int, char**, char**) =
    open_closed_streams_first;

}  // namespace

int main(int argc, char** argv) {
  // Decided before any toolkit or runtime is loaded: this executable holds the prompt and links neither; they
  // come with the application's library, which is opened only past this point.
  if (std::getenv(tw::host::kAskpassEnv) != nullptr)
    return tw::host::askpass_main(argc, argv, tw::host::github_askpass_policy());
  return tw::host::run_application_library(TW_APPLICATION_LIBRARY);
}
