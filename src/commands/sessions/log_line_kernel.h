#pragma once
// The seam between LineParser and the per-CPU builds of the line walk.
#include <memory>

#include "commands/sessions/log_line.h"

namespace tw::commands::sessions {

class LineKernel {
 public:
  virtual ~LineKernel() = default;
  virtual bool parse(const char* data, std::size_t len, LineFacts& facts) = 0;
};

std::unique_ptr<LineKernel> make_fallback_kernel();
#ifdef TW_SESSIONS_HASWELL
// Only call where the CPU has AVX2, BMI1, PCLMULQDQ and LZCNT.
std::unique_ptr<LineKernel> make_haswell_kernel();
#endif

}  // namespace tw::commands::sessions
