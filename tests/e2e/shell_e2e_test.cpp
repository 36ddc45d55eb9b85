// The real shell under a virtual display, with the embedded page, driven by script evaluated in the page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "e2e/app_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Calls one name through the bridge: {"ok": value} or {"err": rejection}.
std::string invoke_js(const std::string& command, const std::string& args_js) {
  // The command name is JSON-escaped, so names with spaces or an empty name reach invoke as they
  // are. args_js is pasted in as raw JavaScript, so callers can pass values JSON cannot carry,
  // such as byte arrays or cyclic objects. The reply is wrapped so a rejection comes back as data
  // rather than an exception.
  return "return await window.__TW_IPC__.invoke(" + json(command).dump() + ", " + args_js +
         ").then(v => ({ok: v}), e => ({err: e}));";
}

// Each test gets its own home directory. write_settings must run before start, because the app is
// launched with that home, and start must run before app_ is used.
class Shell : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& args = {}) {
    app_ = std::make_unique<AppProcess>(TW_E2E_APP, args, home_.path());
    ASSERT_TRUE(app_->wait_ready()) << app_->err();
  }
  void write_settings(const json& settings) {
    std::filesystem::create_directories(home_ / "config/io.tarnwick.os");
    write_file(home_ / "config/io.tarnwick.os/settings.json", settings.dump());
  }
  TempDir home_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(Shell, OpensTheMainWindowFromItsRecordAndEndsWithStatusZeroWhenClosed) {
  start();
  auto w = app_->request({{"op", "window"}});
  ASSERT_TRUE(w && w->value("ok", false));
  EXPECT_EQ((*w)["label"], "main");
  EXPECT_EQ((*w)["title"], "Tarnwick OS");
  EXPECT_EQ((*w)["width"], 1280);
  EXPECT_EQ((*w)["height"], 800);
  EXPECT_EQ((*w)["min_width"], 1024);
  EXPECT_EQ((*w)["min_height"], 640);
  EXPECT_EQ((*w)["resizable"], true);
  EXPECT_EQ(app_->js("return document.title"), "Tarnwick OS");
  EXPECT_EQ(app_->js("return location.origin"), "tw://localhost");

  app_->send({{"op", "close"}});
  EXPECT_EQ(app_->wait_exit(), 0) << app_->err();
}

TEST_F(Shell, ThePolicyRefusesInlineScriptAndTheModuleScriptRuns) {
  start();
  // An inline script is appended, then the page waits for a policy violation event, with a 20 s
  // timeout so the script cannot hang. It then imports the page's own module script again to show
  // that allowed module code still loads.
  const json r = app_->js(R"JS(
    const violations = [];
    const reported = new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => { violations.push(e.violatedDirective); resolve(); });
      setTimeout(resolve, 20000);
    });
    const s = document.createElement("script");
    s.textContent = "window.inlineRan = true;";
    document.head.append(s);
    await reported;
    const moduleSrc = document.querySelector("script[type=module][src]").src;
    let imported = false;
    try { await import(moduleSrc); imported = true; } catch (e) {}
    return { inlineRan: window.inlineRan === true, violations, imported, marker: document.documentElement.dataset.module ?? null };
  )JS");
  EXPECT_EQ(r["inlineRan"], false) << r.dump();
  ASSERT_FALSE(r["violations"].empty()) << r.dump();
  // rfind at position 0 tests for a prefix, so "script-src" and longer directives such as
  // "script-src-elem" both pass.
  EXPECT_EQ(r["violations"][0].get<std::string>().rfind("script-src", 0), 0u) << r.dump();
  EXPECT_EQ(r["imported"], true) << r.dump();
}

TEST_F(Shell, TheBridgeLeavesNothingEnumerableOnWindow) {
  start();
  // Any window key matching tw or ipc, in any case, would be listed, so the bridge must be
  // non-enumerable as well as read-only and frozen.
  const json r = app_->js(R"JS(
    const d = Object.getOwnPropertyDescriptor(window, "__TW_IPC__");
    return { listed: Object.keys(window).filter((k) => /tw|ipc/i.test(k)), enumerable: d.enumerable,
             writable: d.writable, frozen: Object.isFrozen(window.__TW_IPC__) };
  )JS");
  EXPECT_EQ(r, json::parse(R"({"listed":[],"enumerable":false,"writable":false,"frozen":true})"));
}

