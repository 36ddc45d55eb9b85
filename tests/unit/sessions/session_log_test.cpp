/*
 * Tests the session-log summariser: timestamp parsing and formatting, the text rules for usage
 * counts, model keys and log names, the KeySet that drops repeated ids, the per-line JSON check
 * and classifier, and the chunked LogReader. Small helpers build log lines as JSON text, and
 * lines() joins them into a file. summarize() then drives SummaryBuilder and LogReader for each
 * file in the order begin_file, read_file, end_file, and reads totals() last. Each test traces a
 * small timeline or set of lines to exact counts, milliseconds and token sums in SessionTotals.
 */
#include "commands/sessions/session_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"

namespace tw::commands::sessions {
namespace {

using nlohmann::json;

// One minute in milliseconds; stamp_at and the expected claude_ms and human_ms values are built
// from it.
constexpr std::int64_t kMin = 60'000;

// 2026-03-05T07:04:09Z in milliseconds.
const std::int64_t kBase = (days_from_civil(2026, 3, 5) * 86400 + 7 * 3600 + 4 * 60 + 9) * 1000;

// Formats a minute offset from the fixed base as the timestamp text the log lines carry, e.g. 20
// gives 2026-01-01T00:20:00Z; the optional result is dereferenced without a check.
std::string stamp_at(std::int64_t minutes) {
  return *format_utc_timestamp(std::int64_t{1'767'225'600'000} + minutes * kMin);  // 2026-01-01T00:00:00Z
}

// Builds a user line whose content is a plain string, which the classifier counts as a prompt;
// with no uuid given the member is left out, so the line takes no part in uuid matching.
std::string human(std::int64_t minute, std::string uuid = "") {
  json j = {{"type", "user"}, {"timestamp", stamp_at(minute)}, {"message", {{"role", "user"}, {"content", "hi"}}}};
  if (!uuid.empty()) j["uuid"] = uuid;
  return j.dump();
}

// Builds an assistant line with an empty content array: it is parsed but is not a prompt.
std::string agent(std::int64_t minute, std::string uuid = "") {
  json j = {{"type", "assistant"}, {"timestamp", stamp_at(minute)}, {"message", {{"content", json::array()}}}};
  if (!uuid.empty()) j["uuid"] = uuid;
  return j.dump();
}

// Builds an assistant line at minute 0 that carries a usage record. An empty id leaves out
// message.id, and extra_key adds one more top-level member beside message (requestId in these
// tests). model may be null or any JSON value, and model_key later turns it into a map key.
std::string usage_line(std::string_view id, json usage, json model = "claude-x-1", std::string_view extra_key = "",
                       json extra = nullptr) {
  json message = {{"model", model}, {"usage", usage}};
  if (!id.empty()) message["id"] = id;
  json j = {{"type", "assistant"}, {"timestamp", stamp_at(0)}, {"message", message}};
  if (!extra_key.empty()) j[std::string(extra_key)] = extra;
  return j.dump();
}

// Reads each file's text through the reader, the way the command does, with the given chunk size.
SessionTotals summarize(const std::vector<std::string>& files, std::size_t chunk = 256 * 1024) {
  SummaryBuilder builder;
  LogReader reader(chunk);
  for (const std::string& text : files) {
    std::size_t at = 0;
    builder.begin_file();
    // read_file keeps calling the callback for at most size bytes, and the callback returns 0 once
    // the text is used up, so a small chunk splits lines, CRLF pairs and multi-byte characters
    // across calls.
    reader.read_file(
        [&](char* buf, std::size_t size) {
          // at only advances by n, so text.size() - at cannot underflow and reaches 0 at the end.
          const std::size_t n = std::min(size, text.size() - at);
          std::memcpy(buf, text.data() + at, n);
          at += n;
          return static_cast<long>(n);
        },
        builder);
    // end_file closes this file's timeline before the next begin_file, which is why the split case
    // below counts no time across its two files.
    builder.end_file();
  }
  // Totals are read only after every file has been closed.
  return builder.totals();
}

// Puts a line feed after each text, the last one included, as a log writer appends them.
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// The accepted grammar: a date and time split by T, t or a space; an optional fraction after a dot
// or comma, cut to milliseconds; and an optional Z or ±hh[[:]mm] offset. White space around the
// text is trimmed, and nothing after the zone is read.
TEST(Timestamp, FollowsTheLogGrammar) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // h and m are an hour and a minute in milliseconds. A +01:00 offset subtracts h from the UTC
  // value, so 07:04:09.5+01:00 is kBase - h + 500, and -0130 adds h + 30 m.
  const std::int64_t h = 3'600'000, m = 60'000;
  // Day 31 of April and day 30 of February are accepted and roll into the next month (2026 has no
  // Feb 29, so Feb 30 is Mar 2), while day 32 and month 13 are refused. The day is checked against
  // 1 to 31 only. Second 60 moves from 09 by 51 s.
  const Case cases[] = {
      {"2026-03-05T07:04:09Z", kBase},
      {"2026-03-05t07:04:09z", kBase},
      {"2026-03-05 07:04:09", kBase},
      {"  2026-03-05T07:04:09Z\t", kBase},
      {"\xE3\x80\x80"
       "2026-03-05T07:04:09Z",
       kBase},  // Unicode white space is trimmed too
      {"2026-03-05t07:04:09.5+01:00", kBase - h + 500},
      {"2026-03-05T07:04:09,250000-0130", kBase + h + 30 * m + 250},
      {"2026-03-05T07:04:09.123456789Z", kBase + 123},
      {"2026-03-05T07:04:09.07Z", kBase + 70},
      {"2026-03-05T07:04:09+05", kBase - 5 * h},
      {"2026-03-05T07:04:09-01xyz", kBase + h},  // another character after the hours: minutes 0
      {"2026-03-05T07:04:09Zjunk", kBase},       // nothing after the zone is looked at
      {"2026-03-05T07:04:60Z", kBase + 51'000},  // second 60 runs on
      {"2026-04-31T00:00:00Z", (days_from_civil(2026, 5, 1)) * 86'400'000},
      {"2026-02-30T00:00:00Z", (days_from_civil(2026, 3, 2)) * 86'400'000},
      {"1969-12-31T23:59:59Z", -1000},
      {"1900-01-01T00:00:00Z", -2'208'988'800'000},
      {"0000-03-01T00:00:00Z", -62'162'035'200'000},
      {"2026-03-05T07:04", std::nullopt},
      {"2026-13-05T07:04:09Z", std::nullopt},
      {"2026-00-05T07:04:09Z", std::nullopt},
      {"2026-03-00T07:04:09Z", std::nullopt},
      {"2026-03-32T07:04:09Z", std::nullopt},
      {"2026-03-05T24:00:00Z", std::nullopt},
      {"2026-03-05T07:60:00Z", std::nullopt},
      {"2026-03-05T07:04:61Z", std::nullopt},
      {"2026-03-05T07:04:09.", std::nullopt},
      {"2026-03-05T07:04:09.Z", std::nullopt},
      {"2026-03-05T07:04:09 UTC", std::nullopt},
      {"2026-03-05X07:04:09Z", std::nullopt},
      {"2026/03/05T07:04:09Z", std::nullopt},
      {"2026-03-05T07:04:09+1", std::nullopt},
      {"2026-03-05T07:04:09+24:00", std::nullopt},
      {"2026-03-05T07:04:09+01:60", std::nullopt},
      {"2026-03-05T07:04:09+01:", std::nullopt},
      {"2026-03-05T07:04:09+013", std::nullopt},
      {"20x6-03-05T07:04:09Z", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals makes a nullopt case pass only on a refusal; the case text is printed on
  // failure.
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.expected) << c.text;
}

TEST(Timestamp, FormatsAsUtcSeconds) {
  // A missing instant stays missing rather than formatting as the epoch.
  EXPECT_EQ(format_utc_timestamp(std::nullopt), std::nullopt);
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00Z");
  // Formatting rounds down to whole seconds: -1 ms is 23:59:59 of the day before, and kBase + 999
  // still prints second 09.
  EXPECT_EQ(format_utc_timestamp(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_timestamp(kBase + 999), "2026-03-05T07:04:09Z");
  EXPECT_EQ(format_utc_timestamp(*parse_timestamp("0012-01-02T03:04:05Z")), "0012-01-02T03:04:05Z");
  EXPECT_EQ(format_utc_timestamp(*parse_timestamp("9999-12-31T23:59:59Z")), "9999-12-31T23:59:59Z");
  // Year 0 minus 30 minutes lands in year -1, which prints as a sign and three digits.
  EXPECT_EQ(format_utc_timestamp(*parse_timestamp("0000-01-01T00:30:00+01:00")), "-001-12-31T23:30:00Z");
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 11017 days fixes the civil-day arithmetic just after Feb 29 of 2000.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

TEST(TextRules, UsageCountsModelKeysAndLogNames) {
  // Only plain decimal digits are read. A sign, a fraction, an exponent or any value past
  // 18446744073709551615 gives 0 rather than a clamped value.
  EXPECT_EQ(usage_u64("0"), 0u);
  EXPECT_EQ(usage_u64("1234"), 1234u);
  EXPECT_EQ(usage_u64("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(usage_u64("18446744073709551616"), 0u);
  EXPECT_EQ(usage_u64("99999999999999999999"), 0u);
  EXPECT_EQ(usage_u64("-5"), 0u);
  EXPECT_EQ(usage_u64("2.0"), 0u);
  EXPECT_EQ(usage_u64("1e3"), 0u);

  // A model name of at most 64 bytes made of characters like these is kept as it is; anything
  // longer, empty, with a space, a slash or a non-ASCII byte, or missing maps to
  // kUnrecognisedModel.
  EXPECT_EQ(model_key("claude-opus-4-1@2025.08:x_y"), "claude-opus-4-1@2025.08:x_y");
  EXPECT_EQ(model_key(std::string(64, 'm')), std::string(64, 'm'));
  EXPECT_EQ(model_key(std::string(65, 'm')), kUnrecognisedModel);
  EXPECT_EQ(model_key(""), kUnrecognisedModel);
  EXPECT_EQ(model_key("claude opus"), kUnrecognisedModel);
  EXPECT_EQ(model_key("claude/opus"), kUnrecognisedModel);
  EXPECT_EQ(model_key("mod\xC3\xA8le"), kUnrecognisedModel);
  EXPECT_EQ(model_key(std::nullopt), kUnrecognisedModel);

  // A log name needs a .jsonl suffix in any letter case after at least one byte of name: ..jsonl
  // passes, while .jsonl alone and a trailing space do not.
  for (const char* name : {"a.jsonl", "a.JSONL", "x.JsonL", "a.b.jsonl", "..jsonl"})
    EXPECT_TRUE(is_log_file_name(name)) << name;
  for (const char* name : {".jsonl", "a.jsonl.bak", "a.json", "jsonl", "a.jsonl ", "a."})
    EXPECT_FALSE(is_log_file_name(name)) << name;
}

TEST(KeySet, KeepsTextsApartByTheirExactBytes) {
  KeySet set;
  const std::string lower = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(set.insert(lower));
  EXPECT_FALSE(set.insert(lower));
  EXPECT_TRUE(set.insert(upper));  // a different text, though the same uuid
  EXPECT_TRUE(set.insert("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(set.insert("00000000-0000-0000-0000-000000000000"));
  // The empty text is a key like any other: its first insert reports it as new.
  EXPECT_TRUE(set.insert(""));
  EXPECT_FALSE(set.insert(""));
  EXPECT_TRUE(set.insert("msg_01"));
  // The embedded NUL is part of the key, so msg_01 and msg_01\0x are distinct texts.
  EXPECT_TRUE(set.insert(std::string("msg_01\0x", 8)));
  // Growth keeps every key.
  char buf[40];
  // Uuid-shaped texts and req_ texts are mixed so both kinds of key force growth; every insert
  // must report a new key.
  for (int i = 0; i < 50'000; ++i) {
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i, i * 7);
    ASSERT_TRUE(set.insert(buf));
    ASSERT_TRUE(set.insert(std::string("req_") + std::to_string(i)));
  }
  // Every 997th key is tried again after all the growth and must be found.
  for (int i = 0; i < 50'000; i += 997) {
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i, i * 7);
    EXPECT_FALSE(set.insert(buf));
    EXPECT_FALSE(set.insert(std::string("req_") + std::to_string(i)));
  }
  // 100'000 keys from the loop plus the six distinct keys inserted above.
  EXPECT_EQ(set.size(), 100'006u);
  // A uuid takes 16 bytes of table, not a string.
  EXPECT_LT(set.memory_bytes(), 100'006u * 80);
}

// A set starts empty even when it reuses the tables of one that held keys before it.
TEST(KeySet, ALaterSetStartsEmpty) {
  // A uuid, the zero uuid, non-uuid texts and the empty text, so both kinds of key appear in each
  // round.
  const std::vector<std::string> keys = {"00000000-0000-0000-0000-000000000000", "0f2e6a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
                                         "msg_01", "", "req_7"};
  char buf[40];
  // Three rounds with a fresh set each time; keys from an earlier round must not show up as
  // already present.
  for (int round = 0; round < 3; ++round) {
    KeySet set;
    EXPECT_EQ(set.size(), 0u) << round;
    for (const std::string& key : keys) EXPECT_TRUE(set.insert(key)) << round << " " << key;
    for (int i = 0; i < 5'000; ++i) {  // enough to grow both tables
      std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i, i);
      ASSERT_TRUE(set.insert(buf)) << round;
      ASSERT_TRUE(set.insert("msg_" + std::to_string(i))) << round;
    }
    for (const std::string& key : keys) EXPECT_FALSE(set.insert(key)) << round << " " << key;
    // keys.size() plus the 5'000 uuid keys and 5'000 msg_ keys from the loop.
    EXPECT_EQ(set.size(), keys.size() + 10'000u);
  }
}

TEST(Summary, WorkedExampleGivesTouchpointsAndCappedTimes) {
  // A prompt at minute 0, replies at 1 and 20, and a prompt at 40.
  const std::string file = lines({human(0), agent(1), agent(20), human(40)});
  const SessionTotals t = summarize({file});
  EXPECT_EQ(t.session_count, 1u);
  // Two touchpoints: the file's first event and the prompt that comes 20 minutes after a reply.
  EXPECT_EQ(t.touchpoint_count, 2u);
  // 360 s is the one-minute wait for the first reply plus 300 s for the 19 minutes between the
  // replies, as capped.
  EXPECT_EQ(t.claude_ms / 1000, 360u);
  // The 20-minute gap before the second prompt is capped at 900 s.
  EXPECT_EQ(t.human_ms / 1000, 900u);
  EXPECT_EQ(t.prompt_count, 2u);
  // All four lines are parsed; none carries a uuid that could repeat.
  EXPECT_EQ(t.lines_parsed, 4u);

  // Out of order in the file: sorted by time first.
  EXPECT_EQ(summarize({lines({agent(20), human(40), human(0), agent(1)})}).claude_ms, 360'000u);

  // Split over two files: two sessions, and no time between them.
  const SessionTotals split = summarize({lines({human(0), agent(1)}), lines({agent(20), human(40)})});
  EXPECT_EQ(split.session_count, 2u);
  EXPECT_EQ(split.touchpoint_count, 3u);  // each first event, and the human event 20 minutes after an agent one
  // Only the one-minute gap from prompt to reply in the first file is counted as claude_ms.
  EXPECT_EQ(split.claude_ms, 60'000u);
  // The second file's 20-minute wait before its prompt is still capped at 900 s.
  EXPECT_EQ(split.human_ms, 900'000u);
}

TEST(Summary, SameLinesInTwoFilesCountOnceThroughTheirUuids) {
  const std::string file = lines({human(0, "u-1"), agent(1, "u-2"), agent(3, "u-3")});
  // In the second copy every line repeats a uuid, so that copy adds no parsed line, no session and
  // no time.
  const SessionTotals t = summarize({file, file});
  EXPECT_EQ(t.session_count, 1u);
  EXPECT_EQ(t.lines_parsed, 3u);
  EXPECT_EQ(t.lines_skipped, 3u);
  // 180'000 ms: the gaps from minute 0 to 1 and from 1 to 3.
  EXPECT_EQ(t.claude_ms, 180'000u);

  // A line skipped for its timestamp or class leaves its uuid free.
  json bad_time = json::parse(agent(0, "u-9"));
  bad_time["timestamp"] = "yesterday";
  json ignored = json::parse(agent(0, "u-9"));
  ignored["type"] = "summary";
  const SessionTotals free_uuid =
      summarize({lines({bad_time.dump(), ignored.dump(), agent(5, "u-9"), agent(6, "u-9")})});
  // Only agent(5) is parsed. The bad timestamp and the summary type skip their lines without
  // taking u-9, and agent(6) then repeats it.
  EXPECT_EQ(free_uuid.lines_parsed, 1u);
  EXPECT_EQ(free_uuid.lines_skipped, 3u);
}

TEST(Summary, UsageCountsOncePerMessageIdOrRequestId) {
  // Each counted usage adds 15 input tokens (input plus cache creation), 7 output and 100 cache
  // read.
  const json usage = {
      {"input_tokens", 10}, {"cache_creation_input_tokens", 5}, {"output_tokens", 7}, {"cache_read_input_tokens", 100}};
  // Four usages count: msg_1 once across both files, req_1 once, and the two lines with neither
  // id, whose models (null and 65 bytes) both fall to kUnrecognisedModel.
  const SessionTotals t = summarize({
      lines({usage_line("msg_1", usage), usage_line("msg_1", usage)}),
      lines({usage_line("msg_1", usage), usage_line("", usage, "claude-x-1", "requestId", "req_1"),
             usage_line("", usage, "claude-x-1", "requestId", "req_1"), usage_line("", usage, nullptr),
             usage_line("", usage, std::string(65, 'a'))}),
  });
  // All seven lines are parsed; ids decide only whether a line's usage is added.
  EXPECT_EQ(t.lines_parsed, 7u);
  EXPECT_EQ(t.tokens_input, 4u * 15);
  EXPECT_EQ(t.tokens_output, 4u * 7);
  EXPECT_EQ(t.tokens_cache_read, 4u * 100);
  ASSERT_EQ(t.tokens_by_model.size(), 2u);
  // claude-x-1 gets msg_1 and req_1: 2 × 15 = 30 input and 2 × 7 = 14 output.
  EXPECT_EQ(t.tokens_by_model.at("claude-x-1").input, 30u);
  EXPECT_EQ(t.tokens_by_model.at("claude-x-1").output, 14u);
  // The unrecognised key gets the null-model and overlong-model lines, again 2 × 15.
  EXPECT_EQ(t.tokens_by_model.at("unrecognised-model").input, 30u);

  // The message id wins over the request id; message ids and request ids share one set.
  const SessionTotals shared =
      summarize({lines({usage_line("k", usage, "m", "requestId", "x"), usage_line("", usage, "m", "requestId", "k")})});
  // The second line's request id k is already in the set from the first line's message id, so only
  // one 7 is added.
  EXPECT_EQ(shared.tokens_output, 7u);
}

TEST(Summary, TokenValuesFollowTheIntegerRuleAndSumsSaturate) {
  // -5, 2.0, 1e2 and the string "9" are not unsigned integers, and 18446744073709551616 overflows,
  // so every field reads as 0.
  const SessionTotals odd = summarize({lines({usage_line("", json::parse(R"({"input_tokens": -5, "output_tokens": 2.0,
      "cache_read_input_tokens": 1e2, "cache_creation_input_tokens": "9"})")),
                                              usage_line("", json::parse(R"({"input_tokens": 18446744073709551616})")),
                                              usage_line("", "not an object")})});
  EXPECT_EQ(odd.lines_parsed, 3u);
  EXPECT_EQ(odd.tokens_input, 0u);
  EXPECT_EQ(odd.tokens_output, 0u);
  EXPECT_EQ(odd.tokens_cache_read, 0u);
  EXPECT_EQ(odd.tokens_by_model.size(), 1u);  // usage that is not an object adds no model entry

  // The first line alone already holds 18446744073709551615 + 1 input after the cache-creation
  // token. Sums stop at the maximum instead of wrapping, in the totals and in the per-model entry
  // alike.
  const json big = json::parse(R"({"input_tokens": 18446744073709551615, "cache_creation_input_tokens": 1,
      "output_tokens": 18446744073709551615})");
  const SessionTotals full = summarize({lines({usage_line("", big), usage_line("", big)})});
  EXPECT_EQ(full.tokens_input, 18446744073709551615u);
  EXPECT_EQ(full.tokens_output, 18446744073709551615u);
  EXPECT_EQ(full.tokens_by_model.at("claude-x-1").input, 18446744073709551615u);
}

TEST(Summary, ClassifiesLines) {
  struct Case {
    const char* line;
    int parsed;  // 1: counted
    int prompt;  // 1: a human line
  };
  // The rules these cases fix: a user line is a prompt when its content is a string or an array
  // with no tool_result element. isSidechain makes a user line a non-prompt and lets it lack
  // message, and only a boolean isMeta true drops it. When a key repeats, its last value counts.
  // type must be one of the lowercase names shown, with escapes decoded, and timestamp must be a
  // string.
  const Case cases[] = {
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":"hi"}})", 1, 1},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":[]}})", 1, 1},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"text"},"x"]}})", 1, 1},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"text"},{"type":"tool_result","content":"x"}]}})",
       1, 0},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"tool_result","type":"text"}]}})",
       1, 1},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","isSidechain":true,"message":{"content":"hi"}})", 1, 0},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","isSidechain":true})", 1, 0},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","isMeta":true,"isSidechain":true,"message":{"content":"x"}})",
       0, 0},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","isMeta":false,"message":{"content":"hi"}})", 1, 1},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","isMeta":"true","message":{"content":"hi"}})", 1, 1},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z"})", 0, 0},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":7}})", 0, 0},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":"hi"})", 0, 0},
      {R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":"hi"},"message":{}})", 0, 0},
      {R"({"type":"us\u0065r","timestamp":"2026-01-01T00:00:00Z","message":{"content":"hi"}})", 1, 1},
      {R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z"})", 1, 0},
      {R"({"type":"system","timestamp":"2026-01-01T00:00:00Z"})", 1, 0},
      {R"({"type":"tool_use","timestamp":"2026-01-01T00:00:00Z"})", 1, 0},
      {R"({"type":"tool_result","timestamp":"2026-01-01T00:00:00Z"})", 1, 0},
      {R"({"type":"progress","timestamp":"2026-01-01T00:00:00Z"})", 1, 0},
      {R"({"type":"summary","timestamp":"2026-01-01T00:00:00Z"})", 0, 0},
      {R"({"type":"Assistant","timestamp":"2026-01-01T00:00:00Z"})", 0, 0},
      {R"({"type":["assistant"],"timestamp":"2026-01-01T00:00:00Z"})", 0, 0},
      {R"({"type":"assistant","type":"summary","timestamp":"2026-01-01T00:00:00Z"})", 0, 0},
      {R"({"type":"summary","type":"assistant","timestamp":"2026-01-01T00:00:00Z"})", 1, 0},
      {R"({"timestamp":"2026-01-01T00:00:00Z"})", 0, 0},
      {R"({"type":"assistant"})", 0, 0},
      {R"({"type":"assistant","timestamp":1767225600})", 0, 0},
      {R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","timestamp":null})", 0, 0},
  };
  for (const Case& c : cases) {
    // Each line is its own one-line file, so parsed plus skipped is one per case.
    const SessionTotals t = summarize({std::string(c.line) + "\n"});
    EXPECT_EQ(t.lines_parsed, static_cast<std::uint64_t>(c.parsed)) << c.line;
    EXPECT_EQ(t.lines_skipped, static_cast<std::uint64_t>(1 - c.parsed)) << c.line;
    EXPECT_EQ(t.prompt_count, static_cast<std::uint64_t>(c.prompt)) << c.line;
  }
}

