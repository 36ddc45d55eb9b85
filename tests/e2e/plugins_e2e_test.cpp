// The shell's plug-ins in the real window: file reads in the read scope, native dialogs, the shared store, the
// opener and its link-click default, drops on the window, the facilities this shell does not offer, and restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "e2e/app_process.h"
#include "e2e/dialog_driver.h"
#include "e2e/drop_driver.h"
#include "base/crypto.h"
#include "shell/updater.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Calls one key through the bridge: {"ok": value} or {"err": rejection}.
std::string invoke_js(const std::string& command, const json& args) {
  // The command goes through json(...).dump() so it arrives as a quoted, escaped script string,
  // and the arguments' JSON text is a valid object literal. The .then pair turns a rejection into
  // data, so a refused call comes back as {"err": ...} instead of failing the script. For example,
  // ("plugin:app|name", {}) runs invoke("plugin:app|name", {}) and answers {"ok": <name>}.
  return "return await window.__TW_IPC__.invoke(" + json(command).dump() + ", " + args.dump() +
         ").then(v => ({ok: v}), e => ({err: e}));";
}

// A loopback update feed offering version 9.0.0 with a package signed by a key made for the test.
class SignedFeed {
 public:
  // chunk_size and chunk_delay are passed unchanged to every package response; the updater tests
  // use them to slow the download so that later calls meet it still running.
  SignedFeed(const fs::path& keys, std::string package, std::size_t chunk_size = 0,
             std::chrono::milliseconds chunk_delay = 0ms)
      : package_(std::move(package)), chunk_size_(chunk_size), chunk_delay_(chunk_delay) {
    // The package is written to disk because minisign signs a file; the served body is the same
    // package_ string, so the signature matches what the shell downloads.
    fs::create_directories(keys);
    write_file(keys / "package", package_);
    const std::string k = keys.string();
    // -G -W makes a key pair whose secret key has no password, so signing needs no input. The &&
    // means signing runs only if key generation succeeded, and signed_ is true only when both
    // commands exit with 0.
    signed_ = std::system(("minisign -G -W -p " + k + "/key.pub -s " + k + "/key.sec >/dev/null 2>&1").c_str()) == 0 &&
              std::system(("minisign -S -s " + k + "/key.sec -m " + k + "/package -x " + k +
                           "/package.sig >/dev/null 2>&1").c_str()) == 0;
    // On failure the signature and public key stay empty, and start_with_feed stops the test at
    // its signed_ok assertion.
    if (!signed_) return;
    // Both the manifest and the --update-pubkey flag carry the base64 of each whole file, not the
    // raw minisign text.
    signature_ = base::base64_encode(read_file(keys / "package.sig"));
    pubkey_ = base::base64_encode(read_file(keys / "key.pub"));
  }
  bool signed_ok() const { return signed_; }
  const std::string& pubkey() const { return pubkey_; }
  // The URL comes from the loopback server built with this object, so each feed has its own port.
  std::string manifest_url() const { return server_.url("/latest.json"); }

 private:
  // Answers three cases: the manifest, the package and 404 for anything else. The manifest lists
  // its one platform under shell::updater::platform_key(), so the shell under test finds its own
  // entry, and the package URL points back at this same server.
  HttpTestResponse serve(const HttpTestRequest& r) const {
    HttpTestResponse res;
    if (r.target == "/latest.json") {
      res.body = json({{"version", "9.0.0"},
                       {"notes", "Faster start."},
                       {"pub_date", "2026-12-01T10:00:00Z"},
                       {"platforms", {{shell::updater::platform_key(),
                                       {{"url", server_.url("/package")}, {"signature", signature_}}}}}})
                     .dump();
      res.headers = {{"Content-Type", "application/json"}};
    } else if (r.target == "/package") {
      res.body = package_;
      // Only the package is chunked and delayed; the manifest always comes back at once.
      res.chunk_size = chunk_size_;
      res.chunk_delay = chunk_delay_;
    } else {
      res.status = 404;
    }
    return res;
  }

  const std::string package_;
  const std::size_t chunk_size_;
  const std::chrono::milliseconds chunk_delay_;
  bool signed_ = false;
  std::string signature_, pubkey_;
  // Declared last, so it is built after the other members and destroyed before them, and serve
  // never reads a member that is already gone. signature_ and pubkey_ are filled in the
  // constructor body after the server starts, but no request can arrive before manifest_url()
  // hands out the address.
  HttpServer server_{[this](const HttpTestRequest& r) { return serve(r); }};
};

