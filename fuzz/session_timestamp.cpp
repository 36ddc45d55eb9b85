// The session log's timestamp grammar against a plain reading of the rule, and the written form's round trip.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "commands/sessions/session_log.h"
#include "fuzz_check.h"

namespace ts = tw::commands::sessions;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The value when the text follows the rule; `certain` is false where the rule leaves a reading open
// (a zone that is neither the end, "Z", "+hh", "+hh:mm" nor "+hhmm" followed by nothing).
std::optional<std::int64_t> reference(std::string_view raw, bool& certain) {
  certain = true;
  const std::string_view s = tw::base::trim(raw);
  const std::size_t n = s.size();
  if (n < 19 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  for (std::size_t at : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
    if (!digit(s[at])) return std::nullopt;
  const int year = two(s, 0) * 100 + two(s, 2), month = two(s, 5), day = two(s, 8);
  const int hour = two(s, 11), minute = two(s, 14), second = two(s, 17);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t p = 19;
  int millis = 0;
  if (n > 19 && (s[19] == '.' || s[19] == ',')) {
    if (n < 21 || !digit(s[20])) return std::nullopt;
    int scale = 100;
    for (p = 20; p < n && digit(s[p]); ++p) {
      millis += (s[p] - '0') * scale;
      scale /= 10;
    }
  }
  std::int64_t offset = 0;
  if (p < n && s[p] != 'Z' && s[p] != 'z') {
    if (s[p] != '+' && s[p] != '-') return std::nullopt;
    if (p + 3 > n || !digit(s[p + 1]) || !digit(s[p + 2])) return std::nullopt;
    const int hours = two(s, p + 1);
    int minutes = 0;
    if (p + 3 < n) {
      certain = false;
      if (s[p + 3] == ':' && p + 6 <= n && digit(s[p + 4]) && digit(s[p + 5])) {
        minutes = two(s, p + 4);
        certain = p + 6 == n;
      } else if (digit(s[p + 3]) && p + 5 <= n && digit(s[p + 4])) {
        minutes = two(s, p + 3);
        certain = p + 5 == n;
      }
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = (s[p] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
  }
  const std::int64_t days = ts::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return (days * 86400 + hour * 3600 + minute * 60 + second - offset) * 1000 + millis;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = tw::base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto parsed = ts::parse_timestamp(text);
  bool certain = true;
  const auto expected = reference(text, certain);
  if (certain) FUZZ_CHECK(parsed == expected);
  if (parsed && expected) FUZZ_CHECK(*parsed == *expected);

  if (parsed) {
    // The written form is the same instant without its milliseconds, and reads back as such.
    const auto written = ts::format_utc_timestamp(parsed);
    FUZZ_CHECK(written.has_value() && written->size() >= 20 && written->ends_with('Z'));
    // Years before 0 and after 9999 (an offset or a leap second can reach one) have no four-digit form to
    // read back.
    if (written->starts_with('-') || written->size() > 20) return 0;
    const std::int64_t seconds = (*parsed >= 0 ? *parsed : *parsed - 999) / 1000;
    FUZZ_CHECK(ts::parse_timestamp(*written) == seconds * 1000);
  }
  return 0;
}
