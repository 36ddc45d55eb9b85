// The exchange-rate service's reply: any body and status give a report or a clear error, never a throw.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    FUZZ_CHECK(tw::base::is_valid_utf8(report.error().message));
    FUZZ_CHECK(!tw::commands::fx::serialize_fx_error(report.error()).dump().empty());
  }
  return 0;
}
