#include "commands/sessions/log_line.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/json_walk.h"
#include "base/text.h"

// simdjson runs its structural pass and string decoding through the best kernel the CPU has, chosen at run
// time; the on-demand walk here is plain code on top of that.
namespace tw::commands::sessions {
namespace {

namespace od = ::simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;
using simdjson::TAPE_ERROR;

using base::each_member;
using base::is_json_number;
using base::trim_json_space;

// For 64 bytes from p (the line's padding keeps the loads in bounds): bit i of `backslash` is set when p[i]
// is a backslash, of `escape_char` when p[i] may follow one (" \\ / b f n r t u), of `u` when it is 'u'.
struct ByteClasses {
  std::uint64_t backslash = 0, escape_char = 0, u = 0;
};

struct ClassifyPortable {
  static ByteClasses run(const char* p) {
    ByteClasses out;
#if defined(__SSE2__)
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
      const __m128i backslash = eq('\\'), u = eq('u');
      const __m128i escape_char =
          _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('"'), eq('/')), _mm_or_si128(eq('b'), eq('f'))),
                       _mm_or_si128(_mm_or_si128(eq('n'), eq('r')), _mm_or_si128(_mm_or_si128(eq('t'), u), backslash)));
      const auto bits = [](__m128i m) { return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))}; };
      out.backslash |= bits(backslash) << (16 * i);
      out.escape_char |= bits(escape_char) << (16 * i);
      out.u |= bits(u) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) {
      const char c = p[i];
      const bool is_escape_char =
          c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == 'u';
      out.backslash |= std::uint64_t{c == '\\'} << i;
      out.escape_char |= std::uint64_t{is_escape_char} << i;
      out.u |= std::uint64_t{c == 'u'} << i;
    }
#endif
    return out;
  }
};

#if defined(__x86_64__)
// The same in two 32-byte steps, for CPUs with AVX2 (checked at run time before use).
struct ClassifyAvx2 {
  [[gnu::target("avx2")]] static ByteClasses run(const char* p) {
    ByteClasses out;
    for (int i = 0; i < 2; ++i) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
      const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
      const __m256i u = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('u'));
      __m256i escape_char = _mm256_or_si256(backslash, u);
      for (const char c : {'"', '/', 'b', 'f', 'n', 'r', 't'})
        escape_char = _mm256_or_si256(escape_char, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)));
      out.backslash |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(backslash))} << (32 * i);
      out.escape_char |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(escape_char))} << (32 * i);
      out.u |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(u))} << (32 * i);
    }
    return out;
  }
};
#endif

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at p, or -1.
long hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The characters escaped by a backslash, given the backslashes of a block and whether its first character is
// escaped by the block before: a run of backslashes escapes every second character after its start.
// (The bit trick for odd-length runs is the one simdjson's own structural pass uses.)
std::uint64_t escaped_chars(std::uint64_t backslash, std::uint64_t& first_is_escaped) {
  constexpr std::uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;
  const std::uint64_t potential = backslash & ~first_is_escaped;
  const std::uint64_t code = (((potential << 1) | kOddBits) - potential) ^ kOddBits;
  const std::uint64_t escaped = code ^ (backslash | first_is_escaped);
  first_is_escaped = (code & backslash) >> 63;
  return escaped;
}

// The escapes of a string we do not read, checked in place. The structural pass has already proved the
// string closed, valid UTF-8 and free of raw control characters, so only the escapes are left: a backslash
// must be followed by one of " \\ / b f n r t, or by u and four hex digits (any four: JSON's grammar admits a
// surrogate without its other half). Escapes in tool output are a few dozen bytes apart, so they are checked
// 64 bytes at a time.
template <class Classify>
[[gnu::always_inline]] inline bool escapes_valid(const char* begin, const char* end) {
  std::uint64_t carry = 0;
  for (const char* p = begin; p < end; p += 64) {
    const ByteClasses classes = Classify::run(p);
    const auto left = static_cast<std::size_t>(end - p);
    const std::uint64_t inside = left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
    const std::uint64_t backslash = classes.backslash & inside;
    if ((backslash | carry) == 0) continue;
    const std::uint64_t escaped = escaped_chars(backslash, carry);
    if ((escaped & ~inside) != 0 || (escaped & ~classes.escape_char) != 0) return false;
    for (std::uint64_t us = escaped & classes.u; us != 0; us &= us - 1) {
      const char* u = p + __builtin_ctzll(us);
      if (end - u < 5 || hex4(u + 1) < 0) return false;
    }
  }
  return carry == 0;
}

bool escapes_valid_portable(const char* begin, const char* end) { return escapes_valid<ClassifyPortable>(begin, end); }

