/*
 * Exercises http_send and its helpers against HttpServer instances on loopback: the user agent
 * http_agent sets, replies versus failures for error statuses, redirect limits and the rule for
 * plain http redirects, body caps, timeouts and truncated bodies, connect failures, proxy choice
 * from the environment, and how json_reply_or_error maps each way of getting no JSON to a family's
 * code and text. Each server records the requests it received, so tests count and inspect them
 * after each call.
 */
#include "app/http.h"

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tw::app {
namespace {

using test::HttpServer;
using test::HttpTestRequest;
using test::HttpTestResponse;
using namespace std::chrono_literals;

// Settings most tests share: error statuses come back as replies, a 20 s timeout, the given
// redirect limit, and the user agent from http_agent.
HttpConfig caller_config(long redirects) {
  HttpConfig c;
  c.error_status_as_reply = true;
  c.timeout = 20s;
  c.max_redirects = redirects;
  http_agent(c);
  return c;
}

TEST(HttpAgent, SetsOnlyTheUserAgent) {
  HttpConfig c;
  c.timeout = 5s;
  c.user_agent = "something else";
  http_agent(c);
  EXPECT_EQ(c.user_agent, "tarnwick-os/0.8.0");
  // These are the defaults of a fresh HttpConfig, so http_agent left timeout, redirect limit and
  // error handling as they were.
  EXPECT_EQ(c.timeout, 5s);
  EXPECT_EQ(c.max_redirects, 10);
  EXPECT_FALSE(c.error_status_as_reply);
}

TEST(HttpSend, SendsTheRequestAndReadsTheReply) {
  // The handler echoes the body and adds a custom header, so both directions of the exchange are
  // checked.
  HttpServer server([](const HttpTestRequest& r) {
    return HttpTestResponse{.status = 201, .headers = {{"X-OAuth-Scopes", "repo, read:user"}}, .body = "got " + r.body};
  });
  HttpRequest req{"POST", server.url("/api/notify"), {{"Content-Type", "application/json"}}, R"({"token":"t"})"};
  auto reply = http_send(caller_config(0), req);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"(got {"token":"t"})");
  // The server sent X-OAuth-Scopes, so the lookup ignores case.
  EXPECT_EQ(reply->header("x-oauth-scopes"), "repo, read:user");
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/notify");
  EXPECT_EQ(seen.header("User-Agent"), "tarnwick-os/0.8.0");
  // No Expect header was sent, so the body went out without waiting for 100 Continue.
  EXPECT_FALSE(seen.header("Expect").has_value());
}

TEST(HttpSend, ErrorStatusesAreRepliesWhenAskedAndFailuresOtherwise) {
  for (int status : {401, 404, 429, 500}) {
    HttpServer server([status](const HttpTestRequest&) { return HttpTestResponse{.status = status, .body = "<html>"}; });
    auto reply = http_send(caller_config(10), {"GET", server.url("/x"), {}, {}});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, "<html>");

    // A default HttpConfig has error_status_as_reply off, so the same statuses fail with kind
    // ErrorStatus.
    HttpConfig strict;
    auto failed = http_send(strict, {"GET", server.url("/x"), {}, {}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, HttpFailure::Kind::ErrorStatus);
  }
}

TEST(HttpSend, RedirectLimitZeroHandsTheRedirectBack) {
  HttpServer server([](const HttpTestRequest&) {
    return HttpTestResponse{.status = 301, .headers = {{"Location", "/elsewhere"}}, .body = "moved"};
  });
  // With max_redirects 0 the 301 comes back as the reply and its Location is not followed, so the
  // server saw one request.
  auto reply = http_send(caller_config(0), {"GET", server.url("/"), {}, {}});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 301);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpSend, RedirectsFollowHttpsOnlyAndAtMostTheLimit) {
  int hops = 0;
  HttpServer server([&](const HttpTestRequest& r) {
    if (r.target == "/done") return HttpTestResponse{.status = 200, .body = "done"};
    // Every path but /done redirects to the next /hopN, so the chain never ends and only the limit
    // or the protocol rule stops it.
    return HttpTestResponse{.status = 302, .headers = {{"Location", "/hop" + std::to_string(++hops)}}};
  });
  // A redirect to plain http is refused by default.
  auto refused = http_send(caller_config(10), {"GET", server.url("/start"), {}, {}});
  // The server is plain http, so under the default redirect protocols the first redirect is
  // refused after the server has seen /start.
  ASSERT_FALSE(refused.ok());

  HttpConfig allow_http = caller_config(10);
  allow_http.redirect_protocols = "http,https";
  auto too_many = http_send(allow_http, {"GET", server.url("/start"), {}, {}});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().kind, HttpFailure::Kind::TooManyRedirects);
  // One refused /start, then /start and ten followed hops before the eleventh redirect passes the
  // limit of 10.
  EXPECT_EQ(server.requests().size(), 1u + 1u + 10u);  // the refused one, then the start and ten hops
}

