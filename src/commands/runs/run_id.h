#pragma once
// The run-id rule every streamed run follows: the id names the run's events and, for an interview, its
// work folder, so it is kept to 1 to 64 bytes of ASCII letters, digits, "-" and "_".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::commands::runs {

inline constexpr std::size_t kRunIdMaxBytes = 64;

// Why an id breaks the rule, or none. Each family words its own refusal around it.
std::optional<std::string_view> id_rule_reason(std::string_view id);

// The wording the QA runs and the interviews share, for run ids and brief ids alike:
// "{label} {id:?} is not usable: {reason}." for an id that breaks the rule; the id itself otherwise.
Result<std::string, std::string> parse_id(std::string_view label, std::string_view id);
inline Result<std::string, std::string> parse_run_id(std::string_view id) { return parse_id("Run id", id); }

}  // namespace tw::commands::runs
