#pragma once
// What the loopback test servers share: a listener on 127.0.0.1 that serves each connection on a thread
// of its own, and the reading of one HTTP/1.1 request.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tw::test {

struct HttpTestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// Listens on a free port of 127.0.0.1; each accepted connection goes to serve on a thread of its own and is
// closed when serve returns. The destructor stops accepting and waits for every connection's thread.
class LoopbackListener {
 public:
  using Serve = std::function<void(int fd)>;
  explicit LoopbackListener(Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // Set once the destructor runs: connection threads end their waits on it.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  void accept_loop();

  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

bool send_all(int fd, std::string_view data);

// Reads one request: the head, then a body by Content-Length or in chunks, answering "Expect: 100-continue".
// None at the end of the connection or once stopping is set.
std::optional<HttpTestRequest> read_http_request(int fd, const std::atomic<bool>& stopping);

}  // namespace tw::test
