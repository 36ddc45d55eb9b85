// GitHub's "x-oauth-scopes" header: the scopes are the header's comma-separated pieces, trimmed, none empty;
// a header with a byte outside tab and printable ASCII grants none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/github/github_connection.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto scopes = tw::commands::github::parse_scopes(header);
  bool printable = true;
  for (unsigned char c : header) printable = printable && (c == '\t' || (c >= 0x20 && c <= 0x7E));
  if (!printable) {
    FUZZ_CHECK(scopes.empty());
    return 0;
  }
  // Independent reading: split at every comma, cut spaces and tabs off both ends.
  std::vector<std::string> expected;
  for (std::size_t start = 0;;) {
    const std::size_t comma = header.find(',', start);
    std::string_view piece = header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) expected.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  FUZZ_CHECK(scopes == expected);
  return 0;
}
