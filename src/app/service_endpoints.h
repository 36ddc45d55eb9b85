#pragma once
// Where the outside services are. The program carries the build's values from its start-up; only test
// programs hand in loopback ones. Nothing read at run time (no environment variable, no setting) changes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::app {

struct GithubEndpoints {
  std::string scheme = "https";
  std::string web_host;                // the device flow's host, also named in messages
  std::string api_host;                // the REST API's host
  std::optional<std::uint16_t> port;   // none: the scheme's default port
  std::string client_id;               // the OAuth client id; empty: sign-in is not configured

  std::string web_base() const;  // scheme://web_host[:port]
  std::string api_base() const;
  // Whether a remote URL is on the web host: this scheme (letter case aside), this host, this port (an
  // https URL may spell out 443), user information allowed.
  bool is_web_url(std::string_view url) const;
};

struct ServiceEndpoints {
  GithubEndpoints github;
  std::string fx_latest_url;  // the exchange-rate service's latest-rates endpoint, without a query
};

// https on the build's GitHub web and API hosts with the build's client id, and the build's rates host.
ServiceEndpoints compiled_in_service_endpoints();

}  // namespace tw::app
