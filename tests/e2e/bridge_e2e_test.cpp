// Which documents reach the commands, in the real window: only the application's own, each with a token of its
// own; remote pages, error pages and documents that are gone reach nothing. Also the start-up read grant and the
// page's confirm().
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/app_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kStartPage[] = "tw://localhost/index.html";

// Calls one name through the bridge: {"ok": value} or {"err": rejection}.
std::string invoke_js(const std::string& command, const json& args) {
  return "return await window.__TW_IPC__.invoke(" + json(command).dump() + ", " + args.dump() +
         ").then(v => ({ok: v}), e => ({err: e}));";
}

// Posts one call straight to the shell's message handler, bearing `token`, as a page without the bridge can.
std::string post_js(const std::string& token, const std::string& command, const json& args) {
  return "return await window.webkit.messageHandlers.tw_ipc.postMessage(JSON.stringify({t: " + json(token).dump() +
         ", c: " + json(command).dump() + "}) + '\\n' + " + json(args.dump()).dump() + ");";
}

std::string acl_refusal(const std::string& command) {
  std::string refusal = "0";
  refusal += json("Command " + command + " not allowed by ACL").dump();
  return refusal;
}

// What the page shows: its address, whether it has loaded, and whether it has the bridge.
constexpr char kShown[] =
    "return {href: location.href, done: document.readyState === 'complete', bridge: typeof window.__TW_IPC__};";

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { home = fs::canonical(home_dir.path()); }
  void start() {
    app_ = std::make_unique<AppProcess>(TW_E2E_APP, std::vector<std::string>{}, home);
    ASSERT_TRUE(app_->wait_ready()) << app_->err();
  }
  // Polls what the page shows until `done` holds; the last look.
  json wait_shown(const std::function<bool(const json&)>& done) {
    json shown;
    for (int i = 0; i < 400; ++i) {
      shown = app_->js(kShown);
      if (shown.is_object() && shown.value("done", false) && done(shown)) break;
      std::this_thread::sleep_for(50ms);
    }
    return shown;
  }
  // Sends the window to `url` and waits until it shows it.
  void show(const std::string& url) {
    app_->js("setTimeout(() => { location.href = " + json(url).dump() + "; }, 0); return true;");
    ASSERT_EQ(wait_shown([&](const json& s) { return s["href"] == url; })["href"], url) << app_->err();
  }
  json wait_start_page() {
    return wait_shown([](const json& s) { return s["href"] == kStartPage && s["bridge"] == "object"; });
  }
  json opened() { return app_->request({{"op", "opened"}}).value_or(json::object())["urls"]; }

  TempDir home_dir;
  fs::path home;
  std::unique_ptr<AppProcess> app_;
};

HttpTestResponse plain_remote_page(const HttpTestRequest&) {
  return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title><p>remote"};
}

// A remote page that sends the window to a loopback address answering 302 to the application's start page, and
// keeps posting calls on timers while the view's address moves on.
std::string redirecting_page(const std::string& bounce, const fs::path& dest) {
  return R"(<!DOCTYPE html><title>remote</title><script>
    const dest = )" + json(dest.string()).dump() + R"(;
    const files = [{ relPath: "taken.md", contents: { kind: "text", text: "taken" } }];
    const handler = window.webkit.messageHandlers.tw_ipc;
    function fire() {
      const ipc = window.__TW_IPC__;
      if (ipc) {
        ipc.invoke("export_brief_pack", { destDir: dest, files }).catch(() => {});
        ipc.invoke("plugin:opener|open_url", { url: "https://example.com/taken" }).catch(() => {});
        return;
      }
      for (const t of ["", "guess"])
        handler.postMessage(JSON.stringify({ t, c: "export_brief_pack" }) + "\n" +
                            JSON.stringify({ destDir: dest, files })).catch(() => {});
    }
    setInterval(fire, 1);
    setTimeout(() => { location.href = )" + json(bounce).dump() + R"(; }, 150);
  </script>)";
}

TEST_F(Bridge, ARemotePageRedirectedToTheApplicationReachesNoCommandAndF5BringsTheApplicationBack) {
  const fs::path dest = home / "dest";
  fs::create_directories(dest);
  std::string bounce;
  HttpServer server([&](const HttpTestRequest& r) {
    if (r.target == "/bounce") return HttpTestResponse{302, {{"Location", kStartPage}}, ""};
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, redirecting_page(bounce, dest)};
  });
  bounce = server.url("/bounce");
  const std::string remote = server.url("/page");
  start();

  ASSERT_NO_FATAL_FAILURE(show(remote));
  EXPECT_EQ(app_->js("return typeof window.__TW_IPC__;"), "undefined");
  // The remote page goes, and WebKit shows its error page for the refused redirect.
  const json error_page = wait_shown([&](const json& s) { return s["href"] != remote; });
  std::this_thread::sleep_for(500ms);  // calls still on their way
  EXPECT_TRUE(fs::is_empty(dest)) << "the remote page exported files";
  EXPECT_EQ(opened(), json::array()) << "the remote page opened its URLs";

  // The error page has no bridge and reaches nothing either.
  ASSERT_NE(error_page["href"], kStartPage) << error_page.dump();
  EXPECT_EQ(error_page["bridge"], "undefined") << error_page.dump();
  EXPECT_EQ(app_->js(post_js("guess", "plugin:opener|open_url", {{"url", "https://example.com/error-page"}})),
            acl_refusal("plugin:opener|open_url"));
  EXPECT_EQ(opened(), json::array());

  // F5 there loads the start page, whose bridge works.
  app_->request({{"op", "key"}, {"name", "F5"}});
  const json back = wait_start_page();
  EXPECT_EQ(back["href"], kStartPage) << back.dump();
  EXPECT_EQ(app_->js(invoke_js("plugin:opener|open_url", {{"url", "https://example.com/back"}})),
            json({{"ok", nullptr}}));
  EXPECT_EQ(opened(), json::array({"https://example.com/back"}));
}

