// The one function the application's library exports (see application_library.h).
#include "host/application_library.h"
#include "host/run.h"

extern "C" [[noreturn]] void tw_run_application() { tw::host::run(tw::app::compiled_in_service_endpoints()); }
