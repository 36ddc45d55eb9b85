// What start-up hands the shell of the generated context: the windows to open, the origin to serve, and the
// asset server and access check, which keep the context alive themselves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/app_context.h"
#include "host/generated_context.h"

namespace tw::host {
namespace {

// make_app_context's configuration yields exactly one window; every field is checked as the shell
// receives it.
TEST(ShellContextOf, TheBuildsOneWindow) {
  const shell::ShellContext c = shell_context_of(make_app_context());
  ASSERT_EQ(c.windows.size(), 1u);
  const shell::WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tarnwick OS");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(1024, 640));
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.theme, shell::Theme::Light);
  EXPECT_EQ(w.background, (shell::Rgba{250, 247, 242, 255}));
}

// Window records are converted for the shell. Fractional sizes are truncated (640.9 becomes 640),
// an unset minimum becomes 0, and records with create == false are dropped. So three records give
// two shell windows, in their original order.
TEST(ShellContextOf, WindowRecordsAsTheShellTakesThem) {
  AppContext ctx = build_app_context(embedded_assets());
  WindowConfig dark;
  dark.label = "dark";
  dark.title = "Night";
  dark.url = "night.html";
  dark.width = 640.9;  // fractions are dropped
  dark.height = 480.2;
  dark.min_width = 320;
  dark.resizable = false;
  dark.center = true;
  dark.theme = shell::Theme::Dark;
  dark.background_color = shell::Rgba{1, 2, 3, 4};
  // With no size set, this record comes out as 800 by 600, uncentred.
  WindowConfig plain;  // no theme, no limits and no colour of its own
  plain.label = "plain";
  plain.theme.reset();
  plain.background_color.reset();
  // This is a copy of plain that differs only in create, so its absence from the result shows the
  // filtering is by create alone.
  WindowConfig later = plain;  // made by the program itself later, not at start-up
  later.label = "later";
  later.create = false;
  ctx.config.windows = {dark, later, plain};

  const shell::ShellContext c = shell_context_of(std::make_shared<const AppContext>(ctx));
  ASSERT_EQ(c.windows.size(), 2u);
  const shell::WindowConfig& d = c.windows[0];
  EXPECT_EQ(d.label, "dark");
  EXPECT_EQ(d.title, "Night");
  EXPECT_EQ(d.url, "night.html");
  EXPECT_EQ(std::pair(d.width, d.height), std::pair(640, 480));
  EXPECT_EQ(std::pair(d.min_width, d.min_height), std::pair(320, 0));
  EXPECT_FALSE(d.resizable);
  EXPECT_TRUE(d.center);
  EXPECT_EQ(d.theme, shell::Theme::Dark);
  EXPECT_EQ(d.background, (shell::Rgba{1, 2, 3, 4}));

  const shell::WindowConfig& p = c.windows[1];
  EXPECT_EQ(p.label, "plain");
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(800, 600));
  EXPECT_EQ(std::pair(p.min_width, p.min_height), std::pair(0, 0));
  EXPECT_FALSE(p.center);
  EXPECT_EQ(p.theme, std::nullopt);                          // follows the desktop
  EXPECT_EQ(p.background, shell::WindowConfig{}.background);  // the shell's own ground
}

TEST(ShellContextOf, TheOriginSplitsIntoSchemeAndHost) {
  struct Case {
    std::string origin, scheme, host;
  };
  const Case cases[] = {
      {"tw://localhost", "tw", "localhost"},
      {"app://ui.example:8443", "app", "ui.example:8443"},
      {"bare", "bare", ""},
  };
  for (const Case& c : cases) {
    AppContext ctx = build_app_context(embedded_assets());
    ctx.app_origin = c.origin;
    const shell::ShellContext s = shell_context_of(std::make_shared<const AppContext>(ctx));
    EXPECT_EQ(s.scheme, c.scheme) << c.origin;
    EXPECT_EQ(s.host, c.host) << c.origin;
  }
}

TEST(ShellContextOf, ServesAndChecksThroughTheContextItKeeps) {
  // watch observes the context without owning it, so its expiry shows when the last owner is gone.
  auto ctx = std::make_shared<const AppContext>(build_app_context(embedded_assets()));
  const std::weak_ptr<const AppContext> watch = ctx;
  const std::string page = ctx->app_origin + "/index.html";
  // Taken before ctx is moved away, as the baseline the shell's server must reproduce.
  const AssetResponse direct = serve_app_asset(*ctx, page, ctx->app_origin);
  shell::ShellContext c = shell_context_of(std::move(ctx));
  EXPECT_FALSE(watch.expired()) << "the lambdas hold the context";

  // lock() succeeds here because c's callbacks still hold the context.
  const shell::AssetResponse served = c.serve_asset(page, watch.lock()->app_origin);
  EXPECT_EQ(served.status, direct.status);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers, direct.headers);
  EXPECT_EQ(served.body, direct.body);
  // The served response carries give_back, and calling it with the body must not fail.
  ASSERT_TRUE(served.give_back);
  served.give_back(served.body);

  // A call made from the main window's page.
  const shell::CallSource main_page{true, page, "main", "main"};
  // The access check allows store load for the main window but refuses fs write_file. The same
  // allowed command from another window is refused with the same message shape.
  EXPECT_TRUE(c.check_access("plugin:store|load", main_page).ok());
  const auto refused = c.check_access("plugin:fs|write_file", main_page);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Command plugin:fs|write_file not allowed by ACL");
  const auto other_window = c.check_access("plugin:store|load", shell::CallSource{true, page, "other", "other"});
  ASSERT_FALSE(other_window.ok());
  EXPECT_EQ(other_window.error(), "Command plugin:store|load not allowed by ACL");

  // Replacing c drops its callbacks, and with them the only remaining owner of the context.
  c = shell::ShellContext{};
  EXPECT_TRUE(watch.expired()) << "nothing else keeps the context";
}

}  // namespace
}  // namespace tw::host
