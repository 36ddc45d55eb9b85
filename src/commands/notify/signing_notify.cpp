/*
 * Asks the signing service to e-mail the invitation for one signing link, and reads back what
 * happened. notify_signing_app checks the origin and the token first, builds the POST with
 * notify_request, sends it with notify_http_config's settings, and turns the exchange into a
 * NotifyReport through read_notify_reply. Outcomes and error codes travel as upper-case names
 * through the two tables, and the to_json overloads give the shapes the command answers with.
 */
#include "commands/notify/signing_notify.h"

#include <array>
#include <utility>

#include "base/code_names.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/text.h"

namespace tw::commands::notify {
namespace {

using Code = NotifyErrorCode;

// Both outcome_name and outcome_from_name read this one table, so each outcome's name is written
// only here.
constexpr std::array<std::pair<NotifyOutcome, std::string_view>, 9> kOutcomes = {{
    {NotifyOutcome::Sent, "SENT"},
    {NotifyOutcome::SkippedPhone, "SKIPPED_PHONE"},
    {NotifyOutcome::NotFound, "NOT_FOUND"},
    {NotifyOutcome::RateLimited, "RATE_LIMITED"},
    {NotifyOutcome::SendUnavailable, "SEND_UNAVAILABLE"},
    {NotifyOutcome::SendFailed, "SEND_FAILED"},
    {NotifyOutcome::BadRequest, "BAD_REQUEST"},
    {NotifyOutcome::ServerError, "SERVER_ERROR"},
    {NotifyOutcome::Unknown, "UNKNOWN"},
}};

// Allows only ASCII letters, digits, '-', '.' and ':' for a port, so a bracketed IPv6 host or a
// non-ASCII name is refused.
bool is_hostname_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':';
}

// Covers C0 controls, DEL and the C1 range, and is tested on decoded code points rather than on
// bytes.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_local_http_host(std::string_view rest) {
  for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (rest == host) return true;
    if (rest.starts_with(host) && rest.size() > host.size() && rest[host.size()] == ':') return true;
  }
  return false;
}

}  // namespace

std::string_view outcome_name(NotifyOutcome outcome) {
  for (const auto& [value, name] : kOutcomes)
    if (value == outcome) return name;
  return "UNKNOWN";
}

NotifyOutcome outcome_from_name(std::string_view name) {
  for (const auto& [value, known] : kOutcomes)
    if (known == name && value != NotifyOutcome::Unknown) return value;
  return NotifyOutcome::Unknown;
}

namespace {

constexpr auto kCodeNames = std::to_array<base::CodeName<NotifyErrorCode>>({
    {NotifyErrorCode::BadOrigin, "BAD_ORIGIN"},
    {NotifyErrorCode::BadToken, "BAD_TOKEN"},
    {NotifyErrorCode::Network, "NETWORK"},
    {NotifyErrorCode::BadResponse, "BAD_RESPONSE"},
    {NotifyErrorCode::Internal, "INTERNAL"},
});
static_assert(base::lists_every_code(kCodeNames, NotifyErrorCode::Internal));

constexpr app::ReplyErrorTexts<NotifyErrorCode> kReplyErrorTexts = {
    .network = Code::Network,
    .bad_response = Code::BadResponse,
    .no_reply = "The signing app could not be reached ({}), so no invitation was emailed. The link itself is live — "
                "copy it and send it by hand.",
    .unreadable = "The signing app's reply could not be read ({}).",
    .not_json = "The signing app's reply was not the JSON this app expects ({}).",
};

}  // namespace

std::string_view code_name(NotifyErrorCode code) { return base::name_of(kCodeNames, code, NotifyErrorCode::Internal); }

nlohmann::json to_json(const NotifyError& e) { return app::error_object(code_name(e.code), e.message); }

nlohmann::ordered_json to_json(const NotifyReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["outcome"] = outcome_name(report.outcome);
  // An absent contact is written as JSON null rather than leaving the key out, so the key is
  // always present.
  out["maskedContact"] = report.masked_contact ? nlohmann::ordered_json(*report.masked_contact) : nullptr;
  return out;
}

