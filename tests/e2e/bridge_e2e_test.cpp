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

// Posts an announcement of `announced` as this document's token, bearing `token`; the shell's raw answer.
std::string announce_js(const std::string& token, const std::string& announced) {
  return "return await window.webkit.messageHandlers.tw_ipc.postMessage(JSON.stringify({t: " + json(token).dump() +
         ", h: " + json(announced).dump() + "})).catch(e => e);";
}

constexpr char kNotTheBridge[] = R"(0"The IPC message did not come from the shell's bridge.")";

std::string acl_refusal(const std::string& command) {
  std::string refusal = "0";
  refusal += json("Command " + command + " not allowed by ACL").dump();
  return refusal;
}

// A page script can learn its own document's token from the envelope the bridge writes.
constexpr char kLearnTokenJs[] = R"JS(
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

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { home = fs::canonical(home_dir.path()); }
  void start(const std::vector<std::string>& args = {}) {
    app_ = std::make_unique<AppProcess>(TW_E2E_APP, args, home);
    ASSERT_TRUE(app_->wait_ready()) << app_->err();
  }
  // Sends the window to `url` and waits until it shows it.
  void show(const std::string& url) { ASSERT_EQ(app_->show(url)["href"], url) << app_->err(); }
  json wait_start_page() {
    return app_->wait_shown([](const json& s) { return s["href"] == kStartPage && s["bridge"] == "object"; });
  }
  json opened() { return app_->request({{"op", "opened"}}).value_or(json::object())["urls"]; }
  void press_f5() { app_->request({{"op", "key"}, {"name", "F5"}}); }
  // Calls one key until the call is answered as `want` (an announcement may still be on its way); the last answer.
  json invoke_until(const std::string& command, const json& args, const json& want) {
    json r;
    for (int i = 0; i < 100 && r != want; ++i) {
      r = app_->js(invoke_js(command, args));
      if (r != want) std::this_thread::sleep_for(50ms);
    }
    return r;
  }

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
  const json error_page = app_->wait_shown([&](const json& s) { return s["href"] != remote; });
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
  const json reloaded = app_->wait_shown([&](const json&) { return app_->js("return window.__before ?? null;").is_null(); });
  EXPECT_TRUE(app_->js("return window.__before ?? null;").is_null()) << "F5 did not reload the page";
  EXPECT_EQ(reloaded["href"], kStartPage);
  EXPECT_EQ(reloaded["bridge"], "object");
  EXPECT_EQ(app_->js(invoke_js("plugin:opener|open_url", {{"url", "https://example.com/reloaded"}})),
            json({{"ok", nullptr}}));
}

TEST_F(Bridge, ATokenOfADocumentThatIsGoneIsRefusedWithTheAclTextAndDoesNothing) {
  HttpServer server(plain_remote_page);
  start();
  const std::string learn_token = kLearnTokenJs;
  const json first = app_->js(learn_token);
  ASSERT_TRUE(first.is_string()) << first.dump();

  app_->js("window.__before = true; setTimeout(() => location.reload(), 0); return true;");
  app_->wait_shown([&](const json& s) { return s["bridge"] == "object" && app_->js("return window.__before ?? null;").is_null(); });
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

// Each document draws its token afresh, all of it: over several documents no place of the token keeps its digit.
TEST_F(Bridge, EveryDigitOfADocumentsTokenIsDrawnAfresh) {
  start();
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) {
      app_->js("window.__before = true; setTimeout(() => location.reload(), 0); return true;");
      app_->wait_shown([&](const json& s) { return s["bridge"] == "object" && app_->js("return window.__before ?? null;").is_null(); });
    }
    const json token = app_->js(kLearnTokenJs);
    ASSERT_TRUE(token.is_string()) << token.dump();
    ASSERT_EQ(token.get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    ASSERT_EQ(token.get<std::string>().size(), 32u) << token;
    tokens.push_back(token);
  }
  for (std::size_t at = 0; at < 32; ++at) {
    bool varies = false;
    for (const std::string& t : tokens) varies = varies || t[at] != tokens[0][at];
    EXPECT_TRUE(varies) << "digit " << at << " is " << tokens[0][at] << " in every token";
  }
}

