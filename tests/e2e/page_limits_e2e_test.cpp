// What no document of the window can do, in the real window: have the engine write, replace or remove a file,
// hold the window so that F5 cannot bring the application back, outlive the program in a web process, or load,
// open or save anything through the context menu.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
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

// The program ends by the window's close or by a signal that asks it to, with a page that never yields and
// whatever dialog of the program's own is open: within a few seconds it has exited with status 0, a change to
// the settings made just before is in the file, and no process of it is left (not even the spinning web
// process, which the engine's own watchdog would end only some ten seconds after the program). Signals that
// come while the program ends join that end.
TEST_F(PageLimits, TheProgramEndsWithItsProcessesAndTheSettingsSavedByACloseOrASignal) {
  struct Case {
    std::string what;
    int signal;          // 0: the window's close
    std::string dialog;  // a script of the application's page that opens one of the program's own dialogs
    bool again = false;  // the signal again every 50 ms until the program has ended
  };
  std::vector<Case> cases = {{"the close", 0, ""},
                             {"SIGTERM", SIGTERM, ""},
                             {"SIGINT", SIGINT, ""},
                             {"SIGHUP", SIGHUP, ""},
                             {"SIGTERM again and again", SIGTERM, "", true},
                             {"SIGINT again and again", SIGINT, "", true}};
  const std::vector<std::pair<std::string, std::string>> dialogs = {
      {"the page's alert", "alert('the page asks');"},
      {"a message box", "ipc.invoke('plugin:dialog|message', {message: 'a message'}).catch(() => {});"},
      {"a folder chooser", "ipc.invoke('plugin:dialog|open', {options: {directory: true}}).catch(() => {});"}};
  for (const auto& [what, script] : dialogs)
    for (const auto& [name, signal] : {std::pair{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}})
      cases.push_back({std::string(name) + " with " + what + " open", signal, script});
  for (const Case& c : cases) {
    write_settings(home, json::object());
    ASSERT_NO_FATAL_FAILURE(start()) << c.what;
    const json set = app_->js(R"JS(
      const ipc = window.__TW_IPC__;
      const rid = await ipc.invoke("plugin:store|load", { path: "settings.json", options: {} });
      await ipc.invoke("plugin:store|set", { rid, key: "just_before", value: "kept" });
      )JS" + c.dialog + R"JS(
      setTimeout(() => { for (;;) {} }, 0);
      return true;)JS");
    ASSERT_EQ(set, true) << c.what << " " << set.dump();
    if (!c.dialog.empty()) {
      json titles = json::array();
      for (const auto until = Clock::now() + 20s; Clock::now() < until && titles.empty();
           std::this_thread::sleep_for(100ms))
        titles = app_->request({{"op", "dialogs"}}).value_or(json()).value("titles", json::array());
      ASSERT_FALSE(titles.empty()) << c.what << ": the dialog did not show";
    }
    const auto asked = Clock::now();
    if (c.signal == 0) app_->send({{"op", "close"}});
    else ::kill(app_->pid(), c.signal);
    const auto left_of_bound = [&] {
      return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(asked + 10s - Clock::now()));
    };
    std::optional<int> status;
    while (c.again && !status && Clock::now() < asked + 10s) {
      ::kill(app_->pid(), c.signal);  // an ended process not reaped yet takes the signal as nothing
      status = app_->wait_exit(50ms);
    }
    if (!status) status = app_->wait_exit(left_of_bound());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    EXPECT_EQ(status, 0) << c.what << " " << app_->err();
    // Some three seconds on an idle machine; a program held by a dialog or a web process takes ten and more.
    EXPECT_LT(took, 6s) << c.what;
    const json stored = json::parse(read_file(home / "config/io.tarnwick.os/settings.json"), nullptr, false);
    EXPECT_EQ(stored.value("just_before", json()), "kept") << c.what << " " << stored.dump();
    std::vector<int> left = processes_with("HOME=" + home.string());
    for (const auto until = Clock::now() + 2s; Clock::now() < until && !left.empty();
         left = processes_with("HOME=" + home.string()))
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(left, std::vector<int>{}) << c.what << ": processes of the program are left";
    TearDown();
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

// ---------------------------------------------------------------------------------------------------------
// F5 and what a document leaves behind: the engine's own dialogs, workers, a web process that keeps working.

// The program's web processes (the engine names them so; the kernel keeps 15 letters of a name).
std::set<int> web_processes(const fs::path& home) {
  std::set<int> out;
  for (int pid : processes_with("HOME=" + home.string())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("WebKitWebProces")) out.insert(pid);
  }
  return out;
}

// Which of `pids` have ended.
std::set<int> ended(const std::set<int>& pids) {
  std::set<int> out;
  for (int pid : pids)
    if (!fs::exists("/proc/" + std::to_string(pid) + "/exe")) out.insert(pid);
  return out;
}

