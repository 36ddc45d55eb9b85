/*
 * Holds what the GitHub commands share: error codes and their names, the HTTP agent, reply
 * reading, the /user identity request, and the token and identity records. A token goes to the
 * platform credential store under an entry derived from a login; the identity (login, avatar,
 * scopes) goes to the settings store under kGithubIdentityKey. identity_verify_step reconciles the
 * two with GitHub. No stored identity, or no token, means not connected; a 401 removes both; a
 * network failure keeps the stored identity; a changed login moves the token to the new login's
 * entry before the record is rewritten.
 */
#include "commands/github/github_connection.h"

#include <array>
#include <utility>

#include "app/settings_store.h"
#include "base/code_names.h"
#include "base/format.h"
#include "base/text.h"

namespace tw::commands::github {
namespace {

using Code = GithubErrorCode;

// Maps the account layer's two codes across; any other code becomes Internal and keeps its
// message.
GithubError from_account(app::AccountError error) {
  Code code = Code::Internal;
  switch (error.code) {
    case app::AccountErrorCode::Keychain: code = Code::Keychain; break;
    case app::AccountErrorCode::StoreUnreadable: code = Code::StoreUnreadable; break;
  }
  return app::command_error(code, error.message);
}

// Settings-store failures are built as the account layer's store error first, so they map like its
// own store failures.
GithubError store_error(std::string_view description) { return from_account(app::account_store_error(description)); }

Result<std::shared_ptr<app::SettingsStore>, GithubError> open_store(app::App& app) {
  return app.settings_store().map_error(store_error);
}

Result<Unit, GithubError> save_store(app::SettingsStore& store) { return store.save().map_error(store_error); }

// The names each error carries in its JSON object by to_json.
constexpr auto kCodeNames = std::to_array<base::CodeName<GithubErrorCode>>({
    {GithubErrorCode::NotConfigured, "NOT_CONFIGURED"},
    {GithubErrorCode::Network, "NETWORK"},
    {GithubErrorCode::BadResponse, "BAD_RESPONSE"},
    {GithubErrorCode::Denied, "DENIED"},
    {GithubErrorCode::Expired, "EXPIRED"},
    {GithubErrorCode::NoFlow, "NO_FLOW"},
    {GithubErrorCode::Keychain, "KEYCHAIN"},
    {GithubErrorCode::StoreUnreadable, "STORE_UNREADABLE"},
    {GithubErrorCode::Unauthorized, "UNAUTHORIZED"},
    {GithubErrorCode::RateLimited, "RATE_LIMITED"},
    {GithubErrorCode::Internal, "INTERNAL"},
});
static_assert(base::lists_every_code(kCodeNames, GithubErrorCode::Internal));

}  // namespace

std::string_view code_name(GithubErrorCode code) { return base::name_of(kCodeNames, code, GithubErrorCode::Internal); }

nlohmann::json to_json(const GithubError& e) { return app::error_object(code_name(e.code), e.message); }

GithubEndpoints build_endpoints() { return app::compiled_in_service_endpoints().github; }

nlohmann::ordered_json to_json(const GithubIdentity& identity) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["login"] = identity.login;
  out["avatarUrl"] = identity.avatar_url;
  out["scopes"] = identity.scopes;
  out["verified"] = identity.verified;
  return out;
}

nlohmann::ordered_json to_json(const std::optional<GithubIdentity>& identity) {
  return identity ? to_json(*identity) : nlohmann::ordered_json(nullptr);
}

// Error statuses come back as replies, so callers can read 401, 403 and 429 by number. Redirects
// are followed at most ten times and only to https, and bodies are capped at kGithubReplyMaxBytes.
app::HttpConfig github_agent() {
  app::HttpConfig config;
  config.error_status_as_reply = true;
  config.timeout = kHttpTimeout;
  config.max_redirects = 10;
  config.redirect_protocols = "https";
  config.body_limit = kGithubReplyMaxBytes;
  return app::http_agent(config);
}

namespace {

// Shared by the reply reader's no-reply case and network_error, so both read alike; {} takes the
// failure's description.
constexpr std::string_view kNoReplyText = "Could not reach GitHub ({}). Check the connection and try again.";

constexpr app::ReplyErrorTexts<GithubErrorCode> kReplyErrorTexts = {
    .network = Code::Network,
    .bad_response = Code::BadResponse,
    .no_reply = kNoReplyText,
    .unreadable = "GitHub's reply could not be read ({}).",
    .not_json = "GitHub's reply was not the JSON this app expects ({}).",
};

}  // namespace

