// Hundreds of command calls in flight at once from the page of the real window: quick calls beside blocking
// ones held at a gate, and streaming git runs against a loopback server that never finishes serving, each
// cancelled at a seeded random moment. Afterwards the app must have no child left and no descriptor more.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/app_process.h"
#include "support/git_setup.h"
#include "support/git_http_server.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page's side: every call is recorded with how it ended and how many blocking calls had answered by
// then, so the order of answers is read from the page's own records, not from clocks.
constexpr char kStressPage[] = R"JS(
if (!window.__stress) {
  const bridge = window.__TW_IPC__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const S = { calls: [], blockingTotal: 0, blockingSettled: 0, rnd: null };
  const seeded = (seed) => () => {  // mulberry32
    seed = (seed + 0x6D2B79F5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const call = (kind, cls, wave, cmd, args) => {
    const rec = { kind, cls, wave, settled: false, ok: null, value: null, blockingAnswered: -1 };
    if (cls === "blocking") S.blockingTotal++;
    S.calls.push(rec);
    rec.promise = bridge.invoke(cmd, args).then((v) => { rec.ok = true; rec.value = v; },
                                                (e) => { rec.ok = false; rec.value = e; })
      .finally(() => {
        rec.blockingAnswered = S.blockingSettled;
        rec.settled = true;
        if (cls === "blocking") S.blockingSettled++;
      });
    return rec;
  };
  // Cancels a streaming run after a seeded pause; a cancel that finds nothing registered yet is tried again
  // until one lands or the run has ended.
  const cancelLater = async (run, pauseMs) => {
    await sleep(pauseMs);
    while (!run.settled) {
      const c = call("git_cancel/run", "cancel", run.wave, "git_cancel", { runId: run.runId });
      await c.promise;
      run.cancels.push(c.ok ? c.value : { rejected: c.value });
      if (c.ok && c.value === true) return;
      await sleep(10 + Math.floor(S.rnd() * 40));
    }
  };
  const shuffle = (items) => {
    for (let i = items.length - 1; i > 0; i--) {
      const j = Math.floor(S.rnd() * (i + 1));
      [items[i], items[j]] = [items[j], items[i]];
    }
    return items;
  };
  const quickCalls = (plan, wave, counts) => {
    const starts = [];
    for (let i = 0; i < counts.qaStatusKnown; i++)
      starts.push(() => call("qa_status/known", "quick", wave, "qa_status", { runId: plan.knownQaRun }));
    for (let i = 0; i < counts.qaStatusUnknown; i++)
      starts.push(() => call("qa_status/unknown", "quick", wave, "qa_status", { runId: wave + "-nobody-" + i }));
    for (let i = 0; i < counts.cancelUnknown; i++)
      starts.push(() => call("git_cancel/unknown", "quick", wave, "git_cancel", { runId: wave + "-none-" + i }));
    return starts;
  };
  window.__stress = {
    // Puts every call of the plan in flight in one go, in a seeded order, and returns at once.
    burst(plan) {
      S.rnd = seeded(plan.seed);
      const wave = plan.wave;
      const starts = quickCalls(plan, wave, plan);
      for (let i = 0; i < plan.status; i++)
        starts.push(() => call("git_status", "blocking", wave, "git_status", { path: plan.statusRepo }));
      for (let i = 0; i < plan.qaPreflight; i++)
        starts.push(() => call("qa_preflight", "blocking", wave, "qa_preflight", { projectPath: plan.qaProject }));
      for (let i = 0; i < plan.interviewPreflight; i++)
        starts.push(() => call("interview_preflight", "blocking", wave, "interview_preflight", {}));
      const streamStart = (kind, cmd, args) => () => {
        const run = call(kind, "stream", wave, cmd, args);
        run.runId = args.runId;
        run.cancels = [];
        run.cancelPause = Math.floor(S.rnd() * plan.cancelWithinMs);
        run.canceller = cancelLater(run, run.cancelPause);
        return run;
      };
      for (const p of plan.pulls) starts.push(streamStart("git_pull", "git_pull", p));
      for (const c of plan.clones) starts.push(streamStart("git_clone", "git_clone", c));
      for (const start of shuffle(starts)) start();
      return starts.length;
    },
    // More quick calls, made while the blocking calls are known to be running; waits for every quick call.
    async quick(plan) {
      for (const start of shuffle(quickCalls(plan, plan.wave, plan))) start();
      await Promise.all(S.calls.filter((c) => c.cls === "quick").map((c) => c.promise));
      return { blockingTotal: S.blockingTotal, blockingSettled: S.blockingSettled };
    },
    // Waits until every call has settled (or the time is up) and hands back the records; starts afresh.
    async settle(ms) {
      const all = Promise.all(S.calls.map((c) => c.promise))
        .then(() => Promise.all(S.calls.filter((c) => c.canceller).map((c) => c.canceller)));
      await Promise.race([all, sleep(ms)]);
      const records = S.calls.map(({ promise, canceller, ...rest }) => rest);
      S.calls = [];
      S.blockingTotal = 0;
      S.blockingSettled = 0;
      return records;
    },
  };
}
return true;
)JS";

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// git as the fixtures use it, away from the test's own configuration.
std::string git(const fs::path& repo) { return hermetic_git_command() + "-C " + repo.string() + " "; }

void write_script(const fs::path& file, const std::string& text) {
  write_file(file, text);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A gate the wrapped git status and claude --version wait at. Closed, it is a FIFO whose one writer this
// process holds: a waiter opens it (and checks in) at once, then reads until the writer is gone. Open, it
// is an empty file that reads as its end at once.
class Gate {
 public:
  explicit Gate(fs::path dir) : dir_(std::move(dir)) { open(); }
  ~Gate() { open(); }

  const fs::path& dir() const { return dir_; }

  void close() {
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("in.")) fs::remove(e.path());
    const fs::path fifo = dir_ / "gate.fifo";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writer_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never handed to a child
    ASSERT_GE(writer_, 0);
    fs::rename(fifo, dir_ / "gate");
  }

  void open() {
    write_file(dir_ / "gate.file", "");
    fs::rename(dir_ / "gate.file", dir_ / "gate");
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

  // How many waiters have checked in since the gate closed.
  std::size_t arrivals() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().starts_with("in.");
    return n;
  }

 private:
  fs::path dir_;
  int writer_ = -1;
};

// A process of the app's family: a descendant by its parent chain, or one that carries the app's marker in
// its environment (so a grandchild that was handed to init still counts).
struct FamilyMember {
  int pid;
  std::string comm;
  char state;
};

std::map<int, FamilyMember> app_family(int app, const std::string& marker) {
  struct Stat {
    int ppid;
    char state;
    std::string comm;
  };
  std::map<int, Stat> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    Stat s{};
    rest >> s.state >> s.ppid;
    s.comm = text.substr(open + 1, close - open - 1);
    all.emplace(std::stoi(name), s);
  }
  std::map<int, FamilyMember> family;
  for (const auto& [pid, s] : all) {
    if (pid == app) continue;
    bool member = false;
    int up = s.ppid;
    for (int hops = 0; up > 1 && hops < 64 && !member; ++hops) {
      member = up == app;
      auto it = all.find(up);
      up = it == all.end() ? 0 : it->second.ppid;
    }
    if (!member) {
      std::ifstream env("/proc/" + std::to_string(pid) + "/environ");
      std::string entries((std::istreambuf_iterator<char>(env)), {});
      member = ("\0" + entries).find("\0" + marker + '\0') != std::string::npos ||
               entries.starts_with(marker + '\0');
    }
    if (member) family.emplace(pid, FamilyMember{pid, s.comm, s.state});
  }
  return family;
}

