// Process entry: git's credential prompt when TW_ASKPASS is present, the desktop application otherwise.
#include <cstdlib>

#include "host/askpass.h"
#include "host/run.h"

int main(int argc, char** argv) {
  // Decided before any toolkit or runtime starts.
  if (std::getenv(tw::host::kAskpassEnv) != nullptr)
    return tw::host::askpass_main(argc, argv, tw::host::github_askpass_policy());
  tw::host::run(tw::app::compiled_in_service_endpoints());
}