// The processor time the processes below HOME use over `span`, in seconds (a process that comes or goes
// meanwhile counts for what it used while both looks saw it).
double processor_seconds_over(const fs::path& home, std::chrono::milliseconds span) {
  const auto used = [&] {
    std::map<int, double> out;
    for (int pid : processes_with("HOME=" + home.string())) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      double ticks = 0;
      for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
      out[pid] = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return out;
  };
  const auto before = used();
  std::this_thread::sleep_for(span);
  double total = 0;
  for (const auto& [pid, seconds] : used())
    if (const auto b = before.find(pid); b != before.end()) total += seconds - b->second;
  return total;
}

HttpTestResponse html(const std::string& body) {
  return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title>" + body};
}

// A page not of the application gets neither the engine's print dialog nor its file chooser, with or without
// the person's click: the page goes on answering, F5 brings the application back and the close ends the
// program. The application's own page still gets both, and a signal still ends the program with one open.
TEST_F(PageLimits, ARemotePageGetsNoPrintDialogAndNoFileChooser) {
  HttpServer server([](const HttpTestRequest&) { return html("<p>remote"); });
  const std::string file_input = R"JS(
    const f = document.createElement("input");
    f.type = "file";
    document.body.append(f);
    setTimeout(() => f.click(), 300);
    return true;)JS";
  struct Case {
    const char* what;
    std::string trigger;
  };
  const std::vector<Case> cases = {{"print()", "setTimeout(() => print(), 300); return true;"},
                                   {"print() every 100 ms", "setTimeout(() => setInterval(() => print(), 100), 300); return true;"},
                                   {"a file input's click", file_input}};
  const auto dialogs = [&] { return app_->request({{"op", "dialogs"}}, 10s).value_or(json()).value("titles", json()); };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start()) << c.what;
    ASSERT_NO_FATAL_FAILURE(show(server.url("/page"))) << c.what;
    ASSERT_EQ(app_->js(c.trigger), true) << c.what;
    json shown = json::array();
    for (const auto until = Clock::now() + 2s; Clock::now() < until && shown.empty(); std::this_thread::sleep_for(100ms))
      shown = dialogs();
    EXPECT_EQ(shown, json::array()) << c.what;
    if (!shown.empty()) {  // held: nothing more to see of this case
      TearDown();
      continue;
    }
    EXPECT_EQ(app_->js("return 1 + 1;", 10s), 2) << c.what;
    app_->request({{"op", "key"}, {"name", "F5"}});
    EXPECT_TRUE(application_back_by(Clock::now() + 10s)) << c.what << ": no working application page 10 s after F5";
    app_->send({{"op", "close"}});
    EXPECT_EQ(app_->wait_exit(10s), 0) << c.what << " " << app_->err();
    TearDown();
  }
  for (const Case& c : {cases[0], cases[2]}) {
    ASSERT_NO_FATAL_FAILURE(start()) << c.what;
    ASSERT_EQ(app_->js(c.trigger), true) << c.what;
    json titles = json::array();
    for (const auto until = Clock::now() + 20s; Clock::now() < until && titles.empty(); std::this_thread::sleep_for(100ms))
      titles = dialogs();
    EXPECT_NE(titles, json::array()) << "the application's own " << c.what << " showed no dialog";
    ::kill(app_->pid(), SIGTERM);
    EXPECT_EQ(app_->wait_exit(10s), 0) << "SIGTERM over the application's own " << c.what << " " << app_->err();
    TearDown();
  }
}

// F5 from a remote page leaves nothing it started working: not its dedicated workers, a shared worker nor a
// service worker, each spinning without end; within a short while after the application is back the
// program's processes are all but idle.
TEST_F(PageLimits, AfterF5NothingARemotePageStartedIsLeftWorking) {
  HttpServer server([](const HttpTestRequest& r) {
    if (r.target == "/spin.js") return HttpTestResponse{200, {{"Content-Type", "text/javascript"}}, "for (;;) {}"};
    return html("<p>remote");
  });
  struct Case {
    const char* what;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"four dedicated workers", "for (let i = 0; i < 4; ++i) new Worker('/spin.js'); return true;"},
      {"a shared worker", "window.__shared = new SharedWorker('/spin.js'); return true;"},
      {"a service worker", "navigator.serviceWorker.register('/spin.js').catch(() => {}); return true;"}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start()) << c.what;
    ASSERT_NO_FATAL_FAILURE(show(server.url("/page"))) << c.what;
    ASSERT_EQ(app_->js(c.start), true) << c.what;
    std::this_thread::sleep_for(1s);
    const double busy = processor_seconds_over(home, 2s);
    ASSERT_GT(busy, 0.5) << c.what << " does not spin: the case shows nothing";
    app_->request({{"op", "key"}, {"name", "F5"}});
    EXPECT_TRUE(application_back_by(Clock::now() + 10s)) << c.what << ": no working application page 10 s after F5";
    std::this_thread::sleep_for(1s);
    const double after = processor_seconds_over(home, 3s);
    EXPECT_LT(after, 0.6) << c.what << ": processor seconds in 3 s after F5 (" << busy << " in 2 s before)";
    TearDown();
  }
}