// Each test gets a new temporary home, and the application is started with that home, so settings,
// the store and the program file never carry over between tests.
class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so that expected paths built from home match the paths the shell checks and
    // echoes in its messages, even when the temporary folder is reached through a symlink.
    home = fs::canonical(home_dir.path());
    // Only start_with_feed writes this file; the other tests leave it absent.
    program = home / "program";
  }
  void start() {
    // No extra arguments, so there is no update feed and no update key; ShellFacilitiesAnswer
    // relies on this for its updater refusal.
    app_ = std::make_unique<AppProcess>(TW_E2E_APP, std::vector<std::string>{}, home);
    // A fatal assertion in a helper returns only from the helper, which is why the updater tests
    // wrap start_with_feed in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(app_->wait_ready()) << app_->err();
  }
  // Must run before start(), because the test expects the shell to read this file at launch.
  void write_settings(const json& settings) {
    fs::create_directories(home / "config/io.tarnwick.os");
    write_file(home / "config/io.tarnwick.os/settings.json", settings.dump());
  }
  // Starts the program on the feed, with `program` ("old program") as the file an update replaces.
  void start_with_feed(const SignedFeed& feed) {
    // Without a signature the feed would offer nothing the shell could verify, so the test stops
    // here.
    ASSERT_TRUE(feed.signed_ok());
    // Seeds known old content, so that a later read_file(program) equal to the package proves the
    // install replaced the file.
    write_file(program, "old program");
    app_ = std::make_unique<AppProcess>(
        TW_E2E_APP,
        std::vector<std::string>{"--update-feed=" + feed.manifest_url(), "--update-pubkey=" + feed.pubkey(),
                                 "--program-file=" + program.string()},
        home);
    ASSERT_TRUE(app_->wait_ready()) << app_->err();
  }
  // An argument-less key still sends {}, never null.
  json call(const std::string& key, const json& args = json::object()) { return app_->js(invoke_js(key, args)); }
  // Calls a key that opens a dialog, while `person` answers the dialog from another thread.
  json call_answered(const std::string& key, const json& args, std::function<bool()> person) {
    // std::launch::async forces a real thread. That thread must be running before call(), because
    // call() blocks until the dialog it opens is closed.
    std::future<bool> answered = std::async(std::launch::async, std::move(person));
    const json r = call(key, args);
    // Waits for the answering thread even when the call already came back. A false answer is
    // recorded as a failure, but the call's result is still returned for the caller to check.
    EXPECT_TRUE(answered.get()) << "the dialog for " << args.dump() << " was not answered";
    return r;
  }

  TempDir home_dir;
  fs::path home;
  fs::path program;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(Plugins, FileReadsStayInTheReadScope) {
  // Only rules.md is read below. The marker files and the folders around it fill out the repo that
  // settings name as os_repo_path.
  fs::create_directories(home / "repo/docs");
  fs::create_directories(home / "private");
  write_file(home / "repo/docs/rules.md", "# Rules\n");
  for (const char* marker : {"README.md", "docs/00-start-here.md", "templates/brief.md"}) write_file(home / "repo" / marker, "x\n");
  for (const char* folder : {".git", "skills", "lessons"}) fs::create_directories(home / "repo" / folder);
  write_file(home / "private/token.txt", "secret");
  // The link lies inside the granted docs folder but points outside it. Its refusal below shows
  // that the scope is judged by where the link leads, not by where the link sits.
  fs::create_symlink(home / "private/token.txt", home / "repo/docs/token-link.txt");
  write_settings({{"os_repo_path", (home / "repo").string()}});  // granted by the setup hook
  start();

  const std::string granted = (home / "repo/docs/rules.md").string();
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", granted}}), json({{"ok", "# Rules\n"}}));
  const json bytes = app_->js("const m = await import('/shell/fs.js'); return Array.from(await m.readFile(" +
                              json(granted).dump() + "));");
  // "# Rules\n" is eight bytes: '#', a space, five letters and the newline. The module's readFile
  // returns bytes, which Array.from turns into a JSON array of eight numbers.
  EXPECT_EQ(bytes.size(), 8u) << bytes.dump();
  EXPECT_EQ(call("plugin:fs|exists", {{"path", granted}}), json({{"ok", true}}));
  const json listed = call("plugin:fs|read_dir", {{"path", (home / "repo/docs").string()}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // The three entries are rules.md, 00-start-here.md and token-link.txt. Listing shows the link
  // even though reading through it is refused.
  EXPECT_EQ(listed["ok"].size(), 3u);

  // Three refusals: a plain path outside the scope, the symlink, and a path that starts in the
  // repo but climbs out through "..". The message repeats each path exactly as given, "repo/../"
  // included.
  for (const fs::path& refused : {home / "private/token.txt", home / "repo/docs/token-link.txt",
                                  home / "repo/../private/token.txt"}) {
    const json r = call("plugin:fs|read_text_file", {{"path", refused.string()}});
    EXPECT_EQ(r, json({{"err", "Reading " + refused.string() +
                                   " is not allowed: the path is outside the folders and files this window may read."}}))
        << r.dump();
  }
}

TEST_F(Plugins, DialogsPickSaveAndTellAndOnlyPicksJoinTheReadScope) {
  const fs::path picks = home / "picks";
  write_file(picks / "brief.txt", "the brief\n");
  write_file(picks / "notes.txt", "the notes\n");
  write_file(picks / "notes.md", "# not text\n");
  write_file(picks / "texts/cast.txt", "the cast\n");
  write_file(picks / "texts/crew.txt", "the crew\n");
  write_file(picks / "texts/credits.md", "# credits\n");
  write_file(picks / "shots/list.txt", "shot list\n");
  write_file(picks / "shots/takes/take-1.txt", "take one\n");
  start();
  // The same refusal text as in the read-scope test, rebuilt for each path.
  auto refused = [](const fs::path& p) {
    return json({{"err", "Reading " + p.string() +
                             " is not allowed: the path is outside the folders and files this window may read."}});
  };
  auto read = [&](const fs::path& p) { return call("plugin:fs|read_text_file", {{"path", p.string()}}); };
  // The Text filter lists only .txt, so the .md files beside the picks are hidden in the dialog
  // and never join the scope.
  const json text_filter = json::array({{{"name", "Text"}, {"extensions", {"txt"}}}});

  // One file: it becomes readable, its sibling does not.
  const json file_options = {{"title", "Pick a brief"}, {"filters", text_filter}, {"defaultPath", picks.string()}};
  // Checked before the dialog, so the later success shows that the pick itself granted the read.
  EXPECT_EQ(read(picks / "brief.txt"), refused(picks / "brief.txt"));
  // The answering side finds the dialog by the title passed in the options, so each title here
  // must match what the helper waits for.
  EXPECT_EQ(call_answered("plugin:dialog|open", {{"options", file_options}},
                          [&] { return type_into_dialog("Pick a brief", (picks / "brief.txt").string()); }),
            json({{"ok", (picks / "brief.txt").string()}}));
  EXPECT_EQ(read(picks / "brief.txt"), json({{"ok", "the brief\n"}}));
  EXPECT_EQ(read(picks / "notes.txt"), refused(picks / "notes.txt"));

  // Dismissed: null, and nothing joins the scope.
  EXPECT_EQ(call_answered("plugin:dialog|open", {{"options", file_options}}, [] { return dismiss_dialog("Pick a brief"); }),
            json({{"ok", nullptr}}));
  EXPECT_EQ(read(picks / "notes.txt"), refused(picks / "notes.txt"));

  // Several files: every one the filter lists, as an array; the file it hides stays unreadable.
  const json multiple = {{"title", "Pick the texts"}, {"multiple", true}, {"filters", text_filter},
                         {"defaultPath", (picks / "texts").string()}};
  // Sorted before comparing, because the order of the returned array is not fixed by the dialog.
  json several = call_answered("plugin:dialog|open", {{"options", multiple}}, [] { return pick_all_in_dialog("Pick the texts"); });
  ASSERT_TRUE(several.contains("ok") && several["ok"].is_array()) << several.dump();
  std::sort(several["ok"].begin(), several["ok"].end());
  // Exactly two paths: credits.md is filtered out, so picking everything still leaves it
  // unreadable.
  EXPECT_EQ(several["ok"], json::array({(picks / "texts/cast.txt").string(), (picks / "texts/crew.txt").string()}));
  EXPECT_EQ(read(picks / "texts/crew.txt"), json({{"ok", "the crew\n"}}));
  EXPECT_EQ(read(picks / "texts/credits.md"), refused(picks / "texts/credits.md"));

  // A folder: its own files become readable, not those of its subfolders unless asked for.
  const json folder = {{"title", "Pick the shots"}, {"directory", true}, {"defaultPath", home.string()}};
  // A folder pick without "recursive" grants only the folder's own files, so list.txt becomes
  // readable but takes/take-1.txt does not.
  EXPECT_EQ(call_answered("plugin:dialog|open", {{"options", folder}},
                          [&] { return type_into_dialog("Pick the shots", (picks / "shots").string()); }),
            json({{"ok", (picks / "shots").string()}}));
  EXPECT_EQ(read(picks / "shots/list.txt"), json({{"ok", "shot list\n"}}));
  EXPECT_EQ(read(picks / "shots/takes/take-1.txt"), refused(picks / "shots/takes/take-1.txt"));
  // The same folder is picked again with recursive set, and now the file one level down is granted
  // as well.
  json recursive = folder;
  recursive["recursive"] = true;
  EXPECT_EQ(call_answered("plugin:dialog|open", {{"options", recursive}},
                          [&] { return type_into_dialog("Pick the shots", (picks / "shots").string()); }),
            json({{"ok", (picks / "shots").string()}}));
  EXPECT_EQ(read(picks / "shots/takes/take-1.txt"), json({{"ok", "take one\n"}}));

  // Save: the chosen path, which is not made readable (nothing is there to read yet).
  const json save = {{"title", "Save the notes"}, {"defaultPath", (picks / "draft.txt").string()}};
  // Save only returns the typed path; the test creates no file at saved.txt.
  EXPECT_EQ(call_answered("plugin:dialog|save", {{"options", save}},
                          [&] { return type_into_dialog("Save the notes", (picks / "saved.txt").string()); }),
            json({{"ok", (picks / "saved.txt").string()}}));
  EXPECT_EQ(call_answered("plugin:dialog|save", {{"options", save}}, [] { return dismiss_dialog("Save the notes"); }),
            json({{"ok", nullptr}}));

  // A message box answers null once it is closed.
  EXPECT_EQ(call_answered("plugin:dialog|message", {{"message", "The pack was written."}, {"title", "Export"}},
                          [] { return confirm_dialog("Export"); }),
            json({{"ok", nullptr}}));
  // No dialog opens when the message text is missing, so plain call() is used and the error comes
  // back at once.
  EXPECT_EQ(call("plugin:dialog|message", {{"title", "Export"}}),
            json({{"err", "The message dialog needs a \"message\" text."}}));
}

TEST_F(Plugins, StoreValueSetByThePageIsVisibleToTheHostAtOnce) {
  // No settings are written first, so the store starts from whatever the shell makes of a fresh
  // home.
  start();
  const json r = app_->js(R"JS(
    const { Store } = await import("/shell/store.js");
    const store = await Store.load("settings.json", { autoSave: false });
    await store.set("os_repo_path", "/studio/os");
    return await store.get("os_repo_path");
  )JS");
  // With autoSave off, the value is still visible to the host at once, through the request below;
  // the check does not depend on a save to disk.
  EXPECT_EQ(r, "/studio/os");
  // request returns an optional answer; an empty one means the process gave no reply.
  auto seen = app_->request({{"op", "os_repo_path"}});
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["value"], "/studio/os") << seen->dump();
}

TEST_F(Plugins, ADeepStoreSetIsRefusedAndTheWindowClosesAtOnce) {
  write_settings({{"theme", "dark"}, {"os_repo_path", "/studio/os"}});
  // 20,000 nested arrays of one element each: two bracket characters per level, about 40 KB of
  // compact JSON, far past the 128-level limit in the refusal.
  start();
  // 20,000 levels: 40 KB of JSON that two-space indentation once turned into 800 MB.
  const json r = app_->js(R"JS(
    const { Store } = await import("/shell/store.js");
    const store = await Store.load("settings.json", { autoSave: false });
    let deep = 1;
    for (let i = 0; i < 20000; i++) deep = [deep];
    const refused = await store.set("deep", deep).then(() => "it was set", (e) => e);
    return { refused, theme: await store.get("theme"), has: await store.has("deep") };
  )JS");
  // The call's own decoding refuses it before the store sees it.
  EXPECT_EQ(r, json({{"refused", "invalid args `value` for command `set`: the value is nested deeper than 128 levels"},
                     {"theme", "dark"},
                     {"has", false}}));
  // The close and the exit code show that the refused set did not hang the window or make it fail.
  app_->send({{"op", "close"}});
  EXPECT_EQ(app_->wait_exit(20s), 0) << app_->err();
  // The file written at close holds exactly the seeded keys, so the refused value never reached
  // the store's saved state.
  EXPECT_EQ(json::parse(read_file(home / "config/io.tarnwick.os/settings.json")),
            json({{"theme", "dark"}, {"os_repo_path", "/studio/os"}}));
}

TEST_F(Plugins, OpenerRefusesAFileUrl) {
  start();
  // The opener refuses a file URL with a message naming it, and accepts an https URL with a null
  // answer.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            json({{"err", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com/x"}}), json({{"ok", nullptr}}));
  // The "opened" list holds only the accepted URL, so the refused one never reached the opener.
  auto opened = app_->request({{"op", "opened"}});
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["urls"], json::array({"https://example.com/x"}));
}

