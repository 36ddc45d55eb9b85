#pragma once
// The credential store: secrets filed by service and user. Here it is the Secret Service (libsecret);
// tests use the in-memory store behind the same interface.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tw::platform {

// The limits of an entry, as Windows sets them for generic credentials (UTF-8 bytes), kept on every platform.
inline constexpr std::size_t kCredentialUserMaxBytes = 513;
inline constexpr std::size_t kCredentialTargetMaxBytes = 32767;
inline constexpr std::size_t kCredentialSecretMaxUnits = 1280;  // UTF-16 code units

// One entry: service and user name it; the target name ("<user>.<service>") is its label.
struct CredentialEntry {
  std::string service;
  std::string user;
  std::string target;
};

// The entry of (service, user), or why it cannot be one (over a limit, not UTF-8).
Result<CredentialEntry, std::string> credential_entry(std::string_view service, std::string_view user);
// Why a secret cannot be stored (not UTF-8, a NUL byte, longer than the limit), or none.
std::optional<std::string> secret_refusal(std::string_view secret);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, none when there is no entry, or the store's own description of its failure.
  virtual Result<std::optional<std::string>, std::string> read(const CredentialEntry& entry) = 0;
  // Creates or replaces the entry. A secret over the limits is refused before the store is called.
  Result<Unit, std::string> write(const CredentialEntry& entry, std::string_view secret);
  // True when an entry was removed, false when there was none.
  virtual Result<bool, std::string> remove(const CredentialEntry& entry) = 0;

 protected:
  virtual Result<Unit, std::string> store_secret(const CredentialEntry& entry, std::string_view secret) = 0;
};

// How long one call to the Secret Service may take, an unlock prompt the user answers included.
inline constexpr std::chrono::milliseconds kCredentialCallTimeLimit = std::chrono::seconds(60);

// The Secret Service of the user's session. A service that cannot be reached is a failure with its own
// text; nothing ever falls back to a plain file. A session without a bus has no store: no bus is ever
// started for it. A call that passes its time limit is cancelled and fails.
CredentialStore& secret_service_store();
// The same with another time limit, for tests against a service that never answers.
std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds time_limit);

// Entries in memory, with scripted failures for tests.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>, std::string> read(const CredentialEntry& entry) override;
  Result<bool, std::string> remove(const CredentialEntry& entry) override;

  // Test controls: each set failure answers every later call of that kind with its text.
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  std::optional<std::string> remove_error;
  std::optional<std::string> secret(std::string_view service, std::string_view user) const;
  void put(std::string service, std::string user, std::string secret);
  std::size_t size() const;
  std::size_t calls() const;  // every call that reached the store

 protected:
  Result<Unit, std::string> store_secret(const CredentialEntry& entry, std::string_view secret) override;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::size_t calls_ = 0;
};

}  // namespace tw::platform
