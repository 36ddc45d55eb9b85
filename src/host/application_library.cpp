/*
 * Hands the process over to the application library by resolving its entry beside the executable
 * and calling it. Load failures are reported on standard error with status 1.
 */
#include "host/application_library.h"

#include "base/diagnostics.h"
#include "base/format.h"
#include "platform/program_library.h"

namespace tw::host {

int run_application_library(const char* file_name) {
  const auto entry = platform::open_library_beside_executable(file_name, kApplicationEntry);
  if (!entry) {
    base::print_diagnostic(base::format("the application failed to start: {}", entry.error()));
    return 1;
  }
  (*entry)();  // ends the process
  return 1;
}

}  // namespace tw::host
