#pragma once
// The stored GitHub account, as the github and git families both read it: the identity record's login in the
// settings store and the token filed under that login in the credential store.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/error.h"
#include "app/settings_store.h"
#include "base/result.h"
#include "platform/credentials.h"

namespace tw::app {

inline constexpr char kGithubCredentialService[] = "com.tarnwick.os";

enum class AccountErrorCode {
  Keychain,
  StoreUnreadable,
};
using AccountError = CommandError<AccountErrorCode>;

// A settings store that could not be opened, set or saved.
AccountError account_store_error(std::string_view description);

// The credential entry of a login; a login over the store's limits is a Keychain error.
Result<platform::CredentialEntry, AccountError> github_token_entry(std::string_view login);

// The record under kGithubIdentityKey when it is usable (an object whose "login" is a non-empty string),
// none otherwise.
Result<std::optional<SettingsStore::Value>, AccountError> stored_github_record(App& app);

// The token under the stored record's login; none without a usable record or without an entry.
Result<std::optional<std::string>, AccountError> stored_github_token(App& app, platform::CredentialStore& store);

}  // namespace tw::app