TEST_F(Shell, RejectsUnknownNamesBadArgumentsAndRefusedKeysWithTheExactTexts) {
  start();
  struct Case {
    std::string command, args, rejection;
  };
  // Names are matched exactly: a changed case, a trailing space, a missing letter and the empty
  // name are all unknown. The quoted rejection texts are compared in full.
  const Case cases[] = {
      {"Git_status", "{path: '/x'}", "Command Git_status not found"},
      {"git_status ", "{path: '/x'}", "Command git_status  not found"},
      {"git_statu", "{path: '/x'}", "Command git_statu not found"},
      {"", "{}", "Command  not found"},
      {"git_status", "{}",
       "invalid args `path` for command `git_status`: command git_status missing required key path"},
      {"git_pull", "{}", "invalid args `path` for command `git_pull`: command git_pull missing required key path"},
      {"git_diff", "{path: '/x', file: 'a', staged: 'true'}",
       "invalid args `staged` for command `git_diff`: invalid type: string \"true\", expected a boolean"},
      {"git_status", "new Uint8Array([1, 2])",
       "invalid args `path` for command `git_status`: command git_status expected a value for key path but the IPC "
       "call used a bytes payload"},
      {"plugin:fs|write_file", "{}", "Command plugin:fs|write_file not allowed by ACL"},
      {"plugin:window|start_dragging", "{}", "Command plugin:window|start_dragging not allowed by ACL"},
      {"plugin:event|listen", "{event: 'bad name', handler: 1}",
       "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, `/`, "
       "`:` and `_`."},
  };
  // Each case runs in its own page call, and the reply must be exactly {"err": text}, with no ok
  // side.
  for (const Case& c : cases) {
    const json r = app_->js(invoke_js(c.command, c.args));
    EXPECT_EQ(r, json({{"err", c.rejection}})) << "command " << json(c.command).dump();
  }
  // Arguments that JSON cannot carry are refused in the page, with a rejection like any other.
  const json cyclic = app_->js("const a = {}; a.self = a; " + invoke_js("git_status", "a"));
  ASSERT_TRUE(cyclic["err"].is_string()) << cyclic.dump();
  EXPECT_EQ(cyclic["err"].get<std::string>().rfind("The arguments of git_status cannot be sent: ", 0), 0u);
}

// The page decides what text the bridge sends: one that swaps JSON.stringify can send any nesting, and its own
// JSON.stringify writes a lone surrogate as an escape no JSON reader takes. The shell refuses both.
TEST_F(Shell, ArgumentsNestedTooDeepOrNotJsonAreRefusedWithTheInvalidArgsText) {
  start();
  // The swapped JSON.stringify returns the sendAs text as it is, so the shell receives 100000
  // nested arrays. The finally restores the real one before the store check and the surrogate
  // call, which must go through normal encoding.
  const json r = app_->js(R"JS(
    const ipc = window.__TW_IPC__;
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const deep = "[".repeat(100000) + "]".repeat(100000);
    const rid = await ipc.invoke("plugin:store|load", { path: "settings.json", options: {} });
    const real = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
      return value && typeof value.sendAs === "string" ? value.sendAs : real.call(JSON, value, ...rest);
    };
    const out = {};
    try {
      out.emit = await settle(ipc.invoke("plugin:event|emit", { sendAs: '{"event":"deep","payload":' + deep + '}' }));
      out.set = await settle(ipc.invoke("plugin:store|set", { sendAs: '{"rid":' + rid + ',"key":"deep","value":' + deep + '}' }));
      out.status = await settle(ipc.invoke("git_status", { sendAs: deep }));
    } finally {
      JSON.stringify = real;
    }
    out.stored = await settle(ipc.invoke("plugin:store|has", { rid, key: "deep" }));
    out.surrogate = await settle(ipc.invoke("validate_os_repo", { path: "\ud800" }));
    return out;
  )JS");
  // Only the refusal for depth is checked here, in three places: an event payload, a store value
  // and a plain command argument.
  const std::string deeper = "the value is nested deeper than 128 levels";
  EXPECT_EQ(r["emit"], json({{"err", "invalid args `payload` for command `emit`: " + deeper}})) << r.dump();
  EXPECT_EQ(r["set"], json({{"err", "invalid args `value` for command `set`: " + deeper}})) << r.dump();
  EXPECT_EQ(r["status"], json({{"err", "invalid args `path` for command `git_status`: " + deeper}})) << r.dump();
  // has returning false shows that the refused set left no "deep" key in the store.
  EXPECT_EQ(r["stored"], json({{"ok", false}})) << r.dump();
  ASSERT_TRUE(r["surrogate"]["err"].is_string()) << r.dump();
  EXPECT_EQ(r["surrogate"]["err"].get<std::string>().rfind("invalid args `path` for command `validate_os_repo`: ", 0), 0u)
      << r.dump();
  app_->send({{"op", "close"}});
  EXPECT_EQ(app_->wait_exit(), 0) << app_->err();
}

