#include "commands/github/github_commands.h"

#include "base/format.h"
#include "commands/github/device_flow.h"
#include "commands/github/github_connection.h"
#include "runtime/runtime.h"

namespace tw::commands::github {
namespace {

// The blocking steps as plain objects: g++ 12 mis-copies a capturing lambda passed into a coroutine.
struct IdentityStep {
  std::shared_ptr<app::App> app;
  Result<std::optional<GithubIdentity>, GithubError> operator()() const { return identity_step(*app); }
};

struct VerifyStep {
  std::shared_ptr<app::App> app;
  GithubEndpoints endpoints;
  Result<std::optional<GithubIdentity>, GithubError> operator()() const {
    return identity_verify_step(*app, platform::secret_service_store(), endpoints);
  }
};

struct StartStep {
  GithubEndpoints endpoints;
  Result<DeviceStart, GithubError> operator()() const { return device_start_step(endpoints, pending_flow_slot()); }
};

struct PollStep {
  std::shared_ptr<app::App> app;
  GithubEndpoints endpoints;
  std::string flow_id;
  Result<DevicePoll, GithubError> operator()() const {
    return device_poll_step(*app, platform::secret_service_store(), endpoints, pending_flow_slot(), flow_id);
  }
};

struct DisconnectStep {
  std::shared_ptr<app::App> app;
  Result<Unit, GithubError> operator()() const {
    return disconnect_step(*app, platform::secret_service_store(), pending_flow_slot());
  }
};

nlohmann::ordered_json json_of(const Unit&) { return nullptr; }
template <class T>
nlohmann::ordered_json json_of(const T& value) {
  return to_json(value);
}

// Runs one step on the blocking pool and turns its result into the command's answer.
template <class Step>
asio::awaitable<app::Outcome> answer(Step step) {
  auto joined = co_await runtime::blocking(std::move(step));
  if (!joined.ok())
    co_return app::Outcome::rejected(serialize_github_error(
        {GithubErrorCode::INTERNAL, base::format("The GitHub step did not finish ({}).", joined.error().description)}));
  auto& result = joined.value();
  if (!result.ok()) co_return app::Outcome::rejected(serialize_github_error(result.error()));
  co_return app::Outcome::resolved(json_of(result.value()));
}

}  // namespace

asio::awaitable<app::Outcome> github_device_start(app::CommandInput input) {
  return answer(StartStep{app::services_of(input).github});
}

asio::awaitable<app::Outcome> github_device_poll(app::CommandInput input) {
  return answer(PollStep{input.app, app::services_of(input).github, input.args.text("flowId")});
}

asio::awaitable<app::Outcome> github_identity(app::CommandInput input) { return answer(IdentityStep{input.app}); }

asio::awaitable<app::Outcome> github_identity_verify(app::CommandInput input) {
  return answer(VerifyStep{input.app, app::services_of(input).github});
}

asio::awaitable<app::Outcome> github_disconnect(app::CommandInput input) {
  return answer(DisconnectStep{input.app});
}

}  // namespace tw::commands::github
