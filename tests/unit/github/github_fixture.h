#pragma once
// A connection under test: a fake application, an in-memory credential store and a scripted GitHub.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "commands/github/github_connection.h"
#include "platform/credentials.h"
#include "support/fake_app.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tw::commands::github {

class GithubFixture : public ::testing::Test {
 protected:
  using Handler = std::function<test::HttpTestResponse(const test::HttpTestRequest&)>;

  GithubFixture()
      : app(std::make_shared<test::FakeApp>(temp.path())),
        server([this](const test::HttpTestRequest& request) {
          Handler handler;
          {
            std::lock_guard lock(mu_);
            handler = handler_;
          }
          return handler ? handler(request) : test::HttpTestResponse{404, {}, "{}"};
        }) {}

  void on_request(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  GithubEndpoints endpoints() const {
    return GithubEndpoints{"http", "127.0.0.1", "127.0.0.1", static_cast<std::uint16_t>(server.port()), "client-1"};
  }

  // A store entry and an identity record for `login`, as a finished sign-in leaves them.
  void connect(const std::string& login, const std::string& token = "tok-1") {
    credentials.put(kGithubCredentialService, login, token);
    app::SettingsStore::Value record = {{"login", login}, {"avatarUrl", "old-avatar"}, {"scopes", {"old"}}};
    app->store()->set(app::kGithubIdentityKey, record);
  }

  std::optional<app::SettingsStore::Value> stored_record() { return app->store()->get(app::kGithubIdentityKey); }

  static test::HttpTestResponse user_reply(const std::string& login, std::string scopes = "repo, read:org") {
    nlohmann::json body = {{"login", login}, {"avatar_url", "https://avatars/" + login}};
    return {200, {{"Content-Type", "application/json"}, {"X-OAuth-Scopes", std::move(scopes)}}, body.dump()};
  }

  // The script lives before the server, so it outlives the server's threads.
  std::mutex mu_;
  Handler handler_;
  test::TempDir temp;
  std::shared_ptr<test::FakeApp> app;
  platform::MemoryCredentialStore credentials;
  test::HttpServer server;
};

}  // namespace tw::commands::github
