/*
 * Handles UTF-8 through scan_utf8, which checks one sequence against the allowed range of each
 * continuation byte and reports how long its valid prefix is. decode_utf8, is_valid_utf8 and
 * lossy_utf8 step through text with it. trim uses decode_utf8 and is_white_space from both ends,
 * and quoted repairs invalid text first, then escapes it one scalar at a time. The rest are
 * ASCII-only case and digit helpers and an errno message.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tw::base {
namespace {

// Length of the longest valid prefix of a UTF-8 sequence at pos (the maximal subpart when invalid),
// and whether the sequence is complete and valid.
struct Scan {
  std::size_t length;
  bool valid;
};

Scan scan_utf8(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b == 0xE0) {
    // These narrower second-byte ranges refuse overlong forms after E0 and F0, surrogates after
    // ED, and values above U+10FFFF after F4.
    need = 3, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 3;
  } else if (b == 0xED) {
    need = 3, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 4;
  } else if (b == 0xF4) {
    need = 4, hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    // A sequence cut off by the end reports the bytes seen so far, e.g. E2 82 at the very end
    // gives {2, false}, one maximal subpart.
    if (pos + i >= s.size()) return {i, false};
    const auto c = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is left out of the length, so the next scan starts on it.
    if (c < lo || c > hi) return {i, false};
    lo = 0x80, hi = 0xBF;
  }
  return {need, true};
}

}  // namespace

// Builds the scalar from the payload bits of each byte; e.g. C3 A9 gives (0x03 << 6) | 0x29 =
// 0xE9. Invalid input returns 0 and leaves out unchanged.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& out) {
  const Scan sc = scan_utf8(s, pos);
  if (!sc.valid) return 0;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  switch (sc.length) {
    case 1: out = b0; break;
    case 2: out = (char32_t(b0 & 0x1F) << 6) | (s[pos + 1] & 0x3F); break;
    case 3:
      out = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
      break;
    default:
      out = (char32_t(b0 & 0x07) << 18) | (char32_t(s[pos + 1] & 0x3F) << 12) |
            (char32_t(s[pos + 2] & 0x3F) << 6) | (s[pos + 3] & 0x3F);
  }
  return sc.length;
}

// Picks the byte count from the value's range; e.g. 0xE9 is below 0x800 and becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Mostly ASCII: eight bytes at a time while none has its high bit set.
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask tests the high bit of every byte at once, whatever the byte order of the load.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Scan sc = scan_utf8(s, i);
    if (!sc.valid) return false;
    i += sc.length;
  }
  return true;
}

// Valid bytes are not copied one by one: they stay in the pending run until an invalid subpart or
// the end flushes it.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the pending valid run, copied in one piece
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Scan sc = scan_utf8(s, i);
    if (sc.valid) {
      i += sc.length;
      continue;
    }
    // Example: "a", C3, "(b" scans C3 followed by '(' as {1, false}, so "a" is flushed, one
    // replacement added, and "(b" appended at the end.
    out.append(s.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += sc.length;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  // The leading scan stops at the first invalid byte as well as at the first non-space, so invalid
  // bytes are never trimmed.
  while (begin < s.size()) {
    char32_t c;
    const std::size_t n = decode_utf8(s, begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar: at most 4 bytes, over continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    const std::size_t n = decode_utf8(s, start, c);
    // The decoded sequence must end exactly at end; a back-step that lands on a stray continuation
    // byte or an invalid sequence stops the trim. Example: a trailing E3 80 80 (U+3000) steps back
    // three bytes, decodes length 3 and is removed.
    if (n != end - start || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty text is not counted as digits.
bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string quoted(std::string_view raw) {
  // Invalid text is repaired first so that decode_utf8 never returns 0 in the loop below, where i
  // += 0 would never advance.
  const std::string text = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t n = decode_utf8(text, i, c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          // Any other scalar is copied as its n original bytes.
          out.append(text, i, n);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  // E.g. errno 2 gives the system's text followed by " (os error 2)".
  return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace tw::base
