/*
 * Exercises the exchange-rate refresh. ils_rate_from turns a rate quoted per shekel into shekels
 * per unit, rounded to six decimals, and fx_request_url adds the query for USD, EUR and GBP
 * against ILS. request_fx_rates_from is run against a loopback HttpServer whose scripted reply
 * plays the rate service. The fixture's tests cover the single GET that is sent, which rates
 * survive and in what order, and the refusals that follow. Bodies without a usable rate and
 * unreadable or oversized bodies become BadResponse errors, while time-outs and closed ports
 * become Network errors.
 */
#include "commands/fx/fx_rates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/build_settings.h"
#include "support/http_server.h"

namespace tw::commands::fx {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::HttpTestRequest;
using test::HttpTestResponse;

// This message is expected whenever no usable rate is found, whatever the HTTP status.
const std::string kNoneNamed =
    "Frankfurter's reply named none of the studio's currencies (USD, EUR, GBP), so no rate could be read.";
const std::string kNotJsonPrefix = "Frankfurter's reply was not the JSON this app expects (";

// Worked example: 0.2651 gives 1/0.2651 = 3.7721614…, which is 3.772161. 2e6 gives exactly half a
// millionth, rounded away from zero to 0.000001. 4e5 gives 2.5 millionths, which becomes 0.000003.
TEST(IlsRateFrom, InvertsAndRoundsToSixDecimals) {
  const std::pair<double, double> cases[] = {
      {1, 1},          {0.25, 4},        {3, 0.333333},         {0.3, 3.333333},      {0.2651, 3.772161},
      {2e6, 0.000001},  // 0.5 millionths, a half: away from zero
      {4e5, 0.000003},  // 2.5 millionths
      {8e5, 0.000001},  // 1.25 millionths
      {1e6, 0.000001},  {3e6, 0},  // below half a millionth: no rate (checked below)
  };
  for (const auto& [r, expected] : cases) {
    const auto rate = ils_rate_from(r);
    // A zero in the expected column means no rate. For example, 3e6 gives 1/3e6 ≈ 0.33 millionths,
    // which rounds to 0, and a zero rate is not kept.
    if (expected == 0) {
      EXPECT_FALSE(rate.has_value()) << r;
    } else {
      ASSERT_TRUE(rate.has_value()) << r;
      EXPECT_EQ(*rate, expected) << r;
    }
  }
}

TEST(IlsRateFrom, UnusableValuesGiveNoRate) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Zero, negative, infinite and NaN inputs are refused outright. Tiny subnormals make 1/r
  // overflow to infinity, and huge values make 1/r round to zero at six decimals.
  for (double r : {0.0, -0.0, -1.0, -0.25, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::denorm_min(), 1e-310,  // 1/r is infinite
                   1e308, std::numeric_limits<double>::max()})         // 1/r rounds to 0
    EXPECT_FALSE(ils_rate_from(r).has_value()) << r;
}

TEST(FxRequestUrl, AsksForTheThreeCurrenciesAgainstShekels) {
  EXPECT_EQ(fx_request_url("https://h/v1/latest"), "https://h/v1/latest?base=ILS&symbols=USD,EUR,GBP");
  // The production URL is built only from build::kFxHost, with https and the /v1/latest path.
  EXPECT_EQ(fx_latest_url(), std::string("https://") + build::kFxHost + "/v1/latest");
}

// One exchange with a scripted loopback rate service.
class FxExchange : public ::testing::Test {
 protected:
  // The reply is stored before the request is made because the server handler returns whatever
  // `reply` holds when the request arrives.
  Result<FxRatesReport, FxError> fetch(HttpTestResponse response, std::chrono::milliseconds timeout = 5s) {
    reply = std::move(response);
    return request_fx_rates_from(server.url("/v1/latest"), timeout);
  }
  Result<FxRatesReport, FxError> fetch_json(std::string body, int status = 200) {
    return fetch({.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)});
  }
  FxError refusal(Result<FxRatesReport, FxError> r) {
    EXPECT_FALSE(r.ok());
    // A result that unexpectedly succeeded becomes a placeholder Internal error. The caller's
    // checks then fail instead of reading error() from a success.
    return r.ok() ? FxError{FxErrorCode::Internal, "resolved"} : r.error();
  }
  static std::vector<std::pair<std::string, double>> rates_of(const FxRatesReport& report) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& r : report.rates) out.emplace_back(r.currency, r.ils_rate);
    return out;
  }

  // reply is declared before server, so it is constructed before the server whose handler reads it
  // through `this`.
  HttpTestResponse reply;
  HttpServer server{[this](const HttpTestRequest&) { return reply; }};
};

