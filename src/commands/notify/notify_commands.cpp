/*
 * Runs the notify_agreement command by handing notify_signing_app to the blocking-step helper,
 * with NotifyAnswers turning its result or its error into the command's outcome.
 */
#include "commands/notify/notify_commands.h"

#include "base/format.h"
#include "commands/notify/signing_notify.h"

namespace tw::commands::notify {
namespace {

struct NotifyAnswers {
  static NotifyError unfinished(std::string_view description) {
    return {NotifyErrorCode::Internal, base::format("The invitation step did not finish ({}).", description)};
  }
  static app::Outcome rejected(const NotifyError& error) {
    return app::Outcome::rejected(to_json(error));
  }
  static app::Outcome resolved(const NotifyReport& report) { return app::Outcome::resolved(to_json(report)); }
};

}  // namespace

asio::awaitable<app::Outcome> notify_agreement(app::CommandInput input) {
  // The origin and token texts are captured into the step when the command starts, so the step
  // needs nothing from input once it runs.
  auto step = [origin = input.args.text("origin"), token = input.args.text("token")] {
    return notify_signing_app(origin, token);
  };
  co_return co_await app::answer_from_blocking_step<NotifyAnswers>(std::move(step));
}

}  // namespace tw::commands::notify
