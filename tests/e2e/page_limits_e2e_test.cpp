// What no document of the window can do, in the real window: have the engine write, replace or remove a file,
// hold the window so that F5 cannot bring the application back, outlive the program in a web process, or load,
// open or save anything through the context menu.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "e2e/app_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kStartPage[] = "tw://localhost/index.html";
constexpr char kTheirs[] = "the person's own notes\n";
constexpr char kNotAFile[] = "<not a file>";

// Every file below `home` with its bytes, but for the program's own folders (settings, caches, the engine's data).
std::map<std::string, std::string> files_below(const fs::path& home) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), home);
    const std::string top = rel.begin()->string();
    if (top == "config" || top == "cache" || top == "data") {
      it.disable_recursion_pending();
      continue;
    }
    out[rel.string()] = it->is_regular_file() ? read_file(it->path()) : std::string(kNotAFile);
  }
  return out;
}

// The processes whose environment holds `entry` ("NAME=value").
std::vector<int> processes_with(const std::string& entry) {
  const std::string nul(1, '\0');
  std::vector<int> out;
  for (const auto& d : fs::directory_iterator("/proc")) {
    const std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(d.path() / "environ", std::ios::binary);
    const std::string env = nul + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(nul + entry + nul) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

std::string invoke_js(const std::string& command, const json& args) {
  return "return await window.__TW_IPC__.invoke(" + json(command).dump() + ", " + args.dump() +
         ").then(v => ({ok: v}), e => ({err: e}));";
}

class PageLimits : public ::testing::Test {
 protected:
  void SetUp() override { home = fs::canonical(home_dir.path()); }
  // Whatever a failed check left running (a web process that never yields) goes with the test.
  void TearDown() override {
    app_.reset();
    for (int pid : processes_with("HOME=" + home.string())) ::kill(pid, SIGKILL);
  }
  void start(const std::vector<std::string>& env = {}) {
    app_ = std::make_unique<AppProcess>(TW_E2E_APP, std::vector<std::string>{}, home, env);
    ASSERT_TRUE(app_->wait_ready()) << app_->err();
  }
  // Puts the files below HOME back as `files_below` read them.
  void restore(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, bytes] : files_below(home))
      if (!files.contains(rel) && fs::exists(home / rel)) fs::remove_all(home / rel);
    for (const auto& [rel, bytes] : files)
      if (bytes != kNotAFile) write_file(home / rel, bytes);
  }
  void show(const std::string& url) { ASSERT_EQ(app_->show(url)["href"], url) << app_->err(); }
  // Polls the page for the start page with a bridge that answers a call, until `deadline`. A look that is not
  // answered by then fails the wait (the driver's answers come in the order of the requests).
  bool application_back_by(Clock::time_point deadline) {
    const auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    while (left() > 0ms) {
      const json shown = app_->js("return {href: location.href, bridge: typeof window.__TW_IPC__};", left());
      if (shown.contains("error") && shown["error"] == "no answer from the application") return false;
      if (shown.value("href", "") == kStartPage && shown.value("bridge", "") == "object" &&
          app_->js(invoke_js("git_cancel", {{"runId", "nobody"}}), std::max(left(), 1ms)) == json({{"ok", false}}))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  TempDir home_dir;
  fs::path home;
  std::unique_ptr<AppProcess> app_;
};

HttpTestResponse attachment(const std::string& name) {
  return HttpTestResponse{200,
                          {{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                          "the page's bytes\n"};
}

// Each way a document can start a download, from a remote page and from the application's own, with a file of
// that name already in HOME, and in an XDG download folder: the files stay as they were, no file appears, and
// the page stays where it was.
TEST_F(PageLimits, NoDocumentCanHaveTheEngineWriteReplaceOrRemoveAFile) {
  HttpServer server([](const HttpTestRequest& r) {
    if (r.target == "/notes.txt") return attachment("notes.txt");
    if (r.target == "/plain.txt") return HttpTestResponse{200, {{"Content-Type", "text/plain"}}, "plain\n"};
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title><p>remote"};
  });
  const std::string remote = server.url("/page");
  const std::string click_download = R"JS(
    const a = document.createElement("a");
    a.download = "notes.txt";
    a.href = HREF;
    document.body.append(a);
    setTimeout(() => a.click(), 0);
    return true;)JS";
  const auto clicking = [&](const std::string& href_js) {
    std::string s = click_download;
    s.replace(s.find("HREF"), 4, href_js);
    return s;
  };
  struct Case {
    const char* what;
    std::string page;     // where the window is when the download starts
    std::string trigger;  // a script run there
  };
  const std::vector<Case> cases = {
      {"a remote page's script sends the window to an attachment", remote,
       "setTimeout(() => { location.href = " + json(server.url("/notes.txt")).dump() + "; }, 0); return true;"},
      {"a remote page clicks an <a download>", remote, clicking(json(server.url("/plain.txt")).dump())},
      {"the application's page clicks an <a download> to a remote attachment", kStartPage,
       clicking(json(server.url("/notes.txt")).dump())},
      {"the application's page clicks an <a download> of a data: address", kStartPage,
       clicking("'data:text/plain,the%20page%27s%20bytes'")},
      {"the application's page clicks an <a download> of a blob", kStartPage,
       clicking("URL.createObjectURL(new Blob(['the page\\'s bytes'], {type: 'text/plain'}))")},
  };
  struct Folder {
    const char* what;
    std::vector<std::string> env;
    fs::path downloads;
  };
  for (const Folder& folder : {Folder{"no download folder", {}, home},
                               Folder{"an XDG download folder", {"XDG_DOWNLOAD_DIR=" + (home / "Downloads").string()},
                                      home / "Downloads"}}) {
    write_file(home / "notes.txt", kTheirs);
    if (folder.downloads != home) {
      write_file(folder.downloads / "notes.txt", kTheirs);
      write_file(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    }
    const auto before = files_below(home);
    ASSERT_NO_FATAL_FAILURE(start(folder.env)) << folder.what;
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + ", " + folder.what;
      restore(before);
      if (app_->js("return location.href;") != c.page) ASSERT_NO_FATAL_FAILURE(show(c.page)) << what;
      app_->js("window.__still = true; return true;");
      ASSERT_EQ(app_->js(c.trigger), true) << what;
      // The engine removed a file of the name within half a second and wrote one soon after.
      auto after = files_below(home);
      for (const auto until = Clock::now() + 3s; Clock::now() < until && after == before; after = files_below(home))
        std::this_thread::sleep_for(100ms);
      EXPECT_EQ(after, before) << what;
      EXPECT_EQ(app_->js("return [location.href, window.__still === true];"), json::array({c.page, true})) << what;
    }
    app_->send({{"op", "close"}});
    EXPECT_EQ(app_->wait_exit(), 0) << app_->err();
  }
}

std::string remote_loop_page(const std::string& loop) {
  return "<!DOCTYPE html><title>remote</title><p>remote<script>setTimeout(() => { " + loop + " }, 300);</script>";
}

// Whatever a remote page's own script does with its web process, F5 brings a working application page back.
TEST_F(PageLimits, F5BringsTheApplicationBackFromARemotePageThatNeverYields) {
  const std::map<std::string, std::string> loops = {
      {"/spin", "for (;;) {}"},
      {"/alerts", "for (;;) alert('again');"},
      {"/questions", "for (;;) { confirm('again?'); prompt('again?', 'yes'); }"},
  };
  HttpServer server([&](const HttpTestRequest& r) {
    const auto loop = loops.find(r.target);
    return HttpTestResponse{200, {{"Content-Type", "text/html"}},
                            remote_loop_page(loop == loops.end() ? "" : loop->second)};
  });
  for (const auto& [path, loop] : loops) {
    ASSERT_NO_FATAL_FAILURE(start()) << loop;  // a window that stayed held holds no later case
    const std::string remote = server.url(path);
    ASSERT_NO_FATAL_FAILURE(show(remote)) << loop;
    std::this_thread::sleep_for(1s);  // the loop has begun
    app_->request({{"op", "key"}, {"name", "F5"}});
    const auto pressed = Clock::now();
    EXPECT_TRUE(application_back_by(pressed + 10s)) << loop << ": no working application page 10 s after F5";
    TearDown();
  }
}

// A page not of the application asks no modal question: each is answered at once as dismissed.
TEST_F(PageLimits, ARemotePagesScriptDialogsAreAnsweredAtOnceAsDismissed) {
  HttpServer server([](const HttpTestRequest&) {
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title><p>remote"};
  });
  start();
  ASSERT_NO_FATAL_FAILURE(show(server.url("/page")));
  EXPECT_EQ(app_->js("alert('one'); return [confirm('two?'), prompt('three?', 'default')];", 20s),
            json::array({false, nullptr}));
}

// The program ends by the window's close or by a signal that asks it to: a change to the settings just before
// is in the file, and no process of it is left soon after, not even a web process whose page never yields (the
// engine's own watchdog ends that one some ten seconds after the program).
TEST_F(PageLimits, TheProgramEndsWithItsProcessesAndTheSettingsSavedByACloseOrASignal) {
  struct Case {
    const char* what;
    int signal;  // 0: the window's close
  };
  for (const Case& c : {Case{"the close", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"SIGHUP", SIGHUP}}) {
    write_settings(home, json::object());
    ASSERT_NO_FATAL_FAILURE(start()) << c.what;
    const json set = app_->js(R"JS(
      const ipc = window.__TW_IPC__;
      const rid = await ipc.invoke("plugin:store|load", { path: "settings.json", options: {} });
      await ipc.invoke("plugin:store|set", { rid, key: "just_before", value: "kept" });
      setTimeout(() => { for (;;) {} }, 0);
      return true;)JS");
    ASSERT_EQ(set, true) << c.what << " " << set.dump();
    if (c.signal == 0) app_->send({{"op", "close"}});
    else ::kill(app_->pid(), c.signal);
    EXPECT_EQ(app_->wait_exit(), 0) << c.what << " " << app_->err();
    const json stored = json::parse(read_file(home / "config/io.tarnwick.os/settings.json"), nullptr, false);
    EXPECT_EQ(stored.value("just_before", json()), "kept") << c.what << " " << stored.dump();
    std::vector<int> left = processes_with("HOME=" + home.string());
    for (const auto until = Clock::now() + 4s; Clock::now() < until && !left.empty();
         left = processes_with("HOME=" + home.string()))
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(left, std::vector<int>{}) << c.what << ": processes of the program are left";
    for (int pid : left) ::kill(pid, SIGKILL);
  }
}

// A link's context menu in the application's page, each of its items in turn: the window stays on the page, no
// other window opens and nothing is written into HOME. A text field keeps cut, copy and paste.
TEST_F(PageLimits, ALinksContextMenuLoadsOpensAndSavesNothing) {
  HttpServer server([](const HttpTestRequest&) {
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title><p>remote"};
  });
  start();
  const std::string place_link = R"JS(
    let a = document.getElementById("menu-probe");
    if (!a) {
      a = document.createElement("a");
      a.id = "menu-probe";
      a.href = HREF;
      a.textContent = "a link to a remote page";
      a.style.cssText = "position:fixed;left:10px;top:10px;width:300px;height:40px;display:block;z-index:2147483647;background:#fff";
      document.body.append(a);
    }
    const r = a.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];)JS";
  std::string script = place_link;
  script.replace(script.find("HREF"), 4, json(server.url("/linked.html")).dump());
  const auto menu = [&](int pick) {
    const json at = app_->js(script);
    const json r = app_->request({{"op", "context_menu"}, {"x", at[0]}, {"y", at[1]}, {"pick", pick}}).value_or(json());
    return r.value("items", json::array());
  };
  const auto before = files_below(home);
  const json items = menu(-1);
  ASSERT_FALSE(items.empty()) << "no menu showed on the link";
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    const std::string what = items[i].get<std::string>();
    // Each item from the application's page as it started, whatever the one before did.
    if (app_->js("return location.href;") != kStartPage) ASSERT_NO_FATAL_FAILURE(show(kStartPage)) << what;
    restore(before);
    app_->js("window.__still = true; return true;");
    const std::size_t fetched = server.requests().size();
    EXPECT_EQ(menu(i), items) << what;
    std::this_thread::sleep_for(1500ms);  // a load, a window or a download on its way
    EXPECT_EQ(app_->js("return [location.href, window.__still === true];"), json::array({kStartPage, true})) << what;
    EXPECT_EQ(files_below(home), before) << what;
    EXPECT_EQ(server.requests().size(), fetched) << what << " fetched the link";
  }

  // Cut, copy and paste stay in a text field's menu.
  const json field = app_->js(R"JS(
    const f = document.createElement("input");
    f.value = "some text";
    f.style.cssText = "position:fixed;left:10px;top:80px;width:300px;height:40px;z-index:2147483647";
    document.body.append(f);
    f.focus();
    f.select();
    const r = f.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];)JS");
  const json r = app_->request({{"op", "context_menu"}, {"x", field[0]}, {"y", field[1]}, {"pick", -1}}).value_or(json());
  std::vector<std::string> labels;
  for (const auto& label : r.value("items", json::array())) {
    std::string text = label.get<std::string>();
    std::erase(text, '_');
    labels.push_back(text);
  }
  for (const char* kept : {"Cut", "Copy", "Paste"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), kept), labels.end()) << kept << " in " << r.dump();
}