TEST_F(Bridge, F5OnTheApplicationsOwnPageReloadsIt) {
  start();
  app_->js("window.__before = true; return true;");
  app_->request({{"op", "key"}, {"name", "F5"}});
  const json reloaded = wait_shown([&](const json&) { return app_->js("return window.__before ?? null;").is_null(); });
  EXPECT_TRUE(app_->js("return window.__before ?? null;").is_null()) << "F5 did not reload the page";
  EXPECT_EQ(reloaded["href"], kStartPage);
  EXPECT_EQ(reloaded["bridge"], "object");
  EXPECT_EQ(app_->js(invoke_js("plugin:opener|open_url", {{"url", "https://example.com/reloaded"}})),
            json({{"ok", nullptr}}));
}

TEST_F(Bridge, ATokenOfADocumentThatIsGoneIsRefusedWithTheAclTextAndDoesNothing) {
  HttpServer server(plain_remote_page);
  start();
  // A page script can learn its own document's token from the envelope the bridge writes.
  const std::string learn_token = R"JS(
    const real = JSON.stringify;
    let token = null;
    JSON.stringify = function (value, ...rest) {
      if (value && typeof value === "object" && "c" in value) token = value.t;
      return real.call(JSON, value, ...rest);
    };
    try { await window.__TW_IPC__.invoke("plugin:app|version", {}); } catch {}
    JSON.stringify = real;
    return token;
  )JS";
  const json first = app_->js(learn_token);
  ASSERT_TRUE(first.is_string()) << first.dump();

  app_->js("window.__before = true; setTimeout(() => location.reload(), 0); return true;");
  wait_shown([&](const json& s) { return s["bridge"] == "object" && app_->js("return window.__before ?? null;").is_null(); });
  const json second = app_->js(learn_token);
  ASSERT_TRUE(second.is_string()) << second.dump();
  EXPECT_NE(first, second);
  const json stale = {{"url", "https://example.com/stale"}};
  EXPECT_EQ(app_->js(post_js(first, "plugin:opener|open_url", stale)), acl_refusal("plugin:opener|open_url"));
  EXPECT_EQ(app_->js(post_js(first, "git_status", {{"path", "/x"}})), acl_refusal("git_status"));
  // The live document's own token works.
  EXPECT_EQ(app_->js(post_js(second, "plugin:opener|open_url", {{"url", "https://example.com/live"}})), "1null");

  // Once the window shows a page of another origin, the last application document's token is refused too.
  const std::string remote = server.url("/page");
  ASSERT_NO_FATAL_FAILURE(show(remote));
  EXPECT_EQ(app_->js(post_js(second, "plugin:opener|open_url", stale)), acl_refusal("plugin:opener|open_url"));
  EXPECT_EQ(opened(), json::array({"https://example.com/live"}));
}

TEST_F(Bridge, BackFromARemotePageToTheApplicationReachesTheCommandsAgain) {
  HttpServer server(plain_remote_page);
  start();
  const std::string remote = server.url("/page");
  ASSERT_NO_FATAL_FAILURE(show(remote));
  app_->js("setTimeout(() => history.back(), 0); return true;");
  ASSERT_EQ(wait_start_page()["href"], kStartPage);
  json r;
  for (int i = 0; i < 100 && r != json({{"ok", nullptr}}); ++i) {  // the announcement may still be on its way
    r = app_->js(invoke_js("plugin:opener|open_url", {{"url", "https://example.com/again"}}));
    if (r != json({{"ok", nullptr}})) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r, json({{"ok", nullptr}}));
}

TEST_F(Bridge, ConfirmNeverGoesAheadWithoutThePersonsYes) {
  start();
  EXPECT_EQ(app_->js(R"JS(
    const answer = confirm("Remove the brief?");
    let went = false;
    if (confirm("Remove the brief?")) went = true;
    return [typeof answer, went];
  )JS"),
            json::array({"boolean", false}));
}

TEST_F(Bridge, StartUpGrantsTheStoredFolderOnlyWhenItIsAnOsRepository) {
  const fs::path outside = home / "outside.txt";
  write_file(outside, "outside\n");
  write_file(home / "plain/notes.md", "notes\n");
  const fs::path os = home / "os";
  for (const char* marker : {"README.md", "docs/00-start-here.md", "templates/brief.md"})
    write_file(os / marker, "# os\n");
  for (const char* folder : {".git", "skills", "lessons"}) fs::create_directories(os / folder);
  write_file(os / ".git/HEAD", "ref: refs/heads/main\n");

  auto refused = [](const fs::path& p) {
    return json({{"err", "Reading " + p.string() +
                             " is not allowed: the path is outside the folders and files this window may read."}});
  };
  struct Case {
    std::string stored;
    fs::path read;
    json expected;
  };
  for (const Case& c : {Case{"/", outside, refused(outside)},
                        Case{(home / "plain").string(), home / "plain/notes.md", refused(home / "plain/notes.md")},
                        Case{(home / "os/./").string(), os / "README.md", json({{"ok", "# os\n"}})}}) {
    write_settings(home, {{"os_repo_path", c.stored}});
    start();
    EXPECT_EQ(app_->js(invoke_js("plugin:fs|read_text_file", {{"path", c.read.string()}})), c.expected) << c.stored;
    app_->send({{"op", "close"}});
    EXPECT_EQ(app_->wait_exit(), 0) << app_->err();
  }
}

}  // namespace
}  // namespace tw::test
