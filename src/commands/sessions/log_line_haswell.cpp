// Built with AVX2 flags (see CMakeLists.txt); reached only after a run-time CPU check.
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "commands/sessions/log_line_kernel.h"

#include "commands/sessions/log_line_walk.inl"

namespace tw::commands::sessions {
std::unique_ptr<LineKernel> make_haswell_kernel() { return std::make_unique<WalkKernel>(); }
}  // namespace tw::commands::sessions