// However fast a remote page navigates itself, one F5 brings the application back: pressed once the page is
// shown, and pressed as the application's page leaves for it (the reload and the page's own navigation race).
TEST_F(PageLimits, OneF5WinsOverARemotePageThatNavigatesItself) {
  HttpServer server([](const HttpTestRequest&) {
    return html("<p>remote<script>setTimeout(() => { location.href = '/hop?' + Math.random(); }, 20);</script>");
  });
  start();
  for (const auto after : {1500ms, 0ms, 15ms, 30ms, 60ms, 120ms})
    for (int i = 0; i < 4; ++i) {  // the page won one to four of five on an F5 that waited for any commit
      app_->js("setTimeout(() => { location.href = " + json(server.url("/hop")).dump() + "; }, 0); return true;");
      std::this_thread::sleep_for(after);
      app_->request({{"op", "key"}, {"name", "F5"}});
      ASSERT_TRUE(application_back_by(Clock::now() + 10s))
          << "F5 " << after.count() << " ms after the page left, try " << i << ": no application page 10 s after it";
    }
}

// The application's own page busy for some seconds, long enough for the engine to find its web process not
// answering, keeps its document and its state when no F5 was pressed.
TEST_F(PageLimits, TheApplicationsPageBusyForAWhileKeepsItsDocumentWithoutF5) {
  start();
  const auto processes = web_processes(home);
  ASSERT_EQ(app_->js("window.__state = 'kept'; setTimeout(() => { const end = Date.now() + 8000; "
                     "while (Date.now() < end) {} }, 100); return true;"),
            true);
  app_->request({{"op", "responsive"}});  // the driver watches from here on
  std::this_thread::sleep_for(500ms);
  app_->request({{"op", "key"}, {"name", "a"}});  // input the page cannot take: the engine starts counting
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(app_->js("return [location.href, window.__state];", 20s), json::array({kStartPage, "kept"}));
  EXPECT_EQ(ended(processes), std::set<int>{});
  EXPECT_EQ(app_->request({{"op", "responsive"}}).value_or(json()).value("was_unresponsive", false), true)
      << "the engine never found the busy page's process unresponsive: the case shows nothing";
}

// F5 on the application's own page reloads it in the same web process, also when the reload commits only after
// about a second (a beforeunload handler that takes its time), and nothing more follows: four seconds later the
// reloaded document is still the one shown.
TEST_F(PageLimits, F5OnTheApplicationsPageReloadsItInTheSameProcess) {
  start();
  const auto processes = web_processes(home);
  ASSERT_EQ(app_->js("window.__old = true; addEventListener('beforeunload', () => { const end = Date.now() + 1200; "
                     "while (Date.now() < end) {} }); return true;"),
            true);
  app_->request({{"op", "key"}, {"name", "F5"}});
  json reloaded;
  for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    reloaded = app_->js("return [location.href, typeof window.__TW_IPC__, window.__old === undefined];", 20s);
    if (reloaded == json::array({kStartPage, "object", true})) break;
  }
  ASSERT_EQ(reloaded, json::array({kStartPage, "object", true})) << "no reloaded application page 20 s after F5";
  ASSERT_EQ(app_->js("window.__reloaded = 'once'; return true;"), true);
  EXPECT_EQ(ended(processes), std::set<int>{}) << "F5 ended a web process";
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(app_->js("return [location.href, window.__reloaded];", 20s), json::array({kStartPage, "once"}));
  EXPECT_EQ(ended(processes), std::set<int>{}) << "a web process ended after the reload";
}

// Once the engine has found the application's own page's web process unresponsive (the page spins), F5 ends that
// process at once and the application comes back in a new one.
TEST_F(PageLimits, F5OnAnApplicationPageFoundUnresponsiveEndsItsProcessAtOnce) {
  start();
  const auto processes = web_processes(home);
  ASSERT_EQ(app_->js("setTimeout(() => { for (;;) {} }, 100); return true;"), true);
  std::this_thread::sleep_for(500ms);
  app_->request({{"op", "key"}, {"name", "a"}});
  bool reported = false;
  for (const auto until = Clock::now() + 15s; Clock::now() < until && !reported; std::this_thread::sleep_for(100ms))
    reported = !app_->request({{"op", "responsive"}}).value_or(json()).value("responsive", true);
  ASSERT_TRUE(reported) << "the engine never found the spinning page's process unresponsive";
  app_->request({{"op", "key"}, {"name", "F5"}});
  const auto pressed = Clock::now();
  while (ended(processes).empty() && Clock::now() < pressed + 10s) std::this_thread::sleep_for(20ms);
  EXPECT_LT(Clock::now() - pressed, 2s) << "the spinning web process was not ended at once";
  EXPECT_TRUE(application_back_by(pressed + 10s)) << "no working application page 10 s after F5";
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
// then), holds nothing: F5 and the start page shown from it leave it at once, with no dialog. The start page
// shown leaves it without ending its web process (F5 from a remote page ends that process by design).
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
    bool process_kept;
  };
  const std::vector<Way> ways = {
      {"F5", [&] { app_->request({{"op", "key"}, {"name", "F5"}}); }, false},
      {"the start page shown",
       [&] { app_->js("setTimeout(() => { location.href = " + json(kStartPage).dump() + "; }, 0); return true;"); },
       true},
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
    if (way.process_kept)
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