TEST_F(Shell, AMessageWithoutTheBridgeTokenIsRefused) {
  // What a frame without the bridge (or any script bypassing it) could post directly.
  start();
  // A message posted straight to the handler has no token field, unlike those built by the bridge.
  const json r = app_->js(R"JS(
    return await window.webkit.messageHandlers.tw_ipc.postMessage(
        JSON.stringify({ c: "git_status", a: { path: "/x" } }));
  )JS");
  // Refusals from the handler come back as text: 0 followed by the JSON-encoded message.
  EXPECT_EQ(r, "0\"The IPC message did not come from the shell's bridge.\"");
}

TEST_F(Shell, ARemotePageCanCallNoProgramCommandAndNoPluginKey) {
  // A local HTTP server that returns one small HTML page for any request.
  HttpServer server([](const HttpTestRequest&) {
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title><p>remote"};
  });
  start();
  const std::string url = server.url("/page");
  // Navigation is deferred with setTimeout, so this script returns true before the page unloads.
  app_->js("setTimeout(() => { location.href = " + json(url).dump() + "; }, 0); return true;");
  json href;
  // The page is polled up to 600 times, 50 ms apart (about 30 s), until it is fully loaded at the
  // server's address.
  for (int i = 0; i < 600 && href != url; ++i) {
    href = app_->js("return document.readyState === 'complete' ? location.href : null;");
    if (href != url) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(href, url) << app_->err();
  // The page has no bridge; what it posts to the handler itself is refused.
  EXPECT_EQ(app_->js("return typeof window.__TW_IPC__;"), "undefined");
  // Builds a message with a token field, then a newline, then the arguments as JSON. Even a
  // message in this form is refused for a page from another origin.
  const auto post = [&](const std::string& command, const std::string& args_js) {
    return app_->js("return await window.webkit.messageHandlers.tw_ipc.postMessage(JSON.stringify({t: 'x', c: " +
                    json(command).dump() + "}) + '\\n' + JSON.stringify(" + args_js + "));");
  };
  EXPECT_EQ(post("git_status", "{path: '/x'}"), "0\"Command git_status not allowed by ACL\"");
  EXPECT_EQ(post("plugin:event|listen", "{event: 'x', handler: 1}"), "0\"Command plugin:event|listen not allowed by ACL\"");
}

TEST_F(Shell, TwoCallsSentBackToBackAreBothAnswered) {
  start();
  // Only that each call settles is checked. Whether /a or /b is a repository does not matter.
  const json r = app_->js(R"JS(
    const ipc = window.__TW_IPC__;
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return await Promise.all([settle(ipc.invoke("git_status", { path: "/a" })),
                              settle(ipc.invoke("git_status", { path: "/b" }))]);
  )JS");
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), 2u);
  for (const json& answer : r) EXPECT_TRUE(answer.contains("ok") || answer.contains("err")) << r.dump();
}

// Answers made on many worker threads at once leave in shared wakes of the main loop; each must still reach
// its own call, and main-thread answers made meanwhile must not be held back or lost.
TEST_F(Shell, ManyCallsInFlightAtOnceEachGetTheirOwnAnswer) {
  start();
  // i = 0, 10, …, 290 adds 30 emits among the 300 repo checks. Promise.all keeps call order, so
  // each emit reply (null) is skipped, and the n-th repo reply must quote path n. Any answer sent
  // to the wrong call shows up in wrong.
  const json r = app_->js(R"JS(
    const ipc = window.__TW_IPC__;
    const text = (p) => p.then((v) => JSON.stringify(v), (e) => JSON.stringify(e));
    const calls = [];
    for (let i = 0; i < 300; i++) {
      calls.push(text(ipc.invoke("validate_os_repo", { path: "/nonexistent/tw-" + i + "-end" })));
      if (i % 10 === 0) calls.push(text(ipc.invoke("plugin:event|emit", { event: "nobody-listens" })));
    }
    const answers = await Promise.all(calls);
    const wrong = [];
    let repo = 0, emitted = 0;
    for (const a of answers) {
      if (a === "null") { emitted++; continue; }
      if (!a.includes("/nonexistent/tw-" + repo + "-end")) wrong.push(a);
      repo++;
    }
    return { repo, emitted, wrong: wrong.slice(0, 3) };
  )JS");
  EXPECT_EQ(r, json::parse(R"({"repo": 300, "emitted": 30, "wrong": []})")) << r.dump();
}

