/*
 * Tests the stored GitHub connection: the identity record kept in the app's settings store, the
 * token kept in the platform credential store under the record's login, and the helpers that fetch
 * the identity, parse the scopes header, store and delete tokens, and decide whether a URL points
 * at the configured web host. identity_verify_step is the central path. It reads the record, looks
 * up the token for its login and asks /user. Depending on the answer it then rewrites the record,
 * moves the token to a new login, removes both, or, when offline, returns the stored record
 * unverified. GithubFixture supplies a local HTTP server, a fake app whose store can be made to
 * fail, and a memory credential store with injectable errors.
 */
#include "commands/github/github_connection.h"

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "commands/github/github_commands.h"
#include "github/github_fixture.h"
#include "runtime/runtime.h"

namespace tw::commands::github {
namespace {

using test::HttpTestRequest;
using test::HttpTestResponse;

using ConnectionTest = GithubFixture;

TEST_F(ConnectionTest, VerifyWithNothingStoredTouchesNeitherStoreNorNetwork) {
  // With no record, verification ends before any credential lookup or request and returns an empty
  // optional.
  auto r = identity_verify_step(*app, credentials, endpoints());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(credentials.calls(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectionTest, VerifyRemovesARecordWithoutToken) {
  connect("alice");
  // Removes the token that connect filed, leaving a record without a token.
  ASSERT_TRUE(credentials.remove(*platform::credential_entry(kGithubCredentialService, "alice")).ok());
  auto r = identity_verify_step(*app, credentials, endpoints());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // The orphaned record is deleted, and no request is sent because there is no token to send.
  EXPECT_FALSE(stored_record());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectionTest, VerifyOfflineGivesTheStoredRecordUnchanged) {
  connect("alice");
  GithubEndpoints offline = endpoints();
  {
    // The server is destroyed at the end of this block, leaving a port that refuses connections.
    test::HttpServer closed([](const HttpTestRequest&) { return HttpTestResponse{}; });
    offline.port = static_cast<std::uint16_t>(closed.port());
  }  // the port is closed now: the connection is refused
  auto r = identity_verify_step(*app, credentials, offline);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->login, "alice");
  EXPECT_EQ((*r)->avatar_url, "old-avatar");
  // A network failure returns the stored record with verified false, and the token is kept.
  EXPECT_FALSE((*r)->verified);
  EXPECT_EQ(credentials.secret(kGithubCredentialService, "alice"), "tok-1");
}

TEST_F(ConnectionTest, VerifyOfARefusedTokenRemovesTokenAndRecord) {
  connect("alice");
  // A 401 is decided by its status alone; the non-JSON body is not parsed.
  on_request([](const HttpTestRequest&) { return HttpTestResponse{401, {}, "not json"}; });
  auto r = identity_verify_step(*app, credentials, endpoints());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(credentials.size(), 0u);
  EXPECT_FALSE(stored_record());
}

TEST_F(ConnectionTest, VerifyOfTheSameLoginRewritesAvatarAndScopes) {
  connect("alice");
  // The scopes header has an empty entry and trailing spaces, which parsing drops and trims.
  on_request([](const HttpTestRequest&) { return user_reply("alice", "repo,  ,gist "); });
  auto r = identity_verify_step(*app, credentials, endpoints());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(to_json(**r).dump(),
            R"({"login":"alice","avatarUrl":"https://avatars/alice","scopes":["repo","gist"],"verified":true})");
  EXPECT_EQ(stored_record()->dump(), R"({"login":"alice","avatarUrl":"https://avatars/alice","scopes":["repo","gist"]})");
  // Saved at once, not only by the delayed save.
  EXPECT_NE(test::read_file(temp / "settings.json").find("https://avatars/alice"), std::string::npos);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/user");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(requests[0].header("User-Agent"), build::kUserAgent);
}

TEST_F(ConnectionTest, VerifyRefilesTheTokenWhenTheLoginChanged) {
  // A change of case only counts as a new login: the token is refiled under the new name and the
  // old entry removed.
  for (const std::string new_login : {"Alice", "bob"}) {
    SCOPED_TRACE(new_login);
    connect("alice");
    on_request([new_login](const HttpTestRequest&) { return user_reply(new_login); });
    auto r = identity_verify_step(*app, credentials, endpoints());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)->login, new_login);
    EXPECT_TRUE((*r)->verified);
    EXPECT_EQ(credentials.secret(kGithubCredentialService, new_login), "tok-1");
    EXPECT_FALSE(credentials.secret(kGithubCredentialService, "alice"));
    EXPECT_EQ((*stored_record())["login"], new_login);
    // Deletes the refiled token so the next iteration starts from a fresh connect.
    ASSERT_TRUE(delete_github_token(credentials, new_login).ok());
  }
}

TEST_F(ConnectionTest, VerifyStopsAtAFailedRefileAndKeepsTheRecord) {
  connect("alice");
  // Writing the token under the new login fails, so the record and the old entry stay as they
  // were.
  credentials.write_error = "the collection is locked";
  on_request([](const HttpTestRequest&) { return user_reply("bob"); });
  auto r = identity_verify_step(*app, credentials, endpoints());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GithubErrorCode::Keychain);
  EXPECT_EQ(r.error().message,
            "The GitHub token could not be saved to this machine's credential store (the collection is locked).");
  EXPECT_EQ((*stored_record())["login"], "alice");
  EXPECT_EQ(credentials.secret(kGithubCredentialService, "alice"), "tok-1");
}

TEST_F(ConnectionTest, IdentityRequestStatuses) {
  struct Case {
    int status;
    GithubErrorCode code;
    std::string message;
  };
  const std::string rate = "GitHub is rate-limiting this app. Wait a minute and try again.";
  // 403 and 429 map to RateLimited; every other non-2xx status, 302 included, is BadResponse
  // naming the status.
  const Case cases[] = {
      {403, GithubErrorCode::RateLimited, rate},
      {429, GithubErrorCode::RateLimited, rate},
      {404, GithubErrorCode::BadResponse, "GitHub answered 404 when asked who this connection belongs to."},
      {500, GithubErrorCode::BadResponse, "GitHub answered 500 when asked who this connection belongs to."},
      {302, GithubErrorCode::BadResponse, "GitHub answered 302 when asked who this connection belongs to."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    connect("alice");
    // The body is not read: an oversized one changes nothing.
    on_request([&c](const HttpTestRequest&) { return HttpTestResponse{c.status, {}, std::string(300000, 'x')}; });
    auto r = identity_verify_step(*app, credentials, endpoints());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ((*stored_record())["avatarUrl"], "old-avatar");
    EXPECT_EQ(credentials.secret(kGithubCredentialService, "alice"), "tok-1");
  }
}

TEST_F(ConnectionTest, IdentityReplyBodies) {
  struct Case {
    std::string body;
    std::string message_start;
  };
  // 262145 bytes is one over the limit and an invalid UTF-8 byte both give "could not be read"; a
  // non-string login counts as missing.
  const Case cases[] = {
      {std::string(262145, ' '), "GitHub's reply could not be read ("},
      {"\xff{}", "GitHub's reply could not be read ("},
      {"<html>", "GitHub's reply was not the JSON this app expects ("},
      {R"({"id": 1})", "GitHub's reply had no login, so the connection could not be completed."},
      {R"({"login": 7})", "GitHub's reply had no login, so the connection could not be completed."},
  };
  for (const auto& c : cases) {
    on_request([&c](const HttpTestRequest&) { return HttpTestResponse{200, {}, c.body}; });
    auto r = fetch_github_identity(endpoints(), "tok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, GithubErrorCode::BadResponse);
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
  }
  // Just under the limit is read; a missing avatar is the empty text and a missing header no scopes.
  std::string padded = R"({"login":"a")" + std::string(262144 - 13, ' ') + "}";
  ASSERT_EQ(padded.size(), 262144u);
  on_request([&](const HttpTestRequest&) { return HttpTestResponse{200, {}, padded}; });
  auto r = fetch_github_identity(endpoints(), "tok");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)->login, "a");
  EXPECT_EQ((*r)->avatar_url, "");
  EXPECT_TRUE((*r)->scopes.empty());
}

TEST(ParseScopes, SplitsTrimsAndRefusesOddBytes) {
  // Splits on commas, trims spaces and tabs, and drops empty entries; any control or non-ASCII
  // byte empties the whole result.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"repo, read:org", {"repo", "read:org"}},
      {"repo,,gist", {"repo", "gist"}},
      {"\t repo \t, gist", {"repo", "gist"}},
      {"", {}},
      {" , ", {}},
      {"repo, caf\xc3\xa9", {}},
      {"repo,\x01gist", {}},
  };
  for (const auto& [header, scopes] : cases) EXPECT_EQ(parse_scopes(header), scopes) << header;
}

TEST_F(ConnectionTest, AnUnprintableTokenNeverReachesAHeader) {
  // CR/LF, NUL and non-ASCII bytes in a token are rejected before any connection, as a Network
  // error.
  for (const std::string& token : std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\n", std::string("t\0k", 3), "caf\xc3\xa9"}) {
    auto r = fetch_github_identity(endpoints(), token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, GithubErrorCode::Network);
    EXPECT_EQ(r.error().message,
              "Could not reach GitHub (the token is not a valid header value). Check the connection and try again.");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectionTest, RedirectsAreFollowedOverHttpsOnly) {
  const std::string elsewhere = server.url("/elsewhere");
  on_request([&](const HttpTestRequest& request) {
    // The redirect points at the server's own plain-http URL, which is not followed: only one
    // request arrives.
    if (request.target == "/user") return HttpTestResponse{302, {{"Location", elsewhere}}, ""};
    return user_reply("mallory");
  });
  auto r = fetch_github_identity(endpoints(), "tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GithubErrorCode::Network);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ConnectionTest, StoredRecordShapes) {
  using Value = app::SettingsStore::Value;
  // Only an object with a non-empty string login yields an identity. A wrong-type avatar reads as
  // empty, a scopes array keeps only its strings, non-array scopes read as none, and a stored
  // verified flag is ignored.
  const std::pair<Value, std::optional<std::string>> cases[] = {
      {Value("alice"), std::nullopt},
      {Value::array({"alice"}), std::nullopt},
      {Value{{"avatarUrl", "x"}}, std::nullopt},
      {Value{{"login", 5}}, std::nullopt},
      {Value{{"login", ""}}, std::nullopt},
      {Value{{"login", "alice"}}, R"({"login":"alice","avatarUrl":"","scopes":[],"verified":false})"},
      {Value{{"login", "alice"}, {"avatarUrl", 3}, {"scopes", {"repo", 1, nullptr, "gist"}}},
       R"({"login":"alice","avatarUrl":"","scopes":["repo","gist"],"verified":false})"},
      {Value{{"login", "alice"}, {"avatarUrl", "a"}, {"scopes", "repo"}, {"verified", true}},
       R"({"login":"alice","avatarUrl":"a","scopes":[],"verified":false})"},
  };
  for (const auto& [record, expected] : cases) {
    app->store()->set(app::kGithubIdentityKey, record);
    auto r = read_github_identity(*app);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->has_value() ? std::optional(to_json(**r).dump()) : std::nullopt, expected) << record.dump();
  }
}

TEST_F(ConnectionTest, StoreFailuresAreStoreUnreadable) {
  app->store_error = "the file is damaged";
  // Both the plain read and the verify path report a store failure with its text in parentheses.
  for (auto r : {identity_step(*app), identity_verify_step(*app, credentials, endpoints())}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, GithubErrorCode::StoreUnreadable);
    EXPECT_EQ(r.error().message, "The app's settings could not be read (the file is damaged).");
  }
}

TEST_F(ConnectionTest, CredentialFailuresAreKeychain) {
  connect("alice");
  credentials.read_error = "the service is not running";
  auto r = read_github_token(*app, credentials);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GithubErrorCode::Keychain);
  EXPECT_EQ(r.error().message,
            "This machine's credential store refused to hand back the GitHub token (the service is not running).");

