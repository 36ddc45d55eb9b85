#pragma once
// The streaming tests' fixture: a served bare repository behind a loopback smart-HTTP server that demands Basic
// authentication, a hermetic git, an application with a connected GitHub account and its token.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/github_account.h"
#include "app/service_endpoints.h"
#include "app/settings_store.h"
#include "commands/git/git_stream.h"
#include "platform/credentials.h"
#include "support/fake_app.h"
#include "support/git_http_server.h"
#include "support/git_setup.h"
#include "support/temp_dir.h"

namespace tw::commands::git {

namespace fs = std::filesystem;
using test::git;
using test::shell_quote;

// Runs a shell command and gives what it printed (both streams); fails the test on a non-zero exit.
inline std::string sh(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

class GitStream : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "served");
    fs::create_directories(root / "work");
    fs::create_directories(root / "app");
    const fs::path seed = root / "seed";
    fs::create_directories(seed);
    git(seed, "init -q");
    test::write_file(seed / "README.md", "hello\n");
    git(seed, "add README.md");
    git(seed, "commit -q -m initial");
    sh("git clone -q --bare " + shell_quote(seed) + " " + shell_quote(root / "served" / "r.git"));
    app->executable = TW_TEST_ASKPASS;
    connect("gho_token");
  }

  void connect(const std::string& token) {
    credentials.put(app::kGithubCredentialService, "octo", token);
    app->store()->set(app::kGithubIdentityKey, {{"login", "octo"}, {"avatarUrl", ""}, {"scopes", {"repo"}}});
  }

  app::GithubEndpoints web_host_of(const test::GitHttpServer& s) const {
    return {"http", "127.0.0.1", "127.0.0.1", static_cast<std::uint16_t>(s.port()), "client"};
  }
  StreamContext context(const test::GitHttpServer& s) { return {app, credentials, web_host_of(s), git_run_registry()}; }

  // A clone made through the command's own path.
  fs::path cloned(const std::string& name) {
    auto r = clone_step(context(server), server.url("r.git"), (root / "work").string(), name, "run-setup-" + name);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return root / "work" / name;
  }

  std::vector<nlohmann::json> lines_of(const std::string& run_id) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app->events())
      if (e.name == git_event_name(run_id)) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }

  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  // A helper in the user's configuration that would keep whatever it is given.
  test::HermeticGitEnv git_env{root / "home", root / "gitconfig",
                               "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = t@example.com\n"
                               "[credential]\n\thelper = store --file " + (root / "stored-creds").string() + "\n"};
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>(root / "app");
  platform::MemoryCredentialStore credentials;
  test::GitHttpServer server{{root / "served", "x-access-token", "gho_token", std::chrono::milliseconds(0)}};
};

}  // namespace tw::commands::git
