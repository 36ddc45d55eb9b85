#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each request is answered by the handler,
// one connection per request, closed after the reply.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_http.h"

namespace tw::test {

struct HttpTestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};        // wait before the status line
  std::size_t chunk_size = 0;                // send the body in pieces of this size ...
  std::chrono::milliseconds chunk_delay{0};  // ... with this pause between them
  std::optional<std::size_t> content_length;  // announce this length (larger than the body: a truncated reply)
};

class HttpServer {
 public:
  using Handler = std::function<HttpTestResponse(const HttpTestRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;

  int port() const { return listener_.port(); }
  std::string url(std::string_view path = "/") const;
  std::vector<HttpTestRequest> requests() const;

 private:
  void serve(int fd);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<HttpTestRequest> requests_;
  LoopbackListener listener_;  // last: its connections end before the rest goes
};

}  // namespace tw::test
