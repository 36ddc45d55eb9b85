// The portable build of the line walk, for CPUs without AVX2.
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "commands/sessions/log_line_kernel.h"

#include "commands/sessions/log_line_walk.inl"

namespace tw::commands::sessions {
std::unique_ptr<LineKernel> make_fallback_kernel() { return std::make_unique<WalkKernel>(); }
}  // namespace tw::commands::sessions
