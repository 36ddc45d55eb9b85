#include "host/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::host {
namespace {

using json = nlohmann::json;

// Dispatches one call with its arguments' text as sent and waits for its answer.
std::optional<app::Outcome> call_text(std::string name, std::string args_json, bool raw_bytes = false) {
  auto answer = std::make_shared<std::promise<app::Outcome>>();
  auto future = answer->get_future();
  test::TempDir dir;
  auto fake = std::make_shared<test::FakeApp>(dir.path());
  const bool taken = dispatch_command({std::move(name), std::move(args_json), raw_bytes, fake,
                                       [answer](app::Outcome o) { answer->set_value(std::move(o)); }});
  if (!taken) return std::nullopt;
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return app::Outcome{false, "no answer"};
  return future.get();
}

std::optional<app::Outcome> call(std::string name, json args, bool raw_bytes = false) {
  return call_text(std::move(name), args.dump(), raw_bytes);
}

std::string rejection_text(const app::Outcome& o) {
  EXPECT_FALSE(o.ok);
  return json::parse(o.json_text).get<std::string>();
}

TEST(Dispatcher, TheTableHoldsTheThirtySixNamesOnce) {
  std::set<std::string_view> names;
  for (const CommandSpec& s : command_table()) {
    names.insert(s.name);
    EXPECT_GE(s.name.size(), 8u);
    EXPECT_LE(s.name.size(), 25u);
    EXPECT_EQ(find_command(s.name), &s);
  }
  EXPECT_EQ(names.size(), 36u);
}

TEST(Dispatcher, OnlyTheExactNameIsTaken) {
  for (const char* name : {"Git_status", "git_status ", "git_statu", "", "plugin:git_status", "GIT_STATUS"})
    EXPECT_FALSE(call(name, json::object()).has_value()) << name;
  EXPECT_TRUE(call("git_status", {{"path", "/x"}}).has_value());
}

TEST(Dispatcher, ArgumentsAreCheckedInOrderWithTheExactTexts) {
  struct Case {
    const char* command;
    json args;
    const char* text;
  };
  const Case cases[] = {
      {"git_status", json::object(),
       "invalid args `path` for command `git_status`: command git_status missing required key path"},
      {"git_pull", json::object(),
       "invalid args `path` for command `git_pull`: command git_pull missing required key path"},
      {"git_pull", {{"path", "/x"}},
       "invalid args `runId` for command `git_pull`: command git_pull missing required key runId"},
      {"git_diff", {{"path", "/x"}, {"file", "a"}, {"staged", "true"}},
       "invalid args `staged` for command `git_diff`: invalid type: string \"true\", expected a boolean"},
      {"git_status", {{"path", 5}}, "invalid args `path` for command `git_status`: invalid type: integer `5`, expected a string"},
      {"git_status", json::array({"/x"}),
       "invalid args `path` for command `git_status`: command git_status missing required key path"},
      {"git_commit", {{"path", "/x"}, {"message", "m"}, {"paths", {"a", 1}}},
       "invalid args `paths` for command `git_commit`: invalid type: integer `1`, expected a string"},
      {"git_bind_check", {{"path", "/x"}, {"expectedRemoteUrl", false}},
       "invalid args `expectedRemoteUrl` for command `git_bind_check`: invalid type: boolean `false`, expected a string"},
      {"export_brief_pack", {{"destDir", "/x"}, {"files", {{{"relPath", "a"}}}}},
       "invalid args `files` for command `export_brief_pack`: missing field `contents`"},
      {"export_brief_pack", {{"destDir", "/x"}, {"files", {{{"relPath", "a"}, {"contents", {{"kind", "zip"}}}}}}},
       "invalid args `files` for command `export_brief_pack`: unknown variant \"zip\", expected `text` or `base64`"},
  };
  for (const Case& c : cases) {
    auto o = call(c.command, c.args);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(rejection_text(*o), c.text) << c.command << " " << c.args.dump();
  }
}

TEST(Dispatcher, AnExportEntryNamingOneOfItsKeysTwiceIsRefused) {
  const std::string contents = R"("contents": {"kind": "text", "text": "x"})";
  struct Case {
    std::string files;
    const char* text;  // none: the call reaches the export
  };
  const Case cases[] = {
      {R"([{"relPath": "a.md", "relPath": "b.md", )" + contents + "}]",
       "invalid args `files` for command `export_brief_pack`: duplicate field `relPath`"},
      {R"([{"relPath": "a.md", )" + contents + ", " + contents + "}]",
       "invalid args `files` for command `export_brief_pack`: duplicate field `contents`"},
      {R"([{"relPath": "a.md", )" + contents + R"(}, {)" + contents + R"(, "relPath": "b.md", "relPath": "c.md"}])",
       "invalid args `files` for command `export_brief_pack`: duplicate field `relPath`"},
      // Keys the entry ignores, and the contents' own keys, may repeat; so may a key across entries.
      {R"([{"relPath": "a.md", "note": 1, "note": 2, )" + contents + "}]", nullptr},
      {R"([{"relPath": "a.md", "contents": {"kind": "text", "text": "x", "text": "y"}}])", nullptr},
      {R"([{"relPath": "a.md", )" + contents + R"(}, {"relPath": "a.md", )" + contents + "}]", nullptr},
  };
  for (const Case& c : cases) {
    auto o = call_text("export_brief_pack", R"({"destDir": "/nowhere/at/all", "files": )" + c.files + "}");
    ASSERT_TRUE(o.has_value());
    if (c.text) {
      EXPECT_EQ(rejection_text(*o), c.text) << c.files;
    } else {
      EXPECT_EQ(json::parse(o->json_text)["code"], "DEST_NOT_FOUND") << c.files << " " << o->json_text;
    }
  }
}

// What the page can send beside what its own JSON.stringify makes: a lone surrogate (which it writes as an escape
// no JSON reader takes), broken text, and values nested beyond any use.
TEST(Dispatcher, ArgumentTextThatCannotBeReadGetsTheInvalidArgsText) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string command, text, start;
  };
  const Case cases[] = {
      {"validate_os_repo", R"({"path":"\ud800"})",
       "invalid args `path` for command `validate_os_repo`: parse error at line 1, column 16: syntax error while "
       "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"git_status", R"({"path":)", "invalid args `path` for command `git_status`: parse error"},
      {"git_pull", "not json", "invalid args `path` for command `git_pull`: parse error"},
      {"git_pull", R"({"path":"/x","runId":"\udc00"})", "invalid args `runId` for command `git_pull`: parse error"},
      {"git_status", deep, "invalid args `path` for command `git_status`: the value is nested deeper than 128 levels"},
      {"git_commit", R"({"path":"/x","message":"m","paths":)" + deep + "}",
       "invalid args `paths` for command `git_commit`: the value is nested deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    auto o = call_text(c.command, c.text);
    ASSERT_TRUE(o.has_value());
    const std::string text = rejection_text(*o);
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << c.command << ": " << text.substr(0, 300);
  }
  // A command that reads no key ignores whatever text comes with it.
  for (const std::string& text : {std::string("not json"), deep}) {
    auto o = call_text("github_identity", text);
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->ok) << o->json_text.substr(0, 300);
  }
}

TEST(Dispatcher, ABytesPayloadIsRefusedNamingTheFirstKey) {
  auto o = call("git_status", nullptr, /*raw_bytes=*/true);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(rejection_text(*o),
            "invalid args `path` for command `git_status`: command git_status expected a value for key path but the "
            "IPC call used a bytes payload");
}

TEST(Dispatcher, OptionalAndIgnoredArguments) {
  const CommandSpec* bind = find_command("git_bind_check");
  EXPECT_FALSE(check_args(*bind, {{"path", "/x"}}, false));
  EXPECT_FALSE(check_args(*bind, {{"path", "/x"}, {"expectedRemoteUrl", nullptr}}, false));
  EXPECT_FALSE(check_args(*find_command("git_push"), {{"path", "/x"}, {"runId", "r"}, {"extra", 1}}, false));
  // The four commands without parameters ignore whatever arrives.
  for (const char* name : {"git_env_check", "github_device_start", "interview_preflight", "fetch_fx_rates"})
    EXPECT_FALSE(check_args(*find_command(name), {{"x", 1}}, true)) << name;
  EXPECT_FALSE(check_args(*find_command("github_identity"), json::array(), false));
  // An export entry and its contents may also come as two-element arrays.
  const CommandSpec* pack = find_command("export_brief_pack");
  EXPECT_FALSE(check_args(*pack, json::parse(R"({"destDir": "/x", "files": [["a.md", ["text", "hi"]]]})"), false));
  EXPECT_FALSE(check_args(
      *pack, json::parse(R"({"destDir": "/x", "files": [["a.md", {"kind": "base64", "base64": ""}]]})"), false));
  EXPECT_TRUE(check_args(*pack, json::parse(R"({"destDir": "/x", "files": [["a.md"]]})"), false));
  EXPECT_EQ(*check_args(*pack, json::parse(R"({"destDir": "/x", "files": [["a.md", ["zip", "x"]]]})"), false),
            "invalid args `files` for command `export_brief_pack`: unknown variant \"zip\", expected `text` or "
            "`base64`");
}

TEST(Dispatcher, BackToBackCallsAreBothAnswered) {
  auto a = std::async(std::launch::async, [] { return call("qa_status", {{"runId", "a"}}); });
  auto b = std::async(std::launch::async, [] { return call("qa_status", {{"runId", "b"}}); });
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
}

// An application whose dialogs stay open until the test closes them all.
class HeldDialogs : public test::FakeApp {
 public:
  using FakeApp::FakeApp;
  app::DialogPick pick(const app::DialogRequest&) override {
    std::unique_lock lock(mu_);
    ++open_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_; });
    return {app::DialogPick::Kind::Dismissed, std::nullopt, {}};
  }
  bool wait_open(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_ >= n; });
  }
  void close_all() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  bool closed_ = false;
};