json engine_report(AppProcess& app) { return app.request({{"op", "engine"}}).value_or(json()); }

// A response the view can show is shown unless it is an attachment; an attachment, or a type the view cannot
// show, is refused before the engine begins a download of it, and the page stays where it was.
TEST_F(PageLimits, AResponseIsShownUnlessTheViewWouldSaveItAndNoDownloadBegins) {
  struct Case {
    const char* path;
    const char* type;
    const char* disposition;  // none when empty
    bool shown;
  };
  const std::vector<Case> cases = {
      {"/inline-named.txt", "text/plain", "inline; filename=\"notes.txt\"", true},
      {"/inline-capitals.txt", "text/plain", "INLINE; filename=notes.txt", true},
      {"/inline-mixed.html", "text/html", "Inline", true},
      {"/plain.txt", "text/plain", "", true},
      {"/attachment.txt", "text/plain", "attachment; filename=\"notes.txt\"", false},
      {"/attachment-capitals.html", "text/html", "ATTACHMENT; filename=notes.html", false},
      {"/bytes", "application/octet-stream", "", false},
      {"/bytes-inline", "application/octet-stream", "inline; filename=\"notes.bin\"", false},
  };
  HttpServer server([&](const HttpTestRequest& r) {
    for (const Case& c : cases)
      if (r.target == c.path) {
        HttpTestResponse response{200, {{"Content-Type", c.type}}, "the page's bytes\n"};
        if (*c.disposition != '\0') response.headers.emplace_back("Content-Disposition", c.disposition);
        return response;
      }
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title><p>remote"};
  });
  const std::string remote = server.url("/page");
  start();
  const auto before = files_below(home);
  for (const Case& c : cases) {
    const std::string what = std::string(c.type) + " with \"" + c.disposition + "\"";
    const std::string url = server.url(c.path);
    if (app_->js("return location.href;") != remote) ASSERT_NO_FATAL_FAILURE(show(remote)) << what;
    app_->js("window.__still = true; return true;");
    const std::size_t fetched = server.requests().size();
    ASSERT_EQ(app_->js("setTimeout(() => { location.href = " + json(url).dump() + "; }, 0); return true;"), true)
        << what;
    if (c.shown) {
      EXPECT_EQ(app_->wait_shown([&](const json& s) { return s["href"] == url; })["href"], url) << what;
    } else {
      for (const auto until = Clock::now() + 20s; Clock::now() < until && server.requests().size() == fetched;)
        std::this_thread::sleep_for(50ms);
      ASSERT_GT(server.requests().size(), fetched) << what << " was never asked for";
      std::this_thread::sleep_for(1500ms);  // a download or a load on its way
      EXPECT_EQ(app_->js("return [location.href, window.__still === true];"), json::array({remote, true})) << what;
    }
    EXPECT_EQ(engine_report(*app_).value("downloads_begun", -1), 0) << what << ": a download began";
  }
  EXPECT_EQ(files_below(home), before);
}

