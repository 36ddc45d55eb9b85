/*
 * Tests setup_hook, which receives callbacks to register the updater, open the settings store,
 * grant a folder and find the main window. HookRun wires those callbacks to recorded state, and
 * FakeWindow records each theme and background call. Each test seeds the store, runs the hook
 * once, then checks what was granted and what the window was asked. The tests show an order: an
 * updater, store or grant failure ends start-up before any window call, while a refused colour or
 * a missing window does not. theme_request and ground_of turn the stored theme setting into a
 * window request and a background colour.
 */
#include "host/setup_hook.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tw::host {
namespace {

using value_json = nlohmann::ordered_json;
using shell::Theme;

// A window that records what the hook asks of it.
class FakeWindow final : public shell::Window {
 public:
  std::optional<Theme> desktop;  // what a query of the current theme answers when following the desktop
  // When set, set_background_color refuses, so a test can check that the webview colour is then
  // left unset.
  bool background_fails = false;
  // Names of window calls, in the order made; tests count "theme" queries here and check it stays
  // empty when start-up stops early.
  std::vector<std::string> calls;
  // The outer optional is empty until set_theme runs; an inner nullopt means "follow the desktop",
  // so "no request" and "follow the desktop" stay distinguishable.
  std::optional<std::optional<Theme>> requested;
  // Recorded only when the matching setter succeeds.
  std::optional<shell::Rgba> window_ground, webview_ground;

  const std::string& label() const override { return label_; }
  std::string title() const override { return ""; }
  std::pair<int, int> size() const override { return {0, 0}; }
  std::pair<int, int> min_size() const override { return {0, 0}; }
  std::pair<int, int> position() const override { return {0, 0}; }
  bool resizable() const override { return true; }
  void set_theme(std::optional<Theme> t) override {
    calls.push_back("set_theme");
    requested = t;
  }
  // Although const, this records the query so tests can count it. It answers the concrete theme if
  // set_theme asked for one; otherwise it answers desktop. Example: after set_theme(nullopt) with
  // desktop = Dark, it answers Dark.
  std::optional<Theme> theme() const override {
    const_cast<FakeWindow*>(this)->calls.push_back("theme");
    return requested && *requested ? *requested : desktop;
  }
  // A refusal returns before window_ground is written, so the recorded colour stays empty.
  Result<Unit, std::string> set_background_color(shell::Rgba c) override {
    calls.push_back("background");
    if (background_fails) return Err{std::string("refused")};
    window_ground = c;
    return Unit{};
  }
  Result<Unit, std::string> set_webview_background_color(shell::Rgba c) override {
    calls.push_back("webview_background");
    webview_ground = c;
    return Unit{};
  }
  // The members from here down are never exercised by setup_hook in these tests and answer empty
  // values.
  shell::Rgba background_color() const override { return {}; }
  shell::Rgba webview_background_color() const override { return {}; }
  void call_js(std::string, std::function<void(Result<std::string, std::string>)>) override {}
  void when_loaded(std::function<void()>) override {}
  void close() override {}
  void* native_window() const override { return nullptr; }
  void* native_webview() const override { return nullptr; }

 private:
  std::string label_ = "main";
};

// The seven entries that make a folder the OS repository.
void make_os_repo(const std::filesystem::path& root) {
  for (const char* file : {"README.md", "docs/00-start-here.md", "templates/brief.md"}) test::write_file(root / file, "x\n");
  for (const char* folder : {".git", "skills", "lessons"}) std::filesystem::create_directories(root / folder);
}

// One start-up run. Each *_error field makes the matching service fail with that text. grants
// collects (path, recursive) pairs, in call order, from allow_directory.
struct HookRun {
  test::TempDir dir;
  app::StoreRegistry registry;
  // Declared after dir and registry because members initialise in declaration order and this line
  // uses both.
  std::shared_ptr<app::SettingsStore> store = registry.open(dir / "settings.json", {std::nullopt});
  FakeWindow window;
  bool has_window = true;
  std::optional<std::string> store_error, grant_error, updater_error;
  std::vector<std::pair<std::string, bool>> grants;
  bool updater_registered = false;

