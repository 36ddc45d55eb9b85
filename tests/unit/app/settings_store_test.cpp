#include "app/settings_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/os_repo_path.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::app {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using Value = SettingsStore::Value;

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(StoreRegistry, OneStorePerFileKeepingTheFirstOptions) {
  TempDir dir;
  StoreRegistry registry;
  auto host = registry.open(dir / "settings.json", StoreOptions{});
  auto page = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
  auto other = registry.open(dir / "other.json", StoreOptions{});
  EXPECT_EQ(host, page);
  EXPECT_NE(host, other);
  EXPECT_TRUE(page->options().auto_save.has_value());
  page->set("os_repo_path", "/srv/os");
  EXPECT_EQ(host->get("os_repo_path"), Value("/srv/os"));  // visible before any save
}

TEST(SettingsStore, DamagedFilesOpenEmptyAndAreLeftAloneUntilASave) {
  const std::string damaged[] = {"[1, 2]", "not json", "", "{\"a\": 1", "\"text\"", "\xFF\xFE\x00", "null"};
  for (const std::string& content : damaged) {
    TempDir dir;
    write_file(dir / "settings.json", content);
    StoreRegistry registry;
    auto store = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
    EXPECT_EQ(store->length(), 0u) << content;
    EXPECT_EQ(read_file(dir / "settings.json"), content);
    store->set("theme", "dark");
    ASSERT_TRUE(store->save().ok());
    EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"theme\": \"dark\"\n}") << content;
  }
}

TEST(SettingsStore, LoadsAnObjectAndSavesWholeWithTwoSpaces) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"os_repo_path": "/srv/os", "github_identity": {"login": "ana", "scopes": []}})");
  StoreRegistry registry;
  auto store = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
  EXPECT_EQ(store->length(), 2u);
  EXPECT_EQ(store->get("github_identity")->at("login"), "ana");
  EXPECT_TRUE(store->remove("os_repo_path"));
  EXPECT_FALSE(store->remove("os_repo_path"));
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n  \"github_identity\": {\n    \"login\": \"ana\",\n    \"scopes\": []\n  }\n}");
  // The write went through a temporary file that is gone again.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(SettingsStore, AutoSavesAfterTheQuietPeriod) {
  TempDir dir;
  StoreRegistry registry;
  const auto file = dir / "nested" / "io.tarnwick.os" / "settings.json";
  auto store = registry.open(file, StoreOptions{});
  for (int i = 0; i < 5; ++i) {
    store->set("n", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last change was moments ago: the wait restarted with each change, so nothing is written yet.
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(file); }));
  EXPECT_EQ(read_file(file), "{\n  \"n\": 4\n}");

  // Removing an absent key is no change; removing a present one saves again.
  EXPECT_FALSE(store->remove("absent"));
  EXPECT_TRUE(store->remove("n"));
  ASSERT_TRUE(wait_until([&] { return read_file(file) == "{}"; }));
}

TEST(SettingsStore, NoAutoSaveWhenSwitchedOff) {
  TempDir dir;
  StoreRegistry registry;
  auto store = registry.open(dir / "s.json", StoreOptions{.auto_save = std::nullopt});
  store->set("a", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json"));
}

TEST(StoreRegistry, SaveAllWritesEveryOpenStoreEvenUnchanged) {
  TempDir dir;
  StoreRegistry registry;
  registry.open(dir / "a" / "settings.json", StoreOptions{.auto_save = std::nullopt});
  registry.open(dir / "b.json", StoreOptions{.auto_save = std::nullopt})->set("k", true);
  registry.save_all();
  EXPECT_EQ(read_file(dir / "a" / "settings.json"), "{}");
  EXPECT_EQ(read_file(dir / "b.json"), "{\n  \"k\": true\n}");
}

TEST(SettingsStore, ASaveThatCannotWriteIsReported) {
  TempDir dir;
  write_file(dir / "blocker", "a file where the folder should be");
  StoreRegistry registry;
  auto store = registry.open(dir / "blocker" / "settings.json", StoreOptions{.auto_save = std::nullopt});
  auto saved = store->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("(os error "), std::string::npos);
}

TEST(SettingsStore, ListenersHearSetsAndRemovals) {
  TempDir dir;
  StoreRegistry registry;
  auto store = registry.open(dir / "s.json", StoreOptions{.auto_save = std::nullopt});
  std::vector<std::string> heard;
  const auto id = store->add_listener([&](const std::string& key, const std::optional<Value>& v) {
    heard.push_back(key + "=" + (v ? v->dump() : "none"));
  });
  store->set("a", 1);
  store->set("b", "x");
  store->remove("a");
  store->clear();
  store->remove_listener(id);
  store->set("c", 2);
  EXPECT_EQ(heard, (std::vector<std::string>{"a=1", "b=\"x\"", "a=none", "b=none"}));
}

TEST(SettingsFile, LivesInTheConfigFolderUnderTheIdentifier) {
  TempDir dir;
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
    EXPECT_EQ(*resolve_store_file("settings.json"), dir / "io.tarnwick.os" / "settings.json");
  }
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
    test::ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(*resolve_store_file("settings.json"), dir / ".config" / "io.tarnwick.os" / "settings.json");
  }
}

TEST(ReadOsRepoPath, OnlyAJsonStringCountsAndIsReturnedAsStored) {
  struct Case {
    std::optional<Value> stored;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {Value(nullptr), std::nullopt},
      {Value(true), std::nullopt},
      {Value(5), std::nullopt},
      {Value(2.5), std::nullopt},
      {Value::array({"/srv/os"}), std::nullopt},
      {Value::object({{"path", "/srv/os"}}), std::nullopt},
      {Value(""), std::string("")},
      {Value("  /srv/os  "), std::string("  /srv/os  ")},
      {Value("relative/os"), std::string("relative/os")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    test::FakeApp app(dir.path());
    if (c.stored) app.store()->set(kOsRepoPathKey, *c.stored);
    auto got = read_os_repo_path(app);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.expected) << (c.stored ? c.stored->dump() : "absent");
  }
}

TEST(ReadOsRepoPath, AStoreThatCannotBeOpened) {
  TempDir dir;
  test::FakeApp app(dir.path());
  app.store_error = "the store is gone";
  auto got = read_os_repo_path(app);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Could not read the app settings to check the OS repo path: the store is gone");
}

TEST(ReadOsRepoPath, ReadsFromMemoryWithoutWriting) {
  TempDir dir;
  test::FakeApp app(dir.path());
  auto got = read_os_repo_path(app);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

}  // namespace
}  // namespace tw::app