TEST_F(Shell, TenThousandEventsFromAWorkerThreadArriveInOrderWithNoneLost) {
  start();
  // Listen, then have the host emit from a worker thread; the page checks the order as they come.
  const json listening = app_->js(R"JS(
    window.received = { count: 0, inOrder: true, unlistened: false };
    const ipc = window.__TW_IPC__;
    const handler = ipc.registerCallback((e) => {
      if (e.event !== "git://line/run-1" || e.payload.seq !== window.received.count) window.received.inOrder = false;
      window.received.count++;
    });
    window.received.eventId = await ipc.invoke("plugin:event|listen", { event: "git://line/run-1", handler });
    return true;
  )JS");
  ASSERT_EQ(listening, true) << listening.dump();
  // The host side sends 10000 events from a worker thread; the page check above runs as they
  // arrive.
  auto started = app_->request({{"op", "emit"}, {"event", "git://line/run-1"}, {"count", 10000}});
  ASSERT_TRUE(started && started->value("ok", false));
  // Waits up to 60 s in 10 ms steps, then returns whatever arrived so the count assertion can
  // report a shortfall.
  const json r = app_->js(R"JS(
    const deadline = Date.now() + 60000;
    while (window.received.count < 10000 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    return window.received;
  )JS");
  EXPECT_EQ(r["count"], 10000) << r.dump();
  EXPECT_EQ(r["inOrder"], true) << r.dump();

  // After unlisten nothing more arrives; an emit from the page reaches a page listener.
  const json after = app_->js(R"JS(
    const ipc = window.__TW_IPC__;
    await ipc.invoke("plugin:event|unlisten", { event: "git://line/run-1", eventId: window.received.eventId });
    const got = [];
    const handler = ipc.registerCallback((e) => got.push(e.payload));
    await ipc.invoke("plugin:event|listen", { event: "page-event", handler });
    await ipc.invoke("plugin:event|emit", { event: "page-event", payload: { n: 1 } });
    await ipc.invoke("plugin:event|emit_to", { target: "main", event: "page-event", payload: { n: 2 } });
    await ipc.invoke("plugin:event|emit_to", { target: "other", event: "page-event", payload: { n: 3 } });
    while (got.length < 2) await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => setTimeout(r, 50));
    return got;
  )JS");
  EXPECT_EQ(after, json::parse(R"([{"n":1},{"n":2}])"));
  // These five events go to the event name whose listener was removed above.
  auto more = app_->request({{"op", "emit"}, {"event", "git://line/run-1"}, {"count", 5}});
  ASSERT_TRUE(more && more->value("ok", false));
  // A page event emitted after the five host events is delivered after them, so its arrival proves they came.
  const json still = app_->js(R"JS(
    const ipc = window.__TW_IPC__;
    let done = false;
    const handler = ipc.registerCallback(() => { done = true; });
    await ipc.invoke("plugin:event|listen", { event: "fence", handler });
    await ipc.invoke("plugin:event|emit", { event: "fence" });
    while (!done) await new Promise((r) => setTimeout(r, 10));
    return window.received.count;
  )JS");
  // Still 10000, so none of the five reached the removed handler.
  EXPECT_EQ(still, 10000);
}

TEST_F(Shell, TheStoredDarkThemeGivesTheDarkGround) {
  // Stored "dark" gives #0A0A0A on both window and webview, and the page sees prefers-color-scheme
  // dark.
  write_settings({{"theme", "dark"}});
  start();
  auto g = app_->request({{"op", "ground"}});
  ASSERT_TRUE(g && g->value("ok", false));
  EXPECT_EQ((*g)["window"], "#0A0A0A");
  EXPECT_EQ((*g)["webview"], "#0A0A0A");
  EXPECT_EQ((*g)["prefer_dark"], true);
  EXPECT_EQ(app_->js("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
}

TEST_F(Shell, WithoutAStoredThemeTheWindowFollowsTheDesktopAndIsLightWhenItCannotTell) {
  // "Dark" with a capital letter does not match "dark"; the test expects the window to follow the
  // desktop instead.
  write_settings({{"theme", "Dark"}});
  start();
  auto g = app_->request({{"op", "ground"}});
  ASSERT_TRUE(g && g->value("ok", false));
  // The test session has no desktop portal and no desktop settings.
  EXPECT_EQ((*g)["window"], "#FAF7F2");
  EXPECT_EQ((*g)["webview"], "#FAF7F2");
}

TEST_F(Shell, AFailingSettingsStoreStopsStartUp) {
  // --store-fails makes opening the settings store fail. The app must never become ready, must
  // exit non-zero, and must print the fault text on stderr.
  AppProcess app(TW_E2E_APP, {"--store-fails"}, home_.path());
  EXPECT_FALSE(app.wait_ready());
  const auto status = app.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(app.err().find("the settings store could not be opened (test fault)"), std::string::npos) << app.err();
}

}  // namespace
}  // namespace tw::test
