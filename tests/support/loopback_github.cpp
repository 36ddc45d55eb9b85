/*
 * Plays GitHub's device login and /user endpoints on an HttpServer: answer logs every request,
 * then scripts the device code, token polling and /user replies from counters kept under the
 * mutex. The token holds the process id; any other target, or /user without that bearer token,
 * gets 401.
 */
#include "support/loopback_github.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unistd.h>
#include <utility>

namespace tw::test {

using json = nlohmann::json;

LoopbackGithub::LoopbackGithub(std::string login, GithubScript script)
    : login_(std::move(login)), token_("gho_e2e_" + std::to_string(::getpid())), script_(std::move(script)),
      server_([this](const HttpTestRequest& r) { return answer(r); }) {}

HttpTestResponse LoopbackGithub::answer(const HttpTestRequest& r) {
  const std::vector<std::pair<std::string, std::string>> json_type{{"Content-Type", "application/json"}};
  std::lock_guard lock(mu_);
  seen_.push_back({r.method, r.target, r.body, r.header("Authorization").value_or(""), std::chrono::steady_clock::now()});
  if (r.target == "/login/device/code") {
    // Each device-code request takes the next expires_in entry and reuses the last once they run
    // out: with {5, 900} the third request still gets 900. The list must not be empty.
    const int expires = script_.expires_in[std::min(device_codes_++, script_.expires_in.size() - 1)];
    return {200, json_type,
            json{{"device_code", "dev-code-e2e"}, {"user_code", "WDJB-MJHT"}, {"verification_uri", base() + "/login/device"},
                 {"interval", 1}, {"expires_in", expires}}.dump()};
  }
  if (r.target == "/login/oauth/access_token") {
    // With pending_polls 2, the first two polls are told to wait and the third gets the token.
    if (++token_polls_ <= script_.pending_polls) return {200, json_type, R"({"error":"authorization_pending"})"};
    return {200, json_type, json{{"access_token", token_}, {"token_type", "bearer"}, {"scope", "repo"}}.dump()};
  }
  // The first busy_user_answers /user requests get 429 whatever their credentials.
  if (r.target == "/user" && busy_user_answers_ < script_.busy_user_answers) {
    ++busy_user_answers_;
    return {429, json_type, R"({"message":"API rate limit exceeded"})"};
  }
  if (r.target == "/user" && r.header("Authorization") == "Bearer " + token_) {
    auto headers = json_type;
    headers.emplace_back("X-OAuth-Scopes", "repo, read:org");
    return {200, headers, json{{"login", login_}, {"avatar_url", base() + "/avatar.png"}}.dump()};
  }
  return {401, json_type, R"({"message":"Bad credentials"})"};
}

}  // namespace tw::test
