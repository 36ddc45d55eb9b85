#include "host/run.h"

#include <cstdio>
#include <cstdlib>

#include "base/build_settings.h"

namespace tw::host {

void run() {
  // The window comes with the shell; until then the program states who it is and ends.
  std::printf("%s %s (%s)\n", build::kProductName, build::kAppVersion, build::kAppIdentifier);
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace tw::host
