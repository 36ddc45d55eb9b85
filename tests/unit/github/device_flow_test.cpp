/*
 * Tests the device sign-in flow from start to finish: starting a flow, polling it until GitHub
 * approves, refuses or lets it expire, and disconnecting. A local test server answers the
 * device-code, access-token and /user paths from a script, and each test drives device_start_step
 * and device_poll_step with one PendingFlowSlot shared between them. As the replacement test
 * shows, a later start makes the earlier flow id unknown. The tests check the JSON each step
 * returns, the error codes and messages, the form bodies sent, and whether the token, the stored
 * identity record and the slot are kept or cleared after each outcome.
 */
#include "commands/github/device_flow.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <regex>

#include "base/build_settings.h"
#include "commands/github/github_commands.h"
#include "github/github_fixture.h"
#include "runtime/runtime.h"

namespace tw::commands::github {
namespace {

using namespace std::chrono_literals;
using test::HttpTestRequest;
using test::HttpTestResponse;

// Any status can carry a JSON body, so the same helper builds both successful replies and the
// 400/500 error replies the flow must read.
HttpTestResponse json_reply(int status, const nlohmann::json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump()};
}

// Baseline device-code reply with interval 5 and expires_in 900; tests erase or overwrite one
// field at a time to probe the parsing rules.
nlohmann::json device_code_reply() {
  return {{"device_code", "dev-1"}, {"user_code", "ABCD-1234"}, {"verification_uri", "https://example/device"},
          {"interval", 5}, {"expires_in", 900}};
}

// Scripts the local server per test and keeps the slot that carries a started flow into later
// polls.
class DeviceFlowTest : public GithubFixture {
 protected:
  // Scripts the device-code reply and the token replies in order (the last one repeats), and /user.
  void script(nlohmann::json start, std::vector<HttpTestResponse> token_replies) {
    // The request handler takes the same mutex, so rescripting between loop iterations cannot
    // interleave with a reply being built.
    std::lock_guard lock(script_mu_);
    start_reply_ = json_reply(200, std::move(start));
    token_replies_ = std::move(token_replies);
    on_request([this](const HttpTestRequest& request) {
      std::lock_guard lock(script_mu_);
      if (request.target == kDeviceCodePath) return start_reply_;
      if (request.target == kAccessTokenPath) {
        // Precondition: token_replies must not be empty. The front reply is copied before it may
        // be erased, so for {A, kPending} the first poll gets A and every later poll gets
        // kPending.
        HttpTestResponse reply = token_replies_.front();
        if (token_replies_.size() > 1) token_replies_.erase(token_replies_.begin());
        return reply;
      }
      if (request.target == "/user") return user_reply;
      // Paths the script does not know get a 404 with an empty JSON object.
      return HttpTestResponse{404, {}, "{}"};
    });
  }

  // A failed start is reported through EXPECT and answered with a default DeviceStart, so the
  // calling test carries on with an empty flow id.
  DeviceStart start() {
    auto r = device_start_step(endpoints(), slot);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : DeviceStart{};
  }
  Result<DevicePoll, GithubError> poll(const std::string& id) {
    return device_poll_step(*app, credentials, endpoints(), slot, id);
  }
  // Counts only access-token requests, which lets tests prove a poll answered locally or that
  // GitHub was asked a given number of times.
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == kAccessTokenPath;
    return n;
  }

  // Outlives each loop iteration within a test, so a start in one iteration replaces the flow left
  // by the previous one.
  PendingFlowSlot slot;
  // Read by the handler when /user is requested, so a test can reassign it before polling to
  // change the identity answer.
  HttpTestResponse user_reply = GithubFixture::user_reply("octo", "repo");
  std::mutex script_mu_;
  HttpTestResponse start_reply_;
  std::vector<HttpTestResponse> token_replies_;
};

// A 400 status whose error text is authorization_pending; the poll goes by the text, so this still
// reads as pending.
const HttpTestResponse kPending = json_reply(400, {{"error", "authorization_pending"}});