Result<std::string, std::string> validate_signing_origin(std::string_view origin) {
  std::string_view text = base::trim(origin);
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (text.starts_with(kHttps) && text.substr(kHttps.size()).find_first_not_of('/') == std::string_view::npos)
    return Err{std::string("it names no host")};
  while (text.ends_with('/')) text.remove_suffix(1);

  std::string_view host;
  if (text.starts_with(kHttps)) {
    host = text.substr(kHttps.size());
  } else if (text.starts_with(kHttp)) {
    host = text.substr(kHttp.size());
    if (!is_local_http_host(host)) return Err{std::string("plain http is only allowed for a local signing app")};
  } else {
    return Err{std::string("it does not begin with https://")};
  }
  // Trailing slashes are gone by now, so any '/' left marks a path.
  if (host.find_first_of("/?#@") != std::string_view::npos)
    return Err{std::string("it must be a bare origin — no path, query or credentials")};
  for (char c : host)
    if (!is_hostname_char(c)) return Err{std::string("its host contains characters a hostname cannot")};
  return std::string(text);
}

// Each code point is decoded and checked. Invalid UTF-8 (decode_utf8 giving 0), white space and
// control characters all give the same refusal. The limit counts code points, not bytes, so 512
// three-byte characters pass and 513 ASCII ones do not.
Result<std::string, NotifyError> validate_notify_token(std::string_view token) {
  const std::string_view trimmed = base::trim(token);
  if (trimmed.empty())
    return Err{app::command_error(Code::BadToken, "There is no signing link to send an invitation for.")};
  const auto shape = app::command_error(Code::BadToken,
                                        "That signing link is not a shape this app recognises, so nothing was sent.");
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t c = 0;
    const std::size_t n = base::decode_utf8(trimmed, i, c);
    if (n == 0 || base::is_white_space(c) || is_control(c)) return Err{shape};
    if (++chars > kNotifyTokenMaxChars) return Err{shape};
    i += n;
  }
  return std::string(trimmed);
}

// The token goes only in the JSON body as {"token": ...}, never in the URL; the path is appended
// as is, so the origin must already have its trailing slashes removed.
app::HttpRequest notify_request(std::string_view normalised_origin, std::string_view token) {
  app::HttpRequest request;
  request.method = "POST";
  request.url = std::string(normalised_origin) + std::string(kNotifyPath);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = base::json_text(nlohmann::json{{"token", std::string(token)}});
  return request;
}

app::HttpConfig notify_http_config(std::chrono::milliseconds timeout) {
  app::HttpConfig config;
  // Error statuses come back as replies, so a 4xx or 5xx body's outcome is still read. No redirect
  // is followed, so the token is only ever posted to the checked origin.
  config.error_status_as_reply = true;
  config.max_redirects = 0;
  config.timeout = timeout;
  config.body_limit = kNotifyReplyMaxBytes;
  return app::http_agent(config);
}

// A reply that is not an object, or has no string outcome, is BAD_RESPONSE. An outcome name this
// app does not know becomes Unknown rather than an error, and an empty maskedContact counts as
// absent.
Result<NotifyReport, NotifyError> read_notify_reply(const Result<app::HttpReply, app::HttpFailure>& sent) {
  auto value = app::json_reply_or_error(sent, kReplyErrorTexts);
  if (!value.ok()) return Err{std::move(value).error()};
  const nlohmann::json& reply = value.value();
  const auto outcome = reply.is_object() ? reply.find("outcome") : reply.end();
  if (!reply.is_object() || outcome == reply.end() || !outcome->is_string())
    return Err{app::command_error(Code::BadResponse,
                                  "The signing app's reply carried no outcome, so what happened to the invitation is "
                                  "unknown.")};
  NotifyReport report;
  report.outcome = outcome_from_name(outcome->get_ref<const std::string&>());
  if (auto masked = reply.find("maskedContact"); masked != reply.end() && masked->is_string()) {
    const auto& text = masked->get_ref<const std::string&>();
    if (!text.empty()) report.masked_contact = text;
  }
  return report;
}

Result<NotifyReport, NotifyError> notify_signing_app(std::string_view origin, std::string_view token,
                                                     std::chrono::milliseconds timeout) {
  auto normalised = validate_signing_origin(origin);
  if (!normalised.ok())
    return Err{NotifyError{Code::BadOrigin,
                           base::format("The signing app's address is not one this app will call ({}). It is set in "
                                        "app/src/lib/agreement/links, or by VITE_SIGNING_BASE_URL.",
                                        normalised.error())}};
  auto checked_token = validate_notify_token(token);
  if (!checked_token.ok()) return Err{std::move(checked_token).error()};
  // Reached only with both texts accepted, so a refused origin or token never sends a request.
  return read_notify_reply(app::http_send(notify_http_config(timeout), notify_request(*normalised, *checked_token)));
}

}  // namespace tw::commands::notify
