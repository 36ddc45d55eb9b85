// The export's lenient Base64 decoder against libsodium's decoder, and round trips. The lenient rule: blanks are
// skipped anywhere, up to two "=" may follow the data and nothing but blanks after them, a lone trailing
// symbol is refused, and the unused low bits of the last symbol are ignored.
#include <sodium.h>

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

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Ok bytes, or the failure's kind: 'p' padding count, 'd' data after padding, 'c' character, 't' truncated.
struct Expected {
  std::optional<std::string> bytes;
  char failure = 0;
};

Expected expected_of(std::string_view text) {
  // Blanks count nowhere, so the rule reads the text without them.
  std::string symbols;
  for (const char c : text)
    if (!is_blank(c)) symbols += c;
  // libsodium reads the data symbols and stops at the first other byte. It reads bytes as plain char, so one
  // past 0x7F may pass for a symbol there: it never reaches it.
  std::size_t ascii = 0;
  while (ascii < symbols.size() && static_cast<unsigned char>(symbols[ascii]) < 0x80) ++ascii;
  std::string scratch(ascii, '\0');
  std::size_t written = 0;
  const char* stop = nullptr;
  (void)sodium_base642bin(reinterpret_cast<unsigned char*>(scratch.data()), scratch.size(), symbols.data(), ascii,
                          nullptr, &written, &stop, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  const std::size_t data_end = static_cast<std::size_t>(stop - symbols.data());
  int padding = 0;
  for (std::size_t i = data_end; i < symbols.size(); ++i) {
    if (symbols[i] != '=') return {std::nullopt, padding > 0 ? 'd' : 'c'};
    if (++padding > 2) return {std::nullopt, 'p'};
  }
  std::string data = symbols.substr(0, data_end);
  const std::size_t tail = data.size() % 4;
  if (tail == 1) return {std::nullopt, 't'};
  // A short last group decodes as the start of a full one, whatever its unused bits hold.
  const std::size_t length = data.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  data.append(tail == 0 ? 0 : 4 - tail, 'A');
  std::optional<std::string> bytes = tw::base::base64_decode(data);
  FUZZ_CHECK(bytes.has_value());
  bytes->resize(length);
  return {bytes, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = te::decode_base64_lenient(text);
  const Expected expected = expected_of(text);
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