TEST(Dispatcher, OpenDialogsHoldNoRuntimeWorker) {
  // Far more dialogs than the runtime has workers: each waits on a thread of the blocking pool instead.
  constexpr int kDialogs = 64;
  test::TempDir dir;
  auto fake = std::make_shared<HeldDialogs>(dir.path());
  fake->home = dir.path();
  std::filesystem::create_directories(dir.path() / ".claude" / "projects");
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kDialogs; ++i)
    ASSERT_TRUE(dispatch_command({i % 2 ? "pick_agreement_document" : "pick_claude_projects_dir", "{}", false, fake,
                                  [answered](app::Outcome o) {
                                    EXPECT_FALSE(o.ok);
                                    EXPECT_NE(o.json_text.find("PICKER_DISMISSED"), std::string::npos) << o.json_text;
                                    ++*answered;
                                  }}));
  const bool all_open = fake->wait_open(kDialogs);
  const auto quick = call("git_cancel", {{"runId", "nobody"}});
  fake->close_all();
  EXPECT_TRUE(all_open) << "a dialog waited for a runtime worker";
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->json_text, "false") << "a quick call waited behind the open dialogs";
  for (int i = 0; i < 2000 && answered->load() < kDialogs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answered->load(), kDialogs);
}

}  // namespace
}  // namespace tw::host