// A remote page whose beforeunload handler asks to stay, once the person has clicked in it (the engine asks only
// then), holds nothing: F5 and the start page shown from it leave it at once, with no dialog and without ending
// its web process.
TEST_F(PageLimits, ARemotePageThatAsksToStayDoesNotKeepTheWindow) {
  HttpServer server([](const HttpTestRequest&) {
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, R"HTML(<!DOCTYPE html><title>remote</title>
<body style="margin:0"><div style="width:100vw;height:100vh">stay here</div><script>
addEventListener("beforeunload", (event) => { event.preventDefault(); event.returnValue = "Stay on this page?"; });
addEventListener("click", () => { window.__clicked = true; });
</script>)HTML"};
  });
  struct Way {
    const char* what;
    std::function<void()> leave;
  };
  const std::vector<Way> ways = {
      {"F5", [&] { app_->request({{"op", "key"}, {"name", "F5"}}); }},
      {"the start page shown",
       [&] { app_->js("setTimeout(() => { location.href = " + json(kStartPage).dump() + "; }, 0); return true;"); }},
  };
  for (const Way& way : ways) {
    ASSERT_NO_FATAL_FAILURE(start()) << way.what;
    ASSERT_NO_FATAL_FAILURE(show(server.url("/stay"))) << way.what;
    app_->request({{"op", "click"}, {"x", 100}, {"y", 100}});
    json clicked;
    for (const auto until = Clock::now() + 10s; Clock::now() < until && clicked != true;
         std::this_thread::sleep_for(100ms))
      clicked = app_->js("return window.__clicked === true;");
    ASSERT_EQ(clicked, true) << way.what << ": the click did not reach the page";
    const int ended = engine_report(*app_).value("web_processes_ended", -1);
    way.leave();
    EXPECT_TRUE(application_back_by(Clock::now() + 10s)) << way.what << ": the remote page kept the window";
    EXPECT_EQ(engine_report(*app_).value("web_processes_ended", -1), ended)
        << way.what << ": the page was left only by ending its web process";
    EXPECT_EQ(app_->request({{"op", "view_dialog"}}).value_or(json())["texts"], json::array()) << way.what;
    TearDown();
  }
}

