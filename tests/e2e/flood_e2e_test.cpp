// Run output faster than the page can take it, in the real window: the fake claude writes numbered lines as
// fast as its pipe takes them while the page listens. Every line must arrive once and in order, other calls'
// answers must not wait for the flood, a streaming run's answer must not overtake its own last lines, and
// nothing queued for a page reaches the page shown after it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>

#include "e2e/app_process.h"
#include "support/git_setup.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr long kFloodLines = 2'000'000;

// The page's side: a listener that checks each line's number against the next one expected, and helpers
// that record how many lines had arrived when a call was answered.
constexpr char kFloodPage[] = R"JS(
if (!window.__flood) {
  const ipc = window.__TW_IPC__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const F = { lines: {}, bad: {} };
  window.__flood = {
    async listen(event, numbered) {
      F.lines[event] = 0;
      F.bad[event] = null;
      const handler = ipc.registerCallback((e) => {
        const n = F.lines[event]++;
        if (numbered && F.bad[event] === null && (e.payload.stream !== "stdout" || Number(e.payload.text.slice(0, 10)) !== n))
          F.bad[event] = { expected: n, got: e.payload };
      });
      await ipc.invoke("plugin:event|listen", { event, handler });
    },
    lines: (event) => F.lines[event],
    bad: (event) => F.bad[event],
    // The call's value (or rejection) and the lines of `event` that had arrived by then.
    async call(event, name, args) {
      const settled = await ipc.invoke(name, args).then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: e }));
      return { ...settled, linesThen: F.lines[event] };
    },
    async untilLines(event, n, ms) {
      const until = Date.now() + ms;
      while (F.lines[event] < n && Date.now() < until) await sleep(5);
      return F.lines[event];
    },
    // Waits until the run has ended and its lines have stopped coming for a moment.
    async untilEnded(event, runId, ms) {
      const until = Date.now() + ms;
      let status;
      for (;;) {
        status = await ipc.invoke("qa_status", { runId });
        if (status.state.kind !== "running" || Date.now() > until) break;
        await sleep(50);
      }
      for (let seen = -1; seen !== F.lines[event] && Date.now() < until;) {
        seen = F.lines[event];
        await sleep(300);
      }
      return status.state;
    },
  };
}
return true;
)JS";

class FloodInTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(work_ / "log");
    fs::create_symlink(TW_FAKE_CLAUDE, bin_ / "claude");
    for (const fs::path& p : {flooding_, quiet_}) fs::create_directories(p / ".git");
  }

  void start_app() {
    app_ = std::make_unique<AppProcess>(TW_E2E_APP, std::vector<std::string>{}, home_.path(),
                                        std::vector<std::string>{"PATH=" + bin_.string() + ":/usr/bin:/bin",
                                                                 "FAKE_CLAUDE_MODE=flood",
                                                                 "FAKE_CLAUDE_LOG=" + (work_ / "log").string()});
    ASSERT_TRUE(app_->wait_ready()) << app_->err();
    ASSERT_EQ(app_->js(kFloodPage), true);
  }

  json js(const std::string& body) { return app_->js(body, 600s); }

  json qa_start(const fs::path& project, const std::string& run_id) {
    return js("return await window.__TW_IPC__.invoke('qa_start', { projectPath: " + json(project.string()).dump() +
              ", runId: '" + run_id + "' });");
  }

  void close_app() {
    app_->send({{"op", "close"}});
    EXPECT_EQ(app_->wait_exit(), 0) << app_->err();
  }

  // Waits for `lines` lines of the run `event` names, which must have come in order.
  void until_lines(const std::string& event, int lines) {
    const json seen = js("const f = window.__flood; return { lines: await f.untilLines(" + json(event).dump() + ", " +
                         std::to_string(lines) + ", 300000), bad: f.bad(" + json(event).dump() + ") };");
    ASSERT_GE(seen["lines"], lines) << seen.dump();
    ASSERT_EQ(seen["bad"], nullptr) << seen.dump();
  }

  TempDir home_, work_;
  const fs::path bin_ = work_ / "bin";
  const fs::path flooding_ = work_ / "flooding";
  const fs::path quiet_ = work_ / "quiet";  // no flood file: its claude waits until it is stopped
  std::unique_ptr<AppProcess> app_;
};

