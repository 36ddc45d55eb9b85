// One session-log line: the on-demand reader accepts exactly the lines that are one JSON object of valid
// UTF-8, reads the members the summary counts as a plain JSON reader does (a lone surrogate escape read as
// U+FFFD), and the summary stays consistent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "commands/sessions/log_line.h"
#include "commands/sessions/session_log.h"
#include "fuzz_check.h"

namespace ts = tw::commands::sessions;

namespace {

// Grammar aside, the plain reader refuses numbers beyond a double and the on-demand one deep nesting.
bool outside_common_ground(std::string_view line) {
  int depth = 0, deepest = 0, digits = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
    digits = c >= '0' && c <= '9' ? digits + 1 : 0;
    if (digits > 18) return true;
    if ((c == 'e' || c == 'E') && i > 0 && ((line[i - 1] >= '0' && line[i - 1] <= '9') || line[i - 1] == '.'))
      return true;
  }
  // The plain reader also skips a byte-order mark and ends its input at a NUL; neither is JSON white space.
  return deepest > 500 || line.find("\xEF\xBB\xBF") != std::string_view::npos ||
         line.find('\0') != std::string_view::npos;
}

// The line with every escaped surrogate that lacks its other half written as \ufffd: JSON admits such an escape,
// the plain reader (which decodes to UTF-8) does not, and the log reader keeps U+FFFD in its place.
std::string log_line_with_halves_replaced(std::string_view line) {
  const auto unit_at = [&](std::size_t i) -> long {
    if (i + 6 > line.size() || line[i] != '\\' || line[i + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = static_cast<char>(line[k] | 0x20);  // hex letters in lower case
      const bool digit = line[k] >= '0' && line[k] <= '9';
      if (!digit && (c < 'a' || c > 'f')) return -1;
      unit = unit * 16 + (digit ? line[k] - '0' : c - 'a' + 10);
    }
    return unit;
  };
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i++];
      continue;
    }
    const long unit = unit_at(i);
    const long next = unit_at(i + 6);
    if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out += line.substr(i, 12);
      i += 12;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      out += line.substr(i, 2);
      i += 2;
    }
  }
  return out;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<char> padded(line.begin(), line.end());
  padded.resize(line.size() + ts::kLinePadding, '\0');

  static ts::LineParser parser;
  ts::LineFacts facts;
  const bool accepted = parser.parse(padded.data(), line.size(), facts);
  const bool utf8 = tw::base::is_valid_utf8(line);
  const auto plain = utf8 ? nlohmann::json::parse(log_line_with_halves_replaced(line), nullptr, false)
                          : nlohmann::json(nlohmann::json::value_t::discarded);
  const bool plain_object = !plain.is_discarded() && plain.is_object();
  if (!utf8) FUZZ_CHECK(!accepted);
  // A line is accepted exactly when it is one JSON object.
  if (!outside_common_ground(line)) FUZZ_CHECK(accepted == plain_object);
  if (accepted && plain_object) {
    FUZZ_CHECK(facts.type == string_member(plain, "type"));
    FUZZ_CHECK(facts.timestamp == string_member(plain, "timestamp"));
    FUZZ_CHECK(facts.uuid == string_member(plain, "uuid"));
    FUZZ_CHECK(facts.request_id == string_member(plain, "requestId"));
    FUZZ_CHECK(facts.is_meta == (plain.contains("isMeta") && plain["isMeta"] == true));
    FUZZ_CHECK(facts.is_sidechain == (plain.contains("isSidechain") && plain["isSidechain"] == true));
    const auto usage = plain.value(nlohmann::json::json_pointer("/message/usage"), nlohmann::json());
    if (plain.contains("message") && plain["message"].is_object())
      FUZZ_CHECK(facts.has_usage == usage.is_object());
  }

  // The same line in a summary, twice and beside a counted one: every line is counted or skipped at most once.
  ts::SummaryBuilder builder;
  builder.begin_file();
  builder.add_line(line);
  builder.add_line(line);
  builder.add_line(R"({"type":"user","timestamp":"2026-03-05T07:04:09Z","message":{"content":"hi"}})");
  builder.end_file();
  const ts::SessionTotals& t = builder.totals();
  FUZZ_CHECK(t.lines_parsed + t.lines_skipped <= 3 && t.lines_parsed >= 1);
  FUZZ_CHECK(t.prompt_count <= t.lines_parsed && t.touchpoint_count <= t.lines_parsed);
  FUZZ_CHECK(t.files_seen == 1 || t.files_seen == 0);
  FUZZ_CHECK(!builder.to_json("/logs").dump().empty());
  return 0;
}