// The shell configured with the application's host in capitals serves the application at that host as the web
// reads it, in lower case: its start page is served, has the bridge and reaches the commands, with F5 too.
TEST_F(Bridge, AnApplicationHostConfiguredInCapitalsIsTheApplication) {
  start({"--app-host=LocalHost"});
  const json not_running = {{"ok", false}};
  const json shown = wait_start_page();
  EXPECT_EQ(shown["href"], kStartPage) << shown.dump();
  EXPECT_EQ(app_->js("return document.getElementById('root') !== null;"), true) << "the page was not served";
  EXPECT_EQ(invoke_until("git_cancel", {{"runId", "nobody"}}, not_running), not_running);
  EXPECT_EQ(invoke_until("plugin:opener|open_url", {{"url", "https://example.com/capitals"}}, json({{"ok", nullptr}})),
            json({{"ok", nullptr}}));
  app_->js("window.__before = true; return true;");
  press_f5();
  app_->wait_shown([&](const json& s) { return s["bridge"] == "object" && app_->js("return window.__before ?? null;").is_null(); });
  EXPECT_EQ(invoke_until("git_cancel", {{"runId", "nobody"}}, not_running), not_running) << "after F5";
}

TEST_F(Bridge, BackFromARemotePageToTheApplicationReachesTheCommandsAgain) {
  HttpServer server(plain_remote_page);
  start();
  const std::string remote = server.url("/page");
  ASSERT_NO_FATAL_FAILURE(show(remote));
  app_->js("setTimeout(() => history.back(), 0); return true;");
  ASSERT_EQ(wait_start_page()["href"], kStartPage);
  EXPECT_EQ(invoke_until("plugin:opener|open_url", {{"url", "https://example.com/again"}}, json({{"ok", nullptr}})),
            json({{"ok", nullptr}}));
}

TEST_F(Bridge, F5OnAPageThatStaysForeignLoadsTheStartPage) {
  HttpServer server(plain_remote_page);
  start();
  const std::string remote = server.url("/page");
  ASSERT_NO_FATAL_FAILURE(show(remote));
  press_f5();
  const json back = wait_start_page();
  EXPECT_EQ(back["href"], kStartPage) << back.dump();
}

// A document announces its own token once, under the shell's token and in the bridge's form. The error
// page WebKit leaves after refusing a redirect to the start page stands at the application's address without a
// bridge, so only these rules keep it from the commands.
TEST_F(Bridge, ADocumentAnnouncesItsTokenOnceInTheBridgesFormAndOnlyUnderTheShellsToken) {
  HttpServer server([](const HttpTestRequest& r) {
    if (r.target == "/bounce") return HttpTestResponse{302, {{"Location", kStartPage}}, ""};
    return plain_remote_page(r);
  });
  start();
  const json shell_token = app_->request({{"op", "shell_token"}}).value_or(json::object());
  ASSERT_EQ(shell_token["ok"], true) << shell_token.dump();
  const std::string shell = shell_token["token"];
  const auto open_js = [](const std::string& token) {
    return post_js(token, "plugin:opener|open_url", {{"url", "https://example.com/" + token}});
  };

  // The application's page has announced: a second announcement is refused even under the shell's token.
  const std::string second(32, 'b');
  EXPECT_EQ(app_->js(announce_js(shell, second)), kNotTheBridge);
  EXPECT_EQ(app_->js(open_js(second)), acl_refusal("plugin:opener|open_url"));
  EXPECT_EQ(app_->js(invoke_js("plugin:opener|open_url", {{"url", "https://example.com/own"}})),
            json({{"ok", nullptr}}));

  app_->js("setTimeout(() => { location.href = " + json(server.url("/bounce")).dump() + "; }, 0); return true;");
  const json error_page = app_->wait_shown([](const json& s) { return s["href"] != kStartPage; });
  ASSERT_EQ(error_page["bridge"], "undefined") << error_page.dump();
  struct Case {
    const char* what;
    std::string token, announced;
  };
  for (const Case& c : {Case{"without a token", "", std::string(32, 'c')},
                        Case{"under a token of its own", std::string(32, 'd'), std::string(32, 'd')},
                        Case{"one character short", shell, std::string(31, 'e')},
                        Case{"in other letters than the bridge's", shell, std::string(31, 'e') + "X"}}) {
    EXPECT_EQ(app_->js(announce_js(c.token, c.announced)), kNotTheBridge) << c.what;
    EXPECT_EQ(app_->js(open_js(c.announced)), acl_refusal("plugin:opener|open_url")) << c.what;
  }
  EXPECT_EQ(opened(), json::array({"https://example.com/own"}));
  // What holds the shell's token is the bridge, and its announcement in the bridge's form is taken.
  const std::string taken(32, 'f');
  EXPECT_EQ(app_->js(announce_js(shell, taken)), "1null");
  EXPECT_EQ(app_->js(open_js(taken)), "1null");
  EXPECT_EQ(opened(), json::array({"https://example.com/own", "https://example.com/" + taken}));
}