TEST_F(FloodInTheWindow, EveryLineArrivesOnceInOrderWhileOtherCallsAreAnsweredMidFlood) {
  write_file(flooding_ / "flood", std::to_string(kFloodLines) + " 24\n");
  start_app();
  if (HasFatalFailure()) return;
  ASSERT_EQ(js("await window.__flood.listen('qa://flood', true); return true;"), true);
  ASSERT_EQ(qa_start(quiet_, "quiet")["runId"], "quiet");
  ASSERT_EQ(qa_start(flooding_, "flood")["runId"], "flood");

  // Mid-flood: an abort of the other run and a quick call, both sent at once.
  const json mid = js(R"JS(
    const f = window.__flood;
    const sentAt = await f.untilLines("qa://flood", 100000, 300000);
    const [abort, quick] = await Promise.all([f.call("qa://flood", "qa_abort", { runId: "quiet" }),
                                              f.call("qa://flood", "git_cancel", { runId: "nobody" })]);
    return { sentAt, abort, quick };
  )JS");
  ASSERT_GE(mid["sentAt"], 100000) << mid.dump();
  EXPECT_EQ(mid["abort"]["ok"], true) << mid.dump();
  EXPECT_EQ(mid["abort"]["value"]["runId"], "quiet") << mid.dump();
  EXPECT_EQ(mid["quick"], json({{"ok", true}, {"value", false}, {"linesThen", mid["quick"]["linesThen"]}}));
  EXPECT_LT(mid["abort"]["linesThen"], kFloodLines) << "qa_abort was answered only after the flood";
  EXPECT_LT(mid["quick"]["linesThen"], kFloodLines) << "the quick call was answered only after the flood";

  const json end = js(R"JS(
    const f = window.__flood;
    const state = await f.untilEnded("qa://flood", "flood", 500000);
    const quiet = await window.__TW_IPC__.invoke("qa_status", { runId: "quiet" });
    return { state, quiet: quiet.state, lines: f.lines("qa://flood"), bad: f.bad("qa://flood") };
  )JS");
  EXPECT_EQ(end["state"], json({{"kind", "exited"}, {"code", 0}})) << end.dump();
  EXPECT_EQ(end["quiet"], json({{"kind", "aborted"}, {"reason", "abort"}})) << end.dump();
  EXPECT_EQ(end["bad"], nullptr) << "a line arrived out of order, twice or not at all: " << end.dump();
  EXPECT_EQ(end["lines"], kFloodLines);
  close_app();
}