TEST(HttpSend, BodyCapStopsReading) {
  HttpServer server([](const HttpTestRequest&) { return HttpTestResponse{.body = std::string(70000, 'x')}; });
  HttpConfig c = caller_config(0);
  // A 70000-byte body against a 65536 cap: the reply keeps the first 65536 bytes and sets
  // body_over_limit, while a cap equal to the size is not over.
  c.body_limit = 65536;
  auto reply = http_send(c, {"GET", server.url("/"), {}, {}});
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->body_over_limit);
  EXPECT_EQ(reply->body.size(), 65536u);

  c.body_limit = 70000;
  auto exact = http_send(c, {"GET", server.url("/"), {}, {}});
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->body_over_limit);
  EXPECT_EQ(exact->body.size(), 70000u);
}

TEST(HttpSend, SlowAndTruncatedBodiesFail) {
  HttpServer slow([](const HttpTestRequest&) {
    // Ten 10-byte chunks 200 ms apart take about 2 s, far past the 300 ms timeout.
    return HttpTestResponse{.body = std::string(100, 'x'), .chunk_size = 10, .chunk_delay = 200ms};
  });
  HttpConfig c = caller_config(0);
  c.timeout = 300ms;
  auto timed_out = http_send(c, {"GET", slow.url("/"), {}, {}});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, HttpFailure::Kind::Timeout);

  // Content-Length 100 with only 5 bytes sent: the body ends early and the send fails.
  HttpServer truncated([](const HttpTestRequest&) { return HttpTestResponse{.body = "short", .content_length = 100}; });
  auto cut = http_send(caller_config(0), {"GET", truncated.url("/"), {}, {}});
  ASSERT_FALSE(cut.ok());
}

TEST(HttpSend, NothingListeningIsAConnectFailure) {
  int port;
  {
    // The server is gone at the end of this block, so nothing listens on its port afterwards.
    HttpServer gone([](const HttpTestRequest&) { return HttpTestResponse{}; });
    port = gone.port();
  }
  auto failed = http_send(caller_config(0), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, HttpFailure::Kind::Connect);
}

