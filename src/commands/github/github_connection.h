#pragma once
// The GitHub connection: the identity record in the settings store, the token in the credential store,
// and the identity request against GitHub's REST API.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/error.h"
#include "app/github_account.h"
#include "app/http.h"
#include "app/service_endpoints.h"
#include "base/result.h"
#include "platform/credentials.h"

namespace tw::commands::github {

enum class GithubErrorCode {
  NotConfigured,
  Network,
  BadResponse,
  Denied,
  Expired,
  NoFlow,
  Keychain,
  StoreUnreadable,
  Unauthorized,
  RateLimited,
  Internal,
};
std::string_view code_name(GithubErrorCode code);

using GithubError = app::CommandError<GithubErrorCode>;
// {"code", "message"}
nlohmann::json to_json(const GithubError& error);

using app::kGithubCredentialService;
inline constexpr std::chrono::milliseconds kHttpTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kGithubReplyMaxBytes = 256 * 1024;
inline constexpr char kGithubApiVersion[] = "2022-11-28";

// Where GitHub is: the program's start-up hands it to the commands; tests hand in a loopback server.
using GithubEndpoints = app::GithubEndpoints;

// The build's own endpoints.
GithubEndpoints build_endpoints();

struct GithubIdentity {
  std::string login;
  std::string avatar_url;
  std::vector<std::string> scopes;
  bool verified = false;
};
nlohmann::ordered_json to_json(const GithubIdentity& identity);
nlohmann::ordered_json to_json(const std::optional<GithubIdentity>& identity);

// Every GitHub exchange: error statuses as replies, 20 seconds overall, redirects over https only, the
// body read up to 256 KiB.
app::HttpConfig github_agent();

// The reply's JSON value (any type), or BAD_RESPONSE / NETWORK with the matching sentence.
Result<nlohmann::json, GithubError> read_github_json(const Result<app::HttpReply, app::HttpFailure>& sent);
Result<std::string, GithubError> require_string_field(const nlohmann::json& value, std::string_view name);
GithubError network_error(std::string_view description);

// The scopes of an "x-oauth-scopes" value: tab and 0x20-0x7E only, split at ",", trimmed, empties dropped.
std::vector<std::string> parse_scopes(std::string_view header_value);
// Whether a token can stand in a header: printable ASCII only.
bool token_fits_header(std::string_view token);

// The account of a token (verified true); none when GitHub refused the token (401).
Result<std::optional<GithubIdentity>, GithubError> fetch_github_identity(const GithubEndpoints& endpoints,
                                                                         std::string_view token);

// The credential entry of a login, and the token under the stored identity's login (the shared account's,
// in this family's codes).
Result<platform::CredentialEntry, GithubError> github_credential_entry(std::string_view login);
Result<std::optional<std::string>, GithubError> read_github_token(app::App& app, platform::CredentialStore& store);
Result<Unit, GithubError> store_github_token(platform::CredentialStore& store, std::string_view login,
                                             std::string_view token);
Result<Unit, GithubError> delete_github_token(platform::CredentialStore& store, std::string_view login);

// The identity record under "github_identity" (verified false), none when there is no usable record.
Result<std::optional<GithubIdentity>, GithubError> read_github_identity(app::App& app);
// Set (or remove) the record, then save the store at once.
Result<Unit, GithubError> write_github_identity(app::App& app, const GithubIdentity& identity);
Result<Unit, GithubError> delete_github_identity(app::App& app);

// The blocking steps of github_identity and github_identity_verify.
Result<std::optional<GithubIdentity>, GithubError> identity_step(app::App& app);
Result<std::optional<GithubIdentity>, GithubError> identity_verify_step(app::App& app, platform::CredentialStore& store,
                                                                        const GithubEndpoints& endpoints);

}  // namespace tw::commands::github