// The table's escaped surrogates that lack their other half, written as \ufffd: a reader that decodes to UTF-8
// refuses them, though JSON's grammar admits them.
std::string lone_halves_replaced(std::string text) {
  // Each pattern includes the byte after the half, so a half followed by its proper partner is
  // left alone.
  const std::pair<std::string_view, std::string_view> halves[] = {
      {"\\ud800\"", "\\ufffd\""},
      {"\\ud800x", "\\ufffdx"},
      {"\\udc00x", "\\ufffdx"},
      {"\\ud83d\\u0041\\ude00", "\\ufffd\\u0041\\ufffd"},
  };
  for (const auto& [half, replaced] : halves)
    for (std::size_t at = text.find(half); at != std::string::npos; at = text.find(half, at + replaced.size()))
      text.replace(at, half.size(), replaced);
  return text;
}

// The in-place parse must refuse exactly what a full JSON reader refuses, including in members it never reads.
TEST(Summary, AcceptsExactlyOneWellFormedJsonObject) {
  // Each member becomes the value of x in an otherwise counted line, so whether the line is parsed
  // depends on the member alone.
  const std::string head = R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","x":)";
  // Well-formed values come first and malformed ones after; the expected outcome is not listed but
  // taken from json::accept below.
  const std::vector<std::string> members = {
      "1",
      "-0",
      "0.5e-3",
      "1E+9",
      "99999999999999999999999",
      "1e400",
      "true",
      "false",
      "null",
      R"("a\"\\\/\b\f\n\r\t")",
      R"("\u00e9\ud83d\ude00")",
      // JSON's grammar admits any \u escape, a surrogate without its other half too (a text cut inside an emoji);
      // a reader that decodes to UTF-8 refuses it, so the full reader below checks it with U+FFFD in its place.
      R"("\ud800")",
      R"("\udc00x")",
      R"("\ud83d\u0041\ude00")",
      "[]",
      "{}",
      R"([1,[2,{"a":[]}]])",
      R"({"a":{"b":{"c":null}}})",
      " [ 1 , 2 ] ",
      // malformed
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "0x10",
      "tru",
      "nulll",
      "True",
      "NaN",
      R"("\x")",
      R"("\u12")",
      R"("\ud80x")",
      "[1 2]",
      "[1,]",
      "[,1]",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({1:2})",
      "[",
      "]",
      "{",
      R"("a)",
      "\"tab\there\"",
      "'a'",
      "1 2",
      "[1}",
      R"({"a":[}])",
      R"("b":"c")",
      R"(1:2)",
      R"([1:2])",
      R"(["a":"b"])",
      R"({"a":"b":"c"})",
      R"({"a":1:2})",
      R"({"a":{"b":1:2}})",
      R"([{"a":1}:{"b":2}])",
      R"({"a":1 "b":2})",
      R"({"a":1,,"b":2})",
      R"({"a":1,"b"})",
      R"({"a"::1})",
  };
  // Lines that must be refused as a whole: non-objects, text after the object, an unclosed object,
  // raw bytes in a string that are refused, bytes before the brace, and misplaced colons in
  // members the parser reads as well as ones it passes over.
  const std::vector<std::string> whole = {
      "[]",
      "3",
      R"("text")",
      "null",
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z"} {})",
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z"}})",
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z"}x)",
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z")",
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","m":"\xff"})",
      "{\"type\":\"assistant\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"m\":\"\xED\xA0\x80\"}",
      "\xEF\xBB\xBF{\"type\":\"assistant\",\"timestamp\":\"2026-01-01T00:00:00Z\"}",
      "\x0B{\"type\":\"assistant\",\"timestamp\":\"2026-01-01T00:00:00Z\"}",
      // A string followed by ":" where a "," belongs, balanced by one more "}".
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","x":"b":"c"}})",
      R"({"x":"b":"c","type":"assistant","timestamp":"2026-01-01T00:00:00Z"}})",
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","x":["a":"b"]}})",
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"x":"b":"c"}}})",
      R"({"type":"assistant":"x","timestamp":"2026-01-01T00:00:00Z"})",
      R"({"type":"assistant","message":{"id":"m":"x"},"timestamp":"2026-01-01T00:00:00Z"})",
      R"({"type":"assistant","message":{"usage":{"output_tokens":1:2}},"timestamp":"2026-01-01T00:00:00Z"})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_result":1}]},"timestamp":"2026-01-01T00:00:00Z"})",
      R"({"type":"assistant","message":{"content":["a":"b"]},"timestamp":"2026-01-01T00:00:00Z"})",
  };
  // Escapes on both sides of the 64-byte steps of the escape check.
  std::vector<std::string> long_members = members;
  for (const char* escape :
       {"\\n", "\\\\", "\\\\\\\"", "\\u00e9", "\\ud83d\\ude00", "\\x", "\\ud800x", "\\u00", "\\"}) {
    // Offsets 56 to 72 put the escape on both sides of byte 64 of the string, from just before a
    // step to just after it.
    for (int at = 56; at <= 72; ++at) {
      const std::string before = '"' + std::string(at, 'a') + escape;
      long_members.push_back(before + std::string(10, 'b') + '"');
      long_members.push_back(before + '"');
    }
  }
  // Runs of 1 to 5 backslashes: an odd run escapes the next character and an even run leaves it
  // literal. Two backslashes then a quote end the string early and leave 00e9bbbb" dangling, so
  // that line is refused, while two backslashes then u leave plain text.
  for (int run = 1; run <= 5; ++run) {
    for (const char next : {'n', '"', 'x', 'u', 'b'}) {
      for (int at = 58; at <= 66; ++at)
        long_members.push_back('"' + std::string(at, 'a') + std::string(run, '\\') + next + "00e9bbbb\"");
    }
  }
  for (const std::string& m : long_members) {
    if (m.front() == '"') {
      // The token view ends at the member while kLinePadding spaces follow it in memory; both
      // modes of json_string_token_valid must give the same answer.
      const std::string padded = m + std::string(kLinePadding, ' ');
      const std::string_view token(padded.data(), m.size());
      EXPECT_EQ(json_string_token_valid(token, true), json_string_token_valid(token, false)) << m;
    }
    const std::string line = head + m + "}";
    // The expected outcome is the full reader's verdict on the same line with lone halves
    // replaced, and 1e400 counts as valid whatever that verdict is.
    const bool valid = json::accept(lone_halves_replaced(line)) || m == "1e400";  // out of range, yet well-formed
    const SessionTotals t = summarize({line + "\n"});
    EXPECT_EQ(t.lines_parsed, valid ? 1u : 0u) << line;
    EXPECT_EQ(t.lines_skipped, valid ? 0u : 1u) << line;
  }
  for (const std::string& line : whole) {
    const SessionTotals t = summarize({line + "\n"});
    EXPECT_EQ(t.lines_parsed, 0u) << line;
    EXPECT_EQ(t.lines_skipped, 1u) << line;
  }
  // Spaces and a tab before the object, and a CR before the line feed, are allowed around it.
  const SessionTotals spaced = summarize({" \t {\"type\":\"assistant\",\"timestamp\":\"2026-01-01T00:00:00Z\"} \r\n"});
  EXPECT_EQ(spaced.lines_parsed, 1u);
}

