/*
 * Sends one HTTP request through a fresh libcurl easy handle and can then parse the reply as JSON.
 * http_send configures the handle from HttpConfig and HttpRequest and points the body and header
 * callbacks at a Transfer on its own stack that holds the growing reply. It then runs the transfer
 * synchronously and maps curl's result code to an HttpFailure kind. json_reply turns that result
 * into parsed JSON or a JsonReplyError. Library-wide curl setup runs once per process, before the
 * first handle is made.
 */
#include "app/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/build_settings.h"
#include "base/text.h"

namespace tw::app {
namespace {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State the callbacks share during one curl_easy_perform: the reply so far, the byte cap, the
// headers of the latest response block, and the handle used to query the announced length.
struct Transfer {
  HttpReply reply;
  std::size_t limit;
  std::vector<std::pair<std::string, std::string>> pending_headers;
  const HttpConfig* config = nullptr;
  CURL* curl = nullptr;
};

void report_chunk(const Transfer& t, std::size_t n) {
  if (!t.config->on_body_chunk || n == 0) return;
  curl_off_t length = -1;
  // The length stays -1 when the server announced none, and that reaches the progress callback as
  // an absent length.
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.config->on_body_chunk(n, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                         : std::nullopt);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = t->limit - t->reply.body.size();
  // Appends never take the body past limit, so room cannot wrap. Handing back fewer bytes than
  // curl gave makes it abort with CURLE_WRITE_ERROR, which http_send accepts as a reply because
  // body_over_limit is set. Example: with limit 10 and 8 bytes kept, a 5-byte chunk keeps 2 and
  // stops.
  if (n > room) {
    t->reply.body.append(data, room);
    t->reply.body_over_limit = true;
    report_chunk(*t, room);
    return 0;  // stop reading: the rest is never held
  }
  t->reply.body.append(data, n);
  report_chunk(*t, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->pending_headers.clear();  // a new reply (after a redirect or 100 Continue) starts
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // The value is everything after the first colon, trimmed; a line without a colon, such as the
    // blank line that ends the block, is skipped.
    t->pending_headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Loopback is always reached directly; the user's own exemptions (read as curl reads them) still hold, since
// setting the list replaces the one curl would take from the environment.
std::string no_proxy_list() {
  constexpr std::string_view kLoopback = "localhost,127.0.0.1,::1";
  const char* user = std::getenv("no_proxy");
  if (user == nullptr) user = std::getenv("NO_PROXY");
  if (user == nullptr || base::trim(user).empty()) return std::string(kLoopback);
  // A lone "*" exempts every host, and only as the whole list.
  if (base::trim(user) == "*") return "*";
  return std::string(kLoopback) + "," + user;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpConfig& http_agent(HttpConfig& config) {
  config.user_agent = build::kUserAgent;
  return config;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

Result<HttpReply, HttpFailure> http_send(const HttpConfig& config, const HttpRequest& request) {
  ensure_curl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Err{HttpFailure{HttpFailure::Kind::Other, "the HTTP client could not be created"}};
  CURL* c = curl.get();
  // t and errbuf live in this frame for the whole perform call, which is as long as the callbacks
  // and curl use them.
  Transfer t{{}, config.body_limit, {}, &config, c};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Only http and https are accepted as the first URL's scheme; redirect targets are limited
  // separately by redirect_protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (!config.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, config.user_agent.c_str());
  if (config.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
  if (config.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, config.max_redirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, config.redirect_protocols.c_str());
  }
  // With FAILONERROR a 4xx or 5xx status ends in CURLE_HTTP_RETURNED_ERROR, which is mapped to
  // ErrorStatus below, instead of coming back as a reply.
  if (!config.error_status_as_reply) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Each append takes the list from the unique_ptr and hands back the head it returns, so the
  // unique_ptr owns the whole list.
  auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  add_header("Expect:");  // no 100-continue round trip
  for (const auto& [k, v] : request.headers) add_header(k + ": " + v);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The body is sent with an explicit size, so it may contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = status;
  // Only the final response block's headers are kept, because on_header clears the list at each
  // status line.
  t.reply.headers = std::move(t.pending_headers);
  // A body cut at the limit is a successful reply flagged body_over_limit, not a failure.
  if (rc == CURLE_WRITE_ERROR && t.reply.body_over_limit) return std::move(t.reply);
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    HttpFailure::Kind kind = HttpFailure::Kind::Other;
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT: kind = HttpFailure::Kind::Timeout; break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: kind = HttpFailure::Kind::Connect; break;
      case CURLE_TOO_MANY_REDIRECTS: kind = HttpFailure::Kind::TooManyRedirects; break;
      case CURLE_HTTP_RETURNED_ERROR: kind = HttpFailure::Kind::ErrorStatus; break;
      default: break;
    }
    // The status is kept so json_reply can tell a reply that had begun from no reply at all.
    return Err{HttpFailure{kind, base::lossy_utf8(message), status}};
  }
  return std::move(t.reply);
}

Result<nlohmann::json, JsonReplyError> json_reply(const Result<HttpReply, HttpFailure>& sent) {
  using Kind = JsonReplyError::Kind;
  if (!sent.ok()) {
    // A status already seen means the reply began and its body failed; the overall time-out, though, is no
    // reply within the limit wherever it strikes, even when the headers came in time.
    const HttpFailure& failure = sent.error();
    // Example: CURLE_HTTP_RETURNED_ERROR with status 404 gives Unreadable, while a refused
    // connection with status 0 gives NoReply.
    const Kind kind =
        failure.kind != HttpFailure::Kind::Timeout && failure.status != 0 ? Kind::Unreadable : Kind::NoReply;
    return Err{JsonReplyError{kind, failure.message}};
  }
  const HttpReply& reply = sent.value();
  // After a cut the kept size equals body_limit, so the message quotes the limit.
  if (reply.body_over_limit)
    return Err{JsonReplyError{Kind::Unreadable, "the reply is longer than " + std::to_string(reply.body.size()) + " bytes"}};
  if (!base::is_valid_utf8(reply.body)) return Err{JsonReplyError{Kind::Unreadable, "the reply is not valid UTF-8"}};
  try {
    return nlohmann::json::parse(reply.body);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the reader's "[json.exception.parse_error.101] " tag: the rest is the readable part.
    if (what.starts_with('[')) {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Err{JsonReplyError{Kind::NotJson, std::string(what)}};
  }
}

}  // namespace tw::app