#if defined(__x86_64__)
[[gnu::target("avx2")]] bool escapes_valid_avx2(const char* begin, const char* end) {
  return escapes_valid<ClassifyAvx2>(begin, end);
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

bool string_token_valid(std::string_view token, bool allow_avx2) {
  token = trim_json_space(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  const char* const begin = token.data() + 1;
  const char* const end = token.data() + token.size() - 1;
#if defined(__x86_64__)
  if (allow_avx2 && cpu_has_avx2()) return escapes_valid_avx2(begin, end);
#else
  (void)allow_avx2;
#endif
  return escapes_valid_portable(begin, end);
}

// A string's body (between its quotes) with its escapes decoded, an escaped surrogate without its other half
// standing as U+FFFD. False when an escape is malformed.
bool decode_escapes_lossy(std::string_view body, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t backslash = std::min(body.find('\\', i), body.size());
    out.append(body, i, backslash - i);
    if (backslash == body.size()) break;
    i = backslash + 1;
    if (i == body.size()) return false;
    const char c = body[i++];
    switch (c) {
      case '"': case '\\': case '/': out += c; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: return false;
    }
    if (body.size() - i < 4) return false;
    const long unit = hex4(body.data() + i);
    if (unit < 0) return false;
    i += 4;
    char32_t code = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF && body.size() - i >= 6 && body[i] == '\\' && body[i + 1] == 'u') {
      const long low = hex4(body.data() + i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        i += 6;
      }
    }
    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
    base::append_utf8(out, code);
  }
  return true;
}

// The body of the string whose text starts at p (right after its opening quote). The structural pass has
// proved the string closed.
std::string_view string_body(const char* p) {
  const char* end = p;
  while (*end != '"') end += *end == '\\' ? 2 : 1;
  return {p, static_cast<std::size_t>(end - p)};
}

// A member's key: decoded, or, when it holds an escaped surrogate without its other half (which the reader's
// decoder refuses), checked and handed on as written. No name this reader looks for holds an escape.
struct LogKey {
  static error_code key(simdjson::simdjson_result<od::field>& field, std::string_view& out) {
    if (auto e = field.error()) return e;
    // Unescaping uses up the key's text: its place is taken first.
    const od::raw_json_string raw = field.value_unsafe().key();
    const error_code e = field.unescaped_key().get(out);
    if (e != simdjson::STRING_ERROR) return e;
    std::string decoded;
    out = string_body(raw.raw());
    return decode_escapes_lossy(out, decoded) ? SUCCESS : TAPE_ERROR;
  }
};

// Texts of one line decoded here rather than by the reader; they live until the next line is parsed.
using DecodedTexts = std::deque<std::string>;

error_code check_string_token(std::string_view token) { return string_token_valid(token, true) ? SUCCESS : TAPE_ERROR; }

error_code check_scalar(od::value& v, od::json_type type) {
  const std::string_view token = trim_json_space(v.raw_json_token());
  switch (type) {
    case od::json_type::number:
      return is_json_number(token) ? SUCCESS : TAPE_ERROR;
    case od::json_type::boolean:
      return token == "true" || token == "false" ? SUCCESS : TAPE_ERROR;
    case od::json_type::null:
      return token == "null" ? SUCCESS : TAPE_ERROR;
    default:
      return TAPE_ERROR;
  }
}

// The walk over values we do not read: strings, numbers and literals are checked on their text in place,
// containers are walked member by member, as deep as the parser allows.
struct InPlaceWalk {
  static constexpr std::size_t kMaxDepth = base::kUnlimitedDepth;
  using KeyReader = LogKey;
  static error_code string(od::value& v) {
    if (auto e = check_string_token(v.raw_json_token())) return e;
    od::raw_json_string consumed;
    return v.get_raw_json_string().get(consumed);
  }
  static error_code scalar(od::value& v, od::json_type type) { return check_scalar(v, type); }
};

error_code validate(od::value v) { return base::walk_over<InPlaceWalk>(v, 1); }

// A member we read as text: the text when it is a string, none for any other (well-formed) value. A text with
// an escaped surrogate without its other half is decoded here, that half standing as U+FFFD.
error_code read_text(od::value v, std::optional<std::string_view>& out, DecodedTexts& decoded) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type != od::json_type::string) {
    out.reset();
    return validate(v);
  }
  std::string_view s;
  const error_code e = v.get_string().get(s);
  if (e == SUCCESS) {
    out = s;
    return SUCCESS;
  }
  if (e != simdjson::STRING_ERROR) return e;
  const std::string_view token = trim_json_space(v.raw_json_token());
  std::string& text = decoded.emplace_back();
  if (!decode_escapes_lossy(token.substr(1, token.size() - 2), text)) return TAPE_ERROR;
  out = text;
  return SUCCESS;
}

// A member we read as a flag: true only for the JSON value true.
error_code read_true(od::value v, bool& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  out = false;
  if (type != od::json_type::boolean) return validate(v);
  if (auto e = check_scalar(v, type)) return e;
  out = trim_json_space(v.raw_json_token()) == "true";
  return SUCCESS;
}

// A usage count: the number's text by the usage rule; any other value counts 0.
error_code read_count(od::value v, std::uint64_t& out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  out = 0;
  if (type != od::json_type::number) return validate(v);
  const std::string_view token = trim_json_space(v.raw_json_token());
  if (!is_json_number(token)) return TAPE_ERROR;
  out = usage_u64(token);
  return SUCCESS;
}