TEST_F(Plugins, AFileDroppedOnTheWindowIsOneEventWithItsPathsAndNeitherANavigationNorARead) {
  // The space in the file name checks that paths arrive whole, not split or escaped.
  const fs::path dropped = home / "drops" / "secret notes.txt";
  const fs::path other = home / "drops" / "other.txt";
  write_file(dropped, "secret\n");
  write_file(other, "other\n");
  start();
  // __marker is set on the live page; if a drop or a navigation replaced the page, the marker
  // would read null afterwards.
  const json page = app_->js(R"JS(
    window.__marker = 42;
    window.__drops = [];
    const events = await import("/shell/event.js");
    await events.listen("tw://drag-drop", (e) => window.__drops.push(e.payload));
    return location.href;
  )JS");
  ASSERT_EQ(page, "tw://localhost/index.html");
  const auto w = app_->request({{"op", "window"}});
  ASSERT_TRUE(w);
  // The drop point is the window's centre: left edge plus half the width, top edge plus half the
  // height.
  const int x = (*w)["x"].get<int>() + (*w)["width"].get<int>() / 2;
  const int y = (*w)["y"].get<int>() + (*w)["height"].get<int>() / 2;

  const DropOutcome drop = drop_files(x, y, {dropped.string(), other.string()});
  // All four stages of the drop must succeed, from finding the target to finishing; drop.error
  // says which one failed.
  EXPECT_TRUE(drop.target_found && drop.accepted && drop.data_sent && drop.finished) << drop.error;
  json seen;
  for (int i = 0; i < 100; ++i) {
    seen = app_->js("return { page: location.href, marker: window.__marker ?? null, drops: window.__drops ?? null };");
    if (seen["drops"].is_array() && !seen["drops"].empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  // The half-second wait gives a second event time to arrive, so the size check below can show
  // there is exactly one event.
  std::this_thread::sleep_for(500ms);  // time for a second event, which must not come
  seen = app_->js("return { page: location.href, marker: window.__marker ?? null, drops: window.__drops ?? null };");
  EXPECT_EQ(seen["page"], "tw://localhost/index.html") << seen.dump();
  EXPECT_EQ(seen["marker"], 42) << "the page was replaced";
  ASSERT_TRUE(seen["drops"].is_array() && seen["drops"].size() == 1) << seen.dump();
  // Both paths arrive in one payload, in the order they were dropped.
  EXPECT_EQ(seen["drops"][0]["paths"], json::array({dropped.string(), other.string()}));
  EXPECT_TRUE(seen["drops"][0]["position"]["x"].is_number() && seen["drops"][0]["position"]["y"].is_number());

  // Dropping names a file; it does not make it readable.
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", dropped.string()}}),
            json({{"err", "Reading " + dropped.string() +
                              " is not allowed: the path is outside the folders and files this window may read."}}));

  // Nor does the page itself leave its origin for a file.
  app_->js("location.href = " + json("file://" + other.string()).dump() + "; return null;");
  // Gives the attempted file navigation time to happen before the page is checked.
  std::this_thread::sleep_for(1s);
  seen = app_->js("return { page: location.href, marker: window.__marker ?? null };");
  // The same page with the same marker means the navigation to the file was not followed.
  EXPECT_EQ(seen, json({{"page", "tw://localhost/index.html"}, {"marker", 42}}));
}

TEST_F(Plugins, LinkClicksThatQualifyOpenOutsideAndTheRestAreLeftToThePage) {
  // The window listener defined below runs after the shell's own. It records whether the click
  // arrived already cancelled, then cancels it so the page stays put.
  start();
  const json r = app_->js(R"JS(
    const cases = [
      { href: "https://example.com/blank", target: "_blank" },
      { href: "http://example.com/ctrl", ctrlKey: true },
      { href: "mailto:studio@example.com", shiftKey: true },
      { href: "tel:+4412345", target: "_blank" },
      { href: "https://example.com/alt", target: "_blank", altKey: true },
      { href: "https://example.com/meta", target: "_blank", metaKey: true },
      { href: "https://example.com/middle", target: "_blank", button: 1 },
      { href: "https://example.com/cancelled", target: "_blank", cancel: true },
      { href: "file:///etc/passwd", target: "_blank" },
      { href: "ftp://example.com/f", target: "_blank" },
      { href: "https://example.com/plain" },
    ];
    // After the shell's own listener: notes whether the click came through cancelled, and keeps the page from
    // navigating away in the cases left to it.
    const cancelled = [];
    const stop = (e) => { cancelled.push(e.defaultPrevented); e.preventDefault(); };
    window.addEventListener("click", stop);
    for (const c of cases) {
      const a = document.createElement("a");
      a.href = c.href;
      if (c.target) a.target = c.target;
      a.textContent = c.href;
      if (c.cancel) a.addEventListener("click", (e) => e.preventDefault());
      document.body.append(a);
      const e = new MouseEvent("click", { bubbles: true, cancelable: true, button: c.button ?? 0,
        ctrlKey: !!c.ctrlKey, shiftKey: !!c.shiftKey, altKey: !!c.altKey, metaKey: !!c.metaKey });
      a.dispatchEvent(e);
      a.remove();
    }
    window.removeEventListener("click", stop);
    await new Promise((resolve) => setTimeout(resolve, 500));
    return { cancelled, page: location.href };
  )JS");
  // No case moved the page: the test's listener cancelled every click that reached it.
  EXPECT_EQ(r["page"], "tw://localhost/index.html") << r.dump();
  // Taken by the shell: the first four; the eighth was cancelled by its own link; the rest reach the page as they were.
  EXPECT_EQ(r["cancelled"], json::array({true, true, true, true, false, false, false, true, false, false, false}))
      << r.dump();
  // Polls up to 50 times at 100 ms, about five seconds, until the four opened URLs are all
  // recorded.
  json urls;
  for (int i = 0; i < 50; ++i) {
    auto opened = app_->request({{"op", "opened"}});
    ASSERT_TRUE(opened);
    urls = (*opened)["urls"];
    if (urls.size() >= 4) break;
    std::this_thread::sleep_for(100ms);
  }
  // The expected list is in sorted order. The http URL comes before the https one because ':'
  // sorts before 's', and mailto and tel follow.
  std::sort(urls.begin(), urls.end());  // each opens on a worker of its own, in no fixed order
  EXPECT_EQ(urls, json::array({"http://example.com/ctrl", "https://example.com/blank", "mailto:studio@example.com",
                               "tel:+4412345"}));
}

TEST_F(Plugins, ImageMenuAndTrayKeysAreNotAvailable) {
  start();
  const std::vector<std::string> keys = {
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
      "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
      "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
      "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
      "plugin:tray|set_tooltip", "plugin:tray|set_visible"};
  // The count guards the list itself, so a key lost in editing fails here instead of silently
  // shrinking the test.
  ASSERT_EQ(keys.size(), 39u);
  // Promise.all keeps the input order, so answers[i] belongs to keys[i] in the loop below.
  const json answers = app_->js("const keys = " + json(keys).dump() +
                                "; return await Promise.all(keys.map(k => window.__TW_IPC__.invoke(k, {})"
                                ".then(v => ({ok: v}), e => ({err: e}))));");
  ASSERT_EQ(answers.size(), keys.size()) << answers.dump();
  // Every key gets the same refusal with its own name in it, not an ACL error and not a
  // missing-command error.
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(answers[i], json({{"err", "The operation " + keys[i] + " is not available in this shell."}}));
}

TEST_F(Plugins, ShellFacilitiesAnswer) {
  start();
  EXPECT_EQ(call("plugin:app|name"), json({{"ok", "Tarnwick OS"}}));
  EXPECT_EQ(call("plugin:app|version"), json({{"ok", "0.8.0"}}));
  EXPECT_EQ(call("plugin:app|identifier"), json({{"ok", "io.tarnwick.os"}}));
  EXPECT_EQ(call("plugin:window|title"), json({{"ok", "Tarnwick OS"}}));
  // The shell reports exactly one window, labelled main.
  EXPECT_EQ(call("plugin:window|get_all_windows"), json({{"ok", {"main"}}}));
  const json size = call("plugin:window|inner_size");
  // Only the width is pinned, at 1280; the height is not checked.
  EXPECT_EQ(size["ok"]["width"], 1280) << size.dump();
  EXPECT_EQ(call("plugin:window|is_maximized"), json({{"ok", false}}));
  // The parts join to "/a/b/../c", and ".." removes b, leaving "/a/c".
  EXPECT_EQ(call("plugin:path|join", {{"paths", {"/a", "b", "../c"}}}), json({{"ok", "/a/c"}}));
  // Resolves to the fixture's canonical home, which is the home the application was started with.
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "home"}}), json({{"ok", home.string()}}));
  EXPECT_EQ(call("plugin:webview|get_all_webviews"), json({{"ok", {{{"label", "main"}, {"windowLabel", "main"}}}}}));
  // Both keys exist but are refused by the ACL, a different message from the unavailable-operation
  // one in the test above.
  EXPECT_EQ(call("plugin:window|start_dragging"), json({{"err", "Command plugin:window|start_dragging not allowed by ACL"}}));
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "Sure?"}}),
            json({{"err", "Command plugin:dialog|confirm not allowed by ACL"}}));
  // The page's own confirm, in every page of the application without any script of its own, answers no at once.
  EXPECT_EQ(app_->js("return window.confirm('Sure?');"), false);
  // This run was started without an update key, so the check is refused before any feed is
  // consulted.
  EXPECT_EQ(call("plugin:updater|check"),
            json({{"err", "Updates are not configured in this build: it carries no update signing key."}}));
  // Closing a resource id that was never opened is refused with a message naming the id.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", 4242}}), json({{"err", "The resource 4242 is not open."}}));
  // A store handle is a resource that close releases.
  const json closed = app_->js(R"JS(
    const { Store } = await import("/shell/store.js");
    const store = await Store.load("settings.json");
    await store.close();
    return await store.get("theme").then(() => "still open", (e) => e);
  )JS");
  // Only the suffix is compared, because the rejection names the store's resource id and that
  // number is not fixed.
  ASSERT_TRUE(closed.is_string()) << closed.dump();
  EXPECT_TRUE(closed.get<std::string>().ends_with(" is not open.")) << closed.dump();
}