TEST_F(FloodInTheWindow, AStreamingGitRunIsAnsweredAfterItsLastLineWhileAnotherRunFloods) {
  constexpr int kGitLines = 100000;
  // git pull prints numbered lines of its own first, then does the real (local, up-to-date) pull.
  const fs::path remote = work_ / "remote.git", repo = work_ / "repo";
  const std::string git = hermetic_git_command();
  ASSERT_EQ(std::system((git + "init -q -b main " + repo.string() + " && " + git + "-C " + repo.string() +
                         " commit -q --allow-empty -m one && " + git + "clone -q --bare " + repo.string() + " " +
                         remote.string() + " && " + git + "-C " + repo.string() + " remote add origin " +
                         remote.string() + " && " + git + "-C " + repo.string() + " fetch -q origin && " + git + "-C " +
                         repo.string() + " branch -q -u origin/main")
                            .c_str()),
            0);
  write_file(bin_ / "git", "#!/bin/sh\ncase \" $* \" in *\" pull \"*) seq -f '%010g' 0 " +
                               std::to_string(kGitLines - 1) + ";; esac\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(bin_ / "git", fs::perms::owner_all);
  write_file(flooding_ / "flood", "for 600 24\n");
  start_app();
  if (HasFatalFailure()) return;

  const json r = js(R"JS(
    const f = window.__flood;
    await f.listen("qa://flood", true);
    await f.listen("git://line/pull-1", false);
    await window.__TW_IPC__.invoke("qa_start", { projectPath: )JS" + json(flooding_.string()).dump() + R"JS(, runId: "flood" });
    await f.untilLines("qa://flood", 50000, 300000);
    const pull = await f.call("git://line/pull-1", "git_pull", { path: )JS" + json(repo.string()).dump() + R"JS(, runId: "pull-1" });
    const quick = await f.call("qa://flood", "git_cancel", { runId: "nobody" });
    await new Promise((r) => setTimeout(r, 1000));
    const after = f.lines("git://line/pull-1");
    await window.__TW_IPC__.invoke("qa_abort", { runId: "flood" });
    const ended = await f.untilEnded("qa://flood", "flood", 300000);
    return { pull, after, quick, floodLines: f.lines("qa://flood"), floodBad: f.bad("qa://flood"), ended };
  )JS");
  ASSERT_EQ(r["pull"]["ok"], true) << r.dump();
  // Its own lines (git's "Already up to date." among them) all came before the answer, none after it.
  EXPECT_GE(r["pull"]["linesThen"], kGitLines) << r.dump();
  EXPECT_EQ(r["after"], r["pull"]["linesThen"]) << "lines of the run arrived after its answer";
  // The flood was still going when the quick call was answered, and lost nothing.
  EXPECT_EQ(r["quick"]["value"], false);
  EXPECT_LT(r["quick"]["linesThen"], r["floodLines"]) << r.dump();
  EXPECT_EQ(r["ended"], json({{"kind", "aborted"}, {"reason", "abort"}})) << r.dump();
  EXPECT_EQ(r["floodBad"], nullptr) << r.dump();
  close_app();
}

// The window leaves a flooding run's page for a remote page, and F5 reloads the application's page, while the
// run's lines fill the queue: neither the remote page, with a receiver of its own under the bridge's name, nor
// the reloaded page, whose callbacks are numbered from 1 again, gets a line queued for the page before it.
TEST_F(FloodInTheWindow, NoLineQueuedForAPageReachesThePageShownAfterIt) {
  HttpServer server([](const HttpTestRequest&) {
    return HttpTestResponse{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>remote</title><p>remote"};
  });
  const fs::path second = work_ / "second";
  fs::create_directories(second / ".git");
  for (const fs::path& p : {flooding_, second}) write_file(p / "flood", "for 600 200\n");
  start_app();
  if (HasFatalFailure()) return;
  constexpr char kBefore[] = "window.__before = true; return true;";
  const auto is_new_page = [&](const json& s) {
    return s["bridge"] == "object" && js("return window.__before ?? null;").is_null();
  };

  // F5 on the application's page.
  const json next = js("await window.__flood.listen('qa://f5', true); return window.__TW_IPC__.registerCallback(() => {});");
  ASSERT_TRUE(next.is_number()) << next.dump();
  ASSERT_EQ(app_->request({{"op", "at_document_start"}, {"source", stale_traffic_probe(next.get<int>() + 8)}})
                .value_or(json())["ok"],
            true);
  ASSERT_EQ(qa_start(flooding_, "f5")["runId"], "f5");
  ASSERT_NO_FATAL_FAILURE(until_lines("qa://f5", 20000));
  js(kBefore);
  app_->request({{"op", "key"}, {"name", "F5"}});
  app_->wait_shown(is_new_page);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(js("return window.__stale;"), 0) << "lines queued for the page before F5 reached the reloaded page";
  ASSERT_EQ(js(kFloodPage), true);

  // A remote page.
  ASSERT_EQ(js("await window.__flood.listen('qa://remote', true); return true;"), true);
  ASSERT_EQ(qa_start(second, "remote")["runId"], "remote");
  ASSERT_NO_FATAL_FAILURE(until_lines("qa://remote", 20000));
  const std::string remote = server.url("/page");
  ASSERT_EQ(app_->show(remote)["href"], remote);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(js("return window.__stale;"), 0) << "lines queued for the application's page reached the remote page";

  js(kBefore);
  app_->request({{"op", "key"}, {"name", "F5"}});
  ASSERT_EQ(app_->wait_shown(is_new_page)["bridge"], "object");
  for (const char* run : {"f5", "remote"})
    EXPECT_EQ(js("return (await window.__TW_IPC__.invoke('qa_abort', { runId: '" + std::string(run) + "' })).runId;"),
              run);
  close_app();
}

}  // namespace
}  // namespace tw::test
