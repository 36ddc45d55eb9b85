/*
 * Starts the rate refresh: the command input supplies only the configured latest-rates URL, and
 * the HTTP request runs as a blocking step whose report or FxError FxAnswers turns into the
 * command's outcome.
 */
#include "commands/fx/fx_commands.h"

#include "base/format.h"
#include "commands/fx/fx_rates.h"

namespace tw::commands::fx {

namespace {

struct FxAnswers {
  static FxError unfinished(std::string_view description) {
    return {FxErrorCode::Internal, base::format("The rate refresh did not finish ({}).", description)};
  }
  static app::Outcome rejected(const FxError& error) { return app::Outcome::rejected(to_json(error)); }
  static app::Outcome resolved(const FxRatesReport& report) { return app::Outcome::resolved(to_json(report)); }
};

}  // namespace

// Arguments are ignored; the one request runs on the blocking pool.
asio::awaitable<app::Outcome> fetch_fx_rates(app::CommandInput input) {
  // The init-capture gives the step its own URL string rather than a reference into the input.
  auto step = [latest_url = app::services_of(input).fx_latest_url] {
    return request_fx_rates_from(latest_url, kHttpTimeout);
  };
  co_return co_await app::answer_from_blocking_step<FxAnswers>(std::move(step));
}

}  // namespace tw::commands::fx