TEST_F(DeviceFlowTest, StartSendsTheFormAndRemembersTheFlow) {
  script(device_code_reply(), {kPending});
  const DeviceStart s = start();
  // Flow ids take the form gh-<digits>-<digits>.
  EXPECT_TRUE(std::regex_match(s.flow_id, std::regex("gh-[0-9]+-[0-9]+"))) << s.flow_id;
  nlohmann::ordered_json expected = to_json(s);
  // The expected text fixes both the camelCase key names and their order in the serialized start.
  EXPECT_EQ(expected.dump(), R"({"flowId":")" + s.flow_id +
                                 R"(","userCode":"ABCD-1234","verificationUri":"https://example/device",)"
                                 R"("intervalSeconds":5,"expiresInSeconds":900})");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  // client_id and scope come from the fixture's endpoints and are sent form-encoded.
  EXPECT_EQ(request.body, "client_id=client-1&scope=repo");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");

  auto p = poll(s.flow_id);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(to_json(*p).dump(), R"({"state":"PENDING"})");  // a 400 with an error text is read by the text
  // The grant type is percent-encoded in the form, so each colon becomes %3A.
  EXPECT_EQ(server.requests().back().body,
            "client_id=client-1&device_code=dev-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST_F(DeviceFlowTest, StartIntervalAndExpiryRules) {
  struct Case {
    nlohmann::json interval;  // null: left out
    std::uint64_t expected;
  };
  // Traced rules: a missing, zero, negative, string or fractional interval (7.0 included) gives 5,
  // 3 is raised to 5, and integers of at least 5 (6, 30) are kept.
  const Case intervals[] = {{nullptr, 5}, {0, 5}, {3, 5}, {5, 5}, {6, 6}, {7.0, 5}, {-4, 5}, {"9", 5}, {30, 30}};
  for (const auto& c : intervals) {
    nlohmann::json reply = device_code_reply();
    if (c.interval.is_null()) reply.erase("interval"); else reply["interval"] = c.interval;
    script(reply, {kPending});
    EXPECT_EQ(start().interval_seconds, c.expected) << c.interval.dump();
  }
  // A missing, negative or fractional expiry falls back to 900, while 0 and the largest 64-bit
  // value are kept as given.
  const std::pair<nlohmann::json, std::uint64_t> expiries[] = {
      {nullptr, 900}, {0, 0}, {60, 60}, {-1, 900}, {1.5, 900}, {std::numeric_limits<std::uint64_t>::max(),
                                                                 std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& [given, expected] : expiries) {
    nlohmann::json reply = device_code_reply();
    if (given.is_null()) reply.erase("expires_in"); else reply["expires_in"] = given;
    script(reply, {kPending});
    EXPECT_EQ(start().expires_in_seconds, expected) << given.dump();
  }
}

TEST_F(DeviceFlowTest, ExpiryIsClampedNeverOverflowed) {
  const auto now = std::chrono::steady_clock::now();
  // Adding the largest count saturates at time_point::max instead of wrapping around.
  EXPECT_EQ(expiry_after(now, std::numeric_limits<std::uint64_t>::max()), std::chrono::steady_clock::time_point::max());
  // 9,300,000,000 seconds is beyond what a signed 64-bit nanosecond count can hold (about 9.22e9
  // s), so on such a clock this also clamps.
  EXPECT_EQ(expiry_after(now, 9'300'000'000ULL), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(expiry_after(now, 60), now + 60s);

  // A flow with an endless code is polled normally.
  nlohmann::json reply = device_code_reply();
  reply["expires_in"] = std::numeric_limits<std::uint64_t>::max();
  script(reply, {kPending});
  auto p = poll(start().flow_id);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->state, DevicePoll::State::Pending);
}

TEST_F(DeviceFlowTest, LocalExpiryAnswersWithoutGithubAndKeepsTheFlow) {
  nlohmann::json reply = device_code_reply();
  // An expiry of 0 makes the flow already expired when it is first polled.
  reply["expires_in"] = 0;
  script(reply, {kPending});
  const auto id = start().flow_id;
  for (int i = 0; i < 2; ++i) {
    auto p = poll(id);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code, GithubErrorCode::Expired);
    EXPECT_EQ(p.error().message, "The sign-in code expired. Start again for a fresh one.");
  }
  // No token request reached the server, so the expiry was decided from the local deadline alone.
  EXPECT_EQ(token_requests(), 0u);
  // An expired flow stays in the slot; only a new start replaces it.
  EXPECT_FALSE(slot.empty());
}

TEST_F(DeviceFlowTest, StartFailures) {
  struct Case {
    HttpTestResponse reply;
    std::string message;
  };
  // The first message continues with parser detail, which is why the check below uses starts_with.
  // A verification_uri of the wrong type counts as missing.
  const Case cases[] = {
      {{500, {}, "<html>oops</html>"}, "GitHub's reply was not the JSON this app expects ("},
      {json_reply(400, {{"error", "unauthorized_client"}}), "GitHub answered 400 when asked to start the sign-in."},
      {json_reply(200, {{"user_code", "A"}, {"verification_uri", "v"}}),
       "GitHub's reply had no device_code, so the connection could not be completed."},
      {json_reply(200, {{"device_code", "d"}, {"verification_uri", "v"}}),
       "GitHub's reply had no user_code, so the connection could not be completed."},
      {json_reply(200, {{"device_code", "d"}, {"user_code", "u"}, {"verification_uri", 3}}),
       "GitHub's reply had no verification_uri, so the connection could not be completed."},
  };
  for (const auto& c : cases) {
    // Captures the case by reference; the request completes within this iteration, so the
    // reference stays valid.
    on_request([&c](const HttpTestRequest&) { return c.reply; });
    auto r = device_start_step(endpoints(), slot);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, GithubErrorCode::BadResponse);
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    // A failed start leaves nothing in the slot.
    EXPECT_TRUE(slot.empty());
  }
}

