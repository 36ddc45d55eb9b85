/*
 * Turns each GitHub command into a blocking step: a lambda that calls its step with the slot, the
 * credential store and the endpoints it needs. answer_from_blocking_step runs the lambda, and
 * GithubAnswers tells it how to turn the result into an outcome. The lambdas capture the app
 * pointer, a copy of the endpoints and the flow id text by value, so the step holds its own copies
 * once handed off.
 */
#include "commands/github/github_commands.h"

#include "base/format.h"
#include "commands/github/device_flow.h"
#include "commands/github/github_connection.h"

namespace tw::commands::github {
namespace {

// A GitHub step's value resolves the call (nothing as null), its GithubError rejects it, a step that threw is INTERNAL.
struct GithubAnswers {
  // The INTERNAL error for a step that did not finish, with its description in parentheses.
  static GithubError unfinished(std::string_view description) {
    return {GithubErrorCode::Internal, base::format("The GitHub step did not finish ({}).", description)};
  }
  static app::Outcome rejected(const GithubError& error) {
    return app::Outcome::rejected(to_json(error));
  }
  // A Unit result, as from disconnect, resolves to JSON null. Other values go through their
  // to_json overloads, so an absent identity becomes null through the optional overload.
  static app::Outcome resolved(const Unit&) { return app::Outcome::resolved(nlohmann::ordered_json(nullptr)); }
  template <class T>
  static app::Outcome resolved(const T& value) {
    return app::Outcome::resolved(to_json(value));
  }
};

}  // namespace

asio::awaitable<app::Outcome> github_device_start(app::CommandInput input) {
  auto step = [endpoints = app::services_of(input).github] {
    return device_start_step(endpoints, pending_flow_slot());
  };
  co_return co_await app::answer_from_blocking_step<GithubAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> github_device_poll(app::CommandInput input) {
  // The flow id is read from the arguments while the input is at hand; the credential store is
  // obtained inside the step.
  auto step = [app = input.app, endpoints = app::services_of(input).github, flow_id = input.args.text("flowId")] {
    return device_poll_step(*app, platform::secret_service_store(), endpoints, pending_flow_slot(), flow_id);
  };
  co_return co_await app::answer_from_blocking_step<GithubAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> github_identity(app::CommandInput input) {
  auto step = [app = input.app] { return identity_step(*app); };
  co_return co_await app::answer_from_blocking_step<GithubAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> github_identity_verify(app::CommandInput input) {
  auto step = [app = input.app, endpoints = app::services_of(input).github] {
    return identity_verify_step(*app, platform::secret_service_store(), endpoints);
  };
  co_return co_await app::answer_from_blocking_step<GithubAnswers>(std::move(step));
}

asio::awaitable<app::Outcome> github_disconnect(app::CommandInput input) {
  auto step = [app = input.app] { return disconnect_step(*app, platform::secret_service_store(), pending_flow_slot()); };
  co_return co_await app::answer_from_blocking_step<GithubAnswers>(std::move(step));
}

}  // namespace tw::commands::github
