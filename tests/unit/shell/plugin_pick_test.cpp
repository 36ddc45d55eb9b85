// The open dialog of the host's commands once the main loop is gone: nothing can answer it any more, so the
// waiting command gets a refusal instead of waiting forever.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "shell/plugin_set.h"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;

// The pick on a thread of its own; none when it has not returned within the limit (the thread is left).
std::optional<app::DialogPick> pick_within(PluginSet& set, Application& shell, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<app::DialogPick>>();
  auto picked = done->get_future();
  std::thread([&set, &shell, done] { done->set_value(set.pick(shell, app::DialogRequest{"Choose", false, {}, {}})); })
      .detach();
  if (picked.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return picked.get();
}

TEST(PluginSetPick, RefusedOnceTheMainLoopHasEnded) {
  auto set = std::make_shared<PluginSet>(PluginEnvironment{});
  ShellContext context;  // no window: nothing is served
  context.serve_asset = [](const std::string&, const std::string&) { return AssetResponse{}; };
  context.check_access = [](std::string_view, const CallSource&) -> Result<Unit, std::string> { return Unit{}; };

  // A pick that is waiting when the loop ends, whether or not its chooser was shown by then.
  std::future<std::optional<app::DialogPick>> waiting;
  auto built = Builder()
                   .on_ready([&](Application& shell) {
                     waiting = std::async(std::launch::async, [&] { return pick_within(*set, shell, 20s); });
                     // Posted from the main thread, the exit would run at once, before the loop starts.
                     std::thread([&shell] { shell.post([&shell] { shell.exit(0); }); }).join();
                   })
                   .build(std::move(context));
  ASSERT_TRUE(built.ok()) << built.error();
  Application& shell = **built;
  EXPECT_FALSE(shell.loop_ended());
  ASSERT_EQ(shell.run(), 0);
  EXPECT_TRUE(shell.loop_ended());

  const std::optional<app::DialogPick> during = waiting.get();
  // And one that starts after the loop has ended: the job that would show its chooser never runs.
  const std::optional<app::DialogPick> after = pick_within(*set, shell, 20s);
  for (const auto& pick : {during, after}) {
    ASSERT_TRUE(pick.has_value()) << "the pick still waits on the ended loop";
    EXPECT_EQ(pick->kind, app::DialogPick::Kind::Unavailable);
    EXPECT_EQ(pick->error, "The window has closed.");
    EXPECT_FALSE(pick->path);
  }
}

}  // namespace
}  // namespace tw::shell
