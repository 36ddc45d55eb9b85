/*
 * Runs GitHub sign-in by the OAuth device flow in blocking steps that share the process's one
 * PendingFlowSlot. device_start_step posts the client id and scope, checks the reply, and files a
 * PendingFlow (device code, interval, steady-clock expiry) under a fresh flow id, which it returns
 * with the user code. device_poll_step finds that flow by id and posts its device code for a
 * token. GitHub's "error" answers become Pending, SlowDown, or a failure that empties the slot; a
 * token leads to the identity request, storing the token, writing the identity and emptying the
 * slot. The slot's lock covers only copying the flow in and out, so requests run unlocked.
 */
#include "commands/github/device_flow.h"

#include <atomic>
#include <limits>

#include "base/build_settings.h"
#include "base/format.h"

namespace tw::commands::github {
namespace {

using Code = GithubErrorCode;
using Clock = std::chrono::steady_clock;

GithubError not_configured() {
  return app::command_error(Code::NotConfigured,
               "GitHub sign-in is not set up in this build of the app: it was built without an OAuth client id "
               "(TW_GITHUB_CLIENT_ID).");
}

GithubError expired() { return app::command_error(Code::Expired, "The sign-in code expired. Start again for a fresh one."); }

// The characters form_body leaves literal; append_form_text escapes every other byte.
bool stands_as_is(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
}

// Works on unsigned bytes, so a UTF-8 byte such as 0xC3 becomes "%C3": c >> 4 = 12 picks 'C' and c
// & 0x0F = 3 picks '3'. A space becomes "+", which is why a literal "+" (0x2B), outside
// stands_as_is, must go out as "%2B".
void append_form_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (stands_as_is(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// A JSON integer without fraction or exponent that is not negative.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& reply, std::string_view name) {
  // A non-JSON-object reply, a missing key, a float such as 5.0, a string "5" or a negative -1 all
  // give nullopt, so callers fall back to their defaults.
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Every device-flow request goes to the web base, not the API base, as a form body asking for
// JSON. The reply or failure comes back untouched for read_github_json and status_of to read.
Result<app::HttpReply, app::HttpFailure> post_form(const GithubEndpoints& endpoints, std::string_view path,
                                                   const std::vector<std::pair<std::string, std::string>>& pairs) {
  app::HttpRequest request;
  request.method = "POST";
  request.url = endpoints.web_base() + std::string(path);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_body(pairs);
  return app::http_send(github_agent(), request);
}

// A failed send still carries a status of its own, so a non-2xx answer can be reported by its
// number on either side.
long status_of(const Result<app::HttpReply, app::HttpFailure>& sent) {
  return sent.ok() ? sent.value().status : sent.error().status;
}

}  // namespace

// Overwrites any earlier flow, so a poll that still names the older id finds nothing and gets
// NoFlow.
void PendingFlowSlot::replace(PendingFlow flow) {
  std::lock_guard lock(mu_);
  flow_ = std::move(flow);
}

// Returns a copy, so the caller reads the device code and expiry after the lock is released. An
// unknown or replaced id gives nullopt.
std::optional<PendingFlow> PendingFlowSlot::find(std::string_view flow_id) const {
  std::lock_guard lock(mu_);
  if (!flow_ || flow_->flow_id != flow_id) return std::nullopt;
  return flow_;
}

void PendingFlowSlot::clear_if(std::string_view flow_id) {
  std::lock_guard lock(mu_);
  if (flow_ && flow_->flow_id == flow_id) flow_.reset();
}

void PendingFlowSlot::clear() {
  std::lock_guard lock(mu_);
  flow_.reset();
}

bool PendingFlowSlot::empty() const {
  std::lock_guard lock(mu_);
  return !flow_.has_value();
}

PendingFlowSlot& pending_flow_slot() {
  // Never destroyed: a poll on the blocking pool may still use it while the process exits.
  static PendingFlowSlot* slot = new PendingFlowSlot();
  return *slot;
}

// The counter keeps two ids apart when the clock repeats a nanosecond count. A clock before the
// epoch gives stamp 0 rather than a wrapped value, e.g. "gh-0-3".
std::string new_flow_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t stamp = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
  return "gh-" + std::to_string(stamp) + "-" + std::to_string(counter.fetch_add(1));
}

// Pairs keep their order and an empty list gives an empty body; {{"scope","repo"},{"a b","x&y"}}
// gives "scope=repo&a+b=x%26y".
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    append_form_text(body, name);
    body += '=';
    append_form_text(body, value);
  }
  return body;
}

