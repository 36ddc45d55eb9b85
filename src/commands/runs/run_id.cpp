#include "commands/runs/run_id.h"

#include "base/format.h"

namespace tw::commands::runs {

std::optional<std::string_view> id_rule_reason(std::string_view id) {
  if (id.empty()) return "it is empty";
  // The length goes first, so a long id with bad characters hears about its length.
  if (id.size() > kRunIdMaxBytes) return "it is longer than 64 bytes";
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return "only letters, digits, - and _ are allowed";
  }
  return std::nullopt;
}

Result<std::string, std::string> parse_id(std::string_view label, std::string_view id) {
  if (auto reason = id_rule_reason(id)) return Err{base::format("{} {:?} is not usable: {}.", label, id, *reason)};
  return std::string(id);
}

}  // namespace tw::commands::runs