  credentials.remove_error = "no reply";
  auto d = delete_github_token(credentials, "alice");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "The GitHub token could not be removed from this machine's credential store (no reply).");
}

TEST_F(ConnectionTest, EntryLimitsAreCheckedBeforeTheStore) {
  // 514 bytes is one over the 513-byte user-name limit and is refused before the store is touched.
  const std::string long_login(514, 'a');
  auto stored = store_github_token(credentials, long_login, "tok");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().code, GithubErrorCode::Keychain);
  EXPECT_EQ(stored.error().message,
            "This machine's credential store could not be opened (the user name is longer than 513 bytes).");

  EXPECT_TRUE(store_github_token(credentials, std::string(513, 'a'), std::string(1280, 't')).ok());
  // The exact limits, 513 bytes and 1280 units, are accepted, which is the store's one call so
  // far.
  EXPECT_EQ(credentials.calls(), 1u);
  auto big = store_github_token(credentials, "alice", std::string(1281, 't'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "The GitHub token could not be saved to this machine's credential store (the secret "
                                 "is longer than 1280 UTF-16 code units).");
  // The count is unchanged, so the oversized secret was rejected before reaching the store.
  EXPECT_EQ(credentials.calls(), 1u);

  // Deleting what is not there is done.
  EXPECT_TRUE(delete_github_token(credentials, "nobody").ok());
}

