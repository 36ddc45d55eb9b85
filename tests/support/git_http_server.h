#pragma once
// A git smart-HTTP server on 127.0.0.1 for tests: git's own http-backend behind a small HTTP/1.1 server
// that demands Basic authentication for every request.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_http.h"

namespace tw::test {

struct GitHttpOptions {
  std::filesystem::path project_root;  // the folder whose bare repositories are served
  std::string user = "x-access-token";
  std::string password;                // the one accepted password (the token)
  // Pause before answering a push's pack upload (the slow push).
  std::chrono::milliseconds receive_pack_delay{0};
  // Pause before answering a fetch's or a clone's pack request (the slow pull and clone).
  std::chrono::milliseconds upload_pack_delay{0};
  // false: every request is served without credentials.
  bool require_auth = true;
};

struct GitHttpRequest {
  std::string method;
  std::string target;
  bool authorized = false;  // carried the accepted user and password
  std::string credentials;  // "user:password" as sent, empty without an Authorization header
};

class GitHttpServer {
 public:
  explicit GitHttpServer(GitHttpOptions options);
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>/<name>"
  std::string url(std::string_view name) const;
  std::vector<GitHttpRequest> requests() const;
  int open_connections() const { return open_.load(); }

 private:
  void serve(int fd);

  GitHttpOptions options_;
  std::atomic<int> open_{0};
  mutable std::mutex mu_;
  std::vector<GitHttpRequest> requests_;
  LoopbackListener listener_;  // last: its connections end before the rest goes
};

}  // namespace tw::test
