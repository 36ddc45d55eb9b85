// The signing service's answer: any body gives a report whose outcome is one this program names, or a
// BAD_RESPONSE sentence that reaches the page intact; the status never changes the reading.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command.h"
#include "base/text.h"
#include "commands/notify/signing_notify.h"
#include "fuzz_check.h"

namespace nt = tw::commands::notify;
using Sent = tw::Result<tw::app::HttpReply, tw::app::HttpFailure>;

namespace {

Sent reply_of(long status, std::string_view body, bool over_limit) {
  tw::app::HttpReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::string(body);
  reply.body_over_limit = over_limit;
  return Sent(std::move(reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto report = nt::read_notify_reply(reply_of(200, body, false));
  if (report.ok()) {
    FUZZ_CHECK(nt::outcome_from_name(nt::outcome_name(report->outcome)) == report->outcome);
    if (report->masked_contact) FUZZ_CHECK(!report->masked_contact->empty());
    const std::string shown = nt::to_json(*report).dump();
    FUZZ_CHECK(nlohmann::json::parse(shown)["outcome"] == nt::outcome_name(report->outcome));
  } else {
    FUZZ_CHECK(report.error().code == nt::NotifyErrorCode::BadResponse);
    const auto rejected = tw::app::Outcome::rejected(nt::to_json(report.error()));
    FUZZ_CHECK(tw::base::is_valid_utf8(rejected.json_text));
    FUZZ_CHECK(nlohmann::json::parse(rejected.json_text, nullptr, false).is_object());
  }

  const auto at_500 = nt::read_notify_reply(reply_of(500, body, false));
  FUZZ_CHECK(at_500.ok() == report.ok());
  if (report.ok()) {
    FUZZ_CHECK(at_500->outcome == report->outcome && at_500->masked_contact == report->masked_contact);
  } else {
    FUZZ_CHECK(at_500.error().message == report.error().message);
  }
  // A body cut at the limit is never read as an answer.
  const auto cut = nt::read_notify_reply(reply_of(200, body, true));
  FUZZ_CHECK(!cut.ok() && cut.error().code == nt::NotifyErrorCode::BadResponse);
  return 0;
}