  // The lambdas capture this, so the HookRun must stay in place while setup_hook runs.
  Result<Unit, std::string> run() {
    SetupServices s;
    s.register_updater = [this]() -> Result<Unit, std::string> {
      if (updater_error) return Err{*updater_error};
      updater_registered = true;
      return Unit{};
    };
    s.open_store = [this]() -> Result<std::shared_ptr<app::SettingsStore>, std::string> {
      if (store_error) return Err{*store_error};
      return store;
    };
    s.allow_directory = [this](const std::filesystem::path& p, bool recursive) -> Result<Unit, std::string> {
      if (grant_error) return Err{*grant_error};
      grants.emplace_back(p.string(), recursive);
      return Unit{};
    };
    // With has_window false the hook is handed no window at all.
    s.main_window = [this]() -> shell::Window* { return has_window ? &window : nullptr; };
    return setup_hook(s);
  }
};

// Only the exact lowercase strings "dark" and "light" ask for a theme. Other case, padding,
// "system", an empty string, non-strings, null and an absent value all follow the desktop. With no
// theme, ground_of falls back to the light ground.
TEST(SetupHook, TheThemeTableIsExactAndCaseSensitive) {
  struct Case {
    std::optional<value_json> stored;
    std::optional<Theme> request;
  };
  const Case cases[] = {
      {value_json("dark"), Theme::Dark}, {value_json("light"), Theme::Light}, {value_json("system"), std::nullopt},
      {value_json("Dark"), std::nullopt}, {value_json(" dark"), std::nullopt}, {value_json(""), std::nullopt},
      {value_json(1), std::nullopt},      {value_json(nullptr), std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(theme_request(c.stored), c.request) << (c.stored ? c.stored->dump() : "absent");
  EXPECT_EQ(ground_of(Theme::Dark), kDarkThemeGround);
  EXPECT_EQ(ground_of(Theme::Light), kLightThemeGround);
  EXPECT_EQ(ground_of(std::nullopt), kLightThemeGround);
}

// The stored folder name ends in a blank, and it must be granted exactly as stored, recursively.
TEST(SetupHook, GrantsTheStoredFolderAsStoredAndPaintsTheStoredTheme) {
  HookRun s;
  // canonical makes the stored string equal to the canonical root the grant is expected to carry.
  const std::filesystem::path repo = std::filesystem::canonical(s.dir.path()) / "os ";
  make_os_repo(repo);
  s.store->set(app::kOsRepoPathKey, value_json(repo.string()));
  s.store->set(app::kThemeKey, value_json("dark"));
  ASSERT_TRUE(s.run());
  EXPECT_TRUE(s.updater_registered);
  EXPECT_EQ(s.grants, (std::vector<std::pair<std::string, bool>>{{repo.string(), true}}));
  EXPECT_EQ(s.window.requested, std::optional<std::optional<Theme>>(Theme::Dark));
  EXPECT_EQ(s.window.window_ground, kDarkThemeGround);
  EXPECT_EQ(s.window.webview_ground, kDarkThemeGround);
  // The current theme is asked only when following the desktop.
  EXPECT_EQ(std::count(s.window.calls.begin(), s.window.calls.end(), "theme"), 0);
}

// With no settings stored, the hook requests "follow the desktop" and then paints the ground of
// whatever theme the window reports. When that query answers nullopt, it paints the light ground.
TEST(SetupHook, FollowingTheDesktopTakesTheGroundOfTheCurrentThemeAndLightWhenTheQueryFails) {
  struct Case {
    std::optional<Theme> desktop;
    shell::Rgba ground;
  };
  for (const Case& c : {Case{Theme::Dark, kDarkThemeGround}, Case{Theme::Light, kLightThemeGround}, Case{std::nullopt, kLightThemeGround}}) {
    HookRun s;  // no settings at all
    s.window.desktop = c.desktop;
    ASSERT_TRUE(s.run());
    EXPECT_TRUE(s.grants.empty());
    ASSERT_TRUE(s.window.requested.has_value());  // a request was made: follow the desktop
    EXPECT_EQ(*s.window.requested, std::nullopt);
    EXPECT_EQ(s.window.window_ground, c.ground);
    EXPECT_EQ(s.window.webview_ground, c.ground);
  }
}

TEST(SetupHook, StoredFolderValuesThatNameNoAbsoluteFolderGrantNothingAndStartUpGoesOn) {
  // Non-strings, an empty string, a relative name, a leading blank and a leading tilde all name no
  // absolute folder. None of them may fail start-up.
  for (const value_json& value : {value_json(nullptr), value_json(3), value_json::object(), value_json::array(), value_json(""), value_json("os"),
                            value_json(" /srv/os"), value_json("~/os")}) {
    HookRun s;
    s.store->set(app::kOsRepoPathKey, value);
    ASSERT_TRUE(s.run()) << value.dump();
    EXPECT_TRUE(s.grants.empty()) << value.dump();
  }
}

// The grant goes through only after the repository check, and it uses the canonical root. A
// symlink and a path with ".." and a trailing slash both resolve to the os folder. The filesystem
// root, the temp root, a plain folder, a file and a missing path all grant nothing.
TEST(SetupHook, OnlyAStoredFolderThatPassesTheRepositoryCheckIsGrantedAndAsItsCanonicalRoot) {
  test::TempDir tree;
  const std::filesystem::path root = std::filesystem::canonical(tree.path());
  make_os_repo(root / "os");
  make_os_repo(root / "half");
  // Removing one of the seven entries is enough to make "half" fail the check.
  std::filesystem::remove(root / "half/templates/brief.md");
  std::filesystem::create_directories(root / "plain");
  test::write_file(root / "file.md", "x\n");
  std::filesystem::create_directory_symlink(root / "os", root / "link");
  struct Case {
    std::string stored;
    std::vector<std::pair<std::string, bool>> grants;
  };
  const std::string os = (root / "os").string();
  for (const Case& c : {Case{"/", {}}, Case{root.string(), {}}, Case{(root / "plain").string(), {}},
                        Case{(root / "half").string(), {}}, Case{(root / "file.md").string(), {}},
                        Case{(root / "gone").string(), {}}, Case{(root / "link").string(), {{os, true}}},
                        Case{(root / "plain/../os/").string(), {{os, true}}}}) {
    HookRun s;
    s.store->set(app::kOsRepoPathKey, value_json(c.stored));
    s.store->set(app::kThemeKey, value_json("dark"));
    ASSERT_TRUE(s.run()) << c.stored;
    EXPECT_EQ(s.grants, c.grants) << c.stored;
    EXPECT_EQ(s.window.window_ground, kDarkThemeGround) << c.stored;  // start-up went on
  }
}

// Each failing service's own text becomes the hook's error, and the window is never touched. A
// refused background colour or a missing window still lets run() succeed.
TEST(SetupHook, UpdaterStoreAndGrantFailuresStopStartUpButTheThemeNeverDoes) {
  {
    HookRun s;
    s.updater_error = "no updater";
    EXPECT_EQ(s.run().error(), "no updater");
    EXPECT_TRUE(s.window.calls.empty());
  }
  {
    HookRun s;
    s.store_error = "the store is unreadable";
    EXPECT_EQ(s.run().error(), "the store is unreadable");
    EXPECT_TRUE(s.window.calls.empty());
  }
  {
    HookRun s;
    // The folder must pass the repository check, or allow_directory, and so grant_error, would
    // never be reached.
    make_os_repo(s.dir / "os");
    s.store->set(app::kOsRepoPathKey, value_json((s.dir / "os").string()));
    s.grant_error = "scope refused";
    EXPECT_EQ(s.run().error(), "scope refused");
    EXPECT_TRUE(s.window.calls.empty());
  }
  {
    HookRun s;
    s.store->set(app::kThemeKey, value_json("light"));
    s.window.background_fails = true;
    ASSERT_TRUE(s.run());
    EXPECT_FALSE(s.window.webview_ground.has_value());  // left alone when the window refused its colour
  }
  {
    HookRun s;
    s.has_window = false;
    EXPECT_TRUE(s.run());
  }
}

}  // namespace
}  // namespace tw::host