Clock::time_point expiry_after(Clock::time_point now, std::uint64_t seconds) {
  using Secs = std::chrono::seconds;
  // The headroom to the clock's last instant is taken in whole seconds first, so a huge expires_in
  // never overflows the time_point; at or beyond it the expiry saturates to max().
  const auto room = std::chrono::duration_cast<Secs>(Clock::time_point::max() - now).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + Secs(static_cast<Secs::rep>(seconds));
}

std::uint64_t start_interval(const nlohmann::json& reply) {
  const auto interval = non_negative_integer(reply, "interval");
  // A missing, non-integer or too small interval becomes kMinPollInterval: 7 stays 7, while 3 and
  // 5 both give 5.
  return interval && *interval >= 6 ? *interval : kMinPollInterval;
}

// GitHub's own interval wins when given. Otherwise the agreed interval grows by kSlowDownStep, 5
// giving 10, and saturates instead of wrapping near the uint64 maximum. Any result under 6 ends as
// 5.
std::uint64_t slow_down_interval(const nlohmann::json& reply, std::uint64_t agreed) {
  std::uint64_t interval = 0;
  if (auto given = non_negative_integer(reply, "interval")) {
    interval = *given;
  } else {
    interval = agreed > std::numeric_limits<std::uint64_t>::max() - kSlowDownStep ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : agreed + kSlowDownStep;
  }
  return interval < 6 ? kMinPollInterval : interval;
}

// The device code stays in the slot; only these five fields, under these keys, reach the
// interface.
nlohmann::ordered_json to_json(const DeviceStart& start) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["flowId"] = start.flow_id;
  out["userCode"] = start.user_code;
  out["verificationUri"] = start.verification_uri;
  out["intervalSeconds"] = start.interval_seconds;
  out["expiresInSeconds"] = start.expires_in_seconds;
  return out;
}

// Only SlowDown carries an interval and only Connected an identity; Pending is the bare state.
nlohmann::ordered_json to_json(const DevicePoll& poll) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (poll.state) {
    case DevicePoll::State::Pending: out["state"] = "PENDING"; break;
    case DevicePoll::State::SlowDown:
      out["state"] = "SLOW_DOWN";
      out["intervalSeconds"] = poll.interval_seconds;
      break;
    case DevicePoll::State::Connected:
      out["state"] = "CONNECTED";
      out["identity"] = to_json(poll.identity);
      break;
  }
  return out;
}

Result<DeviceStart, GithubError> device_start_step(const GithubEndpoints& endpoints, PendingFlowSlot& slot) {
  // The client id is checked before any request, so a build without one never reaches the network.
  if (endpoints.client_id.empty()) return Err{not_configured()};
  const auto sent = post_form(endpoints, kDeviceCodePath, {{"client_id", endpoints.client_id}, {"scope", kGithubScope}});
  // The body is read before the status, so a missing, unreadable or non-JSON reply is reported as
  // such rather than by its status.
  auto reply = read_github_json(sent);
  if (!reply.ok()) return Err{std::move(reply).error()};
  const long status = status_of(sent);
  if (status < 200 || status > 299)
    return Err{app::command_error(Code::BadResponse, base::format("GitHub answered {} when asked to start the sign-in.", status))};
  auto device_code = require_string_field(*reply, "device_code");
  if (!device_code.ok()) return Err{std::move(device_code).error()};
  auto user_code = require_string_field(*reply, "user_code");
  if (!user_code.ok()) return Err{std::move(user_code).error()};
  auto verification_uri = require_string_field(*reply, "verification_uri");
  if (!verification_uri.ok()) return Err{std::move(verification_uri).error()};

  const std::uint64_t interval = start_interval(*reply);
  // A missing or negative expires_in falls back to kDefaultFlowExpiry, 900 seconds.
  const std::uint64_t expires = non_negative_integer(*reply, "expires_in").value_or(kDefaultFlowExpiry);
  DeviceStart start{new_flow_id(), std::move(*user_code), std::move(*verification_uri), interval, expires};
  // The slot is filled only after every field checked out, so a failed start leaves any earlier
  // flow in place.
  slot.replace(PendingFlow{start.flow_id, std::move(*device_code), interval, expiry_after(Clock::now(), expires)});
  return start;
}

