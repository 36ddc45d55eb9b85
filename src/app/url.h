#pragma once
// Reading URLs: once by the grammar of RFC 3986, and once as they stand in the text, for the comparisons that
// must see exactly what was written (where a user part ends at its last "@", and whatever stands between the
// delimiters).
#include <optional>
#include <string>
#include <string_view>

namespace tw::app {

// An absolute URL with a host, any scheme, read by the grammar of RFC 3986 (uriparser, which loads no network
// library). None when it is no such URL, or its port is past 65535.
struct Url {
  std::string scheme;                    // lower case
  std::optional<std::string> user;       // as written, no percent-decoding
  std::optional<std::string> password;   // as written
  std::string host;                      // ASCII lower case, otherwise as written (escapes kept), IPv6 in brackets
  std::optional<std::string> port;       // decimal ("0443" reads "443"); none when the URL names none
  std::string path;                      // "/" at least
  std::optional<std::string> query;      // without its "?"
  std::optional<std::string> fragment;   // without its "#"
};
std::optional<Url> read_url(std::string_view text);

// Where an authority ends: at the first "/", "?" or "#" (as browsers and RFC 3986 read it), or only at the first
// "/" (as git's remote forms are read here).
enum class AuthorityEnd { PathQueryFragment, Path };

// "scheme://authority..." as it stands in the text, nothing decoded or checked: the scheme is all that stands
// before the first "://", and the user part reaches to the authority's last "@". The views point into the text.
struct WrittenUrl {
  std::string_view scheme;
  std::optional<std::string_view> userinfo;
  std::string_view server;  // host[:port] as written, possibly empty
  std::string_view rest;    // from the end of the authority on
};
std::optional<WrittenUrl> split_written_url(std::string_view text,
                                            AuthorityEnd end = AuthorityEnd::PathQueryFragment);

}  // namespace tw::app
