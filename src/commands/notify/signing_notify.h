#pragma once
// Asking the studio's signing service to e-mail an agreement's signing invitation.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/error.h"
#include "app/http.h"
#include "base/result.h"

namespace tw::commands::notify {

inline constexpr std::string_view kNotifyPath = "/api/notify";
inline constexpr std::size_t kNotifyTokenMaxChars = 512;
inline constexpr std::size_t kNotifyReplyMaxBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kHttpTimeout = std::chrono::seconds(20);

enum class NotifyOutcome { Sent, SkippedPhone, NotFound, RateLimited, SendUnavailable, SendFailed, BadRequest, ServerError, Unknown };
std::string_view outcome_name(NotifyOutcome outcome);
// The outcome named exactly so (letter case included); any other text is Unknown.
NotifyOutcome outcome_from_name(std::string_view name);

enum class NotifyErrorCode { BadOrigin, BadToken, Network, BadResponse, Internal };
std::string_view code_name(NotifyErrorCode code);

using NotifyError = app::CommandError<NotifyErrorCode>;
nlohmann::json to_json(const NotifyError& error);

struct NotifyReport {
  NotifyOutcome outcome = NotifyOutcome::Unknown;
  std::optional<std::string> masked_contact;
};
nlohmann::ordered_json to_json(const NotifyReport& report);

// The normalised origin (trimmed, trailing "/" removed), or the reason it is refused.
Result<std::string, std::string> validate_signing_origin(std::string_view origin);
// The trimmed token, or the BAD_TOKEN refusal.
Result<std::string, NotifyError> validate_notify_token(std::string_view token);

// The POST for a checked origin and token.
app::HttpRequest notify_request(std::string_view normalised_origin, std::string_view token);
app::HttpConfig notify_http_config(std::chrono::milliseconds timeout);

// Reads the service's answer out of one exchange; the status is not looked at.
Result<NotifyReport, NotifyError> read_notify_reply(const Result<app::HttpReply, app::HttpFailure>& sent);

// The blocking step: checks both texts before anything is sent, then makes the one request.
Result<NotifyReport, NotifyError> notify_signing_app(std::string_view origin, std::string_view token,
                                                     std::chrono::milliseconds timeout = kHttpTimeout);

}  // namespace tw::commands::notify