// One update through the plug-in's states: refused without a resource, offered by the check, refused for install
// until downloaded and while busy, downloaded with its progress on a channel, installed over the program's
// file, and gone once closed.
TEST_F(Plugins, TheUpdaterTakesOneUpdateThroughItsStates) {
  // The package is 12 bytes of text plus 300,000 filler bytes, 300,012 in all.
  const std::string package = "new program\n" + std::string(300'000, 'x');
  // The package comes slowly, so that the page's next calls meet the download still running.
  SignedFeed feed(home / "keys", package, 30'000, 100ms);
  ASSERT_NO_FATAL_FAILURE(start_with_feed(feed));

  const json r = app_->js(R"JS(
    const { check } = await import("/shell/updater.js");
    const ipc = window.__TW_IPC__;
    const attempt = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const out = {};
    out.noRid = await attempt(ipc.invoke("plugin:updater|download", {}));
    out.unknown = await attempt(ipc.invoke("plugin:updater|install", { rid: 4242 }));
    const update = await check();
    out.offer = { rid: typeof update.rid, currentVersion: update.currentVersion, version: update.version,
                  date: update.date, body: update.body };
    out.early = await attempt(update.install());
    const events = [];
    const first = attempt(update.download((m) => events.push(m)));
    out.again = await attempt(update.download());
    out.installing = await attempt(update.install());
    out.downloaded = await first;
    out.events = events;
    out.installed = await attempt(update.install());
    await update.close();
    out.closed = await attempt(update.install());
    out.closedRid = update.rid;
    return out;
  )JS", 120s);
  // Stops before the member checks if the script did not return its out object.
  ASSERT_TRUE(r.is_object() && !r.contains("error")) << r.dump();
  EXPECT_EQ(r["noRid"], json({{"err", "The update operation needs the update's resource id \"rid\"."}}));
  EXPECT_EQ(r["unknown"], json({{"err", "The update resource 4242 is not open."}}));
  // The rid is checked only for being a number, since its value is chosen by the shell.
  EXPECT_EQ(r["offer"], json({{"rid", "number"},
                              {"currentVersion", "0.8.0"},
                              {"version", "9.0.0"},
                              {"date", "2026-12-01T10:00:00Z"},
                              {"body", "Faster start."}}));
  EXPECT_EQ(r["early"], json({{"err", "The update 9.0.0 has not been downloaded yet."}}));
  // A second download and an install during the download both get this same busy refusal.
  const json busy = {{"err", "The update 9.0.0 is already being downloaded or installed."}};
  EXPECT_EQ(r["again"], busy);
  EXPECT_EQ(r["installing"], busy);
  EXPECT_EQ(r["downloaded"], json({{"ok", nullptr}}));

  const json& events = r["events"];
  // At least Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u) << events.dump();
  // contentLength equals the package's full size, 300,012.
  EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  std::size_t received = 0;
  // Every event between the first and the last must be Progress, and their chunk lengths must add
  // up to exactly the package size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress") << events[i].dump();
    received += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());

  EXPECT_EQ(r["installed"], json({{"ok", nullptr}}));
  // The program file now holds the downloaded bytes, replacing "old program".
  EXPECT_EQ(read_file(program), package);
  // closedRid is read after close, so the message must name the id the update still carries.
  EXPECT_EQ(r["closed"], json({{"err", "The update resource " + r["closedRid"].dump() + " is not open."}}));
}

// A download's progress goes to the page that asked for it and to no page shown after it, a remote page with a
// receiver of its own under the bridge's name or the application's page loaded anew; what it stores is kept.
TEST_F(Plugins, ADownloadsProgressReachesNoPageShownAfterItsOwnAndItsPackageIsKept) {
  const std::string package = "new program\n" + std::string(300'000, 'x');
  // 10,000-byte chunks every 100 ms take about three seconds for 300,012 bytes, so the download is
  // still running while the remote page and the reload are shown.
  SignedFeed feed(home / "keys", package, 10'000, 100ms);
  HttpServer server([](const HttpTestRequest&) {
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title><p>remote"};
  });
  ASSERT_NO_FATAL_FAILURE(start_with_feed(feed));

  // Returns as soon as the first Progress arrives, along with the update's rid and the next
  // callback id the bridge hands out.
  const json started = app_->js(R"JS(
    const { check } = await import("/shell/updater.js");
    const update = await check();
    const events = [];
    update.download((m) => events.push(m)).catch(() => {});
    while (!events.some((m) => m.event === "Progress")) await new Promise((r) => setTimeout(r, 5));
    return { rid: update.rid, next: window.__TW_IPC__.registerCallback(() => {}) };
  )JS");
  ASSERT_TRUE(started["next"].is_number()) << started.dump();
  // Installs the script from stale_traffic_probe at document start for later pages, built from
  // that callback id plus eight. The test later expects window.__stale to read 0.
  app_->request({{"op", "at_document_start"}, {"source", stale_traffic_probe(started["next"].get<int>() + 8)}});
  const std::string remote = server.url("/page");
  ASSERT_EQ(app_->show(remote)["href"], remote);
  // Waits out the rest of the download while the remote page is shown.
  std::this_thread::sleep_for(3s);  // the rest of the download
  EXPECT_EQ(app_->js("return window.__stale;"), 0) << "the download's progress reached the remote page";

  // F5 reloads the application's own page, the second page that must not receive the progress.
  app_->request({{"op", "key"}, {"name", "F5"}});
  const std::string start_page = "tw://localhost/index.html";
  ASSERT_EQ(app_->wait_shown([&](const json& s) { return s["href"] == start_page; })["href"], start_page);
  // Retries every 50 ms while the download is still busy. Any other answer is returned as is, so a
  // refusal of another kind fails the check below.
  const json installed = app_->js(R"JS(
    for (;;) {
      const r = await window.__TW_IPC__.invoke("plugin:updater|install", { rid: )JS" + started["rid"].dump() + R"JS( })
                      .then((v) => ({ ok: v }), (e) => ({ err: e }));
      if (!String(r.err).includes("already being downloaded")) return r;
      await new Promise((r) => setTimeout(r, 50));
    }
  )JS", 120s);
  EXPECT_EQ(installed, json({{"ok", nullptr}}));
  EXPECT_EQ(read_file(program), package);
  EXPECT_EQ(app_->js("return window.__stale;"), 0) << "the download's progress reached the reloaded page";
}

// The install the page asks for the moment a download is answered finds the update free again.
TEST_F(Plugins, AnInstallRightAfterItsDownloadIsNeverRefusedAsBusy) {
  // The package is small and sent unchunked, so each cycle is quick enough for 600 of them within
  // the timeout.
  const std::string package = "new program\n" + std::string(2'000, 'x');
  SignedFeed feed(home / "keys", package);
  ASSERT_NO_FATAL_FAILURE(start_with_feed(feed));

  // Each cycle downloads and then installs at once. The first refusal ends the loop and returns
  // how far it got, so a failure shows the cycle and both answers.
  const json r = app_->js(R"JS(
    const { check } = await import("/shell/updater.js");
    const attempt = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const update = await check();
    let cycles = 0;
    for (; cycles < 600; cycles++) {
      const downloaded = await attempt(update.download());
      const installed = await attempt(update.install());
      if (!("ok" in downloaded) || !("ok" in installed)) return { cycles, downloaded, installed };
    }
    await update.close();
    return { cycles };
  )JS", 240s);
  // 600 means no download or install was refused in any cycle.
  EXPECT_EQ(r, json({{"cycles", 600}}));
  EXPECT_EQ(read_file(program), package);
}

TEST_F(Plugins, RestartRelaunchesTheProgram) {
  start();
  // Store.load without options here, and the test expects the marker to survive the relaunch.
  EXPECT_EQ(app_->js(R"JS(
    const { Store } = await import("/shell/store.js");
    const store = await Store.load("settings.json");
    await store.set("restart_marker", "kept");
    return true;
  )JS"), true);
  // The page goes away with the old run, so its answer never comes: only the new run's readiness does.
  app_->send({{"op", "js"},
              {"body", "window.beforeRestart = true; const { relaunch } = await import('/shell/process.js'); "
                       "relaunch(); return true;"}});
  ASSERT_TRUE(app_->wait_ready()) << app_->err();  // the same process, started again from its file
  // beforeRestart is undefined, so the page is a new one and not the old page carried over.
  EXPECT_EQ(app_->js("return window.beforeRestart === undefined"), true);
  // The marker set before the relaunch is still in the store.
  EXPECT_EQ(app_->js(R"JS(
    const { Store } = await import("/shell/store.js");
    return await (await Store.load("settings.json")).get("restart_marker");
  )JS"), "kept");
  app_->send({{"op", "close"}});
  // The relaunched run also closes on request and exits with 0.
  EXPECT_EQ(app_->wait_exit(), 0) << app_->err();
}

}  // namespace
}  // namespace tw::test
