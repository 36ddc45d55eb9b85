// Log timestamps: parsed to UTC milliseconds and written back as UTC text.
#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "commands/sessions/log_text.h"
#include "commands/sessions/session_log.h"

namespace tw::commands::sessions {
namespace {

namespace chrono = std::chrono;
using log_text::is_digit;

// The calendar repeats itself every 400 years, which are this many days: a date of any year is worked out as the
// same date in a year chrono holds, the whole 400-year eras added back.
constexpr std::int64_t kDaysPer400Years = 146097;

// Does no digit check of its own; every caller has checked both characters with is_digit first.
int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// Rounds toward negative infinity, whereas / rounds toward zero. For example, floor_div(-1, 1000)
// is -1 while -1 / 1000 is 0. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Days from 1970-01-01 to a proleptic Gregorian date. The year is moved into 0..399 so
// chrono::year can hold it. For example, y = -1 gives era -1 and year 399, and then 146097 days
// are taken back off. By chrono's rules, a day past the month's end rolls forward: 2023-02-30
// counts as 2023-03-02.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  const std::int64_t era = floor_div(y, 400);
  const chrono::year_month_day date{chrono::year(static_cast<int>(y - era * 400)), chrono::month(m), chrono::day(d)};
  return chrono::sys_days(date).time_since_epoch().count() + era * kDaysPer400Years;
}

// Milliseconds are floored away, so -1 ms gives 1969-12-31T23:59:59Z. The seconds of the day
// always lie in 0..86399, because both divisions floor. No input gives no text.
std::optional<std::string> format_utc_timestamp(std::optional<std::int64_t> millis) {
  if (!millis) return std::nullopt;
  const std::int64_t s = floor_div(*millis, 1000);
  const std::int64_t days = floor_div(s, 86400);
  const std::int64_t sod = s - days * 86400;
  const std::int64_t era = floor_div(days, kDaysPer400Years);
  const chrono::year_month_day date{chrono::sys_days(chrono::days(days - era * kDaysPer400Years))};
  const std::int64_t year = static_cast<int>(date.year()) + era * 400;
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day = static_cast<unsigned>(date.day());
  char buf[64];
  // Four places at least, the sign counted, as a zero-padded signed field.
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%03lld", static_cast<long long>(-year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  }
  char out[192];
  std::snprintf(out, sizeof out, "%s-%02u-%02uT%02lld:%02lld:%02lldZ", buf, month, day, static_cast<long long>(sod / 3600),
                static_cast<long long>(sod % 3600 / 60), static_cast<long long>(sod % 60));
  return std::string(out);
}

// Accepts "YYYY-MM-DD" followed by T, t or a space, then "hh:mm:ss". After that may come a
// fraction with '.' or ',', then Z or z, an offset written ±hh, ±hh:mm or ±hhmm, or nothing, which
// means UTC.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  const std::string_view s = base::trim(text);
  const std::size_t n = s.size();
  if (n < 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!is_digit(s[i])) return std::nullopt;
  const int year = two_digits(s, 0) * 100 + two_digits(s, 2);
  const int month = two_digits(s, 5), day = two_digits(s, 8);
  const int hour = two_digits(s, 11), minute = two_digits(s, 14), second = two_digits(s, 17);
  // A day up to 31 passes for any month (see days_from_civil), and second 60 is accepted; it
  // carries into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t p = 19;
  std::int64_t ms = 0;
  if (n > 19 && (s[19] == '.' || s[19] == ',')) {
    if (n < 21 || !is_digit(s[20])) return std::nullopt;
    p = 20;
    int taken = 0;
    // Only the first three fraction digits count; further digits are stepped over. A shorter
    // fraction is scaled up afterwards, so ".5" gives 500 ms.
    while (p < n && is_digit(s[p])) {
      if (taken < 3) {
        ms = ms * 10 + (s[p] - '0');
        ++taken;
      }
      ++p;
    }
    for (; taken < 3; ++taken) ms *= 10;
  }

  std::int64_t offset = 0;
  if (p < n && s[p] != 'Z' && s[p] != 'z') {
    const char sign = s[p];
    if (sign != '+' && sign != '-') return std::nullopt;
    if (p + 3 > n || !is_digit(s[p + 1]) || !is_digit(s[p + 2])) return std::nullopt;
    const int oh = two_digits(s, p + 1);
    int om = 0;
    if (p + 3 < n) {
      if (s[p + 3] == ':') {
        if (p + 6 > n || !is_digit(s[p + 4]) || !is_digit(s[p + 5])) return std::nullopt;
        om = two_digits(s, p + 4);
      } else if (is_digit(s[p + 3])) {
        if (p + 5 > n || !is_digit(s[p + 4])) return std::nullopt;
        om = two_digits(s, p + 3);
      }
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted from local time to reach UTC: 12:00:00+02:00 becomes 10:00:00Z.
    offset = (oh * 3600 + om * 60) * (sign == '+' ? 1 : -1);
  }
  const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second - offset;
  return seconds * 1000 + ms;
}

}  // namespace tw::commands::sessions
