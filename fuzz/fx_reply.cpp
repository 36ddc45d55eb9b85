// The exchange-rate service's reply: any body and status give a report or a clear error, never a throw.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command.h"
#include "base/text.h"
#include "commands/fx/fx_rates.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tw::app::HttpReply reply;
  reply.status = data[0] < 200 ? 200 : data[0];
  reply.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto report = tw::commands::fx::read_fx_reply(tw::Result<tw::app::HttpReply, tw::app::HttpFailure>(reply));
  if (report.ok()) {
    // The report goes to the page as JSON.
    FUZZ_CHECK(!report->rates.empty());
    for (const auto& rate : report->rates) FUZZ_CHECK(std::isfinite(rate.ils_rate) && rate.ils_rate > 0);
    FUZZ_CHECK(!tw::commands::fx::to_json(*report).dump().empty());
  } else {
    // The JSON reader's own words may quote a cut character; the rejection still reaches the page intact.
    const auto rejected = tw::app::Outcome::rejected(tw::commands::fx::to_json(report.error()));
    FUZZ_CHECK(tw::base::is_valid_utf8(rejected.json_text));
    FUZZ_CHECK(nlohmann::json::parse(rejected.json_text, nullptr, false).is_object());
  }
  return 0;
}
