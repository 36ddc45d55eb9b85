#pragma once
// Reducing Claude Code's session logs (one JSON object per line) to time and token metrics.
// Pure logic: bytes in, counters out. Reading files and folders lives in sessions_commands.cpp. The key set,
// the time helpers, the summary and the reader each have a file of their own (session_<part>.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/sessions/log_line.h"

namespace tw::commands::sessions {

inline constexpr std::size_t kMaxSessionFiles = 20'000;
inline constexpr std::uint64_t kMaxSessionFileBytes = 536'870'912;  // 512 MiB; a file of exactly this size is read
inline constexpr std::int64_t kClaudeGapCapMs = 300'000;
inline constexpr std::int64_t kHumanGapCapMs = 900'000;
inline constexpr std::int64_t kTouchpointGapMs = 900'000;
inline constexpr std::string_view kUnrecognisedModel = "unrecognised-model";
inline constexpr std::size_t kModelNameLimit = 64;

// Signed days since 1970-01-01 in the proleptic Gregorian calendar, for a month 1-12 and a day 1-31 (a day past
// the month's end counts on into the next month).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// "YYYY-MM-DDTHH:MM:SSZ" (milliseconds dropped), or none.
std::optional<std::string> format_utc_timestamp(std::optional<std::int64_t> millis);

// A log timestamp as UTC milliseconds, or none when the text does not follow the log's timestamp grammar.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// The model key a usage record is counted under.
std::string_view model_key(std::optional<std::string_view> model);

// True for a name whose extension (after its last dot, that dot not the first character) is "jsonl" in any case.
bool is_log_file_name(std::string_view name);

// A set of texts that stores a lower-case hyphenated uuid in 16 bytes and any other text once in an arena.
class KeySet {
 public:
  KeySet();
  ~KeySet();
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;
  // Adds the text; false when it was already there.
  bool insert(std::string_view text);
  std::size_t size() const;
  std::size_t memory_bytes() const;

  struct Impl;  // its tables; an emptied one is kept for the next set (within a small bound)

 private:
  std::unique_ptr<Impl> impl_;
};

struct ModelTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// Every counter of one summary. Token sums saturate at the largest unsigned 64-bit value instead of wrapping.
struct SessionTotals {
  std::uint64_t session_count = 0;
  std::uint64_t prompt_count = 0;
  std::uint64_t touchpoint_count = 0;
  std::uint64_t claude_ms = 0;
  std::uint64_t human_ms = 0;
  std::uint64_t tokens_input = 0;
  std::uint64_t tokens_output = 0;
  std::uint64_t tokens_cache_read = 0;
  std::map<std::string, ModelTokens, std::less<>> tokens_by_model;
  std::optional<std::int64_t> window_start;
  std::optional<std::int64_t> window_end;
  std::uint64_t files_seen = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t lines_parsed = 0;
  std::uint64_t lines_skipped = 0;
};

// Feeds log lines, file by file, into one summary. One builder per call: its uuid and usage-key sets span files.
class SummaryBuilder {
 public:
  SummaryBuilder();

  // A file starts a session of its own; end_file finishes the session.
  void begin_file();
  // A further file of the session begun last (a subagent's log): its lines join that session's events.
  void join_file();
  // One line without its line end. `readable` bytes from `data` may be read (at least len + kLinePadding
  // for the in-place parse; shorter lines are copied to a padded buffer).
  void add_line(const char* data, std::size_t len, std::size_t readable);
  void add_line(std::string_view line) { add_line(line.data(), line.size(), line.size()); }
  // A line longer than the line limit, seen only as a stream: `blank` when it held only white space.
  void add_overlong_line(bool blank);
  // A read of the file failed: one skipped line; the file ends here.
  void add_read_failure() { ++totals_.lines_skipped; }
  void end_file();
  // A collected log that was not read.
  void skip_file() {
    ++totals_.files_seen;
    ++totals_.files_skipped;
  }

  const SessionTotals& totals() const { return totals_; }
  const KeySet& uuids() const { return uuids_; }
  const KeySet& usage_keys() const { return usage_keys_; }

  // The SessionMetrics record for the canonical log folder `dir` (as text).
  nlohmann::ordered_json to_json(std::string_view dir) const;

 private:
  void count_line(const LineFacts& facts);

  SessionTotals totals_;
  KeySet uuids_;
  KeySet usage_keys_;
  LineParser parser_;
  LineFacts facts_;
  std::vector<std::int64_t> events_;  // timestamp * 2 + (1 for an agent line), in reading order
  std::vector<char> scratch_;         // padded copy of a line that has too little readable space after it
};

// Splits one file's bytes into lines and hands them to a builder, holding at most one line of at most the
// line limit plus one read chunk. `read` fills a buffer like read(2): bytes read, 0 at the end, -1 on failure.
class LogReader {
 public:
  using ReadFn = std::function<long(char* buffer, std::size_t size)>;
  explicit LogReader(std::size_t chunk_bytes = 256 * 1024);
  ~LogReader();
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  struct Unmap {
    std::size_t size;
    void operator()(char* p) const;
  };

  void read_file(const ReadFn& read, SummaryBuilder& builder);

 private:
  // Consumes the rest of an overlong line; true when a line feed ended it, false at the end of the input.
  bool drain_overlong(const ReadFn& read, SummaryBuilder& builder, std::size_t& pos, std::size_t& end);

  std::size_t chunk_;
  std::unique_ptr<char, Unmap> buffer_;
};

}  // namespace tw::commands::sessions
