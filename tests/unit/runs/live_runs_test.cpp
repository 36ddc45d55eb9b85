// Live runs hold a blocking-pool thread each for their whole life. Here the pool is sized for the test, and
// more runs are started than it has threads: every start is answered, by a run or by a refusal that names the
// limit, and the other commands keep their answers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "host/dispatcher.h"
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
    claude.emplace("hang");  // PATH holds it alone from here on
  }

  // Generous against load; a command that waits for a pool thread held by a run never answers at all.
  Answer call(const std::string& command, const json& args) {
    auto promise = std::make_shared<std::promise<app::Outcome>>();
    auto future = promise->get_future();
    const bool taken = host::dispatch_command(
        {command, args.dump(), false, app, [promise](app::Outcome o) { promise->set_value(std::move(o)); }});
    if (!taken || future.wait_for(20s) != std::future_status::ready) return {};
    const app::Outcome o = future.get();
    return {true, o.ok, json::parse(o.json_text)};
  }

  fs::path project(int i) {
    const fs::path p = root / ("proj-" + std::to_string(i));
    fs::create_directories(p / ".git");
    return p;
  }
  Answer start(int i) {
    const std::string id = "run-" + std::to_string(i);
    // QA runs and interviews share the limit.
    if (i % 2 == 0) return call("qa_start", {{"projectPath", project(i).string()}, {"runId", id}});
    return call("interview_start", {{"briefId", "brief-" + std::to_string(i)}, {"runId", id}, {"kickoff", "Hi"}});
  }
  bool running(int i) {
    const std::string id = "run-" + std::to_string(i);
    const Answer a = call(i % 2 == 0 ? "qa_status" : "interview_status", {{"runId", id}});
    return a.ok && a.body.contains("state") && a.body["state"].value("kind", "") == "running";
  }
  void abort(int i) { call(i % 2 == 0 ? "qa_abort" : "interview_abort", {{"runId", "run-" + std::to_string(i)}}); }
};

TEST_F(LiveRunsTest, PastThePoolsSizeAStartIsRefusedAndOtherCommandsStillAnswer) {
  const std::size_t places = runtime::Runtime::get().blocking_pool().long_task_places();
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
  for (const int i : live) abort(i);
  for (const int i : live)
    while (running(i) && std::chrono::steady_clock::now() < until + 30s) std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace tw::commands::runs