// The user's proxy and exemptions come from the environment, as curl itself reads them; loopback is always direct.
TEST(HttpSend, LoopbackIsDirectAndTheUsersNoProxyListStillHolds) {
  HttpServer proxy([](const HttpTestRequest&) { return HttpTestResponse{.body = "proxied"}; });
  HttpServer direct([](const HttpTestRequest&) { return HttpTestResponse{.body = "direct"}; });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  test::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  // all_proxy is cleared in both spellings so http_proxy is the only proxy in play.
  test::ScopedEnv all_proxy("all_proxy", nullptr), all_proxy_upper("ALL_PROXY", nullptr);
  // Nothing listens on 127.0.0.2 at the proxy's port: a direct request fails to connect, a proxied one is answered.
  const std::string other_host = "http://127.0.0.2:" + std::to_string(proxy.port()) + "/x";
  struct Case {
    const char* no_proxy;
    const char* no_proxy_upper;
    bool proxied;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},
      {"example.test", nullptr, true},
      {"127.0.0.2", nullptr, false},
      {nullptr, "127.0.0.2", false},
      {"example.test, 127.0.0.2", "", false},
      {"*", nullptr, false},
  };
  for (const Case& c : cases) {
    test::ScopedEnv lower("no_proxy", c.no_proxy), upper("NO_PROXY", c.no_proxy_upper);
    const std::size_t before = proxy.requests().size();
    auto sent = http_send(caller_config(0), {"GET", other_host, {}, {}});
    const char* shown = c.no_proxy ? c.no_proxy : c.no_proxy_upper ? c.no_proxy_upper : "(none)";
    // The proxy's count grows by one only in the proxied cases.
    EXPECT_EQ(proxy.requests().size(), before + (c.proxied ? 1 : 0)) << shown;
    if (c.proxied) {
      ASSERT_TRUE(sent.ok()) << shown << ": " << sent.error().message;
      EXPECT_EQ(sent->body, "proxied");
      // A proxied request carries the full URL as its target, as HTTP proxies receive it.
      EXPECT_EQ(proxy.requests().back().target, other_host);
    } else {
      ASSERT_FALSE(sent.ok()) << shown;
      EXPECT_EQ(sent.error().kind, HttpFailure::Kind::Connect) << shown;
    }

    // In every case the loopback server is reached directly, even though http_proxy is set and
    // no_proxy never lists 127.0.0.1.
    auto loopback = http_send(caller_config(0), {"GET", direct.url("/y"), {}, {}});
    ASSERT_TRUE(loopback.ok()) << shown;
    EXPECT_EQ(loopback->body, "direct") << shown;
  }
}

enum class ReplyCode { Network, BadResponse };

TEST(JsonReplyOrError, EachWayOfGettingNoJsonBecomesTheFamilysCodeAndText) {
  // The {} in each text takes the failure's detail, as the expected messages show.
  constexpr ReplyErrorTexts<ReplyCode> texts = {
      .network = ReplyCode::Network,
      .bad_response = ReplyCode::BadResponse,
      .no_reply = "Offline ({}).",
      .unreadable = "Unreadable ({}).",
      .not_json = "Not JSON ({}).",
  };
  const auto reply = [](std::string body, bool over_limit = false) {
    return Result<HttpReply, HttpFailure>(HttpReply{200, {}, std::move(body), over_limit});
  };
  const auto failure = [](long status) {
    return Result<HttpReply, HttpFailure>(Err{HttpFailure{HttpFailure::Kind::Other, "cut", status}});
  };
  struct Case {
    Result<HttpReply, HttpFailure> sent;
    ReplyCode code;
    std::string message;
  };
  // Status 0 means no reply arrived and maps to the network code with the no_reply text; a nonzero
  // status, a body over the limit, invalid UTF-8 or text that fails to parse map to the
  // bad_response code, and for "{}" the over-limit text names 2 bytes, its length.
  const Case cases[] = {
      {failure(0), ReplyCode::Network, "Offline (cut)."},
      {failure(200), ReplyCode::BadResponse, "Unreadable (cut)."},  // the body broke off after the status
      {reply("{}", true), ReplyCode::BadResponse, "Unreadable (the reply is longer than 2 bytes)."},
      {reply("\xff"), ReplyCode::BadResponse, "Unreadable (the reply is not valid UTF-8)."},
      {reply("nope"), ReplyCode::BadResponse,
       "Not JSON (parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no')."},
  };
  for (const Case& c : cases) {
    auto value = json_reply_or_error(c.sent, texts);
    ASSERT_FALSE(value.ok()) << c.message;
    EXPECT_EQ(value.error().code, c.code) << c.message;
    EXPECT_EQ(value.error().message, c.message);
  }

  // A well-formed body parses and dumps back unchanged.
  auto ok = json_reply_or_error(reply(R"({"a":[1]})"), texts);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().dump(), R"({"a":[1]})");
}

}  // namespace
}  // namespace tw::app
