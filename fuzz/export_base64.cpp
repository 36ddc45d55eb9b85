// The export's lenient Base64 decoder against a straightforward reading of its rule, and round trips.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "commands/export/export_rules.h"
#include "fuzz_check.h"

namespace te = tw::commands::brief_export;

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Ok bytes, or the failure's kind: 'p' padding count, 'd' data after padding, 'c' character, 't' truncated.
struct Reference {
  std::optional<std::string> bytes;
  char failure = 0;
};

Reference reference(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int pending = 0, padding = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x3D && (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20)) continue;
    if (c == '=') {
      if (++padding > 2) return {std::nullopt, 'p'};
      continue;
    }
    if (padding > 0) return {std::nullopt, 'd'};
    const int v = symbol_value(c);
    if (v < 0) return {std::nullopt, 'c'};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++pending == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      pending = 0;
      acc = 0;
    }
  }
  if (pending == 1) return {std::nullopt, 't'};
  if (pending == 2) out += static_cast<char>((acc >> 4) & 0xFF);
  if (pending == 3) {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return {out, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = te::decode_base64_lenient(text);
  const Reference expected = reference(text);
  FUZZ_CHECK(decoded.ok() == expected.bytes.has_value());
  if (decoded.ok()) {
    FUZZ_CHECK(*decoded == *expected.bytes);
  } else {
    const std::string& detail = decoded.error();
    switch (expected.failure) {
      case 'p': FUZZ_CHECK(detail == "more than two padding characters"); break;
      case 'd': FUZZ_CHECK(detail == "data after the padding"); break;
      case 't': FUZZ_CHECK(detail == "truncated base64: a lone trailing character is not a byte"); break;
      default: FUZZ_CHECK(detail.starts_with("unexpected character '"));
    }
  }

  // Any bytes survive their standard encoding, also unpadded and wrapped in lines.
  const std::string encoded = tw::base::base64_encode(text);
  const auto back = te::decode_base64_lenient(encoded);
  FUZZ_CHECK(back.ok() && *back == text);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '=') break;
    if (i > 0 && i % 76 == 0) wrapped += "\r\n";
    wrapped += encoded[i];
  }
  const auto back_wrapped = te::decode_base64_lenient(wrapped);
  FUZZ_CHECK(back_wrapped.ok() && *back_wrapped == text);
  return 0;
}