error_code read_usage(od::value v, LineFacts& f) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  f.has_usage = type == od::json_type::object;
  f.input_tokens = f.cache_creation_input_tokens = f.output_tokens = f.cache_read_input_tokens = 0;
  if (!f.has_usage) return validate(v);
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  return each_member<LogKey>(obj, [&f](std::string_view key, od::value child) {
    if (key == "input_tokens") return read_count(child, f.input_tokens);
    if (key == "cache_creation_input_tokens") return read_count(child, f.cache_creation_input_tokens);
    if (key == "output_tokens") return read_count(child, f.output_tokens);
    if (key == "cache_read_input_tokens") return read_count(child, f.cache_read_input_tokens);
    return validate(child);
  });
}

// One element of "/message/content": true when it is an object whose (last) "type" is "tool_result".
error_code read_content_element(od::value v, bool& tool_result, DecodedTexts& decoded) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  tool_result = false;
  if (type != od::json_type::object) return validate(v);
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  return each_member<LogKey>(obj, [&tool_result, &decoded](std::string_view key, od::value child) {
    if (key != "type") return validate(child);
    std::optional<std::string_view> text;
    if (auto e = read_text(child, text, decoded)) return e;
    tool_result = text == std::string_view("tool_result");
    return SUCCESS;
  });
}

error_code read_content(od::value v, ContentKind& out, DecodedTexts& decoded) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type == od::json_type::string) {
    out = ContentKind::Text;
    return validate(v);
  }
  if (type != od::json_type::array) {
    out = ContentKind::Absent;
    return validate(v);
  }
  od::array arr;
  if (auto e = v.get_array().get(arr)) return e;
  out = ContentKind::Text;
  for (auto element : arr) {
    od::value child;
    if (auto e = element.get(child)) return e;
    bool tool_result = false;
    if (auto e = read_content_element(child, tool_result, decoded)) return e;
    if (tool_result) out = ContentKind::ToolResult;
  }
  return SUCCESS;
}

void reset_message(LineFacts& f) {
  f.content = ContentKind::Absent;
  f.has_usage = false;
  f.input_tokens = f.cache_creation_input_tokens = f.output_tokens = f.cache_read_input_tokens = 0;
  f.message_id.reset();
  f.model.reset();
}

error_code read_message(od::value v, LineFacts& f, DecodedTexts& decoded) {
  reset_message(f);
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type != od::json_type::object) return validate(v);
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  return each_member<LogKey>(obj, [&f, &decoded](std::string_view key, od::value child) {
    if (key == "content") return read_content(child, f.content, decoded);
    if (key == "usage") return read_usage(child, f);
    if (key == "id") return read_text(child, f.message_id, decoded);
    if (key == "model") return read_text(child, f.model, decoded);
    return validate(child);
  });
}

error_code read_line(od::parser& parser, DecodedTexts& decoded, const char* data, std::size_t len, LineFacts& f) {
  f = LineFacts{};
  if (!decoded.empty()) decoded.clear();
  // Grow the parser's buffers in steps, not to each new longest line.
  if (len > parser.capacity()) {
    if (auto e = parser.allocate(std::max(len, std::min(2 * parser.capacity(), kMaxSessionLineBytes)))) return e;
  }
  od::document doc;
  if (auto e = parser.iterate(data, len, len + kLinePadding).get(doc)) return e;
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return e;
  const error_code walked = each_member<LogKey>(obj, [&f, &decoded](std::string_view key, od::value child) {
    if (key == "type") return read_text(child, f.type, decoded);
    if (key == "timestamp") return read_text(child, f.timestamp, decoded);
    if (key == "uuid") return read_text(child, f.uuid, decoded);
    if (key == "requestId") return read_text(child, f.request_id, decoded);
    if (key == "isMeta") return read_true(child, f.is_meta);
    if (key == "isSidechain") return read_true(child, f.is_sidechain);
    if (key == "message") return read_message(child, f, decoded);
    return validate(child);
  });
  if (walked) return walked;
  // Anything after the object's closing brace makes the line more than one value.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == SUCCESS) return TAPE_ERROR;
  return SUCCESS;
}

}  // namespace

bool json_string_token_valid(std::string_view token, bool allow_avx2) { return string_token_valid(token, allow_avx2); }

std::uint64_t usage_u64(std::string_view text) {
  if (text.empty()) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;  // a sign, a fraction or an exponent
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return 0;  // too large
    value = value * 10 + digit;
  }
  return value;
}

struct LineParser::Impl {
  od::parser parser;
  DecodedTexts decoded;
};

LineParser::LineParser() : impl_(std::make_unique<Impl>()) {}
LineParser::~LineParser() = default;

bool LineParser::parse(const char* data, std::size_t len, LineFacts& facts) {
  return read_line(impl_->parser, impl_->decoded, data, len, facts) == SUCCESS;
}

}  // namespace tw::commands::sessions
