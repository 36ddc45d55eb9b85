// The stored account as git reads it for its credential prompt (github reads it through its own codes).
#include "app/github_account.h"

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::app {
namespace {

// Each case gets a fresh FakeApp and a memory credential store holding token "tok" for login
// "octo", seeds the identity record if any, injects the errors, and checks what
// stored_github_token returns.
TEST(GithubAccount, StoredTokenOutcomes) {
  using Value = SettingsStore::Value;
  struct Case {
    const char* name;
    std::optional<Value> record;
    std::optional<std::string> store_error;
    std::optional<std::string> read_error;
    std::optional<std::string> token;  // when it succeeds
    std::optional<AccountErrorCode> code;
    std::string message;
  };
  // 514 bytes is one past the 513-byte limit named in the expected message.
  const std::string long_login(514, 'a');
  // An absent record, one that is not an object, or one without a non-empty text login gives
  // success with no token; so does a login with no credential entry ("bob"), which is not an
  // error.
  const Case cases[] = {
      {"no record", std::nullopt, {}, {}, {}, {}, ""},
      {"not an object", Value("octo"), {}, {}, {}, {}, ""},
      {"empty login", Value{{"login", ""}}, {}, {}, {}, {}, ""},
      {"login not text", Value{{"login", 7}}, {}, {}, {}, {}, ""},
      {"stored", Value{{"login", "octo"}, {"scopes", 3}}, {}, {}, "tok", {}, ""},
      {"no entry", Value{{"login", "bob"}}, {}, {}, {}, {}, ""},
      {"store unreadable", Value{{"login", "octo"}}, "the file is damaged", {}, {}, AccountErrorCode::StoreUnreadable,
       "The app's settings could not be read (the file is damaged)."},
      {"keyring refuses", Value{{"login", "octo"}}, {}, "locked", {}, AccountErrorCode::Keychain,
       "This machine's credential store refused to hand back the GitHub token (locked)."},
      {"login over the limit", Value{{"login", long_login}}, {}, {}, {}, AccountErrorCode::Keychain,
       "This machine's credential store could not be opened (the user name is longer than 513 bytes)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir temp;
    test::FakeApp app(temp.path());
    platform::MemoryCredentialStore credentials;
    credentials.put(kGithubCredentialService, "octo", "tok");
    if (c.record) app.store()->set(kGithubIdentityKey, *c.record);
    // Errors are injected only after the record is stored.
    app.store_error = c.store_error;
    credentials.read_error = c.read_error;

    auto r = stored_github_token(app, credentials);
    if (c.code) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, *c.code);
      EXPECT_EQ(r.error().message, c.message);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // Optionals are compared, so the no-token cases expect an empty one.
      EXPECT_EQ(*r, c.token);
    }
  }
}

}  // namespace
}  // namespace tw::app
