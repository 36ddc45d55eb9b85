#include "commands/fx/fx_commands.h"

#include "base/format.h"
#include "commands/fx/fx_rates.h"
#include "runtime/runtime.h"

namespace tw::commands::fx {

namespace {

// The blocking step as a plain object: g++ 12 mis-copies a capturing lambda passed into a coroutine.
struct RequestStep {
  std::string latest_url;
  Result<FxRatesReport, FxError> operator()() const { return request_fx_rates_from(latest_url, kHttpTimeout); }
};

}  // namespace

// Arguments are ignored; the one request runs on the blocking pool.
asio::awaitable<app::Outcome> fetch_fx_rates(app::CommandInput input) {
  auto step = RequestStep{app::services_of(input).fx_latest_url};
  auto joined = co_await runtime::blocking(std::move(step));
  if (!joined.ok())
    co_return app::Outcome::rejected(serialize_fx_error(
        {FxErrorCode::Internal, base::format("The rate refresh did not finish ({}).", joined.error().description)}));
  auto& result = joined.value();
  if (!result.ok()) co_return app::Outcome::rejected(serialize_fx_error(result.error()));
  co_return app::Outcome::resolved(to_json(result.value()));
}

}  // namespace tw::commands::fx