TEST_F(FxExchange, SendsOneGetAndReadsTheRates) {
  auto r = fetch_json(R"({"amount":1.0,"base":"ILS","date":"2025-01-31",
                          "rates":{"GBP":0.2251,"JPY":42.1,"EUR":0.2651,"USD":0.2793,"CHF":0.25}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  using V = std::vector<std::pair<std::string, double>>;
  // Rates come out in the fixed USD, EUR, GBP order whatever the body's order, and JPY and CHF are
  // dropped. For example, 1/0.2793 = 3.580379… rounds to 3.58038, and the dump prints it without a
  // trailing zero.
  EXPECT_EQ(rates_of(*r), (V{{"USD", 3.58038}, {"EUR", 3.772161}, {"GBP", 4.442470}}));
  EXPECT_EQ(r->as_of, "2025-01-31");
  EXPECT_EQ(to_json(*r).dump(),
            R"({"rates":[{"currency":"USD","ilsRate":3.58038},{"currency":"EUR","ilsRate":3.772161},)"
            R"({"currency":"GBP","ilsRate":4.44247}],"asOf":"2025-01-31"})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The query travels in the request target, and the request must have no body and no Expect
  // header.
  EXPECT_EQ(requests[0].target, "/v1/latest?base=ILS&symbols=USD,EUR,GBP");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "tarnwick-os/0.8.0");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_FALSE(requests[0].header("Expect").has_value());
}

TEST_F(FxExchange, KeepsOnlyTheUsableRatesInTheirOrder) {
  using V = std::vector<std::pair<std::string, double>>;
  // Keys are matched exactly, so "usd" is ignored. String, null, zero, negative, subnormal and
  // huge values are skipped one by one without refusing the whole reply.
  const std::pair<const char*, V> cases[] = {
      {R"({"rates":{"EUR":0.25}})", V{{"EUR", 4}}},
      {R"({"rates":{"USD":1,"EUR":0,"GBP":-0.2}})", V{{"USD", 1}}},
      {R"({"rates":{"USD":"0.27","EUR":null,"GBP":3}})", V{{"GBP", 0.333333}}},
      {R"({"rates":{"USD":1e-310,"EUR":1e308,"GBP":0.3}})", V{{"GBP", 3.333333}}},  // subnormal and huge left out
      {R"({"rates":{"GBP":2000000,"usd":1,"USD":400000}})", V{{"USD", 0.000003}, {"GBP", 0.000001}}},
  };
  for (const auto& [body, expected] : cases) {
    auto r = fetch_json(body);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().message;
    EXPECT_EQ(rates_of(*r), expected) << body;
    EXPECT_EQ(r->as_of, "") << body;
  }
  // A date that is not a string leaves asOf empty, but the asOf key is still written.
  auto dated = fetch_json(R"({"date":20250131,"rates":{"EUR":0.25}})");
  ASSERT_TRUE(dated.ok());
  EXPECT_EQ(dated->as_of, "");
  EXPECT_EQ(to_json(*dated)["asOf"], "");
}

TEST_F(FxExchange, RepliesWithoutAnyRate) {
  // The status code plays no part here. A JSON body under 404 or 500, or a top level that is not
  // an object with a rates object, yields the same no-rate message whenever no usable rate is
  // read.
  const std::pair<int, const char*> cases[] = {
      {404, R"({"message":"not found"})"}, {500, R"({"error":"boom"})"}, {200, "[]"},
      {200, "[{\"rates\":{\"USD\":1}}]"}, {200, "42"}, {200, R"({"rates":["USD",1]})"},
      {200, R"({"rates":{"USD":0,"EUR":"x","GBP":null},"date":"2025-01-31"})"},
  };
  for (const auto& [status, body] : cases) {
    const auto e = refusal(fetch_json(body, status));
    EXPECT_EQ(e.code, FxErrorCode::BadResponse) << body;
    EXPECT_EQ(e.message, kNoneNamed) << body;
  }
}

TEST_F(FxExchange, BodiesThatAreNotJsonOrCannotBeRead) {
  // Bodies that are not JSON get the not-JSON prefix whatever their status. The request count
  // rising by exactly one shows that the 301 Location is not followed.
  for (HttpTestResponse r : {HttpTestResponse{.status = 404, .body = "<html>Not Found</html>"},
                             HttpTestResponse{.status = 500, .body = ""},
                             HttpTestResponse{.status = 301, .headers = {{"Location", "/v1/elsewhere"}}, .body = "<a>"}}) {
    const auto before = server.requests().size();
    const auto e = refusal(fetch(r));
    EXPECT_EQ(e.code, FxErrorCode::BadResponse);
    EXPECT_TRUE(e.message.starts_with(kNotJsonPrefix)) << e.message;
    EXPECT_EQ(server.requests().size(), before + 1);  // the redirect is not followed
  }

  // Exactly 64 KiB is read; one byte more is refused.
  std::string body = R"({"rates":{"EUR":0.25}})";
  // Padding with spaces makes the body exactly 65536 bytes while keeping it valid JSON.
  body.resize(65536, ' ');
  EXPECT_TRUE(fetch_json(body).ok());
  body.push_back(' ');
  const auto over = refusal(fetch_json(body));
  EXPECT_EQ(over.code, FxErrorCode::BadResponse);
  EXPECT_EQ(over.message, "Frankfurter's reply could not be read (the reply is longer than 65536 bytes).");

  // A byte that is not valid UTF-8 is reported as a read failure with a UTF-8 detail, not as a
  // JSON error.
  EXPECT_EQ(refusal(fetch_json("{\"date\":\"\xc0\"}")).message,
            "Frankfurter's reply could not be read (the reply is not valid UTF-8).");
  // The declared length of 100 is longer than the body, so the connection ends early and the
  // fixture expects a read failure.
  const auto cut = refusal(fetch({.body = R"({"rates":{"EUR":0.25}})", .content_length = 100}));
  EXPECT_TRUE(cut.message.starts_with("Frankfurter's reply could not be read (")) << cut.message;
}

TEST_F(FxExchange, NoReplyIsAnOrdinaryOfflineDay) {
  // Silent before the headers, or trickling after them: the time-out is the same offline day.
  const std::pair<const char*, HttpTestResponse> slow_cases[] = {
      {"silent", {.body = R"({"rates":{"EUR":0.25}})", .delay = 2s}},
      {"trickling", {.body = R"({"rates":{"EUR":0.25}})", .chunk_size = 1, .chunk_delay = 1s}},
  };
  for (const auto& [name, response] : slow_cases) {
    // 1500 ms is shorter than both the 2 s silent delay and the one-byte-per-second trickle. The
    // trickle case shows the time-out bounds the whole exchange, not just the wait for the first
    // byte.
    const auto slow = refusal(fetch(response, 1500ms));
    EXPECT_EQ(slow.code, FxErrorCode::Network) << name << ": " << slow.message;
    EXPECT_TRUE(slow.message.starts_with("Frankfurter could not be reached (")) << slow.message;
    EXPECT_TRUE(slow.message.ends_with(
        "), so the rates were not refreshed. The existing rates keep working — this is a normal offline day."));
  }

  std::string url;
  {
    // The server is destroyed at the end of the block, so the URL points at a port nobody serves.
    // That connection failure is also a Network error.
    HttpServer gone([](const HttpTestRequest&) { return HttpTestResponse{}; });
    url = gone.url("/v1/latest");
  }
  EXPECT_EQ(refusal(request_fx_rates_from(url, 5s)).code, FxErrorCode::Network);
}

TEST(SerializeFxError, CodeAndMessageOnly) {
  // An FxError serialises to its code and message only, with the code in upper-snake form.
  EXPECT_EQ(to_json({FxErrorCode::Internal, "The rate refresh did not finish (x)."}).dump(),
            R"({"code":"INTERNAL","message":"The rate refresh did not finish (x)."})");
}

}  // namespace
}  // namespace tw::commands::fx
