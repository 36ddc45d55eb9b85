#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace tw::test {

// A loopback GitHub on one server: device codes with a one-second interval, "authorization_pending" for the
// first polls, then the token, and the account behind it (after a few rate-limited answers, if asked).
// Each request is kept with the time it arrived.
struct GithubScript {
  std::vector<int> expires_in{900};  // of each device code in turn, the last one repeated
  int pending_polls = 1;
  int busy_user_answers = 0;
};

class LoopbackGithub {
 public:
  struct Seen {
    std::string method, target, body, authorization;
    std::chrono::steady_clock::time_point at;
  };

  explicit LoopbackGithub(std::string login, GithubScript script = {});

  const std::string& login() const { return login_; }
  const std::string& token() const { return token_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  HttpTestResponse answer(const HttpTestRequest& r);

  const std::string login_, token_;
  const GithubScript script_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::size_t device_codes_ = 0;
  int token_polls_ = 0;
  int busy_user_answers_ = 0;
  HttpServer server_;  // last: it stops before the rest goes
};

}  // namespace tw::test