TEST_F(DeviceFlowTest, ANewStartReplacesTheOldFlow) {
  script(device_code_reply(), {kPending});
  const auto first = start().flow_id;
  const auto second = start().flow_id;
  EXPECT_NE(first, second);
  auto old = poll(first);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().code, GithubErrorCode::NoFlow);
  EXPECT_EQ(old.error().message, "That sign-in is no longer running. Start it again.");
  EXPECT_TRUE(poll(second).ok());
  // An id that was never issued gets the same NoFlow answer as a replaced one.
  auto never = poll("gh-1-1");
  EXPECT_EQ(never.error().code, GithubErrorCode::NoFlow);
}

TEST_F(DeviceFlowTest, SlowDownIntervals) {
  // Traced: 3 is raised to the floor of 5; 6 and 12 are kept; a fractional, missing or non-numeric
  // interval adds 5 to the start's interval of 5, giving 10. The fifth and sixth replies both give
  // 10, so the increase is not cumulative. The sixth reply also shows that the error text, not the
  // 200 status, selects slow_down.
  const std::pair<HttpTestResponse, std::uint64_t> cases[] = {
      {json_reply(400, {{"error", "slow_down"}, {"interval", 3}}), 5},
      {json_reply(400, {{"error", "slow_down"}, {"interval", 6}}), 6},  // the least interval kept as given
      {json_reply(400, {{"error", "slow_down"}, {"interval", 12}}), 12},
      {json_reply(400, {{"error", "slow_down"}, {"interval", 12.5}}), 10},
      {json_reply(400, {{"error", "slow_down"}}), 10},
      {json_reply(200, {{"error", "slow_down"}}), 10},  // not 15: the agreed interval is not changed
  };
  std::vector<HttpTestResponse> replies;
  for (const auto& c : cases) replies.push_back(c.first);
  script(device_code_reply(), replies);
  const auto id = start().flow_id;
  for (const auto& [reply, expected] : cases) {
    auto p = poll(id);
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(to_json(*p).dump(), R"({"state":"SLOW_DOWN","intervalSeconds":)" + std::to_string(expected) + "}");
  }
  // Adding 5 to the largest 64-bit interval saturates instead of wrapping.
  EXPECT_EQ(slow_down_interval(nlohmann::json::object(), std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(DeviceFlowTest, AnswersThatEndTheFlow) {
  struct Case {
    std::string error;
    GithubErrorCode code;
    std::string message;
  };
  // Each of these errors removes the flow, so a second poll with the same id gets NoFlow. The
  // denial message names the fixture's web host.
  const Case cases[] = {
      {"expired_token", GithubErrorCode::Expired, "The sign-in code expired. Start again for a fresh one."},
      {"access_denied", GithubErrorCode::Denied, "The sign-in was cancelled on 127.0.0.1."},
      {"unsupported_grant_type", GithubErrorCode::BadResponse, "GitHub refused the sign-in (unsupported_grant_type)."},
  };
  for (const auto& c : cases) {
    script(device_code_reply(), {json_reply(200, {{"error", c.error}})});
    const auto id = start().flow_id;
    auto p = poll(id);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code, c.code);
    EXPECT_EQ(p.error().message, c.message);
    EXPECT_EQ(poll(id).error().code, GithubErrorCode::NoFlow);
  }
}

TEST_F(DeviceFlowTest, AnswersThatKeepTheFlow) {
  struct Case {
    HttpTestResponse reply;
    GithubErrorCode code;
    std::string message;
  };
  // These failures leave the flow running; the second scripted reply (pending) then lets the next
  // poll succeed.
  const Case cases[] = {
      {json_reply(200, {{"token_type", "bearer"}}), GithubErrorCode::BadResponse,
       "GitHub's reply had no access_token, so the connection could not be completed."},
      {json_reply(500, {{"message", "boom"}}), GithubErrorCode::BadResponse,
       "GitHub answered 500 while completing the sign-in."},
      {{200, {}, "not json"}, GithubErrorCode::BadResponse, "GitHub's reply was not the JSON this app expects ("},
  };
  for (const auto& c : cases) {
    script(device_code_reply(), {c.reply, kPending});
    const auto id = start().flow_id;
    auto p = poll(id);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code, c.code);
    EXPECT_TRUE(p.error().message.starts_with(c.message)) << p.error().message;
    EXPECT_TRUE(poll(id).ok());
  }
}

TEST_F(DeviceFlowTest, ApprovedStoresTokenThenIdentity) {
  // Pending first, then a token: the second poll exchanges it, fetches /user with it, files it
  // under the returned login, writes the record without the verified flag and empties the slot.
  script(device_code_reply(), {kPending, json_reply(200, {{"access_token", "gho_new"}, {"token_type", "bearer"}})});
  const auto id = start().flow_id;
  EXPECT_EQ(poll(id)->state, DevicePoll::State::Pending);
  auto p = poll(id);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(to_json(*p).dump(),
            R"({"state":"CONNECTED","identity":{"login":"octo","avatarUrl":"https://avatars/octo","scopes":["repo"],)"
            R"("verified":true}})");
  EXPECT_EQ(credentials.secret(kGithubCredentialService, "octo"), "gho_new");
  EXPECT_EQ(stored_record()->dump(), R"({"login":"octo","avatarUrl":"https://avatars/octo","scopes":["repo"]})");
  // The last request was the /user lookup, sent with the newly issued token.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer gho_new");
  EXPECT_TRUE(slot.empty());
}

TEST_F(DeviceFlowTest, ATokenGithubRefusesIsUnauthorized) {
  // /user refuses the fresh token with 401: nothing is stored and the flow stays so the user can
  // retry.
  user_reply = {401, {}, ""};
  script(device_code_reply(), {json_reply(200, {{"access_token", "gho_new"}})});
  const auto id = start().flow_id;
  auto p = poll(id);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code, GithubErrorCode::Unauthorized);
  EXPECT_EQ(p.error().message, "GitHub issued a token and then refused it. Try connecting again.");
  EXPECT_FALSE(slot.empty());
  EXPECT_EQ(credentials.size(), 0u);
}

TEST_F(DeviceFlowTest, ARecordThatCannotBeWrittenKeepsTokenAndFlow) {
  script(device_code_reply(), {json_reply(200, {{"access_token", "gho_new"}})});
  const auto id = start().flow_id;
  // Makes the record write fail after the token has already been filed.
  app->store_error = "the disk is full";
  auto p = poll(id);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code, GithubErrorCode::StoreUnreadable);
  EXPECT_EQ(credentials.secret(kGithubCredentialService, "octo"), "gho_new");
  EXPECT_FALSE(slot.empty());
  app->store_error.reset();
  // Once the store works again, the same flow id reaches Connected; the second token request shows
  // GitHub was asked again, not that a cached answer was reused.
  EXPECT_EQ(poll(id)->state, DevicePoll::State::Connected);
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(DeviceFlowTest, ALatePollOfAnEarlierFlowLeavesTheNewerOne) {
  std::promise<void> second_started;
  auto started = second_started.get_future().share();
  // The handler serves two concurrent requests: the blocked token request of the first flow and
  // the second start.
  on_request([&, started](const HttpTestRequest& request) {
    if (request.target == kDeviceCodePath) {
      // Counts device-code requests, so the first start receives dev-1 and the second dev-2.
      static int n = 0;
      nlohmann::json reply = device_code_reply();
      reply["device_code"] = "dev-" + std::to_string(++n);
      return json_reply(200, reply);
    }
    // The first flow's answer arrives only after the second start.
    if (request.body.find("device_code=dev-1") != std::string::npos) {
      // Holds the first flow's token reply until the second start has replaced it in the slot.
      started.wait();
      return json_reply(200, {{"error", "access_denied"}});
    }
    return kPending;
  });
  const auto first = start().flow_id;
  auto late = std::async(std::launch::async, [&] { return poll(first); });
  while (token_requests() == 0) std::this_thread::sleep_for(5ms);
  const auto second = start().flow_id;
  second_started.set_value();
  auto r = late.get();
  ASSERT_FALSE(r.ok());
  // The late denial is reported to its own caller but must not remove the newer flow, which still
  // polls as pending below.
  EXPECT_EQ(r.error().code, GithubErrorCode::Denied);
  auto p = poll(second);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->state, DevicePoll::State::Pending);
}