Result<DevicePoll, GithubError> device_poll_step(app::App& app, platform::CredentialStore& store,
                                                 const GithubEndpoints& endpoints, PendingFlowSlot& slot,
                                                 std::string_view flow_id) {
  if (endpoints.client_id.empty()) return Err{not_configured()};
  const auto flow = slot.find(flow_id);
  if (!flow) return Err{app::command_error(Code::NoFlow, "That sign-in is no longer running. Start it again.")};
  // Expiry is judged on the steady clock before spending a request.
  if (Clock::now() >= flow->expires_at) return Err{expired()};

  const auto sent = post_form(endpoints, kAccessTokenPath,
                              {{"client_id", endpoints.client_id},
                               {"device_code", flow->device_code},
                               {"grant_type", kDeviceGrantType}});
  auto reply = read_github_json(sent);
  if (!reply.ok()) return Err{std::move(reply).error()};

  if (reply->is_object()) {
    // GitHub's "error" field is read before the status. Pending and slow_down keep the flow. Every
    // other answer empties the slot, but only while it still holds this flow, so a later poll with
    // this id gets NoFlow.
    if (auto it = reply->find("error"); it != reply->end() && it->is_string()) {
      const std::string& answer = it->get_ref<const std::string&>();
      if (answer == "authorization_pending") return DevicePoll{DevicePoll::State::Pending, 0, {}};
      if (answer == "slow_down")
        return DevicePoll{DevicePoll::State::SlowDown, slow_down_interval(*reply, flow->interval), {}};
      slot.clear_if(flow->flow_id);
      if (answer == "expired_token") return Err{expired()};
      if (answer == "access_denied")
        return Err{app::command_error(Code::Denied, base::format("The sign-in was cancelled on {}.", endpoints.web_host))};
      return Err{app::command_error(Code::BadResponse, base::format("GitHub refused the sign-in ({}).", answer))};
    }
  }
  const long status = status_of(sent);
  if (status < 200 || status > 299)
    return Err{app::command_error(Code::BadResponse, base::format("GitHub answered {} while completing the sign-in.", status))};
  auto token = require_string_field(*reply, "access_token");
  if (!token.ok()) return Err{std::move(token).error()};

  // A nullopt identity means GitHub refused the token it had just issued.
  auto identity = fetch_github_identity(endpoints, *token);
  if (!identity.ok()) return Err{std::move(identity).error()};
  if (!*identity)
    return Err{app::command_error(Code::Unauthorized, "GitHub issued a token and then refused it. Try connecting again.")};
  // The token is stored under the login before the identity record is written. clear_if comes
  // last, so a failure in either step returns early and leaves the flow in the slot for a later
  // poll.
  auto stored = store_github_token(store, (*identity)->login, *token);
  if (!stored.ok()) return Err{std::move(stored).error()};
  auto written = write_github_identity(app, **identity);
  if (!written.ok()) return Err{std::move(written).error()};
  slot.clear_if(flow->flow_id);
  return DevicePoll{DevicePoll::State::Connected, 0, std::move(**identity)};
}

// Ends any pending sign-in, whatever its id. With a stored identity, its login's token is deleted
// before the record; without one, only the record deletion runs.
Result<Unit, GithubError> disconnect_step(app::App& app, platform::CredentialStore& store, PendingFlowSlot& slot) {
  slot.clear();
  auto identity = read_github_identity(app);
  if (!identity.ok()) return Err{std::move(identity).error()};
  if (*identity) {
    auto deleted = delete_github_token(store, (*identity)->login);
    if (!deleted.ok()) return Err{std::move(deleted).error()};
  }
  return delete_github_identity(app);
}

}  // namespace tw::commands::github