// The app's open descriptors by kind ("pipe", "socket", "anon_inode:[eventfd]", a file's path). Files
// under /proc and /sys are left out: WebKit's memory monitor opens them when it first looks.
std::multiset<std::string> open_fds(int pid) {
  std::multiset<std::string> kinds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;
    if (target.starts_with("pipe:")) target = "pipe";
    if (target.starts_with("socket:")) target = "socket";
    if (target.starts_with("/proc/") || target.starts_with("/sys/")) continue;
    kinds.insert(target);
  }
  return kinds;
}

std::string describe_new(const std::map<int, FamilyMember>& now, const std::map<int, FamilyMember>& before) {
  std::string out;
  for (const auto& [pid, m] : now)
    if (!before.count(pid)) out += std::to_string(pid) + " " + m.comm + " (" + m.state + "); ";
  return out;
}

std::string describe_extra(const std::multiset<std::string>& now, const std::multiset<std::string>& before) {
  std::map<std::string, long> diff;
  for (const auto& k : now) ++diff[k];
  for (const auto& k : before) --diff[k];
  std::string out;
  for (const auto& [k, n] : diff)
    if (n != 0) out += k + " " + (n > 0 ? "+" : "") + std::to_string(n) + "; ";
  return out;
}

class StressInTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* given = std::getenv("TW_STRESS_SEED");
    seed_ = given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    RecordProperty("seed", std::to_string(seed_));
    std::printf("stress seed %u (set TW_STRESS_SEED to repeat)\n", seed_);

    fs::create_directories(bin_);
    fs::create_directories(clones_);
    // Only git status and the claude version probe wait at the gate; everything else passes straight on.
    write_script(bin_ / "git", "#!/bin/sh\ncase \" $* \" in *\" status \"*)\n"
                               "  { : > \"$STRESS_GATE_DIR/in.git.$$\"; read -r line || :; } < \"$STRESS_GATE_DIR/gate\";;\n"
                               "esac\nexec /usr/bin/git \"$@\"\n");
    write_script(bin_ / "claude", "#!/bin/sh\nif [ \"$1\" = --version ]; then\n"
                                  "  { : > \"$STRESS_GATE_DIR/in.claude.$$\"; read -r line || :; } < \"$STRESS_GATE_DIR/gate\"\n"
                                  "fi\nexec " TW_FAKE_CLAUDE " \"$@\"\n");

    // The served repository is one commit ahead of the pulling clones, so every pull has a pack to fetch.
    const fs::path seed_repo = work_ / "seed";
    sh(hermetic_git_command() + "init -q -b main " + seed_repo.string());
    write_file(seed_repo / "app.txt", "one\n");
    sh(git(seed_repo) + "add app.txt && " + git(seed_repo) + "commit -q -m one");
    sh(hermetic_git_command() + "clone -q --bare " + seed_repo.string() + " " + (served_ / "served.git").string());
    for (int i = 0; i < kPulls; ++i) {
      const fs::path repo = work_ / ("pull-" + std::to_string(i));
      sh(hermetic_git_command() + "clone -q " + (served_ / "served.git").string() + " " + repo.string());
      pull_repos_.push_back(repo);
    }
    write_file(seed_repo / "app.txt", "one\ntwo\n");
    sh(git(seed_repo) + "commit -q -am two && " + git(seed_repo) + "push -q " + (served_ / "served.git").string() +
       " main");

    // The repository git status reads: one change in the working tree, one untracked file.
    sh(hermetic_git_command() + "clone -q " + (served_ / "served.git").string() + " " + status_repo_.string());
    write_file(status_repo_ / "app.txt", "changed\n");
    write_file(status_repo_ / "notes.txt", "new\n");

    // The QA project: its internal-test record is in place.
    sh(hermetic_git_command() + "init -q -b main " + qa_project_.string());
    write_file(qa_project_ / "INTERNAL-TEST.md", "# Internal test\n\nPassed.\n");
  }

  void start_app(const GitHttpServer& server) {
    for (const auto& repo : pull_repos_) sh(git(repo) + "remote set-url origin " + server.url("served.git"));
    // Clone URLs must be https; git itself sends this host's ones to the loopback server.
    write_file(home_ / ".gitconfig", "[user]\n\tname = Tester\n\temail = t@example.com\n[url \"" + server.url("") +
                                         "\"]\n\tinsteadOf = https://stress.invalid/\n");
    std::vector<std::string> env = hermetic_git_vars(home_ / ".gitconfig");
    env.insert(env.end(), {"PATH=" + bin_.string() + ":/usr/bin:/bin", marker(), "FAKE_CLAUDE_MODE=qa"});
    app_ = std::make_unique<AppProcess>(TW_E2E_APP, std::vector<std::string>{}, home_.path(), env);
    ASSERT_TRUE(app_->wait_ready()) << app_->err();
    ASSERT_EQ(app_->js(kStressPage), true);
  }

  std::string marker() const { return "STRESS_GATE_DIR=" + gate_.dir().string(); }

  json plan(const std::string& wave, int scale) const {
    json pulls = json::array(), clones = json::array();
    for (int i = 0; i < kPulls; ++i)
      pulls.push_back({{"path", pull_repos_[i].string()}, {"runId", wave + "-pull-" + std::to_string(i)}});
    for (int i = 0; i < kClones; ++i)
      clones.push_back({{"url", "https://stress.invalid/served.git"},
                        {"parentDir", clones_.string()},
                        {"dirName", wave + "-copy-" + std::to_string(i)},
                        {"runId", wave + "-clone-" + std::to_string(i)}});
    if (scale == 1) {  // the warm-up: a little of everything
      pulls.erase(pulls.begin() + 1, pulls.end());
      clones.erase(clones.begin() + 1, clones.end());
    }
    return {{"seed", seed_ + static_cast<std::uint32_t>(scale)},
            {"wave", wave},
            {"statusRepo", status_repo_.string()},
            {"qaProject", qa_project_.string()},
            {"knownQaRun", "warm-qa"},
            {"status", 17 * scale},
            {"qaPreflight", 3 * scale},
            {"interviewPreflight", 1 * scale},
            {"qaStatusKnown", 7 * scale},
            {"qaStatusUnknown", 7 * scale},
            {"cancelUnknown", 13 * scale},
            {"pulls", pulls},
            {"clones", clones},
            {"cancelWithinMs", 1500}};
  }

  json run_js(const std::string& body, std::chrono::milliseconds timeout = 120s) {
    return app_->js(body, timeout);
  }

  // Checks every record of a burst: each call settled, with the answer its command gives here.
  void check_records(const json& records, std::size_t expected_calls) {
    ASSERT_TRUE(records.is_array()) << records.dump();
    std::map<std::string, int> by_kind;
    std::size_t calls = 0;
    const json* first_status = nullptr;
    for (const json& r : records) {
      const std::string kind = r["kind"];
      ++by_kind[kind];
      calls += r["cls"] != "cancel";
      SCOPED_TRACE(r.dump().substr(0, 2000));
      ASSERT_TRUE(r["settled"].get<bool>()) << "never answered";
      const json& v = r["value"];
      if (r["ok"] == false && v.is_string()) ADD_FAILURE() << "answered by the shell, not the command: " << v;
      if (kind == "git_status") {
        ASSERT_EQ(r["ok"], true);
        if (first_status == nullptr) {
          first_status = &v;
          EXPECT_EQ(v["branch"], "main");
          EXPECT_EQ(v["upstream"], "origin/main");
          EXPECT_EQ(v["clean"], false);
          EXPECT_NE(v["entries"].dump().find("\"app.txt\""), std::string::npos);
          EXPECT_NE(v["entries"].dump().find("\"notes.txt\""), std::string::npos);
        } else {
          EXPECT_EQ(v, *first_status);
        }
      } else if (kind == "qa_preflight") {
        ASSERT_EQ(r["ok"], true);
        ASSERT_EQ(v.size(), 5u);
        const std::vector<std::string> keys{"path", "git", "claude", "internal_test", "report_location"};
        for (std::size_t i = 0; i < keys.size(); ++i) {
          EXPECT_EQ(v[i]["key"], keys[i]);
          EXPECT_EQ(v[i]["ok"], true);
        }
        EXPECT_EQ(v[1]["detail"], (bin_ / "git").string());
        EXPECT_EQ(v[2]["detail"], "2.0.14 (Claude Code)");
      } else if (kind == "interview_preflight") {
        ASSERT_EQ(r["ok"], true);
        EXPECT_EQ(v, json::parse(R"J([{"key":"claude","ok":true,"detail":"2.0.14 (Claude Code)"}])J"));
      } else if (kind == "qa_status/known") {
        ASSERT_EQ(r["ok"], true);
        EXPECT_EQ(v["runId"], "warm-qa");
        EXPECT_EQ(v["state"], json::parse(R"({"kind":"exited","code":0})"));
      } else if (kind == "qa_status/unknown") {
        ASSERT_EQ(r["ok"], false);
        EXPECT_EQ(v["code"], "RUN_NOT_FOUND");
      } else if (kind == "git_cancel/unknown") {
        EXPECT_EQ(r["ok"], true);
        EXPECT_EQ(v, false);
      } else if (kind == "git_cancel/run") {
        EXPECT_EQ(r["ok"], true);
        EXPECT_TRUE(v.is_boolean());
      } else if (kind == "git_pull" || kind == "git_clone") {
        // The server never finishes serving, so only the cancel ends these runs: git is stopped, or never
        // started when the cancel came between the run's registration and its start.
        ASSERT_EQ(r["ok"], false);
        EXPECT_TRUE(v == json::parse(R"({"code":"KILLED","message":"git was stopped."})") ||
                    v == json::parse(R"({"code":"KILLED","message":"The run was stopped before it started."})"))
            << v;
        const json& cancels = r["cancels"];
        ASSERT_FALSE(cancels.empty());
        EXPECT_EQ(cancels.back(), true) << "the run ended before a cancel reached it";
        for (std::size_t i = 0; i + 1 < cancels.size(); ++i) EXPECT_EQ(cancels[i], false);
      } else {
        ADD_FAILURE() << "unexpected record " << kind;
      }
    }
    EXPECT_EQ(calls, expected_calls);
    for (const auto& [kind, n] : by_kind) std::printf("  %-22s %d\n", kind.c_str(), n);
  }

  // Waits until the app has no process beyond `processes` and no more descriptors than `fds` allows.
  void expect_nothing_left(const std::map<int, FamilyMember>& processes, const std::multiset<std::string>& fds) {
    const int pid = app_->pid();
    std::map<int, FamilyMember> now;
    std::multiset<std::string> fds_now;
    const auto until = std::chrono::steady_clock::now() + 60s;
    do {
      now = app_family(pid, marker());
      fds_now = open_fds(pid);
      if (describe_new(now, processes).empty() && fds_now.size() <= fds.size() + kFdSlack) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(describe_new(now, processes), "") << "processes left behind";
    EXPECT_LE(fds_now.size(), fds.size() + kFdSlack) << "descriptors left behind: " << describe_extra(fds_now, fds);
    std::printf("  descriptors: baseline %zu, after %zu (%s)\n", fds.size(), fds_now.size(), describe_extra(fds_now, fds).c_str());
  }

  static constexpr int kPulls = 10;
  static constexpr int kClones = 10;
  // Room for a descriptor or two that WebKit opens on its own between the two counts.
  static constexpr std::size_t kFdSlack = 2;

  std::uint32_t seed_ = 0;
  TempDir home_, work_;
  const fs::path bin_ = work_ / "bin";
  const fs::path served_ = work_ / "served";
  const fs::path clones_ = work_ / "clones";
  const fs::path status_repo_ = work_ / "status-repo";
  const fs::path qa_project_ = work_ / "qa-project";
  std::vector<fs::path> pull_repos_;
  Gate gate_{(fs::create_directories(work_ / "gate"), work_ / "gate")};
  std::unique_ptr<AppProcess> app_;
};

