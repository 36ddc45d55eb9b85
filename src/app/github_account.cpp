/*
 * Reads the stored GitHub account in two steps: stored_github_record fetches the identity record
 * from the settings store and keeps it only when its "login" is a non-empty string, then
 * stored_github_token turns that login into a credential entry and reads the token from the given
 * credential store. Each failure becomes an AccountError with a readable sentence: a settings
 * store that cannot be opened is StoreUnreadable, while an entry that cannot be opened or a
 * refused read is Keychain.
 */
#include "app/github_account.h"

#include <utility>

#include "base/format.h"

namespace tw::app {

AccountError account_store_error(std::string_view description) {
  return command_error(AccountErrorCode::StoreUnreadable,
                       base::format("The app's settings could not be read ({}).", description));
}

Result<platform::CredentialEntry, AccountError> github_token_entry(std::string_view login) {
  auto entry = platform::credential_entry(kGithubCredentialService, login);
  if (!entry.ok())
    return Err{command_error(AccountErrorCode::Keychain,
                             base::format("This machine's credential store could not be opened ({}).", entry.error()))};
  return std::move(entry).value();
}

Result<std::optional<SettingsStore::Value>, AccountError> stored_github_record(App& app) {
  using Found = std::optional<SettingsStore::Value>;
  auto store = app.settings_store();
  if (!store.ok()) return Err{account_store_error(store.error())};
  auto value = (*store)->get(kGithubIdentityKey);
  // A missing key or a non-object value means no account rather than an error, so the caller gets
  // an empty optional.
  if (!value || !value->is_object()) return Found();
  const auto login = value->find("login");
  if (login == value->end() || !login->is_string() || login->get_ref<const std::string&>().empty()) return Found();
  return Found(std::move(*value));
}

Result<std::optional<std::string>, AccountError> stored_github_token(App& app, platform::CredentialStore& store) {
  auto record = stored_github_record(app);
  if (!record.ok()) return Err{std::move(record).error()};
  // With no usable record the credential store is not consulted at all.
  if (!*record) return std::optional<std::string>();
  auto entry = github_token_entry((*record)->at("login").get_ref<const std::string&>());
  if (!entry.ok()) return Err{std::move(entry).error()};
  auto secret = store.read(*entry);
  if (!secret.ok())
    return Err{command_error(AccountErrorCode::Keychain,
                             base::format("This machine's credential store refused to hand back the GitHub token ({}).",
                                          secret.error()))};
  return std::move(secret).value();
}

}  // namespace tw::app