TEST_F(DeviceFlowTest, DisconnectDeletesTokenThenIdentity) {
  script(device_code_reply(), {kPending});
  start();
  connect("alice");
  // Disconnect clears the running flow, the stored token and the identity record.
  ASSERT_TRUE(disconnect_step(*app, credentials, slot).ok());
  EXPECT_TRUE(slot.empty());
  EXPECT_EQ(credentials.size(), 0u);
  EXPECT_FALSE(stored_record());
}

TEST_F(DeviceFlowTest, DisconnectKeepsTheIdentityWhenTheTokenStays) {
  script(device_code_reply(), {kPending});
  start();
  connect("alice");
  // Token removal fails: the record is kept so the token is not left without a login that names
  // it, though the slot is still cleared.
  credentials.remove_error = "the keyring is locked";
  auto r = disconnect_step(*app, credentials, slot);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GithubErrorCode::Keychain);
  EXPECT_EQ(r.error().message,
            "The GitHub token could not be removed from this machine's credential store (the keyring is locked).");
  EXPECT_TRUE(stored_record().has_value());
  EXPECT_TRUE(slot.empty());
}

TEST_F(DeviceFlowTest, DisconnectWithNothingConnectedSavesTheStore) {
  ASSERT_TRUE(disconnect_step(*app, credentials, slot).ok());
  // With nothing connected, disconnect still writes the settings file and never calls the
  // credential store.
  EXPECT_TRUE(std::filesystem::exists(temp / "settings.json"));
  EXPECT_EQ(credentials.calls(), 0u);
}