GithubError network_error(std::string_view description) {
  return app::command_error(Code::Network, base::format(kNoReplyText, description));
}

Result<nlohmann::json, GithubError> read_github_json(const Result<app::HttpReply, app::HttpFailure>& sent) {
  return app::json_reply_or_error(sent, kReplyErrorTexts);
}

// A non-object reply, a missing field or a non-string value all give the same BadResponse naming
// the field.
Result<std::string, GithubError> require_string_field(const nlohmann::json& value, std::string_view name) {
  if (value.is_object()) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return Err{app::command_error(Code::BadResponse,
                   base::format("GitHub's reply had no {}, so the connection could not be completed.", name))};
}

// Any byte outside printable ASCII other than a tab discards the whole header and yields no
// scopes. Otherwise the header is split on commas, each piece trimmed and empty pieces dropped:
// "repo, gist,,  " gives ["repo", "gist"].
std::vector<std::string> parse_scopes(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  std::vector<std::string> scopes;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = base::trim(value.substr(0, comma));
    if (!piece.empty()) scopes.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return scopes;
}

// Printable ASCII only; unlike parse_scopes, a tab is refused too.
bool token_fits_header(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

Result<std::optional<GithubIdentity>, GithubError> fetch_github_identity(const GithubEndpoints& endpoints,
                                                                         std::string_view token) {
  // A control byte (a line end above all) would let the token write headers of its own.
  if (!token_fits_header(token)) return Err{network_error("the token is not a valid header value")};
  app::HttpRequest request;
  request.url = endpoints.api_base() + "/user";
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"Authorization", "Bearer " + std::string(token)},
                     {"X-GitHub-Api-Version", kGithubApiVersion}};
  const auto sent = app::http_send(github_agent(), request);

  // A reply whose body broke off still has its status, and only a 2xx status needs the body. A redirect
  // that was not followed (too many, or away from https) is no reply.
  long status = 0;
  if (sent.ok()) {
    status = sent.value().status;
  } else if (const long seen = sent.error().status; seen != 0 && (seen < 300 || seen > 399)) {
    status = seen;
  } else {
    return Err{network_error(sent.error().message)};
  }
  // A 401 is not an error but "not connected": the empty optional tells callers the token no
  // longer works.
  if (status == 401) return std::optional<GithubIdentity>();
  // A 403 counts as rate limiting along with 429, and both are checked before the 2xx test.
  if (status == 403 || status == 429)
    return Err{app::command_error(Code::RateLimited, "GitHub is rate-limiting this app. Wait a minute and try again.")};
  std::vector<std::string> scopes;
  // Only a complete reply has headers to read; a failed send keeps the scopes empty.
  if (sent.ok())
    if (auto header = sent.value().header("x-oauth-scopes")) scopes = parse_scopes(*header);
  if (status < 200 || status > 299)
    return Err{app::command_error(Code::BadResponse,
                     base::format("GitHub answered {} when asked who this connection belongs to.", status))};
  auto value = read_github_json(sent);
  if (!value.ok()) return Err{std::move(value).error()};
  auto login = require_string_field(*value, "login");
  if (!login.ok()) return Err{std::move(login).error()};
  // verified is true because GitHub has just answered for this token; read_github_identity sets it
  // false.
  GithubIdentity identity{std::move(*login), "", std::move(scopes), true};
  if (auto avatar = value->find("avatar_url"); avatar != value->end() && avatar->is_string())
    identity.avatar_url = avatar->get<std::string>();
  return std::optional<GithubIdentity>(std::move(identity));
}

Result<platform::CredentialEntry, GithubError> github_credential_entry(std::string_view login) {
  return app::github_token_entry(login).map_error(from_account);
}

Result<std::optional<std::string>, GithubError> read_github_token(app::App& app, platform::CredentialStore& store) {
  return app::stored_github_token(app, store).map_error(from_account);
}

Result<Unit, GithubError> store_github_token(platform::CredentialStore& store, std::string_view login,
                                             std::string_view token) {
  auto entry = github_credential_entry(login);
  if (!entry.ok()) return Err{std::move(entry).error()};
  auto written = store.write(*entry, token);
  // Credential-store failures become Keychain, with the store's own text in parentheses.
  if (!written.ok())
    return Err{app::command_error(Code::Keychain, base::format("The GitHub token could not be saved to this machine's credential "
                                                  "store ({}).",
                                                  written.error()))};
  return Unit{};
}

