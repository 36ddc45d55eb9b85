#pragma once
// The studio's currency rates: shekels per unit of USD, EUR and GBP from the exchange-rate service.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/error.h"
#include "app/http.h"
#include "base/result.h"

namespace tw::commands::fx {

inline constexpr std::array<std::string_view, 3> kRequestedCurrencies = {"USD", "EUR", "GBP"};
inline constexpr std::string_view kFxBaseCurrency = "ILS";
inline constexpr std::size_t kFxReplyMaxBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kHttpTimeout = std::chrono::seconds(20);

enum class FxErrorCode { Network, BadResponse, Internal };
std::string_view code_name(FxErrorCode code);

using FxError = app::CommandError<FxErrorCode>;
nlohmann::json to_json(const FxError& error);

struct FxRate {
  std::string currency;
  double ils_rate = 0;
};

struct FxRatesReport {
  std::vector<FxRate> rates;  // in kRequestedCurrencies order, never empty
  std::string as_of;          // the service's "date", or empty
};
nlohmann::ordered_json to_json(const FxRatesReport& report);

// The latest-rates endpoint on the built-in host.
std::string fx_latest_url();
// The endpoint with the base and the requested currencies as its query.
std::string fx_request_url(std::string_view latest_url);

// Shekels per unit from units per shekel, to six decimals, halves away from zero; none when the
// result would not be a finite number above zero.
std::optional<double> ils_rate_from(double units_per_shekel);
// The rate of one currency from the reply's "rates" member (null when the reply has none).
std::optional<FxRate> read_ils_rate(const nlohmann::json& rates, std::string_view currency);

// Reads the report out of one exchange; the status is not looked at.
Result<FxRatesReport, FxError> read_fx_reply(const Result<app::HttpReply, app::HttpFailure>& sent);

// The blocking step against the endpoint the start-up handed down.
Result<FxRatesReport, FxError> request_fx_rates_from(std::string_view latest_url, std::chrono::milliseconds timeout);

}  // namespace tw::commands::fx
