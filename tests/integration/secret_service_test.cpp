// The credential store against the session's real Secret Service (scripts/test starts one with an
// unlocked keyring). Skipped when no Secret Service answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/credentials.h"
#include "support/temp_dir.h"

namespace tw::platform {
namespace {

// First in the file: the store keeps its connection once it has one.
TEST(SecretServiceStore, AnUnreachableServiceIsAFailureWithItsOwnText) {
  test::TempDir home;
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-bus");
  test::ScopedEnv display("DISPLAY", nullptr);
  test::ScopedEnv data("XDG_DATA_HOME", home.path().c_str());
  CredentialStore& store = secret_service_store();
  auto entry = credential_entry("com.tarnwick.os.test", "nobody");
  auto read = store.read(*entry);
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().empty());
  auto written = store.write(*entry, "gho_secret");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(store.remove(*entry).ok());
  // Nothing fell back to a file.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(SecretServiceStore, WritesReadsReplacesAndRemoves) {
  CredentialStore& store = secret_service_store();
  auto entry = credential_entry("com.tarnwick.os.test", "octo-" + std::to_string(::getpid()));
  ASSERT_TRUE(entry.ok());
  auto probe = store.read(*entry);
  if (!probe.ok()) GTEST_SKIP() << "no Secret Service: " << probe.error();
  EXPECT_FALSE(probe->has_value());

  ASSERT_TRUE(store.write(*entry, "gho_first").ok());
  EXPECT_EQ(store.read(*entry).value(), "gho_first");
  ASSERT_TRUE(store.write(*entry, "gho_second").ok());
  EXPECT_EQ(store.read(*entry).value(), "gho_second");

  // Another user of the same service is another entry.
  auto other = credential_entry("com.tarnwick.os.test", entry->user + "-other");
  EXPECT_FALSE(store.read(*other).value().has_value());

  EXPECT_EQ(store.remove(*entry).value(), true);
  EXPECT_EQ(store.remove(*entry).value(), false);
  EXPECT_FALSE(store.read(*entry).value().has_value());

  // Over the limit: refused before the service is asked.
  auto refused = store.write(*entry, std::string(1281, 't'));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(store.read(*entry).value().has_value());
}

}  // namespace
}  // namespace tw::platform
