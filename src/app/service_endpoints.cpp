#include "app/service_endpoints.h"

#include "app/url.h"
#include "base/build_settings.h"
#include "base/format.h"
#include "base/text.h"

namespace tw::app {
namespace {

std::uint16_t default_port(std::string_view scheme) { return base::ascii_iequals(scheme, "https") ? 443 : 80; }

std::string base_url(const GithubEndpoints& e, const std::string& host) {
  std::string url = e.scheme + "://" + host;
  // Two appends: g++ 12 warns falsely (-Wrestrict) on a literal + a temporary string.
  if (e.port) url.append(":").append(std::to_string(*e.port));
  return url;
}

std::optional<std::uint32_t> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return port;
}

}  // namespace

std::string GithubEndpoints::web_base() const { return base_url(*this, web_host); }
std::string GithubEndpoints::api_base() const { return base_url(*this, api_host); }

bool GithubEndpoints::is_web_url(std::string_view url) const {
  // Compared as written: libcurl would decode escapes in the host and read short IPv4 forms as others.
  const auto written = split_written_url(url);
  if (!written || !base::ascii_iequals(written->scheme, scheme)) return false;
  // A backslash is read as a separator by some URL parsers and not by others: no guessing.
  if (written->userinfo && written->userinfo->find('\\') != std::string_view::npos) return false;
  const std::string_view server = written->server;
  if (server.find('\\') != std::string_view::npos || server.empty() || server.front() == '[') return false;

  std::string_view host = server;
  std::uint32_t given_port = default_port(scheme);
  if (const std::size_t colon = server.find(':'); colon != std::string_view::npos) {
    host = server.substr(0, colon);
    auto parsed = parse_port(server.substr(colon + 1));
    if (!parsed) return false;
    given_port = *parsed;
  }
  return base::ascii_iequals(host, web_host) && given_port == port.value_or(default_port(scheme));
}

ServiceEndpoints compiled_in_service_endpoints() {
  return ServiceEndpoints{
      GithubEndpoints{"https", build::kGithubWebHost, build::kGithubApiHost, std::nullopt, build::kGithubClientId},
      base::format("https://{}/v1/latest", build::kFxHost)};
}

}  // namespace tw::app