// A line whose text was cut inside an emoji is counted; a lone half stands as U+FFFD in every text that is kept.
TEST(Summary, ReadsALoneSurrogateEscape) {
  // A lone high half at the end of a text member does not cost the line its usage.
  const SessionTotals cut = summarize({lines({
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"content":[{"type":"text",)"
      R"("text":"reply \ud83d"}],"usage":{"input_tokens":100,"output_tokens":50}}})",
  })});
  EXPECT_EQ(cut.lines_parsed, 1u);
  EXPECT_EQ(cut.lines_skipped, 0u);
  EXPECT_EQ(cut.tokens_input, 100u);
  EXPECT_EQ(cut.tokens_output, 50u);

  // LineParser is used directly to see the decoded member texts. parse takes a pointer, the line's
  // length and the facts to fill, and each buffer here carries kLinePadding spaces past that
  // length.
  LineParser parser;
  LineFacts facts;
  const std::string line =
      R"({"type":"assistant","uuid":"u\ud800","requestId":"r\udfff\ud83d\ude00",)"
      R"("timestamp":"2026-01-01T00:00:00Z\udc00","message":{"id":"m\ud83d\u0041","model":"claude\ud83d",)"
      R"("content":[{"type":"tool_result\ud800"}],"k\ud800":{"\udc00":1}}})";
  const std::string padded = line + std::string(kLinePadding, ' ');
  ASSERT_TRUE(parser.parse(padded.data(), line.size(), facts));
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  EXPECT_EQ(facts.uuid, "u" + r);
  // A lone half becomes U+FFFD, while a proper pair in the same text still decodes to one
  // four-byte character.
  EXPECT_EQ(facts.request_id, "r" + r + "\xf0\x9f\x98\x80");
  EXPECT_EQ(facts.timestamp, "2026-01-01T00:00:00Z" + r);
  EXPECT_EQ(facts.message_id, "m" + r + "A");
  EXPECT_EQ(facts.model, "claude" + r);
  // tool_result followed by a lone half is a different type text, so content reads as Text.
  EXPECT_EQ(facts.content, ContentKind::Text);
  // U+FFFD is not among the model key characters, so the model falls to kUnrecognisedModel.
  EXPECT_EQ(model_key(facts.model), kUnrecognisedModel);

  // The halves' bounds: a high half joins the low half that follows it, from \udc00 to \udfff; anything else
  // beside a half leaves it standing alone. Each text keeps one lone half, so the decoder here reads it.
  const struct {
    const char* escaped;
    std::string decoded;
  } halves[] = {
      {R"(\ud800\udc00\ud800)", "\xf0\x90\x80\x80" + r},  // U+10000
      {R"(\udbff\udfff\udbff)", "\xf4\x8f\xbf\xbf" + r},  // U+10FFFF
      {R"(\ud800\udbff\udc00)", r + "\xf4\x8f\xb0\x80"},  // U+10FC00: a high half before it stands alone
      {R"(\udbff\ue000)", r + "\xee\x80\x80"},             // U+E000 is no low half
      {R"(\ud7ff\udc00)", "\xed\x9f\xbf" + r},             // U+D7FF is no high half
      {R"(\udfff\udc00)", r + r},
  };
  // Each escaped text is read as a uuid member and compared with its expected UTF-8 bytes.
  for (const auto& half : halves) {
    const std::string text_line =
        std::string(R"({"type":"assistant","uuid":")") + half.escaped + R"(","timestamp":"2026-01-01T00:00:00Z"})";
    const std::string text_padded = text_line + std::string(kLinePadding, ' ');
    LineFacts read;
    ASSERT_TRUE(parser.parse(text_padded.data(), text_line.size(), read)) << text_line;
    EXPECT_EQ(read.uuid, half.decoded) << text_line;
  }

  // A key that needs this decoder ends at its own closing quote, not at an escaped one inside it.
  for (const char* key : {R"(\ud800\"k)", R"(\"\udc00)", R"(\\\"\ud800\\)"}) {
    // Each key puts escaped quotes or backslashes beside a lone half; unless the key ends at its
    // unescaped quote, type would not be read.
    const std::string key_line = std::string(R"({")") + key + R"(":1,"type":"assistant","timestamp":"2026-01-01T00:00:00Z"})";
    const std::string key_padded = key_line + std::string(kLinePadding, ' ');
    LineFacts read;
    ASSERT_TRUE(parser.parse(key_padded.data(), key_line.size(), read)) << key_line;
    EXPECT_EQ(read.type, "assistant") << key_line;
  }

  // Two lone halves read alike, as the text they stand for.
  const SessionTotals twice = summarize({lines({
      R"({"type":"assistant","uuid":"u\ud800","timestamp":"2026-01-01T00:00:00Z"})",
      R"({"type":"assistant","uuid":"u\udbff","timestamp":"2026-01-01T00:01:00Z"})",
  })});
  // Both uuids decode to u followed by U+FFFD, so the second line repeats the first.
  EXPECT_EQ(twice.lines_parsed, 1u);
  EXPECT_EQ(twice.lines_skipped, 1u);
}

TEST(Reader, SplitsLinesAsTheLogsWriteThem) {
  const std::string a = agent(0), b = agent(1), c = agent(2);
  // CRLF, a lone CR inside a line, a last line without a line feed, blank lines of blanks and tabs.
  const std::string file = a + "\r\n" + " \t \n" + "\n" + "\xC2\xA0\xE3\x80\x80\r\n" + b + "\r\n" + "\r\n" + c;
  const SessionTotals t = summarize({file});
  // The three lines are parsed, and the blank lines, white-space bytes included, are neither
  // parsed nor skipped.
  EXPECT_EQ(t.lines_parsed, 3u);
  EXPECT_EQ(t.lines_skipped, 0u);
  // A CR alone in the middle of a line stays in it: here it sits inside a string, so the line is refused.
  const SessionTotals cr = summarize({R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","x":"a)"
                                      "\r"
                                      R"(b"})"});
  EXPECT_EQ(cr.lines_skipped, 1u);
  // Well-formed JSON that is not an object is skipped, one count per line.
  EXPECT_EQ(summarize({"[]\n3\n"}).lines_skipped, 2u);
  // A byte that is not valid text spoils only its own line; the next line still parses.
  EXPECT_EQ(summarize({"\xFF\n" + a + "\n"}).lines_skipped, 1u);
  EXPECT_EQ(summarize({"\xFF\n" + a + "\n"}).lines_parsed, 1u);
}

TEST(Reader, GivesTheSameTotalsForEveryChunkSize) {
  std::string file;
  for (int i = 0; i < 40; ++i) {
    // For every third i a human line at i*16 minutes; otherwise an agent line with a uuid from u0
    // to u16. Odd lines end in CRLF.
    file += (i % 3 ? agent(i, base::format("u{}", i % 17)) : human(i * 16)) + (i % 2 ? "\r\n" : "\n");
    // i = 0, 7, 14, 21, 28 and 35 each add a blank line and one broken line.
    if (i % 7 == 0) file += "  \xE2\x80\x83\n{broken\n";
  }
  const SessionTotals ref = summarize({file});
  // Chunks from 1 byte to 1000 cut lines, CRLF pairs and the three-byte blanks at every possible
  // place.
  for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    const SessionTotals t = summarize({file}, chunk);
    EXPECT_EQ(t.lines_parsed, ref.lines_parsed) << chunk;
    EXPECT_EQ(t.lines_skipped, ref.lines_skipped) << chunk;
    EXPECT_EQ(t.claude_ms, ref.claude_ms) << chunk;
    EXPECT_EQ(t.human_ms, ref.human_ms) << chunk;
  }
  // The 26 agent lines share 17 uuids, so nine repeat; the six broken lines make up the rest.
  EXPECT_EQ(ref.lines_skipped, 6u + 9u);  // six broken lines, and nine repeated uuids
}

TEST(Reader, AppliesTheLineLimitWithoutHoldingLongerLines) {
  // A counted line padded inside a string to an exact length.
  const auto line_of = [](std::size_t size) {
    // A counted line of exactly size bytes: this head, then size - head - 2 p's, then the closing
    // quote and brace.
    std::string l = R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","pad":")";
    l.append(size - l.size() - 2, 'p');
    l += "\"}";
    return l;
  };
  const std::string at_limit = line_of(kMaxSessionLineBytes);
  const std::string over = line_of(kMaxSessionLineBytes + 1);
  // A line of nothing but blanks, far past the limit.
  std::string blank_over = std::string(kMaxSessionLineBytes, ' ');
  // Three-byte spaces that some chunk boundaries cut in two.
  for (int i = 0; i < 5000; ++i) blank_over += "\xE2\x80\x83";
  const std::string short_line = agent(3);
  // Three chunk sizes, from small to large, so a long line is read over many calls or within a
  // few.
  for (const std::size_t chunk : {4096u, 256u * 1024u, 3u * 1024u * 1024u}) {
    SummaryBuilder builder;
    LogReader reader(chunk);
    // In order: a line at the limit with CRLF, one a byte over, the long blank line, a short line,
    // and another one a byte over with no final line feed.
    const std::string file = at_limit + "\r\n" + over + "\n" + blank_over + "\n" + short_line + "\n" + over;
    std::size_t at = 0;
    builder.begin_file();
    reader.read_file(
        [&](char* buf, std::size_t size) {
          const std::size_t n = std::min(size, file.size() - at);
          std::memcpy(buf, file.data() + at, n);
          at += n;
          return static_cast<long>(n);
        },
        builder);
    builder.end_file();
    // at_limit and short_line are parsed, so the CR before at_limit's line feed does not count
    // toward the limit.
    EXPECT_EQ(builder.totals().lines_parsed, 2u) << chunk;
    // Both over lines are skipped, even the last one with no line feed; the long blank line is not
    // counted at all.
    EXPECT_EQ(builder.totals().lines_skipped, 2u) << chunk;
  }
}

