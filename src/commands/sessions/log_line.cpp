#include "commands/sessions/log_line.h"

#include <simdjson.h>

#include <limits>

#include "commands/sessions/log_line_kernel.h"

namespace tw::commands::sessions {

std::uint64_t usage_u64(std::string_view text) {
  if (text.empty()) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;  // a sign, a fraction or an exponent
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return 0;  // too large
    value = value * 10 + digit;
  }
  return value;
}

struct LineParser::Impl {
  std::unique_ptr<LineKernel> kernel;
  std::string_view name;
};

LineParser::LineParser(ParserKernel kernel) : impl_(std::make_unique<Impl>()) {
#ifdef TW_SESSIONS_HASWELL
  const simdjson::implementation* haswell = simdjson::get_available_implementations()["haswell"];
  if (kernel == ParserKernel::Fastest && haswell != nullptr && haswell->supported_by_runtime_system()) {
    impl_->kernel = make_haswell_kernel();
    impl_->name = "haswell";
    return;
  }
#else
  (void)kernel;
#endif
  impl_->kernel = make_fallback_kernel();
  impl_->name = "fallback";
}

LineParser::~LineParser() = default;

bool LineParser::parse(const char* data, std::size_t len, LineFacts& facts) {
  return impl_->kernel->parse(data, len, facts);
}

std::string_view LineParser::kernel() const { return impl_->name; }

}  // namespace tw::commands::sessions
