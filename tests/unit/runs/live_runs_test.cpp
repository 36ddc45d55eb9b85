// Live runs hold a blocking-pool thread each for their whole life. Here the pool is sized for the test, and
// more runs are started than it has threads: every start is answered, by a run or by a refusal that names the
// limit, and the other commands keep their answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/runs/run_worker.h"
#include "host/dispatcher.h"
#include "platform/this_process.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/fake_claude.h"
#include "support/git_setup.h"
#include "support/temp_dir.h"

namespace tw::commands::runs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kPoolThreads = 8;
// Before anything uses the runtime.
const bool kPoolSized = (runtime::set_blocking_pool_size(kPoolThreads), true);

struct Answer {
  bool answered = false;
  bool ok = false;
  json body;
};

struct LiveRunsTest : ::testing::Test {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>(root / "app");
  fs::path repo = root / "repo";
  std::optional<test::FakeClaude> claude;

  void SetUp() override {
    ASSERT_TRUE(kPoolSized);
    fs::create_directories(root / "app");
    app->temp = root / "tmp";
    fs::create_directories(app->temp);
    fs::create_directories(repo);
    test::git(repo, "init -q");
    // Its origin takes the connection and never says a word: a pull from it waits until it is cancelled.
    silent_remote = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent_remote, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent_remote, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent_remote, 64), 0);
    ASSERT_EQ(::getsockname(silent_remote, reinterpret_cast<sockaddr*>(&address), &length), 0);
    test::set_git_identity(repo);
    test::git(repo, "commit -q --allow-empty -m first");
    test::git(repo, "remote add origin git://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/silent.git");
    claude.emplace("hang");  // PATH holds it alone from here on
  }
  void TearDown() override {
    if (silent_remote >= 0) ::close(silent_remote);
  }
  int silent_remote = -1;

  // The answer to come; none when the dispatcher did not take the call.
  std::optional<std::future<app::Outcome>> send(const std::string& command, const json& args) {
    auto promise = std::make_shared<std::promise<app::Outcome>>();
    auto future = promise->get_future();
    const bool taken = host::dispatch_command(
        {command, args.dump(), false, app, [promise](app::Outcome o) { promise->set_value(std::move(o)); }});
    if (!taken) return std::nullopt;
    return future;
  }
  // Generous against load; a command that waits for a pool thread held by a run never answers at all.
  static Answer answer(std::optional<std::future<app::Outcome>>& sent) {
    if (!sent || sent->wait_for(20s) != std::future_status::ready) return {};
    const app::Outcome o = sent->get();
    return {true, o.ok, json::parse(o.json_text)};
  }
  Answer call(const std::string& command, const json& args) {
    auto sent = send(command, args);
    return answer(sent);
  }

  fs::path project(int i) {
    const fs::path p = root / ("proj-" + std::to_string(i));
    fs::create_directories(p / ".git");
    return p;
  }
  std::optional<std::future<app::Outcome>> send_start(int i) {
    const std::string id = "run-" + std::to_string(i);
    // QA runs and interviews share the limit.
    if (i % 2 == 0) return send("qa_start", {{"projectPath", project(i).string()}, {"runId", id}});
    return send("interview_start", {{"briefId", "brief-" + std::to_string(i)}, {"runId", id}, {"kickoff", "Hi"}});
  }
  Answer start(int i) {
    auto sent = send_start(i);
    return answer(sent);
  }
  bool running(int i) {
    const std::string id = "run-" + std::to_string(i);
    const Answer a = call(i % 2 == 0 ? "qa_status" : "interview_status", {{"runId", id}});
    return a.ok && a.body.contains("state") && a.body["state"].value("kind", "") == "running";
  }
  void abort(int i) { call(i % 2 == 0 ? "qa_abort" : "interview_abort", {{"runId", "run-" + std::to_string(i)}}); }
  void abort_all(const std::vector<int>& live) {
    for (const int i : live) abort(i);
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (const int i : live)
      while (running(i) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // A run gives its place back just after its end is recorded.
    while (runtime::Runtime::get().blocking_pool().long_tasks_taken() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
  }
  // Takes every run place with hanging runs; their numbers.
  std::vector<int> fill_run_places(int first) {
    std::vector<int> live;
    const std::size_t places = runtime::Runtime::get().blocking_pool().long_task_places(runtime::LongTask::Run);
    for (int i = first; live.size() < places && i < first + 2 * static_cast<int>(places); ++i) {
      const Answer a = start(i);
      EXPECT_TRUE(a.ok) << a.body.dump();
      if (a.ok) live.push_back(i);
    }
    return live;
  }
};

TEST_F(LiveRunsTest, PastThePoolsSizeAStartIsRefusedAndOtherCommandsStillAnswer) {
  const std::size_t places = runtime::Runtime::get().blocking_pool().long_task_places(runtime::LongTask::Run);
  ASSERT_LT(places, kPoolThreads);

  const int attempts = static_cast<int>(kPoolThreads) + 2;
  std::vector<int> live;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < attempts; ++i) {
    SCOPED_TRACE(i);
    const Answer a = start(i);
    ASSERT_TRUE(a.answered) << "the start got no answer";
    if (live.size() < places) {
      EXPECT_TRUE(a.ok) << a.body.dump();
      if (a.ok) live.push_back(i);
      // Once the runs hold all they may, slow steps hold the rest of the pool: a start needs none of it.
      if (live.size() == places)
        for (std::size_t held = places; held < kPoolThreads; ++held) runtime::spawn_blocking([released] { released.wait(); });
    } else {
      EXPECT_FALSE(a.ok) << a.body.dump();
      EXPECT_EQ(a.body.value("code", ""), "SPAWN_SETUP_FAILED") << a.body.dump();
      EXPECT_EQ(a.body.value("message", ""), "Too many runs are live: at most " + std::to_string(places) +
                                       " QA runs and interviews run at once. Wait for one to finish, or abort one, "
                                       "then start again.");
    }
  }
  for (const int i : live) EXPECT_TRUE(running(i)) << i;
  release.set_value();
  const Answer status = call("git_status", {{"path", repo.string()}});
  EXPECT_TRUE(status.answered) << "git_status got no answer";
  EXPECT_TRUE(status.ok) << status.body.dump();

  // An ended run gives its place back.
  ASSERT_FALSE(live.empty());
  abort(live.front());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (running(live.front()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  Answer again;
  while (std::chrono::steady_clock::now() < until) {
    again = start(attempts);
    if (again.ok || !again.answered) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again.ok) << again.body.dump();
  if (again.ok) live.push_back(attempts);
  abort_all(live);
}


// A streamed git run holds its pool thread up to its time-out: past the streams' own limit a pull is refused at
// once, with the runs full as well the other commands still answer, and a cancelled pull gives its place back.
TEST_F(LiveRunsTest, PastTheStreamsLimitAGitRunIsRefusedAndOtherCommandsStillAnswer) {
  auto& pool = runtime::Runtime::get().blocking_pool();
  const std::size_t streams = pool.long_task_places(runtime::LongTask::Stream);
  ASSERT_GE(streams, 1u);
  std::vector<int> live = fill_run_places(100);
  const auto pull = [&](std::size_t i) {
    return send("git_pull", {{"path", repo.string()}, {"runId", "pull-" + std::to_string(i)}});
  };
  std::vector<std::optional<std::future<app::Outcome>>> pulls;
  for (std::size_t i = 0; i < streams; ++i) pulls.push_back(pull(i));
  // Each of them holds its place once the worker took its start.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (pool.long_tasks_taken() < live.size() + streams && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool.long_tasks_taken(), live.size() + streams);
  for (int refused = 0; refused < 2; ++refused) {
    auto past = pull(streams + refused);
    const Answer a = answer(past);
    ASSERT_TRUE(a.answered) << "a pull past the limit got no answer";
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body.value("code", ""), "SPAWN_FAILED") << a.body.dump();
    EXPECT_EQ(a.body.value("message", ""), "Too many git runs are live: at most " + std::to_string(streams) +
                                             " pulls, pushes and clones run at once. Wait for one to finish, or "
                                             "cancel one, then start again.");
  }
  const Answer status = call("git_status", {{"path", repo.string()}});
  EXPECT_TRUE(status.answered) << "git_status got no answer";
  EXPECT_TRUE(status.ok) << status.body.dump();
  const Answer past_runs = start(99);
  EXPECT_TRUE(past_runs.answered && !past_runs.ok) << past_runs.body.dump();

  // A cancelled pull answers KILLED and gives its place back.
  for (std::size_t i = 0; i < streams; ++i) {
    Answer cancelled;
    while (!(cancelled.ok && cancelled.body == json(true)) && std::chrono::steady_clock::now() < until + 30s) {
      cancelled = call("git_cancel", {{"runId", "pull-" + std::to_string(i)}});
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(cancelled.ok && cancelled.body == json(true)) << cancelled.body.dump();
    const Answer ended = answer(pulls[i]);
    EXPECT_TRUE(ended.answered);
    EXPECT_EQ(ended.body.value("code", ""), "KILLED") << ended.body.dump();
  }
  while (pool.long_tasks_taken() > live.size() && std::chrono::steady_clock::now() < until + 30s)
    std::this_thread::sleep_for(10ms);
  auto again = pull(streams + 10);
  while (pool.long_tasks_taken() < live.size() + 1 && std::chrono::steady_clock::now() < until + 30s)
    std::this_thread::sleep_for(10ms);
  // Cancelled once it is under way (a cancel that comes before its run is registered finds nothing).
  Answer found;
  while (!(found.ok && found.body == json(true)) && std::chrono::steady_clock::now() < until + 30s) {
    found = call("git_cancel", {{"runId", "pull-" + std::to_string(streams + 10)}});
    std::this_thread::sleep_for(20ms);
  }
  const Answer again_ended = answer(again);
  EXPECT_EQ(again_ended.body.value("code", ""), "KILLED") << again_ended.body.dump();
  abort_all(live);
}

// Under a low descriptor limit a start is refused while the descriptors left would fall below what the
// program keeps for answering; the runs taken run, and the other commands still answer.
TEST_F(LiveRunsTest, AStartIsRefusedBeforeRunsTakeTheDescriptorsTheProgramKeepsForAnswering) {
  ASSERT_TRUE(call("git_status", {{"path", repo.string()}}).ok);  // the runtime's threads are up
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct RestoredAtTheEnd {
    rlimit limit;
    ~RestoredAtTheEnd() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restored{saved};
  const platform::DescriptorRoom room = platform::descriptor_room();
  // Room for one run, with a little to spare.
  rlimit low = saved;
  low.rlim_cur = room.open + kAnsweringDescriptors + kRunDescriptors + kRunDescriptors / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Side by side, as a page that starts several at once: each start counts the room the others took.
  std::vector<std::optional<std::future<app::Outcome>>> starts;
  for (int i = 200; i < 206; ++i) starts.push_back(send_start(i));
  std::vector<int> live;
  Answer refused;
  for (int i = 200; i < 206; ++i) {
    const Answer a = answer(starts[i - 200]);
    ASSERT_TRUE(a.answered) << "the start got no answer";
    if (a.ok)
      live.push_back(i);
    else
      refused = a;
  }
  EXPECT_EQ(live.size(), 1u);
  ASSERT_TRUE(refused.answered) << "no start was refused, " << live.size() << " taken";
  EXPECT_EQ(refused.body.value("code", ""), "SPAWN_SETUP_FAILED") << refused.body.dump();
  EXPECT_TRUE(refused.body.value("message", "").starts_with("Too few file descriptors are left to start another run: "))
      << refused.body.dump();
  const std::string kept = std::to_string(kAnsweringDescriptors) + " are kept for answering the window";
  EXPECT_NE(refused.body.value("message", "").find(kept), std::string::npos) << refused.body.dump();
  const Answer status = call("git_status", {{"path", repo.string()}});
  EXPECT_TRUE(status.ok) << status.body.dump();
  std::this_thread::sleep_for(300ms);
  for (const int i : live) EXPECT_TRUE(running(i)) << i;
  abort_all(live);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // With the room back, a start is taken again.
  const Answer again = start(300);
  EXPECT_TRUE(again.ok) << again.body.dump();
  if (again.ok) abort_all({300});
}

}  // namespace
}  // namespace tw::commands::runs
