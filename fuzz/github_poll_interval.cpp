// The device flow's poll intervals from GitHub's JSON replies: never below the five-second floor, the reply's
// own whole number when it is one of at least six, and a slow-down that never polls sooner than agreed.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/github/device_flow.h"
#include "fuzz_check.h"

namespace gh = tw::commands::github;

namespace {

std::optional<std::uint64_t> whole_number(const nlohmann::json& reply) {
  if (!reply.is_object() || !reply.contains("interval")) return std::nullopt;
  const nlohmann::json& v = reply["interval"];
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json reply =
      nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (reply.is_discarded()) return 0;
  const std::optional<std::uint64_t> given = whole_number(reply);

  const std::uint64_t start = gh::start_interval(reply);
  FUZZ_CHECK(start == (given && *given >= 6 ? *given : gh::kMinPollInterval));

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t agreed : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{6}, std::uint64_t{3600},
                                     kMax - gh::kSlowDownStep, kMax - 1, kMax}) {
    const std::uint64_t slower = gh::slow_down_interval(reply, agreed);
    FUZZ_CHECK(slower >= gh::kMinPollInterval);
    if (given) {
      FUZZ_CHECK(slower == (*given >= 6 ? *given : gh::kMinPollInterval));
    } else {
      // Without a number of its own the reply asks for the step more than agreed, and the sum saturates.
      FUZZ_CHECK(slower > agreed || agreed == kMax);
      FUZZ_CHECK(slower == (agreed >= kMax - gh::kSlowDownStep ? kMax : agreed + gh::kSlowDownStep) ||
                 slower == gh::kMinPollInterval);
    }
  }
  return 0;
}
