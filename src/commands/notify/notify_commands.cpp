#include "commands/notify/notify_commands.h"

#include "base/format.h"
#include "commands/notify/signing_notify.h"
#include "runtime/runtime.h"

namespace tw::commands::notify {
namespace {

// The blocking step as a plain object: g++ 12 mis-copies a capturing lambda passed into a coroutine.
struct NotifyStep {
  std::string origin;
  std::string token;
  Result<NotifyReport, NotifyError> operator()() const { return notify_signing_app(origin, token); }
};

}  // namespace

asio::awaitable<app::Outcome> notify_agreement(app::CommandInput input) {
  NotifyStep step{input.args.text("origin"), input.args.text("token")};
  auto joined = co_await runtime::blocking(std::move(step));
  if (!joined.ok())
    co_return app::Outcome::rejected(serialize_notify_error(
        {NotifyErrorCode::Internal,
         base::format("The invitation step did not finish ({}).", joined.error().description)}));
  auto& result = joined.value();
  if (!result.ok()) co_return app::Outcome::rejected(serialize_notify_error(result.error()));
  co_return app::Outcome::resolved(to_json(result.value()));
}

}  // namespace tw::commands::notify
