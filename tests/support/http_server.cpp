/*
 * Answers each loopback connection with one scripted reply: serve reads a single request, records
 * it under the mutex, asks the handler for a response and writes it with Connection: close. The
 * initial delay and the pauses between body pieces end early once the listener is stopping, so
 * shutdown does not wait on them.
 */
#include "support/http_server.h"

#include <thread>

namespace tw::test {
namespace {

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    // Any other code is still sent, with "Status" as its reason text.
    default: return "Status";
  }
}

void pause(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

HttpServer::HttpServer(Handler handler)
    : handler_(std::move(handler)), listener_([this](int fd) { serve(fd); }) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<HttpTestRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::serve(int fd) {
  const auto& stopping = listener_.stopping();
  auto read = read_http_request(fd, stopping);
  if (!read) return;
  const HttpTestRequest& req = *read;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }

  HttpTestResponse res = handler_(req);
  pause(res.delay, stopping);
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_of(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  // content_length overrides the real size: announcing 100 with a 40-byte body sends 40 bytes and
  // closes.
  out += "Content-Length: " + std::to_string(res.content_length.value_or(res.body.size())) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out)) return;
  if (res.chunk_size == 0) {
    send_all(fd, res.body);
    return;
  }
  // With chunk_size 10 and a 25-byte body, pieces of 10, 10 and 5 are sent, each followed by
  // chunk_delay; substr clamps the last piece.
  for (std::size_t i = 0; i < res.body.size() && !stopping; i += res.chunk_size) {
    if (!send_all(fd, std::string_view(res.body).substr(i, res.chunk_size))) return;
    pause(res.chunk_delay, stopping);
  }
}

}  // namespace tw::test