TEST(DeviceFlow, FormBodyEncoding) {
  // Spaces become '+', '&', '=', '/' and '+' are escaped, UTF-8 bytes become uppercase %XX, and
  // -_.!~*'() pass through unchanged.
  EXPECT_EQ(form_body({{"a b", "x&y=z"}, {"n", "caf\xc3\xa9 -_.!~*'()/+"}}),
            "a+b=x%26y%3Dz&n=caf%C3%A9+-_.!~*'()%2F%2B");
}

TEST(DeviceFlow, NotConfiguredWithoutAClientId) {
  test::TempDir temp;
  test::FakeApp app(temp.path());
  platform::MemoryCredentialStore credentials;
  PendingFlowSlot slot;
  // The last field, the client id, is empty.
  GithubEndpoints endpoints{"http", "127.0.0.1", "127.0.0.1", 9, ""};
  auto s = device_start_step(endpoints, slot);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, GithubErrorCode::NotConfigured);
  // Polling is refused as NotConfigured as well, before any slot lookup.
  auto p = device_poll_step(app, credentials, endpoints, slot, "gh-1-0");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code, GithubErrorCode::NotConfigured);

  // This build's own commands, when it carries no client id.
  if (std::string_view(build::kGithubClientId).empty()) {
    auto started = runtime::block_on(github_device_start({nullptr, {}}));
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(nlohmann::json::parse(started.json_text)["code"], "NOT_CONFIGURED");
  }
}

}  // namespace
}  // namespace tw::commands::github