// The application's own page is the person's to answer: a question it asks as its script starts shows in the
// window and waits there for the person, also before the page's bridge has announced its token (a page brought
// back from the back-forward cache announces a new one only from its own pageshow listener, after a page's
// capturing one).
TEST_F(PageLimits, AQuestionTheApplicationsPageAsksAsItStartsWaitsForThePerson) {
  HttpServer server([](const HttpTestRequest&) {
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title><p>remote"};
  });
  const std::string on_start_page = "if (location.href === " + json(kStartPage).dump() + ") ";
  struct Case {
    const char* what;
    std::string ask;  // run at the start of every document
    std::function<void()> show_again;
  };
  const std::vector<Case> cases = {
      {"loaded anew by F5", on_start_page + "window.__named = prompt('Name the new project', 'draft');",
       [&] { app_->request({{"op", "key"}, {"name", "F5"}}); }},
      {"shown again from the back-forward cache",
       on_start_page + "addEventListener('pageshow', (event) => { if (event.persisted) "
                       "window.__named = prompt('Name the new project', 'draft'); }, true);",
       [&] {
         ASSERT_NO_FATAL_FAILURE(show(kStartPage));  // a document that has the script
         ASSERT_NO_FATAL_FAILURE(show(server.url("/page")));
         app_->js("setTimeout(() => history.back(), 0); return true;");
       }},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start()) << c.what;
    ASSERT_EQ(app_->request({{"op", "at_document_start"}, {"source", c.ask}}).value_or(json()).value("ok", false), true);
    ASSERT_NO_FATAL_FAILURE(c.show_again()) << c.what;
    json texts;
    const auto asked = [&] {
      texts = app_->request({{"op", "view_dialog"}}).value_or(json())["texts"];
      return texts.is_array() && std::find(texts.begin(), texts.end(), "Name the new project") != texts.end();
    };
    bool shown = false;
    for (const auto until = Clock::now() + 20s; Clock::now() < until && !(shown = asked());)
      std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(shown) << c.what << ": no question showed for the person: " << texts.dump();
    std::this_thread::sleep_for(2s);
    if (shown) EXPECT_TRUE(asked()) << c.what << ": the question went without the person: " << texts.dump();
    TearDown();  // the question holds the page until the program ends
  }
}

}  // namespace
}  // namespace tw::test
