// The credential store over the Secret Service. Each entry is an item with the attributes "service" and
// "user" and the target name as its label, in the default collection.
#include <libsecret/secret.h>

#include "platform/credentials.h"

namespace tw::platform {
namespace {

const SecretSchema* entry_schema() {
  // Items are matched by their attributes alone, so an entry filed by another build of the program is found.
  static const SecretSchema schema = {
      "io.tarnwick.os.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "the Secret Service failed without a description";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>, std::string> read(const CredentialEntry& entry) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service", entry.service.c_str(),
                                                "user", entry.user.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return Err{take_error(error)};
    }
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> text(secret);
    secret_password_free(secret);
    return text;
  }

  Result<bool, std::string> remove(const CredentialEntry& entry) override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(entry_schema(), nullptr, &error, "service",
                                                        entry.service.c_str(), "user", entry.user.c_str(), nullptr);
    if (error) return Err{take_error(error)};
    return removed != FALSE;
  }

 protected:
  Result<Unit, std::string> store_secret(const CredentialEntry& entry, std::string_view secret) override {
    const std::string text(secret);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, entry.target.c_str(), text.c_str(),
                                   nullptr, &error, "service", entry.service.c_str(), "user", entry.user.c_str(), nullptr);
    if (error) return Err{take_error(error)};
    if (!stored) return Err{std::string("the Secret Service did not store the item")};
    return Unit{};
  }
};

}  // namespace

CredentialStore& secret_service_store() {
  // Never destroyed: steps on the blocking pool may still read a token while the process exits.
  static SecretServiceStore* store = new SecretServiceStore();
  return *store;
}

}  // namespace tw::platform