// URL hosts do not tell case apart: the application's host in capitals is the application, reached from its own
// page or from a remote one, with its assets and F5; a host that differs in anything else gets nothing.
TEST_F(Bridge, TheApplicationsHostInAnyCaseIsTheApplicationAndNoOtherHostGetsAnything) {
  HttpServer server(plain_remote_page);
  start();
  const std::string remote = server.url("/page");
  const json not_running = {{"ok", false}};
  const std::string fetch_updater_js =
      "return (await (await fetch('/shell/updater.js')).text()).startsWith('// Signed updates');";
  struct Case {
    bool from_remote;
    std::string url;
  };
  for (const Case& c : {Case{false, "tw://LOCALHOST/index.html"}, Case{false, "tw://LocalHost/index.html"},
                        Case{true, "tw://LOCALHOST/index.html"}, Case{true, "tw://LocalHost/index.html"}}) {
    const std::string what = c.url + (c.from_remote ? " from a remote page" : " from the application's page");
    if (c.from_remote) ASSERT_NO_FATAL_FAILURE(show(remote)) << what;
    else if (app_->js("return location.href;") != kStartPage) ASSERT_NO_FATAL_FAILURE(show(kStartPage)) << what;
    ASSERT_NO_FATAL_FAILURE(show(c.url)) << what;
    EXPECT_EQ(invoke_until("git_cancel", {{"runId", "nobody"}}, not_running), not_running) << what;
    EXPECT_EQ(app_->js(fetch_updater_js), true) << what;
  }
  app_->js("window.__before = true; return true;");
  press_f5();
  app_->wait_shown([&](const json& s) { return s["bridge"] == "object" && app_->js("return window.__before ?? null;").is_null(); });
  EXPECT_EQ(invoke_until("git_cancel", {{"runId", "nobody"}}, not_running), not_running) << "after F5";

  for (const std::string url : {"tw://localhost.example/index.html", "tw://EXAMPLE/index.html", "tw://localhost:8080/index.html"}) {
    ASSERT_NO_FATAL_FAILURE(show(kStartPage)) << url;
    app_->js("setTimeout(() => { location.href = " + json(url).dump() + "; }, 0); return true;");
    const json shown = app_->wait_shown([](const json& s) { return s["href"] != kStartPage; });
    EXPECT_EQ(shown["bridge"], "undefined") << url << " " << shown.dump();
    EXPECT_EQ(app_->js("return document.getElementById('root') === null;"), true) << url << " was served the page";
    EXPECT_EQ(app_->js(post_js("guess", "git_cancel", {{"runId", "nobody"}})), acl_refusal("git_cancel")) << url;
  }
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
