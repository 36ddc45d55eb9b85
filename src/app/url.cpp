/*
 * Reads URLs two ways. read_url hands the text to uriparser and refuses any without a scheme or a
 * named host, or with a port past 65535. It then builds a Url from the parsed ranges, lower-casing
 * the scheme and host and taking the path from the text itself. split_written_url parses nothing:
 * it only cuts the text at its first "://", at the end of the authority and at the authority's
 * last "@". The two functions share no state.
 */
#include "app/url.h"

#include <uriparser/Uri.h>

#include "base/text.h"

namespace tw::app {
namespace {

// Empty when the parser left either end of the range unset.
std::string_view range_text(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

std::optional<std::string> range_part(const UriTextRangeA& range) {
  if (range.first == nullptr) return std::nullopt;
  return std::string(range_text(range));
}

// A port's digits as a number in range, in decimal without leading zeros; none for an empty or larger one.
std::optional<std::string> port_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : digits) {
    // The check after each digit keeps value at most 655359, so it cannot overflow; "0443" reads
    // 443 and "65536" none.
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return std::to_string(value);
}

}  // namespace

std::optional<Url> read_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  UriUriA uri{};
  const char* error_at = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error_at) != URI_SUCCESS) {
    return std::nullopt;
  }
  // Frees the parsed members on each return from here on.
  struct Freed {
    UriUriA& uri;
    ~Freed() { uriFreeUriMembersA(&uri); }
  } freed{uri};
  const std::string_view scheme = range_text(uri.scheme);
  const std::string_view host = range_text(uri.hostText);
  // Absolute, with an authority that names a host.
  if (scheme.empty() || uri.hostText.first == nullptr || host.empty()) return std::nullopt;
  // The parser's host text has no brackets, so an IPv6 or future literal gets them back below.
  const bool literal = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
  std::optional<std::string> port;
  if (const std::string_view digits = range_text(uri.portText); !digits.empty()) {
    port = port_number(digits);
    if (!port) return std::nullopt;
  }
  Url out;
  out.scheme = base::ascii_lower(scheme);
  if (uri.userInfo.first != nullptr) {
    const std::string_view info = range_text(uri.userInfo);
    // The user is all before the first ':' and the password all after it, with no password without
    // a colon: "a:b:c" gives user "a" and password "b:c".
    const std::size_t colon = info.find(':');
    out.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(info.substr(colon + 1));
  }
  out.host = literal ? "[" + base::ascii_lower(host) + "]" : base::ascii_lower(host);
  out.port = std::move(port);
  // The path is what stands between the authority and the query or fragment.
  const std::size_t authority = text.find("//") + 2;
  const std::size_t path_at = text.find_first_of("/?#", authority);
  const std::string_view path =
      path_at == std::string_view::npos ? std::string_view() : text.substr(path_at, text.find_first_of("?#", path_at) - path_at);
  out.path = path.empty() ? "/" : std::string(path);
  out.query = range_part(uri.query);
  out.fragment = range_part(uri.fragment);
  return out;
}

std::optional<WrittenUrl> split_written_url(std::string_view text, AuthorityEnd end) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  WrittenUrl out;
  out.scheme = text.substr(0, scheme_end);
  const std::string_view after = text.substr(scheme_end + 3);
  const std::size_t authority_end = after.find_first_of(end == AuthorityEnd::Path ? "/" : "/?#");
  std::string_view authority = after.substr(0, authority_end);
  // rest starts at the delimiter that ended the authority, or is empty when none follows.
  out.rest = after.substr(authority.size());
  // The last '@' ends the user part: "u@v@host:1" gives userinfo "u@v" and server "host:1".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  out.server = authority;
  return out;
}

}  // namespace tw::app
