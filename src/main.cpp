// Process entry: git's credential prompt when TW_ASKPASS is present, the desktop application otherwise.
#include <cstdlib>

#include "host/application_library.h"
#include "host/askpass.h"

int main(int argc, char** argv) {
  // Decided before any toolkit or runtime is loaded: this executable holds the prompt and links neither; they
  // come with the application's library, which is opened only past this point.
  if (std::getenv(tw::host::kAskpassEnv) != nullptr)
    return tw::host::askpass_main(argc, argv, tw::host::github_askpass_policy());
  return tw::host::run_application_library(TW_APPLICATION_LIBRARY);
}
