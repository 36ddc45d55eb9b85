// The summary: log lines counted into sessions, time and tokens.
#include <algorithm>
#include <cstring>
#include <limits>

#include "commands/sessions/log_text.h"
#include "commands/sessions/session_log.h"

namespace tw::commands::sessions {
namespace {

using log_text::is_blank;
using log_text::is_digit;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Adds value into sum in place; when the addition would wrap, sum is pinned at kU64Max, and it
// stays there on every later add. For example, sum = kU64Max - 1 plus 5 gives kU64Max, not 3.
void add_saturating(std::uint64_t& sum, std::uint64_t value) {
  if (__builtin_add_overflow(sum, value, &sum)) sum = kU64Max;
}

// The same saturating rule, but it returns a new value instead of adding in place. Here it folds
// cache-creation input tokens into the input count before that count reaches the totals.
std::uint64_t sum_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

}  // namespace

// Gives the key that a model's tokens are grouped under. An absent or empty name, a name longer
// than kModelNameLimit, or one holding any character other than ASCII letters, digits and "-.:@_"
// all give kUnrecognisedModel. Otherwise the result is the name itself, as a view into the
// caller's text. For example, "m-1.2" is kept, and "m 1" falls back because of its space.
std::string_view model_key(std::optional<std::string_view> model) {
  if (!model || model->empty() || model->size() > kModelNameLimit) return kUnrecognisedModel;
  for (const char c : *model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' ||
                    c == ':' || c == '@' || c == '_';
    if (!ok) return kUnrecognisedModel;
  }
  return *model;
}

SummaryBuilder::SummaryBuilder() = default;

// Starts a new session: it counts the file and empties the event list, so any events that end_file
// has not yet folded are dropped rather than mixed into this session.
void SummaryBuilder::begin_file() {
  ++totals_.files_seen;
  events_.clear();
}

// Counts one more file into the current session without clearing events, so this file's events are
// timed together with the ones already held.
void SummaryBuilder::join_file() { ++totals_.files_seen; }

// Matches add_line, which ignores blank lines: a blank overlong line is not counted at all, and
// any other counts as skipped.
void SummaryBuilder::add_overlong_line(bool blank) {
  if (!blank) ++totals_.lines_skipped;
}

// readable is how many bytes from data may safely be read. The parser reads kLinePadding bytes
// past the line, so when fewer than len + kLinePadding are readable, the line is copied into
// scratch_ with space padding. For example, with len 100 and readable 100 + kLinePadding - 1, the
// line is copied.
void SummaryBuilder::add_line(const char* data, std::size_t len, std::size_t readable) {
  const std::string_view line(data, len);
  // Blank lines return before any counter moves, so they count as neither parsed nor skipped.
  if (is_blank(line)) return;
  if (len > kMaxSessionLineBytes) {
    ++totals_.lines_skipped;
    return;
  }
  if (readable < len + kLinePadding) {
    scratch_.resize(len + kLinePadding);
    std::memcpy(scratch_.data(), data, len);
    std::memset(scratch_.data() + len, ' ', kLinePadding);
    data = scratch_.data();
  }
  // Invalid UTF-8 and anything but one JSON object fail here; both count one skipped line.
  if (!parser_.parse(data, len, facts_)) {
    ++totals_.lines_skipped;
    return;
  }
  count_line(facts_);
}

// Sorts each line into a class. A "user" line is ignored when it is meta. It counts as agent when
// it is a sidechain or a tool result, as human when its content is text, and is ignored otherwise.
// The listed agent types always count as agent. Any other type, or no type, is ignored.
void SummaryBuilder::count_line(const LineFacts& f) {
  enum class Class { Ignored, Human, Agent };
  Class cls = Class::Ignored;
  if (f.type) {
    const std::string_view type = *f.type;
    if (type == "user") {
      if (f.is_meta) {
        cls = Class::Ignored;
      } else if (f.is_sidechain) {
        cls = Class::Agent;
      } else if (f.content == ContentKind::ToolResult) {
        cls = Class::Agent;
      } else if (f.content == ContentKind::Text) {
        cls = Class::Human;
      }
    } else if (type == "assistant" || type == "system" || type == "tool_use" || type == "tool_result" ||
               type == "progress") {
      cls = Class::Agent;
    }
  }
  const std::optional<std::int64_t> ts = f.timestamp ? parse_timestamp(*f.timestamp) : std::nullopt;
  // A line with no timestamp, a timestamp that does not parse, or the Ignored class is skipped
  // before duplicate checking, so its uuid is not recorded.
  if (!ts || cls == Class::Ignored) {
    ++totals_.lines_skipped;
    return;
  }
  // uuids_ is not cleared by begin_file or end_file, so a uuid that repeats in any later file of
  // this builder is skipped. A line without a uuid is never treated as a duplicate.
  if (f.uuid && !uuids_.insert(*f.uuid)) {
    ++totals_.lines_skipped;
    return;
  }
  ++totals_.lines_parsed;
  totals_.window_start = totals_.window_start ? std::min(*totals_.window_start, *ts) : *ts;
  totals_.window_end = totals_.window_end ? std::max(*totals_.window_end, *ts) : *ts;
  const bool agent = cls == Class::Agent;
  if (!agent) ++totals_.prompt_count;
  // Packs time and class into one value: the timestamp is doubled, with the low bit 1 for agent
  // and 0 for human. For example, an agent line at 1000 ms is stored as 2001, and a human line at
  // that time as 2000. end_file recovers the time with >> 1.
  events_.push_back(*ts * 2 + (agent ? 1 : 0));

  if (!f.has_usage) return;
  // Usage is counted once per message id, or per request id when there is no message id. A
  // repeated key adds no tokens, though the line still counted as an event above. Usage with
  // neither id is always added.
  const std::optional<std::string_view> key = f.message_id ? f.message_id : f.request_id;
  if (key && !usage_keys_.insert(*key)) return;
  // Cache-creation tokens count as input, both in the totals and per model. Cache reads are kept
  // in their own total and are not split by model.
  const std::uint64_t input = sum_saturating(f.input_tokens, f.cache_creation_input_tokens);
  add_saturating(totals_.tokens_input, input);
  add_saturating(totals_.tokens_output, f.output_tokens);
  add_saturating(totals_.tokens_cache_read, f.cache_read_input_tokens);
  const std::string_view model = model_key(f.model);
  auto it = totals_.tokens_by_model.find(model);
  if (it == totals_.tokens_by_model.end())
    it = totals_.tokens_by_model.emplace(std::string(model), ModelTokens{}).first;
  add_saturating(it->second.input, input);
  add_saturating(it->second.output, f.output_tokens);
}

// Turns the held events into time. The first event opens a session and one touchpoint. Each later
// gap is charged to the later event's side: to claude_ms, capped at kClaudeGapCapMs, for an agent
// event; to human_ms, capped at kHumanGapCapMs, for a human one. A human gap of at least
// kTouchpointGapMs adds a touchpoint. For example, human at 0, agent at 5000 and human at 20000
// give 5000 agent ms and 15000 human ms, before the caps.
void SummaryBuilder::end_file() {
  if (events_.empty()) return;
  // Timestamps are even after the shift, so comparing the halves keeps equal times in reading order.
  const auto earlier = [](std::int64_t a, std::int64_t b) { return (a >> 1) < (b >> 1); };
  if (!std::is_sorted(events_.begin(), events_.end(), earlier))
    std::stable_sort(events_.begin(), events_.end(), earlier);
  ++totals_.session_count;
  ++totals_.touchpoint_count;
  for (std::size_t i = 1; i < events_.size(); ++i) {
    const std::int64_t gap = (events_[i] >> 1) - (events_[i - 1] >> 1);
    if (events_[i] & 1) {
      // After sorting, each gap is at least zero, so the cast to unsigned keeps its value.
      add_saturating(totals_.claude_ms, static_cast<std::uint64_t>(std::min(gap, kClaudeGapCapMs)));
    } else {
      add_saturating(totals_.human_ms, static_cast<std::uint64_t>(std::min(gap, kHumanGapCapMs)));
      if (gap >= kTouchpointGapMs) ++totals_.touchpoint_count;
    }
  }
  events_.clear();
}

// Both windowStart and windowEnd are null until some line has been counted. tokensByModel follows
// the iteration order of tokens_by_model.
nlohmann::ordered_json SummaryBuilder::to_json(std::string_view dir) const {
  const SessionTotals& t = totals_;
  nlohmann::ordered_json by_model = nlohmann::ordered_json::object();
  for (const auto& [model, tokens] : t.tokens_by_model) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["input"] = tokens.input;
    entry["output"] = tokens.output;
    by_model[model] = std::move(entry);
  }
  const auto stamp = [](std::optional<std::int64_t> ms) -> nlohmann::ordered_json {
    if (auto text = format_utc_timestamp(ms)) return *text;
    return nullptr;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["dir"] = std::string(dir);
  out["sessionCount"] = t.session_count;
  out["promptCount"] = t.prompt_count;
  out["touchpointCount"] = t.touchpoint_count;
  // Whole seconds only, truncated: 1999 ms gives 1.
  out["claudeSeconds"] = t.claude_ms / 1000;
  out["humanSeconds"] = t.human_ms / 1000;
  out["tokensInput"] = t.tokens_input;
  out["tokensOutput"] = t.tokens_output;
  out["tokensCacheRead"] = t.tokens_cache_read;
  out["tokensByModel"] = std::move(by_model);
  out["windowStart"] = stamp(t.window_start);
  out["windowEnd"] = stamp(t.window_end);
  out["filesSeen"] = t.files_seen;
  out["filesSkipped"] = t.files_skipped;
  out["linesParsed"] = t.lines_parsed;
  out["linesSkipped"] = t.lines_skipped;
  return out;
}

}  // namespace tw::commands::sessions
