#include "app/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace tw::app {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a read URL; none when the URL has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<Url> read_url(std::string_view text) {
  // libcurl takes a C string: a NUL would cut the URL short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return Url{std::move(*scheme),
             url_part(url.get(), CURLUPART_USER),
             url_part(url.get(), CURLUPART_PASSWORD),
             base::ascii_lower(*host),
             url_part(url.get(), CURLUPART_PORT),
             url_part(url.get(), CURLUPART_PATH).value_or("/"),
             url_part(url.get(), CURLUPART_QUERY),
             url_part(url.get(), CURLUPART_FRAGMENT)};
}

std::optional<WrittenUrl> split_written_url(std::string_view text, AuthorityEnd end) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  WrittenUrl out;
  out.scheme = text.substr(0, scheme_end);
  const std::string_view after = text.substr(scheme_end + 3);
  const std::size_t authority_end = after.find_first_of(end == AuthorityEnd::Path ? "/" : "/?#");
  std::string_view authority = after.substr(0, authority_end);
  out.rest = after.substr(authority.size());
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  out.server = authority;
  return out;
}

}  // namespace tw::app
