#pragma once
// One log line parsed with simdjson's on-demand parser: the members the summary uses are read, every
// other value is walked only far enough to prove the line is exactly one well-formed JSON object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tw::commands::sessions {

// 8 MiB; a longer line is skipped, a line of exactly this length is read.
inline constexpr std::size_t kMaxSessionLineBytes = 8'388'608;

// Bytes that must be readable after a line for the in-place parse.
inline constexpr std::size_t kLinePadding = 64;

// What "/message/content" holds, as the classification of a "user" line needs it.
enum class ContentKind {
  Absent,      // missing, or neither a string nor an array
  Text,        // a string, or an array without a tool result
  ToolResult,  // an array holding an object whose "type" is "tool_result"
};

// The members one line carries. A repeated key counts by its last occurrence, as JSON object readers do.
// Texts point into the parser and live until its next parse.
struct LineFacts {
  std::optional<std::string_view> type;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> uuid;
  std::optional<std::string_view> request_id;
  bool is_meta = false;       // the member is the JSON value true
  bool is_sidechain = false;  // likewise
  ContentKind content = ContentKind::Absent;
  bool has_usage = false;  // "/message/usage" is an object
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::optional<std::string_view> message_id;
  std::optional<std::string_view> model;
};

// A usage count from its JSON number text: a plain integer from 0 to 2^64-1, anything else 0.
std::uint64_t usage_u64(std::string_view number_text);

// Whether a string token as it stands in a line (quotes and trailing JSON white space included) holds only
// escapes JSON allows, given that the line passed simdjson's structural pass. kLinePadding bytes after the
// token must be readable. `allow_avx2` false forces the portable scan (tests compare the two).
bool json_string_token_valid(std::string_view token, bool allow_avx2 = true);

class LineParser {
 public:
  LineParser();
  ~LineParser();
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // False when the bytes are not valid UTF-8 or not exactly one JSON object (white space around allowed).
  // `data + len` up to `data + len + kLinePadding` must be readable.
  bool parse(const char* data, std::size_t len, LineFacts& facts);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::commands::sessions