TEST_F(StressInTheWindow, EveryCallIsAnsweredOnceQuickOnesWhileTheBlockingPoolIsFullAndNothingIsLeftBehind) {
  GitHttpOptions served{served_, "x-access-token", "", 0ms, 600s, false};
  GitHttpServer server(served);
  start_app(server);
  if (HasFatalFailure()) return;

  // Warm-up, with the gate open: a finished QA run for qa_status to find, then a small burst of each kind.
  json r = run_js(R"JS(
    const ipc = window.__TW_IPC__;
    await ipc.invoke("qa_start", { projectPath: )JS" + json(qa_project_.string()).dump() + R"JS(, runId: "warm-qa" });
    for (;;) {
      const status = await ipc.invoke("qa_status", { runId: "warm-qa" });
      if (status.state.kind !== "running") return status.state;
      await new Promise((r) => setTimeout(r, 25));
    })JS");
  ASSERT_EQ(r, json::parse(R"({"kind":"exited","code":0})")) << r.dump();
  json warm = plan("warm", 1);
  ASSERT_EQ(run_js("return window.__stress.burst(" + warm.dump() + ");"), 50);
  r = run_js("return await window.__stress.settle(180000);", 200s);
  {
    SCOPED_TRACE("warm-up");
    check_records(r, 50);
  }
  if (HasFailure()) return;

  // The baseline: the app's own processes (WebKit's) and descriptors once the warm-up has settled.
  const int pid = app_->pid();
  std::map<int, FamilyMember> baseline_processes;
  const auto quiet_until = std::chrono::steady_clock::now() + 60s;
  do {
    baseline_processes = app_family(pid, marker());
    bool runs_gone = true;
    for (const auto& [p, m] : baseline_processes)
      runs_gone &= !(m.comm.starts_with("git") || m.comm == "sh" || m.comm.starts_with("tw_fake"));
    if (runs_gone) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < quiet_until);
  const std::multiset<std::string> baseline_fds = open_fds(pid);
  std::printf("  the app's own processes: %s\n", describe_new(baseline_processes, {}).c_str());

  // The burst: 500 calls at once with the gate closed.
  gate_.close();
  const auto closed_at = std::chrono::steady_clock::now();
  const json big = plan("big", 10);
  const std::size_t gated = big["status"].get<std::size_t>() + big["qaPreflight"].get<std::size_t>() +
                            big["interviewPreflight"].get<std::size_t>();
  ASSERT_EQ(run_js("return window.__stress.burst(" + big.dump() + ");"), 500);

  // Every blocking call holds its pool thread, waiting on a child at the gate.
  const auto arrive_until = std::chrono::steady_clock::now() + 180s;
  while (gate_.arrivals() < gated && std::chrono::steady_clock::now() < arrive_until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(gate_.arrivals(), gated) << "not every blocking call reached its child";

  // Now more quick calls; they and the burst's quick calls are all answered while the pool stays full.
  json more = big;
  more["wave"] = "full";
  more["qaStatusKnown"] = 30, more["qaStatusUnknown"] = 30, more["cancelUnknown"] = 40;
  r = run_js("return await window.__stress.quick(" + more.dump() + ");");
  ASSERT_EQ(r, json({{"blockingTotal", gated}, {"blockingSettled", 0}})) << r.dump();

  gate_.open();
  std::printf("  the gate was closed for %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count());
  r = run_js("return await window.__stress.settle(300000);", 320s);
  check_records(r, 600);
  for (const json& rec : r)
    if (rec["cls"] == "quick") {
      EXPECT_EQ(rec["blockingAnswered"], 0) << rec.dump();
    }

  expect_nothing_left(baseline_processes, baseline_fds);

  app_->send({{"op", "close"}});
  EXPECT_EQ(app_->wait_exit(), 0) << app_->err();
}

TEST_F(StressInTheWindow, AFullBlockingPoolDoesNotHoldUpTheSettingsStoresReads) {
  GitHttpOptions served{served_, "x-access-token", "", 0ms, 600s, false};
  GitHttpServer server(served);
  start_app(server);
  if (HasFatalFailure()) return;
  ASSERT_EQ(run_js(R"JS(
    const ipc = window.__TW_IPC__;
    window.__pool = { rid: await ipc.invoke("plugin:store|load", { path: "settings.json" }), held: [], settled: 0 };
    await ipc.invoke("plugin:store|set", { rid: window.__pool.rid, key: "marker", value: "kept" });
    return true;)JS"), true);

  // More git calls than the blocking pool has threads (512), each holding its thread at the closed gate.
  gate_.close();
  constexpr std::size_t kHeld = 600, kPoolThreads = 512;
  ASSERT_EQ(run_js("const p = window.__pool; for (let i = 0; i < " + std::to_string(kHeld) +
                   "; i++) p.held.push(window.__TW_IPC__.invoke('git_status', { path: " +
                   json(status_repo_.string()).dump() + " }).finally(() => p.settled++)); return p.held.length;"),
            kHeld);
  const auto until = std::chrono::steady_clock::now() + 240s;
  while (gate_.arrivals() < kPoolThreads && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(gate_.arrivals(), kPoolThreads) << "the pool did not fill up";

  // The store's reads are answered from memory while every pool thread waits and no git call has ended.
  const json r = run_js(R"JS(
    const ipc = window.__TW_IPC__, p = window.__pool;
    const got = await ipc.invoke("plugin:store|get", { rid: p.rid, key: "marker" });
    const has = await ipc.invoke("plugin:store|has", { rid: p.rid, key: "marker" });
    const keys = await ipc.invoke("plugin:store|keys", { rid: p.rid });
    return { got, has, keys, gitSettled: p.settled };)JS", 60s);
  EXPECT_EQ(r, json({{"got", {"kept", true}}, {"has", true}, {"keys", {"marker"}}, {"gitSettled", 0}}));

  gate_.open();
  EXPECT_EQ(run_js("const p = window.__pool; await Promise.allSettled(p.held); return p.settled;", 300s), kHeld);
  app_->send({{"op", "close"}});
  EXPECT_EQ(app_->wait_exit(), 0) << app_->err();
}

}  // namespace
}  // namespace tw::test
