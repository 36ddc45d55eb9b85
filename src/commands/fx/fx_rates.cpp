/*
 * Fetches shekel rates for USD, EUR and GBP: request_fx_rates_from sends one GET built by
 * fx_request_url and hands the exchange to read_fx_reply, which leaves network and JSON failures
 * to app::json_reply_or_error and then reads "date" and "rates". Each rate arrives as units per
 * shekel and ils_rate_from inverts it. A currency with a missing or unusable value is skipped, and
 * only a reply with none of the three is an error. Reports and errors are both turned into JSON
 * here for the command.
 */
#include "commands/fx/fx_rates.h"

#include <array>
#include <cmath>

#include "app/service_endpoints.h"
#include "base/code_names.h"
#include "base/format.h"

namespace tw::commands::fx {
namespace {

constexpr auto kCodeNames = std::to_array<base::CodeName<FxErrorCode>>({
    {FxErrorCode::Network, "NETWORK"},
    {FxErrorCode::BadResponse, "BAD_RESPONSE"},
    {FxErrorCode::Internal, "INTERNAL"},
});
static_assert(base::lists_every_code(kCodeNames, FxErrorCode::Internal));

constexpr app::ReplyErrorTexts<FxErrorCode> kReplyErrorTexts = {
    .network = FxErrorCode::Network,
    .bad_response = FxErrorCode::BadResponse,
    .no_reply = "Frankfurter could not be reached ({}), so the rates were not refreshed. The existing rates keep "
                "working — this is a normal offline day.",
    .unreadable = "Frankfurter's reply could not be read ({}).",
    .not_json = "Frankfurter's reply was not the JSON this app expects ({}).",
};

}  // namespace

std::string_view code_name(FxErrorCode code) { return base::name_of(kCodeNames, code, FxErrorCode::Internal); }

nlohmann::json to_json(const FxError& e) { return app::error_object(code_name(e.code), e.message); }

nlohmann::ordered_json to_json(const FxRatesReport& report) {
  nlohmann::ordered_json rates = nlohmann::ordered_json::array();
  for (const FxRate& rate : report.rates) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["currency"] = rate.currency;
    one["ilsRate"] = rate.ils_rate;
    rates.push_back(std::move(one));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rates"] = std::move(rates);
  out["asOf"] = report.as_of;
  return out;
}

std::string fx_latest_url() { return app::compiled_in_service_endpoints().fx_latest_url; }

std::string fx_request_url(std::string_view latest_url) {
  std::string symbols;
  // With the constants as they stand, the query after the given URL is
  // "?base=ILS&symbols=USD,EUR,GBP".
  for (std::string_view code : kRequestedCurrencies) {
    if (!symbols.empty()) symbols += ',';
    symbols += code;
  }
  return base::format("{}?base={}&symbols={}", latest_url, kFxBaseCurrency, symbols);
}

std::optional<double> ils_rate_from(double r) {
  if (!std::isfinite(r) || !(r > 0)) return std::nullopt;
  // r = 0.27 gives 3.7037037…, which times a million rounds to 3703704, so 3.703704.
  const double rate = std::round(1.0 / r * 1'000'000.0) / 1'000'000.0;
  // A subnormal r overflows to infinity and a huge one rounds to 0: neither is a rate.
  if (!std::isfinite(rate) || !(rate > 0)) return std::nullopt;
  return rate;
}

std::optional<FxRate> read_ils_rate(const nlohmann::json& rates, std::string_view currency) {
  if (!rates.is_object()) return std::nullopt;
  const auto member = rates.find(currency);
  // An absent or non-numeric member skips only this currency; the report stays valid while another
  // one can be read.
  if (member == rates.end() || !member->is_number()) return std::nullopt;
  auto rate = ils_rate_from(member->get<double>());
  if (!rate) return std::nullopt;
  return FxRate{std::string(currency), *rate};
}

Result<FxRatesReport, FxError> read_fx_reply(const Result<app::HttpReply, app::HttpFailure>& sent) {
  auto value = app::json_reply_or_error(sent, kReplyErrorTexts);
  if (!value.ok()) return Err{std::move(value).error()};
  const nlohmann::json& reply = value.value();
  FxRatesReport report;
  // Left null when "rates" is missing or not an object, so every read_ils_rate call returns none
  // and the BadResponse refusal below follows.
  nlohmann::json rates;  // null: the reply has no rates object
  if (reply.is_object()) {
    if (auto date = reply.find("date"); date != reply.end() && date->is_string()) report.as_of = date->get<std::string>();
    if (auto found = reply.find("rates"); found != reply.end() && found->is_object()) rates = *found;
  }
  for (std::string_view code : kRequestedCurrencies)
    if (auto rate = read_ils_rate(rates, code)) report.rates.push_back(std::move(*rate));
  if (report.rates.empty())
    return Err{FxError{FxErrorCode::BadResponse,
                       "Frankfurter's reply named none of the studio's currencies (USD, EUR, GBP), so no rate could be "
                       "read."}};
  return report;
}

Result<FxRatesReport, FxError> request_fx_rates_from(std::string_view latest_url, std::chrono::milliseconds timeout) {
  app::HttpConfig config;
  // Error statuses come back as replies and go through the same JSON reading, no redirect is
  // followed, and the body is capped at kFxReplyMaxBytes.
  config.error_status_as_reply = true;
  config.max_redirects = 0;
  config.timeout = timeout;
  config.body_limit = kFxReplyMaxBytes;
  app::http_agent(config);
  const app::HttpRequest request{"GET", fx_request_url(latest_url), {{"Accept", "application/json"}}, std::nullopt};
  return read_fx_reply(app::http_send(config, request));
}

}  // namespace tw::commands::fx
