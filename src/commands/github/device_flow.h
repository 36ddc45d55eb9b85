#pragma once
// Sign-in by the OAuth device flow: one pending sign-in per process, polled by the interface.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/github/github_connection.h"

namespace tw::commands::github {

inline constexpr char kGithubScope[] = "repo";
inline constexpr std::uint64_t kMinPollInterval = 5;
inline constexpr std::uint64_t kDefaultFlowExpiry = 900;
inline constexpr std::uint64_t kSlowDownStep = 5;
inline constexpr char kDeviceGrantType[] = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr char kDeviceCodePath[] = "/login/device/code";
inline constexpr char kAccessTokenPath[] = "/login/oauth/access_token";

struct PendingFlow {
  std::string flow_id;
  std::string device_code;
  std::uint64_t interval = kMinPollInterval;
  std::chrono::steady_clock::time_point expires_at;
};

// The one pending sign-in, behind its own lock; never held across a request or a store operation.
class PendingFlowSlot {
 public:
  void replace(PendingFlow flow);
  std::optional<PendingFlow> find(std::string_view flow_id) const;
  // Empties the slot only while it still holds that flow: a late answer never ends a newer sign-in.
  void clear_if(std::string_view flow_id);
  void clear();
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::optional<PendingFlow> flow_;
};

// The process's slot.
PendingFlowSlot& pending_flow_slot();

// "gh-<nanoseconds since the epoch>-<process-wide counter>".
std::string new_flow_id();

// name=value pairs joined by "&": letters, digits and - _ . ! ~ * ' ( ) as they are, a space as "+",
// every other byte as %XX.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

// now + seconds, or the clock's last instant when the sum does not fit.
std::chrono::steady_clock::time_point expiry_after(std::chrono::steady_clock::time_point now, std::uint64_t seconds);

// The reply's "interval": at least 6 as a JSON integer, else the minimum.
std::uint64_t start_interval(const nlohmann::json& reply);
// The slow-down interval: the reply's own when it has one, else the agreed one plus the step (saturating);
// below 6 is 5.
std::uint64_t slow_down_interval(const nlohmann::json& reply, std::uint64_t agreed);

struct DeviceStart {
  std::string flow_id;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t interval_seconds = 0;
  std::uint64_t expires_in_seconds = 0;
};
nlohmann::ordered_json to_json(const DeviceStart& start);

struct DevicePoll {
  enum class State { Pending, SlowDown, Connected };
  State state = State::Pending;
  std::uint64_t interval_seconds = 0;  // SlowDown
  GithubIdentity identity;             // Connected
};
nlohmann::ordered_json to_json(const DevicePoll& poll);

// The blocking steps of the three commands.
Result<DeviceStart, GithubError> device_start_step(const GithubEndpoints& endpoints, PendingFlowSlot& slot);
Result<DevicePoll, GithubError> device_poll_step(app::App& app, platform::CredentialStore& store,
                                                 const GithubEndpoints& endpoints, PendingFlowSlot& slot,
                                                 std::string_view flow_id);
Result<Unit, GithubError> disconnect_step(app::App& app, platform::CredentialStore& store, PendingFlowSlot& slot);

}  // namespace tw::commands::github