TEST_F(ConnectionTest, DeletingAbsentRecordStillSaves) {
  ASSERT_TRUE(delete_github_identity(*app).ok());
  // Deleting a record that is not there still writes the settings file, which holds an empty
  // object.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(temp / "settings.json")), nlohmann::json::object());
}

TEST(GithubEndpointsWebUrl, OnlyTheWebHostOverItsScheme) {
  const GithubEndpoints production{"https", "github.com", "api.github.com", std::nullopt, "id"};
  // Scheme and host match without regard to case, user info before the last '@' is allowed, and
  // only the scheme's default port 443 may be written. Other schemes, ports, host spellings and
  // scp-style or local paths are refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/o/r.git", true},
      {"HTTPS://GitHub.com/o/r", true},
      {"https://x-access-token@github.com/o/r", true},
      {"https://github.com:443/o/r", true},
      {"https://github.com", true},
      {"http://github.com/o/r", false},
      {"https://github.com:8443/o/r", false},
      {"https://github.com.evil.net/o/r", false},
      {"https://evil.net/github.com/o/r", false},
      {"https://evil.net\\@github.com/o/r", false},
      {"https://github.com@evil.net/o/r", false},
      {"git@github.com:o/r.git", false},
      {"ssh://git@github.com/o/r", false},
      {"/srv/git/r.git", false},
      {"https://[::1]/o/r", false},
      {"https://github.com:/o/r", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(production.is_web_url(url), expected) << url;

  const GithubEndpoints loopback{"http", "127.0.0.1", "127.0.0.1", 4567, "id"};
  // With an explicit port configured, the URL must carry that same port; leaving it out does not
  // count as a match.
  EXPECT_TRUE(loopback.is_web_url("http://127.0.0.1:4567/r.git"));
  EXPECT_FALSE(loopback.is_web_url("http://127.0.0.1/r.git"));
  EXPECT_FALSE(loopback.is_web_url("http://127.0.0.1:4568/r.git"));
}

// The host and port are compared as written: no escape decoded, no number form or trailing dot read away.
TEST(GithubEndpointsWebUrl, OddSpellingsOfTheHost) {
  const GithubEndpoints production{"https", "github.com", "api.github.com", std::nullopt, "id"};
  // Leading zeros in the port are read as a number (0443 is 443), and '?' or '#' end the host. In
  // "x?@github.com" the host is therefore x. Ports over 65535, spaces, escapes, a trailing dot and
  // misplaced slashes are refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://GITHUB.COM:0443/o/r", true},
      {"https://a@b@github.com/o/r", true},
      {"https://x:y@github.com/o/r", true},
      {"https://@github.com/o/r", true},
      {"https://github.com?x", true},
      {"https://github.com#x", true},
      {"https://github.com/o r", true},
      {"https://github.com./o/r", false},
      {"https://gith%75b.com/o/r", false},
      {"https://x?@github.com/o/r", false},
      {"https://github.com:99999/o/r", false},
      {"https://github.com:443443/o/r", false},
      {"https://github.com: 443/o/r", false},
      {"https://github.com /o/r", false},
      {"https:///github.com/o/r", false},
      {"https:/github.com/o/r", false},
      {"https://github.com\\x/o/r", false},
      {"https://", false},
      {"xhttps://github.com/o/r", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(production.is_web_url(url), expected) << url;

  const GithubEndpoints loopback{"http", "127.0.0.1", "127.0.0.1", 4567, "id"};
  // 04567 matches port 4567, but the short form 127.1 and the IPv6 loopback are other spellings
  // and do not match.
  EXPECT_TRUE(loopback.is_web_url("http://127.0.0.1:04567/r.git"));
  EXPECT_FALSE(loopback.is_web_url("http://127.1:4567/r.git"));
  EXPECT_FALSE(loopback.is_web_url("http://[::1]:4567/r.git"));
}

TEST(GithubCommands, IdentityCommandShowsTheStoredRecord) {
  test::TempDir temp;
  auto app = std::make_shared<test::FakeApp>(temp.path());
  auto none = runtime::block_on(github_identity({app, {}}));
  EXPECT_TRUE(none.ok);
  // The command answers the JSON literal null when no record is stored.
  EXPECT_EQ(none.json_text, "null");
  app->store()->set(app::kGithubIdentityKey, {{"login", "alice"}, {"avatarUrl", "a"}, {"scopes", {"repo"}}});
  auto some = runtime::block_on(github_identity({app, {}}));
  EXPECT_EQ(some.json_text, R"({"login":"alice","avatarUrl":"a","scopes":["repo"],"verified":false})");
  app->store_error = "gone";
  auto failed = runtime::block_on(github_identity({app, {}}));
  EXPECT_FALSE(failed.ok);
  // A failing store turns the command's result into ok false with a JSON code and message.
  EXPECT_EQ(failed.json_text, R"({"code":"STORE_UNREADABLE","message":"The app's settings could not be read (gone)."})");
}

}  // namespace
}  // namespace tw::commands::github