Result<Unit, GithubError> delete_github_token(platform::CredentialStore& store, std::string_view login) {
  auto entry = github_credential_entry(login);
  if (!entry.ok()) return Err{std::move(entry).error()};
  auto removed = store.remove(*entry);
  if (!removed.ok())
    return Err{app::command_error(Code::Keychain, base::format("The GitHub token could not be removed from this machine's "
                                                  "credential store ({}).",
                                                  removed.error()))};
  return Unit{};
}

Result<std::optional<GithubIdentity>, GithubError> read_github_identity(app::App& app) {
  auto record = app::stored_github_record(app);
  if (!record.ok()) return Err{from_account(std::move(record).error())};
  if (!*record) return std::optional<GithubIdentity>();
  const app::SettingsStore::Value& value = **record;
  // Avatar and scopes are read leniently: a missing field or wrong type leaves the default, and
  // non-string scopes are skipped.
  GithubIdentity identity{value.at("login").get<std::string>(), "", {}, false};
  if (auto avatar = value.find("avatarUrl"); avatar != value.end() && avatar->is_string())
    identity.avatar_url = avatar->get<std::string>();
  if (auto scopes = value.find("scopes"); scopes != value.end() && scopes->is_array())
    for (const auto& scope : *scopes)
      if (scope.is_string()) identity.scopes.push_back(scope.get<std::string>());
  return std::optional<GithubIdentity>(std::move(identity));
}

Result<Unit, GithubError> write_github_identity(app::App& app, const GithubIdentity& identity) {
  auto store = open_store(app);
  if (!store.ok()) return Err{std::move(store).error()};
  app::SettingsStore::Value record = app::SettingsStore::Value::object();
  record["login"] = identity.login;
  record["avatarUrl"] = identity.avatar_url;
  record["scopes"] = identity.scopes;
  // The whole record is replaced, then the store is saved; a failed save returns its store error.
  if (auto set = (*store)->set(app::kGithubIdentityKey, std::move(record)); !set) return Err{store_error(set.error())};
  return save_store(**store);
}

Result<Unit, GithubError> delete_github_identity(app::App& app) {
  auto store = open_store(app);
  if (!store.ok()) return Err{std::move(store).error()};
  (*store)->remove(app::kGithubIdentityKey);
  return save_store(**store);
}

Result<std::optional<GithubIdentity>, GithubError> identity_step(app::App& app) { return read_github_identity(app); }

Result<std::optional<GithubIdentity>, GithubError> identity_verify_step(app::App& app, platform::CredentialStore& store,
                                                                        const GithubEndpoints& endpoints) {
  using Found = std::optional<GithubIdentity>;
  auto stored = read_github_identity(app);
  if (!stored.ok()) return Err{std::move(stored).error()};
  // No stored identity means not connected, and GitHub is not asked.
  if (!*stored) return Found();
  const GithubIdentity& record = **stored;

  auto token = read_github_token(app, store);
  if (!token.ok()) return Err{std::move(token).error()};
  // An identity with no token behind it is removed, and the answer is "not connected".
  if (!*token) {
    auto deleted = delete_github_identity(app);
    if (!deleted.ok()) return Err{std::move(deleted).error()};
    return Found();
  }

  auto fetched = fetch_github_identity(endpoints, **token);
  if (!fetched.ok()) {
    // Only a Network failure falls back to the stored identity, which is still unverified; rate
    // limiting and bad replies are returned as errors.
    if (fetched.error().code == Code::Network) return *stored;
    return Err{std::move(fetched).error()};
  }
  // GitHub refused the token: the token is deleted first, then the identity record.
  if (!*fetched) {
    auto token_deleted = delete_github_token(store, record.login);
    if (!token_deleted.ok()) return Err{std::move(token_deleted).error()};
    auto deleted = delete_github_identity(app);
    if (!deleted.ok()) return Err{std::move(deleted).error()};
    return Found();
  }

  const GithubIdentity& current = **fetched;
  // The account's login changed. The token is filed under the new login before the old entry is
  // deleted, so a failure between the two writes never loses it.
  if (current.login != record.login) {
    auto refiled = store_github_token(store, current.login, **token);
    if (!refiled.ok()) return Err{std::move(refiled).error()};
    auto old_deleted = delete_github_token(store, record.login);
    if (!old_deleted.ok()) return Err{std::move(old_deleted).error()};
  }
  // The record is rewritten with the current login, avatar and scopes; the value returned keeps
  // verified true.
  auto written = write_github_identity(app, current);
  if (!written.ok()) return Err{std::move(written).error()};
  return *fetched;
}

}  // namespace tw::commands::github
