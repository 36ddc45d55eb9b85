/*
 * Checks credential names and secrets against fixed limits, and implements the in-memory store.
 * credential_entry checks the service and user for valid UTF-8, NUL bytes and byte limits, then
 * builds the target label. write runs secret_refusal before handing the secret to the subclass's
 * store_secret, so no store sees a secret over the limits. MemoryCredentialStore guards its map
 * and its call count with one mutex.
 */
#include "platform/credentials.h"

#include "base/text.h"

namespace tw::platform {
namespace {

// UTF-16 code units of valid UTF-8 text: one per code point, two above U+FFFF.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = base::decode_utf8(text, i, c);
    // A failed decode returns the largest size_t, so the caller's limit check refuses the text.
    if (n == 0) return static_cast<std::size_t>(-1);
    // For example, "é" counts as 1 unit, while U+1F600 counts as 2, as a surrogate pair.
    units += c > 0xFFFF ? 2 : 1;
    i += n;
  }
  return units;
}

}  // namespace

Result<CredentialEntry, std::string> credential_entry(std::string_view service, std::string_view user) {
  if (!base::is_valid_utf8(service) || !base::is_valid_utf8(user))
    return Err{std::string("the entry's name is not valid UTF-8")};
  if (service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos)
    return Err{std::string("the entry's name contains a NUL byte")};
  // The user limit is checked on its own. The target adds a dot and the service, so a user within
  // 513 bytes can still fail the next check when paired with a long service.
  if (user.size() > kCredentialUserMaxBytes)
    return Err{"the user name is longer than " + std::to_string(kCredentialUserMaxBytes) + " bytes"};
  // For example, user "me" with service "git" gives the target "me.git".
  std::string target = std::string(user) + "." + std::string(service);
  if (target.size() > kCredentialTargetMaxBytes)
    return Err{"the target name is longer than " + std::to_string(kCredentialTargetMaxBytes) + " bytes"};
  return CredentialEntry{std::string(service), std::string(user), std::move(target)};
}

std::optional<std::string> secret_refusal(std::string_view secret) {
  if (!base::is_valid_utf8(secret)) return std::string("the secret is not valid UTF-8");
  if (secret.find('\0') != std::string_view::npos) return std::string("the secret contains a NUL byte");
  if (utf16_units(secret) > kCredentialSecretMaxUnits)
    return "the secret is longer than " + std::to_string(kCredentialSecretMaxUnits) + " UTF-16 code units";
  return std::nullopt;
}

Result<Unit, std::string> CredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
  if (auto refusal = secret_refusal(secret)) return Err{std::move(*refusal)};
  return store_secret(entry, secret);
}

Result<std::optional<std::string>, std::string> MemoryCredentialStore::read(const CredentialEntry& entry) {
  std::lock_guard lock(mu_);
  // The call is counted before the scripted failure, so calls() includes calls that failed.
  ++calls_;
  if (read_error) return Err{*read_error};
  auto it = entries_.find({entry.service, entry.user});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<Unit, std::string> MemoryCredentialStore::store_secret(const CredentialEntry& entry, std::string_view secret) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (write_error) return Err{*write_error};
  entries_[{entry.service, entry.user}] = std::string(secret);
  return Unit{};
}

Result<bool, std::string> MemoryCredentialStore::remove(const CredentialEntry& entry) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (remove_error) return Err{*remove_error};
  // erase returns how many entries it removed, so false means no entry existed.
  return entries_.erase({entry.service, entry.user}) > 0;
}

// secret and put are test hooks: they skip the limits, the scripted failures and the call count.
std::optional<std::string> MemoryCredentialStore::secret(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({std::string(service), std::string(user)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string service, std::string user, std::string secret) {
  std::lock_guard lock(mu_);
  entries_[{std::move(service), std::move(user)}] = std::move(secret);
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t MemoryCredentialStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace tw::platform
