#pragma once
// Outgoing HTTP through libcurl: one easy handle per request, nothing shared between requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/error.h"
#include "base/format.h"
#include "base/result.h"

namespace tw::app {

struct HttpConfig {
  std::string user_agent;                  // set by http_agent
  std::chrono::milliseconds timeout{0};    // overall, from the start to the end of the body; 0: none
  long max_redirects = 10;                 // the client's default; 0 follows none (a redirect is the reply)
  bool error_status_as_reply = false;      // the client's default turns 4xx and 5xx into failures
  std::string redirect_protocols = "https";  // redirects are followed over https only
  std::size_t body_limit = static_cast<std::size_t>(-1);  // bytes kept of the reply body; reading stops past it
  // Told of each piece of the reply body as it is kept, with the announced length when there is one (progress).
  std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)> on_body_chunk;
};

// Sets the one setting every request of the command families shares: the user agent.
HttpConfig& http_agent(HttpConfig& config);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply, names as sent
  std::string body;                                         // at most body_limit bytes
  bool body_over_limit = false;                              // the server sent more than body_limit bytes
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match
};

struct HttpFailure {
  enum class Kind { Timeout, Connect, TooManyRedirects, ErrorStatus, Other };
  Kind kind;
  std::string message;
  long status = 0;  // ErrorStatus only
};

Result<HttpReply, HttpFailure> http_send(const HttpConfig& config, const HttpRequest& request);

// Why one exchange gave no JSON value: no reply at all (the overall time-out included, even after the status
// arrived), a body that cannot be read as UTF-8 text within the limit (or broke off after the status arrived),
// or text that is not JSON. The description is for a message.
struct JsonReplyError {
  enum class Kind { NoReply, Unreadable, NotJson };
  Kind kind;
  std::string description;
};

// The reply body of a finished exchange parsed as JSON, whatever the status.
Result<nlohmann::json, JsonReplyError> json_reply(const Result<HttpReply, HttpFailure>& sent);

// A family's codes and texts for an exchange that gave no JSON value. Each text has one "{}", where the
// description goes.
template <class Code>
struct ReplyErrorTexts {
  Code network;       // no reply at all
  Code bad_response;  // a reply that cannot be read, or is not JSON
  std::string_view no_reply;
  std::string_view unreadable;
  std::string_view not_json;
};

// json_reply, with its failure as the family's error.
template <class Code>
Result<nlohmann::json, CommandError<Code>> json_reply_or_error(const Result<HttpReply, HttpFailure>& sent,
                                                               const ReplyErrorTexts<Code>& texts) {
  auto value = json_reply(sent);
  if (value.ok()) return std::move(value).value();
  const JsonReplyError& e = value.error();
  switch (e.kind) {
    case JsonReplyError::Kind::NoReply: return Err{command_error(texts.network, base::format(texts.no_reply, e.description))};
    case JsonReplyError::Kind::Unreadable:
      return Err{command_error(texts.bad_response, base::format(texts.unreadable, e.description))};
    case JsonReplyError::Kind::NotJson: break;
  }
  return Err{command_error(texts.bad_response, base::format(texts.not_json, e.description))};
}

}  // namespace tw::app
