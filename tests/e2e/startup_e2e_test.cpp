// What the program's start meets on the machine: a session without a bus, and folders in the temporary
// folder that look like interview work folders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "e2e/app_process.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty name comes back when the process has already gone, and an empty name never matches the
// bus prefixes below.
std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

class Startup : public ::testing::Test {
 protected:
  // The environment is taken by value and extended with TMPDIR, so the program's temporary folder
  // is this test's own `tmp_`. A failed start is only recorded, not fatal, and the process is
  // still returned.
  std::unique_ptr<AppProcess> start_app(std::vector<std::string> env = {}) {
    env.push_back("TMPDIR=" + tmp_.string());
    auto app = std::make_unique<AppProcess>(TW_E2E_APP, std::vector<std::string>{}, home_.path(), env);
    EXPECT_TRUE(app->wait_ready()) << app->err();
    return app;
  }

  const TreeMark mark_;  // every process the program starts, at any depth, inherits it
  TempDir home_, work_;
  // Depends on `work_` being declared, and so built, before it.
  const fs::path tmp_ = work_ / "tmp";
  void SetUp() override { fs::create_directories(tmp_); }
};

TEST_F(Startup, WithoutASessionBusNoBusIsStartedAndNothingOutlivesTheProgram) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const fs::path runtime = work_ / "runtime";  // holds no bus socket
  fs::create_directories(runtime);
  // A runtime folder must be owner-only (0700) under the XDG rules.
  fs::permissions(runtime, fs::perms::owner_all);
  write_file(home_ / "config/io.tarnwick.os/settings.json",
             json{{"github_identity", {{"login", "octo-studio"}, {"avatarUrl", ""}, {"scopes", {"repo"}}}}}.dump());
  auto app = start_app({"XDG_RUNTIME_DIR=" + runtime.string()});
  // The call's outcome is folded into an object holding either `ok` or `err`, so a rejection comes
  // back as data instead of failing the script.
  const json r = app->js(R"JS(
    return await window.__TW_IPC__.invoke("github_identity_verify", {}).then(
        (v) => ({ ok: v }), (e) => ({ err: e }));
  )JS");
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_NE(r["err"]["message"].get<std::string>().find("DBUS_SESSION_BUS_ADDRESS is not set"), std::string::npos)
      << r.dump();

  std::vector<std::string> buses;
  // Any marked process whose name starts with dbus or at-spi counts as a bus the program started.
  for (pid_t pid : mark_.marked())
    if (const std::string name = process_name(pid); name.starts_with("dbus") || name.starts_with("at-spi"))
      buses.push_back(name);
  EXPECT_TRUE(buses.empty()) << ::testing::PrintToString(buses);

  app->send({{"op", "close"}});
  EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
  const auto left = mark_.left_after(2s);
  EXPECT_TRUE(left.empty()) << describe_processes(left);
}

TEST_F(Startup, TheSweepRemovesOnlyAWorkFolderThatAKilledRunLeft) {
  // All three folders share the work-folder prefix, but only `leftover` carries the
  // `.tarnwick-workdir` marker file.
  const fs::path mine = tmp_ / "tarnwick-brief-mine", unmarked = tmp_ / "tarnwick-brief-iv-3",
                 leftover = tmp_ / "tarnwick-brief-iv-4";
  write_file(mine / "notes.txt", "my notes");
  write_file(unmarked / "notes.txt", "my notes");
  write_file(leftover / ".tarnwick-workdir", "");
  write_file(leftover / "draft.md", "the session's");
  auto app = start_app();
  // Checked as soon as the program is ready, so the sweep must already have run during start.
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(mine / "notes.txt"), "my notes");
  EXPECT_EQ(read_file(unmarked / "notes.txt"), "my notes");
  app->send({{"op", "close"}});
  EXPECT_EQ(app->wait_exit(30s), 0) << app->err();
}

}  // namespace
}  // namespace tw::test