TEST(Reader, FailedReadCountsOneLineAndEndsTheFile) {
  // Two agent lines and an unfinished last line. Reads come in 16-byte chunks and then fail with
  // EIO instead of returning 0.
  const std::string first = agent(0) + "\n" + agent(2) + "\n" + "{\"partial";
  SummaryBuilder builder;
  LogReader reader(16);
  int calls = 0;
  std::size_t at = 0;
  builder.begin_file();
  reader.read_file(
      [&](char* buf, std::size_t size) -> long {
        if (at == first.size()) {
          ++calls;
          errno = EIO;
          return -1;
        }
        const std::size_t n = std::min(size, first.size() - at);
        std::memcpy(buf, first.data() + at, n);
        at += n;
        return static_cast<long>(n);
      },
      builder);
  builder.end_file();
  // The reader stops at the first failure and does not call read again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(builder.totals().lines_parsed, 2u);
  // One skipped line covers the unfinished text and the failure together; the two complete lines
  // still count.
  EXPECT_EQ(builder.totals().lines_skipped, 1u);
  // 120'000 ms: the two-minute gap between agent(0) and agent(2).
  EXPECT_EQ(builder.totals().claude_ms, 120'000u);
}

TEST(Summary, EmptyInputGivesZerosAndNullWindows) {
  SummaryBuilder builder;
  // A builder that saw no file reports zero counts, an empty model map and null window bounds,
  // with its keys in this order.
  EXPECT_EQ(builder.to_json("/p").dump(),
            R"({"dir":"/p","sessionCount":0,"promptCount":0,"touchpointCount":0,"claudeSeconds":0,"humanSeconds":0,)"
            R"("tokensInput":0,"tokensOutput":0,"tokensCacheRead":0,"tokensByModel":{},"windowStart":null,)"
            R"("windowEnd":null,"filesSeen":0,"filesSkipped":0,"linesParsed":0,"linesSkipped":0})");
}

}  // namespace
}  // namespace tw::commands::sessions
