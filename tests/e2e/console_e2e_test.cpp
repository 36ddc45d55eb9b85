// The console in the real window: each screen is clicked through as a person would, against real git, the
// fake claude, loopback HTTP servers, a fixture OS repository and temporary client repositories.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "e2e/app_process.h"
#include "e2e/dialog_driver.h"
#include "e2e/screen_capture.h"
#include "platform/credentials.h"
#include "support/fake_claude.h"
#include "support/git_setup.h"
#include "support/git_http_server.h"
#include "support/http_server.h"
#include "support/loopback_github.h"
#include "support/temp_dir.h"

namespace tw::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prepended to every script the tests run in the page.
constexpr char kPageHelpers[] = R"JS(
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (test, what, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = test();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what + "; page: " + ($("#screen")?.innerText ?? "").slice(0, 2000));
    await sleep(25);
  }
};
const type = (s, value) => {
  const el = $(s);
  if (!el) throw new Error("no field " + s);
  el.focus();
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const click = (s) => {
  const el = typeof s === "string" ? $(s) : s;
  if (!el) throw new Error("nothing to click at " + s);
  if (el.disabled) throw new Error(s + " is disabled");
  el.click();
};
const settled = (s, ms) => until(() => { const el = $(s); return el && ["done", "failed", "info"].includes(el.dataset.state) && el; }, s, ms);
// Clicks a button and waits for its result area to show an outcome.
const press = async (button, result, ms) => { $(result).dataset.state = "stale"; click(button); const el = await settled(result, ms); return { state: el.dataset.state, text: el.innerText }; };
const go = async (id) => { location.hash = "#/" + id; await until(() => $("#screen").dataset.screen === id, "screen " + id); };
)JS";

// git as the fixtures use it: the test's own configuration is left out, the identity is given.
std::string git(const fs::path& repo) {
  return hermetic_git_command({"Studio Tester", "tester@example.com"}) + "-C " + repo.string() + " ";
}

void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string sh_out(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// What the window of this build offers: the console as its page, and the plug-ins (store, dialogs) it calls.
struct WindowOffer {
  bool console = false;
  bool plugins = false;
  bool sessions = false;
};

WindowOffer probe_window() {
  TempDir home;
  AppProcess app(TW_E2E_APP, {}, home.path());
  if (!app.wait_ready()) return {};
  const json r = app.js(R"JS(
    const end = Date.now() + 10000;
    while (!document.querySelector('.console') && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
    const store = await window.__TW_IPC__.invoke('plugin:store|load', { path: 'settings.json', options: {} })
        .then(() => true, (e) => !String(e).includes('not built yet'));
    const sessions = await window.__TW_IPC__.invoke('summarize_claude_sessions', { dir: '' })
        .then(() => true, (e) => !String(e).includes('not built yet'));
    return { console: !!document.querySelector('.console'), plugins: store, sessions };
  )JS");
  return {r.value("console", false), r.value("plugins", false), r.value("sessions", false)};
}

class Console : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { offer_ = probe_window(); }

  void SetUp() override {
    if (!offer_.console) GTEST_SKIP() << "this build's window does not serve the console from ui/";
    write_file(home_ / ".gitconfig",
               "[user]\n\tname = Studio Tester\n\temail = tester@example.com\n[init]\n\tdefaultBranch = main\n");
  }

  void start(const std::string& screen = "settings") {
    // The window's content is drawn without the compositor so that the display holds it for screenshots.
    std::vector<std::string> env = hermetic_git_vars(home_ / ".gitconfig");
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    app_ = std::make_unique<AppProcess>(TW_E2E_APP, app_args_, home_.path(), env);
    ASSERT_TRUE(app_->wait_ready()) << app_->err();
    const json ready = page("await until(() => document.documentElement.dataset.ready === 'true', 'ready'); await go(" +
                            json(screen).dump() + "); return true;");
    ASSERT_EQ(ready, true) << ready.dump();
  }

  json page(const std::string& body, std::chrono::seconds timeout = 120s) {
    return app_->js(std::string(kPageHelpers) + body, timeout);
  }

  json settings() {
    std::ifstream in(home_ / "config/io.tarnwick.os/settings.json");
    if (!in) return json::object();
    return json::parse(in, nullptr, false);
  }
  void write_settings(const json& value) {
    fs::create_directories(home_ / "config/io.tarnwick.os");
    write_file(home_ / "config/io.tarnwick.os/settings.json", value.dump(2));
  }

  // A folder with every marker of an OS repository, committed, in `parent` (the work folder by default).
  fs::path make_os_repo(const fs::path& parent = {}) {
    const fs::path root = (parent.empty() ? work_.path() : parent) / "studio-os";
    write_file(root / "README.md", "# Studio OS\n\nHow the studio works.\n");
    write_file(root / "CHANGELOG.md", "# Changes\n");
    write_file(root / "docs/00-start-here.md", "---\ntitle: ignored\n---\n# Start here\n\n## First steps\n\nRead the pipeline.\n");
    write_file(root / "templates/brief.md", "# Brief template\n\n## Goals\n");
    write_file(root / "skills/qa.md", "# QA skill\n\nCheck everything.\n");
    write_file(root / "lessons/2026-01.md", "# January lessons\n");
    sh(git(root) + "init -q -b main && " + git(root) + "add -A && " + git(root) + "commit -qm 'Studio OS'");
    return root;
  }

  // A client repository with one commit, an origin it has pushed to, and changes waiting.
  fs::path make_client_repo() {
    const fs::path remote = work_ / "client.git";
    const fs::path root = work_ / "client";
    sh(hermetic_git_command() + "init -q --bare -b main " + remote.string());
    write_file(root / "app.txt", "first line\n");
    sh(git(root) + "init -q -b main && " + git(root) + "config user.name 'Studio Tester' && " + git(root) +
       "config user.email tester@example.com && " + git(root) + "add -A && " + git(root) + "commit -qm 'First' && " +
       git(root) + "remote add origin " + remote.string() + " && " + git(root) + "push -q -u origin main");
    write_file(root / "app.txt", "first line\nnew line\n");
    write_file(root / "notes.txt", "untracked\n");
    return root;
  }

  static bool plugins() { return offer_.plugins; }
  static bool sessions() { return offer_.sessions; }

  static inline WindowOffer offer_;
  TempDir home_;
  TempDir work_;
  std::vector<std::string> app_args_;  // the program's arguments at the next start
  std::unique_ptr<AppProcess> app_;
};

#define REQUIRE_PLUGINS() \
  if (!plugins()) GTEST_SKIP() << "this build's window has no settings store and dialog plug-ins yet"

TEST_F(Console, SettingsStoreTheTrimmedFolderRemoveItWhenClearedAndSaveTheThemeForTheNextStart) {
  REQUIRE_PLUGINS();
  const fs::path os_repo = make_os_repo();
  start("settings");
  // Chosen in the folder dialog.
  page("$('#screen-settings .result').dataset.state = 'stale'; click('button[aria-label=\"Choose os repository folder\"]'); return true;");
  ASSERT_TRUE(type_into_dialog("Choose the OS repository folder", os_repo.string()));
  json r = page("const el = await settled('#screen-settings .result'); return { state: el.dataset.state, text: el.innerText, value: $('#os-repo-path').value };");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("The library can read this folder"), std::string::npos) << r.dump();
  EXPECT_EQ(r["value"], os_repo.string()) << r.dump();
  EXPECT_EQ(settings()["os_repo_path"], os_repo.string());

  // Typed with blanks around it: stored trimmed.
  r = page("type('#os-repo-path', '  " + os_repo.string() + "  '); return await press('#os-repo-save', '#screen-settings .result');");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_EQ(settings()["os_repo_path"], os_repo.string());

  r = page("click('#theme-dark'); await until(() => $$('#screen-settings .result')[1].dataset.state === 'info', 'theme saved');"
           "return getComputedStyle(document.body).backgroundColor;");
  EXPECT_EQ(settings()["theme"], "dark");
  EXPECT_EQ(r, "rgb(250, 247, 242)") << "the theme waits for the next start";

  r = page("return await press('#os-repo-clear', '#screen-settings .result');");
  EXPECT_EQ(r["state"], "info") << r.dump();
  EXPECT_FALSE(settings().contains("os_repo_path")) << settings().dump();

  // A folder that is no OS repository is stored all the same; the grant's refusal is shown as written.
  r = page("type('#os-repo-path', " + json(work_.path().string()).dump() + "); return await press('#os-repo-save', '#screen-settings .result');");
  EXPECT_EQ(r["state"], "failed") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("NOT_AN_OS_REPO"), std::string::npos) << r.dump();
  EXPECT_EQ(occurrences(r["text"].get<std::string>(), "docs/00-start-here.md"), 1) << "what is missing is said once: " << r.dump();

  app_->send({{"op", "close"}});
  ASSERT_EQ(app_->wait_exit(), 0) << app_->err();
  start("settings");
  r = page("return [getComputedStyle(document.body).backgroundColor, $('#theme-dark').checked, $('#os-repo-path').value];");
  EXPECT_EQ(r, json::array({"rgb(10, 10, 10)", true, work_.path().string()}));
}

TEST_F(Console, EnvironmentShowsGitAndTheClaudeVersion) {
  FakeClaude claude("qa");
  ScopedEnv path("PATH", (claude.bin().string() + ":/usr/bin:/bin").c_str());
  start("environment");
  json r = page("await settled('#env-git'); await settled('#env-claude'); return [$('#env-git').innerText, $('#env-claude').innerText];");
  ASSERT_TRUE(r.is_array()) << r.dump();
  EXPECT_NE(r[0].get<std::string>().find("git 2."), std::string::npos) << r.dump();
  EXPECT_NE(r[1].get<std::string>().find("2.0.14"), std::string::npos) << r.dump();
}

TEST_F(Console, LibraryOpensTheStoredRepositoryByDocumentAndNamesMissingMarkers) {
  REQUIRE_PLUGINS();
  const fs::path os_repo = make_os_repo();
  write_settings({{"os_repo_path", os_repo.string()}});
  start("library");
  json r = page(R"JS(
    await settled('#lib-index');
    const sections = $$('.doc-group').map((g) => g.dataset.section);
    click($('button[data-path="docs/00-start-here.md"]'));
    await settled('#lib-doc');
    // The outline is folded above the text; opened, each heading is a link into the text.
    $('#lib-doc details.outline').open = true;
    return { check: $('#lib-check').innerText, sections, doc: $('#lib-doc').innerText, headings: $$('#lib-doc .headings li').map((li) => li.innerText) };
  )JS");
  EXPECT_NE(r["check"].get<std::string>().find("main"), std::string::npos) << r.dump();
  EXPECT_EQ(r["sections"], json::parse(R"(["root","docs","skills","lessons","templates"])")) << r.dump();
  EXPECT_EQ(r["headings"], json::parse(R"(["Start here","First steps"])")) << r.dump();
  EXPECT_NE(r["doc"].get<std::string>().find("Read the pipeline."), std::string::npos) << r.dump();
  EXPECT_EQ(r["doc"].get<std::string>().find("title: ignored"), std::string::npos) << "front matter is not text";

  fs::remove_all(os_repo / "lessons");
  r = page("return [await press('#lib-validate', '#lib-check'), await press('#lib-index-run', '#lib-index')];");
  EXPECT_EQ(r[0]["state"], "done") << r.dump();
  EXPECT_NE(r[0]["text"].get<std::string>().find("Not an OS repository."), std::string::npos) << r.dump();
  EXPECT_NE(r[0]["text"].get<std::string>().find("lessons"), std::string::npos) << r.dump();
  EXPECT_EQ(r[1]["state"], "failed") << r.dump();
  EXPECT_NE(r[1]["text"].get<std::string>().find("NOT_AN_OS_REPO"), std::string::npos) << r.dump();
  EXPECT_EQ(occurrences(r[1]["text"].get<std::string>(), "lessons"), 1) << "what is missing is said once: " << r.dump();
}

TEST_F(Console, RepositoryBindsShowsChangesDiffsCommitsSwitchesAndPushesWithLiveOutput) {
  const fs::path repo = make_client_repo();
  start("repository");
  json r = page("type('#repo-path', " + json(repo.string()).dump() + "); return await press('#repo-bind-run', '#repo-bind');");
  EXPECT_EQ(r["state"], "done") << r.dump();
  r = page(R"JS(
    await settled('#repo-status'); await settled('#repo-branches');
    const rows = $$('#repo-status tbody tr').map((tr) => tr.innerText.replace(/\s+/g, ' ').trim());
    click($('button[data-diff="app.txt"]'));
    await settled('#repo-diff');
    return { rows, diff: $('#repo-diff pre.diff')?.innerText ?? $('#repo-diff').innerText };
  )JS");
  ASSERT_EQ(r["rows"].size(), 2u) << r.dump();
  EXPECT_NE(r["diff"].get<std::string>().find("+new line"), std::string::npos) << r.dump();

  r = page(R"JS(
    click($('input[data-path="app.txt"]'));
    click($('input[data-path="notes.txt"]'));
    type('#repo-message', '  Add the second line  ');
    const done = await press('#repo-commit', '#repo-commit-result');
    await settled('#repo-status');
    return { done, status: $('#repo-status').innerText };
  )JS");
  EXPECT_EQ(r["done"]["state"], "done") << r.dump();
  EXPECT_NE(r["status"].get<std::string>().find("clean"), std::string::npos) << r.dump();
  EXPECT_EQ(sh_out(git(repo) + "log -1 --format=%s"), "Add the second line\n");

  r = page(R"JS(
    type('#repo-new-branch', 'feature-x');
    $('#repo-branches').dataset.state = 'stale';
    click('#repo-create-branch');
    await until(() => $('#repo-branches li[data-branch="feature-x"] .badge'), 'feature-x current');
    click($('button[data-switch="main"]'));
    await until(() => $('#repo-branches li[data-branch="main"] .badge'), 'main current');
    return $$('#repo-branches li').map((li) => li.dataset.branch);
  )JS");
  EXPECT_EQ(r, json::parse(R"(["feature-x","main"])")) << r.dump();

  // A push with a long say: a hook that prints 3,000 lines first.
  write_file(repo / ".git/hooks/pre-push",
             "#!/bin/sh\ni=1\nwhile [ $i -le 3000 ]; do echo \"checking object $i of 3000\" >&2; i=$((i+1)); done\n");
  fs::permissions(repo / ".git/hooks/pre-push", fs::perms::owner_all);
  r = page(R"JS(
    const done = await press('#repo-push', '#repo-run', 60000);
    return { done, lines: $$('#screen-repository .log li').map((li) => li.innerText) };
  )JS");
  EXPECT_EQ(r["done"]["state"], "done") << r.dump();
  EXPECT_NE(r["done"]["text"].get<std::string>().find("Pushed main"), std::string::npos) << r.dump();
  ASSERT_GE(r["lines"].size(), 3000u) << "every line is in the log once the push has ended";
  EXPECT_EQ(r["lines"][2999], "checking object 3000 of 3000");
  EXPECT_EQ(sh_out(git(work_ / "client.git") + "log -1 --format=%s main"), "Add the second line\n");

  // The screenshot of the repository screen with the push's output.
  page("$('#screen').scrollTop = 0; document.activeElement?.blur(); await sleep(300); return true;");
  const fs::path png = fs::path(TW_BUILD_DIR) / "console-repository.png";
  auto shot = capture_display(png);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_GT(shot.value().colours, 64u) << "the screenshot is blank";
  EXPECT_GT(shot.value().not_background, 0.05) << "the screenshot is blank";
  EXPECT_GT(fs::file_size(png), 10'000u);

  r = page("return await press('#repo-pull', '#repo-run', 60000);");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("Pulled main"), std::string::npos) << r.dump();

  // The pull-request link needs a GitHub origin; this one is a folder.
  r = page("return await press('#repo-pr', '#repo-run');");
  EXPECT_EQ(r["state"], "failed") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("NOT_GITHUB"), std::string::npos) << r.dump();
}

TEST_F(Console, ACommitWithoutAnIdentityShowsGitsAdviceLineByLineWithTheNextStep) {
  const fs::path repo = make_client_repo();
  // Nobody configured: neither the repository nor the home folder names a committer.
  sh(git(repo) + "config --unset user.name && " + git(repo) + "config --unset user.email");
  write_file(home_ / ".gitconfig", "[init]\n\tdefaultBranch = main\n");
  start("repository");
  json r = page("type('#repo-path', " + json(repo.string()).dump() + R"JS(); await press('#repo-bind-run', '#repo-bind');
    await settled('#repo-status');
    click('#repo-select-all');
    type('#repo-message', 'Nobody');
    const done = await press('#repo-commit', '#repo-commit-result');
    return { state: done.state, message: $('#repo-commit-result .message').innerText, next: $('#repo-commit-result .next')?.innerText };
  )JS");
  ASSERT_EQ(r["state"], "failed") << r.dump();
  const std::string message = r["message"];
  if (message.find("Please tell me who you are") == std::string::npos) GTEST_SKIP() << "git found an identity here: " << message;
  EXPECT_NE(message.find("\n*** Please tell me who you are.\n"), std::string::npos) << "git's lines stay lines: " << r.dump();
  EXPECT_EQ(r["next"], "git does not know who is committing. Set user.name and user.email as git says above, then commit again.") << r.dump();
}

TEST_F(Console, RepositoryClonesRefusesAnExistingFolderAndBranchesOnPushFailures) {
  const fs::path repo = make_client_repo();
  start("repository");
  json r = page(R"JS(
    type('#clone-url', )JS" + json((work_ / "client.git").string()).dump() + R"JS();
    type('#clone-parent', )JS" + json(work_.path().string()).dump() + R"JS();
    type('#clone-name', 'client-copy');
    const done = await press('#clone-run', '#repo-clone', 60000);
    return { done, lines: $$('#screen-repository .log li').length };
  )JS");
  EXPECT_EQ(r["done"]["state"], "done") << r.dump();
  EXPECT_GT(r["lines"].get<int>(), 0) << r.dump();
  EXPECT_TRUE(fs::exists(work_ / "client-copy/app.txt"));

  r = page("return await press('#clone-run', '#repo-clone', 60000);");
  EXPECT_EQ(r["state"], "failed") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("DEST_EXISTS"), std::string::npos) << r.dump();

  // A remote that asks for credentials the window has none for: the refusal comes with the way out.
  GitHttpServer remote({work_.path(), "x-access-token", "the-token"});
  sh(git(repo) + "remote set-url origin " + remote.url("client.git"));
  r = page("type('#repo-path', " + json(repo.string()).dump() + "); await press('#repo-bind-run', '#repo-bind');"
           "return await press('#repo-push', '#repo-run', 60000);");
  EXPECT_EQ(r["state"], "failed") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("AUTH_FAILED"), std::string::npos) << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("Connect GitHub on the GitHub screen"), std::string::npos) << r.dump();

  // A remote that never answers: the push runs until the person cancels it, once git is waiting on the remote.
  auto asked = std::make_shared<std::promise<void>>();
  auto asked_once = std::make_shared<std::once_flag>();
  HttpServer silent([asked, asked_once](const HttpTestRequest&) {
    std::call_once(*asked_once, [&] { asked->set_value(); });
    return HttpTestResponse{200, {}, "", 15s};
  });
  sh(git(repo) + "remote set-url origin " + silent.url("/client.git"));
  r = page(R"JS(
    $('#repo-run').dataset.state = 'stale';
    click('#repo-push');
    await until(() => !$('#repo-cancel').disabled, 'cancel enabled');
    return true;
  )JS");
  ASSERT_EQ(r, true) << r.dump();
  ASSERT_EQ(asked->get_future().wait_for(60s), std::future_status::ready) << "git never reached the remote";
  r = page(R"JS(
    click('#repo-cancel');
    const el = await settled('#repo-run', 60000);
    return { state: el.dataset.state, text: el.innerText, cancel: $('#repo-cancel').disabled, push: $('#repo-push').disabled };
  )JS");
  EXPECT_EQ(r["state"], "info") << r.dump();
  EXPECT_EQ(r["text"].get<std::string>().rfind("Cancelled.", 0), 0u) << r.dump();
  EXPECT_EQ(r["cancel"], true) << r.dump();
  EXPECT_EQ(r["push"], false) << r.dump();
}

// A connected account pushes to a server that stands for GitHub and demands the token: git asks the program's
// own credential prompt, which answers with the stored token.
TEST_F(Console, RepositoryPushesWithTheStoredTokenThroughTheCredentialPrompt) {
  platform::CredentialStore& keyring = platform::secret_service_store();
  const std::string login = "octo-e2e-push-" + std::to_string(::getpid());
  const std::string token = "gho_e2e_push_" + std::to_string(::getpid());
  const auto entry = platform::credential_entry("com.tarnwick.os", login);
  ASSERT_TRUE(entry.ok());
  if (auto probe = keyring.read(*entry); !probe.ok()) GTEST_SKIP() << "no Secret Service: " << probe.error();
  ASSERT_TRUE(keyring.write(*entry, token).ok());
  write_settings({{"github_identity", {{"login", login}, {"avatarUrl", ""}, {"scopes", {"repo"}}}}});

  const fs::path repo = make_client_repo();
  sh(git(repo) + "add -A && " + git(repo) + "commit -qm 'Through the prompt'");
  GitHttpServer github({work_.path(), "x-access-token", token});
  sh(git(repo) + "remote set-url origin " + github.url("client.git"));
  app_args_ = {"--github=http://127.0.0.1:" + std::to_string(github.port()), "--github-client-id=e2e-client"};
  start("repository");

  const json r = page("type('#repo-path', " + json(repo.string()).dump() + "); await press('#repo-bind-run', '#repo-bind');"
                      "return await press('#repo-push', '#repo-run', 60000);");
  EXPECT_TRUE(keyring.remove(*entry).ok());
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("Pushed main"), std::string::npos) << r.dump();
  EXPECT_EQ(sh_out(git(work_ / "client.git") + "log -1 --format=%s main"), "Through the prompt\n");
  const auto seen = github.requests();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const GitHttpRequest& q) { return q.authorized; }));
  // The token stays out of the page.
  EXPECT_EQ(page("return document.documentElement.outerHTML;").get<std::string>().find(token), std::string::npos);
}

TEST_F(Console, GithubShowsTheStoredIdentityAndTheUnconfiguredSignIn) {
  write_settings({{"github_identity", {{"login", "octo-studio"}, {"avatarUrl", ""}, {"scopes", {"repo"}}}}});
  start("github");
  json r = page("await settled('#gh-identity'); const identity = $('#gh-identity').innerText;"
                      "return { identity, connect: await press('#gh-connect', '#gh-flow') };");
  EXPECT_NE(r["identity"].get<std::string>().find("Connected as octo-studio"), std::string::npos) << r.dump();
  EXPECT_NE(r["identity"].get<std::string>().find("repo"), std::string::npos) << r.dump();
  // Test builds carry no OAuth client id: the refusal is shown as the host wrote it, once.
  EXPECT_EQ(r["connect"]["state"], "failed") << r.dump();
  EXPECT_NE(r["connect"]["text"].get<std::string>().find("NOT_CONFIGURED"), std::string::npos) << r.dump();
  EXPECT_EQ(occurrences(r["connect"]["text"].get<std::string>(), "client id"), 1) << "one refusal, one sentence: " << r.dump();
}

TEST_F(Console, GithubSignsInWithTheDeviceCodeVerifiesAndDisconnects) {
  platform::CredentialStore& keyring = platform::secret_service_store();
  const std::string login = "octo-e2e-" + std::to_string(::getpid());
  const auto entry = platform::credential_entry("com.tarnwick.os", login);
  ASSERT_TRUE(entry.ok());
  if (auto probe = keyring.read(*entry); !probe.ok()) GTEST_SKIP() << "no Secret Service: " << probe.error();
  LoopbackGithub github(login);
  app_args_ = {"--github=" + github.base(), "--github-client-id=e2e-client"};
  start("github");

  json r = page(R"JS(
    const before = (await settled('#gh-identity')).innerText;
    click('#gh-connect');
    await until(() => $('#gh-user-code'), 'the user code');
    const shown = { code: $('#gh-user-code').innerText, address: $('#gh-verification').innerText,
                    pace: $('#gh-pace').innerText, interval: $('#gh-pace').dataset.interval };
    await until(() => $('#gh-flow').dataset.state !== 'done' && $('#gh-flow'), 'the sign-in to end', 60000);
    return { before, shown, flow: $('#gh-flow').innerText, state: $('#gh-flow').dataset.state,
             identity: $('#gh-identity').innerText, html: document.documentElement.outerHTML };
  )JS");
  ASSERT_TRUE(r.contains("shown")) << r.dump();
  EXPECT_NE(r["before"].get<std::string>().find("Not connected."), std::string::npos) << r.dump();
  EXPECT_EQ(r["shown"]["code"], "WDJB-MJHT");
  EXPECT_EQ(r["shown"]["address"], github.base() + "/login/device");
  // GitHub offered one second; the host holds every sign-in to its five-second floor and the page keeps to it.
  EXPECT_EQ(r["shown"]["interval"], "5") << r.dump();
  EXPECT_NE(r["shown"]["pace"].get<std::string>().find("Checking every 5 seconds"), std::string::npos) << r.dump();
  EXPECT_EQ(r["state"], "info") << r.dump();
  EXPECT_EQ(r["flow"], "Signed in.");
  const std::string identity = r["identity"];
  EXPECT_NE(identity.find("Connected as " + login + ", confirmed by GitHub."), std::string::npos) << identity;
  EXPECT_NE(identity.find("repo, read:org"), std::string::npos) << identity;

  // The requests, in order, each poll an interval after the answer before it.
  const auto seen = github.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/login/device/code");
  EXPECT_EQ(seen[0].body, "client_id=e2e-client&scope=repo");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(seen[i].target, "/login/oauth/access_token");
    EXPECT_EQ(seen[i].body, "client_id=e2e-client&device_code=dev-code-e2e&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    const auto gap = seen[i].at - seen[i - 1].at;
    EXPECT_GE(gap, 5s) << "poll " << i;
    EXPECT_LT(gap, 9s) << "poll " << i;
  }
  EXPECT_EQ(seen[3].target, "/user");
  EXPECT_EQ(seen[3].authorization, "Bearer " + github.token());

  // The token is in the keyring only: neither the page nor the settings file holds it (nor the device code).
  EXPECT_EQ(keyring.read(*entry).value(), std::optional<std::string>(github.token()));
  const std::string html = r["html"];
  EXPECT_EQ(html.find(github.token()), std::string::npos);
  EXPECT_EQ(html.find("dev-code-e2e"), std::string::npos);
  const std::string stored = read_file(home_ / "config/io.tarnwick.os/settings.json");
  EXPECT_EQ(stored.find(github.token()), std::string::npos) << stored;
  EXPECT_EQ(settings()["github_identity"],
            json({{"login", login}, {"avatarUrl", github.base() + "/avatar.png"}, {"scopes", {"repo", "read:org"}}}));

  r = page("const verified = await press('#gh-verify', '#gh-identity');"
           "return { verified, gone: await press('#gh-disconnect', '#gh-identity'), flow: $('#gh-flow').dataset.state,"
           "         connect: $('#gh-connect').disabled };");
  EXPECT_EQ(r["verified"]["state"], "done") << r.dump();
  EXPECT_NE(r["verified"]["text"].get<std::string>().find("confirmed by GitHub"), std::string::npos) << r.dump();
  ASSERT_EQ(github.seen().size(), 5u);
  EXPECT_EQ(github.seen()[4].target, "/user");
  EXPECT_EQ(r["gone"]["state"], "done") << r.dump();
  EXPECT_NE(r["gone"]["text"].get<std::string>().find("Disconnected."), std::string::npos) << r.dump();
  EXPECT_EQ(r["flow"], "empty") << r.dump();
  EXPECT_EQ(r["connect"], false) << r.dump();
  EXPECT_FALSE(settings().contains("github_identity")) << settings().dump();
  EXPECT_EQ(keyring.read(*entry).value(), std::nullopt);
  EXPECT_EQ(github.seen().size(), 5u) << "disconnecting asks GitHub nothing";
}

TEST_F(Console, GithubSignInStopsAtItsOwnExpiryAndWaitsOutABusyGithubTwiceAsLong) {
  platform::CredentialStore& keyring = platform::secret_service_store();
  const std::string login = "octo-e2e-busy-" + std::to_string(::getpid());
  const auto entry = platform::credential_entry("com.tarnwick.os", login);
  ASSERT_TRUE(entry.ok());
  if (auto probe = keyring.read(*entry); !probe.ok()) GTEST_SKIP() << "no Secret Service: " << probe.error();
  LoopbackGithub github(login, {.expires_in = {2, 900}, .pending_polls = 0, .busy_user_answers = 1});
  app_args_ = {"--github=" + github.base(), "--github-client-id=e2e-client"};
  start("github");

  // A code that runs out before the first interval: the page stops by itself and asks nothing more.
  json r = page("return await press('#gh-connect', '#gh-flow', 10000).then(async () => {"
                "  const el = await until(() => $('#gh-flow').dataset.state === 'info' && $('#gh-flow'), 'the expiry');"
                "  return { text: el.innerText, connect: $('#gh-connect').disabled }; });");
  EXPECT_EQ(r, json({{"text", "The code expired before it was approved. Connect again for a new code."}, {"connect", false}}));
  ASSERT_EQ(github.seen().size(), 1u);

  // GitHub rate-limits the account request once: the page keeps the sign-in and waits twice the interval.
  r = page(R"JS(
    click('#gh-connect');
    await until(() => $('#gh-pace')?.dataset.checks === '1', 'the first check', 30000);
    const busy = { interval: $('#gh-pace').dataset.interval, text: $('#gh-pace').innerText, state: $('#gh-flow').dataset.state };
    await until(() => $('#gh-flow').dataset.state === 'info', 'the sign-in to end', 60000);
    const done = { flow: $('#gh-flow').innerText, identity: $('#gh-identity').innerText };
    await press('#gh-disconnect', '#gh-identity');
    return { busy, done };
  )JS");
  ASSERT_TRUE(r.contains("busy")) << r.dump();
  EXPECT_EQ(r["busy"]["interval"], "10") << r.dump();
  EXPECT_EQ(r["busy"]["state"], "done") << r.dump();
  EXPECT_NE(r["busy"]["text"].get<std::string>().find("GitHub is rate-limiting this app. Wait a minute and try again."),
            std::string::npos) << r.dump();
  EXPECT_EQ(r["done"]["flow"], "Signed in.") << r.dump();
  EXPECT_NE(r["done"]["identity"].get<std::string>().find("Connected as " + login), std::string::npos) << r.dump();

  const auto seen = github.seen();
  std::vector<std::string> targets;
  for (const auto& s : seen) targets.push_back(s.target);
  ASSERT_EQ(targets, (std::vector<std::string>{"/login/device/code", "/login/device/code", "/login/oauth/access_token",
                                               "/user", "/login/oauth/access_token", "/user"}));
  EXPECT_GE(seen[4].at - seen[3].at, 10s);
  EXPECT_LT(seen[4].at - seen[3].at, 14s);
  EXPECT_EQ(keyring.read(*entry).value(), std::nullopt) << "disconnected at the end";
}

TEST_F(Console, RatesRefreshShowsShekelsPerUnitAndTheServicesFailuresAsWritten) {
  std::mutex mu;
  HttpTestResponse next{200, {{"Content-Type", "application/json"}},
                        R"({"amount":1.0,"base":"ILS","date":"2026-01-30","rates":{"GBP":0.3,"JPY":41.5,"EUR":0.25,"USD":3}})"};
  auto rates = std::make_unique<HttpServer>([&](const HttpTestRequest&) {
    std::lock_guard lock(mu);
    return next;
  });
  app_args_ = {"--fx-latest-url=" + rates->url("/v1/latest")};
  start("services");

  json r = page("const done = await press('#fx-run', '#fx-result');"
                "return { done, rows: $$('#fx-result tbody tr').map((tr) => [tr.dataset.currency, tr.querySelector('td').innerText]) };");
  EXPECT_EQ(r["done"]["state"], "done") << r.dump();
  EXPECT_EQ(r["rows"], json::parse(R"([["USD","0.333333"],["EUR","4.000000"],["GBP","3.333333"]])")) << r.dump();
  EXPECT_NE(r["done"]["text"].get<std::string>().find("2026-01-30"), std::string::npos) << r.dump();
  ASSERT_EQ(rates->requests().size(), 1u);
  EXPECT_EQ(rates->requests()[0].target, "/v1/latest?base=ILS&symbols=USD,EUR,GBP");
  EXPECT_EQ(rates->requests()[0].header("Accept"), "application/json");

  const std::string failed = "const el = await press('#fx-run', '#fx-result');"
                             "return { state: el.state, code: $('#fx-result .code')?.innerText, message: $('#fx-result .message')?.innerText };";
  {
    std::lock_guard lock(mu);
    next = {503, {{"Content-Type", "application/json"}}, R"({"message":"down for maintenance"})"};
  }
  r = page(failed);
  EXPECT_EQ(r, json({{"state", "failed"},
                     {"code", "BAD_RESPONSE"},
                     {"message", "Frankfurter's reply named none of the studio's currencies (USD, EUR, GBP), so no rate could be read."}}));

  rates.reset();  // nothing listens there any more
  r = page(failed);
  EXPECT_EQ(r["code"], "NETWORK") << r.dump();
  const std::string message = r.value("message", "");
  EXPECT_EQ(message.rfind("Frankfurter could not be reached (", 0), 0u) << message;
  EXPECT_NE(message.find("), so the rates were not refreshed. The existing rates keep working — this is a normal offline day."),
            std::string::npos) << message;
}

TEST_F(Console, QaRunsPreflightStreamsTheRunAndShowsTheReport) {
  const fs::path repo = make_client_repo();
  write_file(repo / "INTERNAL-TEST.md", "# Internal test\n\nPassed.\n");
  FakeClaude claude("qa");
  ScopedEnv path("PATH", (claude.bin().string() + ":/usr/bin:/bin").c_str());
  start("qa");
  json r = page(R"JS(
    type('#qa-path', )JS" + json(repo.string()).dump() + R"JS();
    await press('#qa-preflight-run', '#qa-preflight');
    const rows = $$('#qa-preflight tr').map((tr) => [tr.dataset.key, tr.dataset.ok]);
    click('#qa-start');
    await until(() => $('#qa-status').dataset.kind && $('#qa-status').dataset.kind !== 'running', 'the run to end', 60000);
    await settled('#qa-report');
    return { rows, status: $('#qa-status').innerText, lines: $$('#screen-qa .log li').map((li) => li.innerText),
             report: $('#qa-report').innerText, abort: $('#qa-abort').disabled };
  )JS");
  ASSERT_EQ(r["rows"].size(), 5u) << r.dump();
  EXPECT_EQ(r["rows"][0], json::array({"path", "true"})) << r.dump();
  EXPECT_EQ(r["rows"][2], json::array({"claude", "true"})) << r.dump();
  EXPECT_NE(r["status"].get<std::string>().find("The QA run finished."), std::string::npos) << r.dump();
  EXPECT_NE(r["lines"].dump().find("warming up"), std::string::npos) << r.dump();
  // claude's records read as text: the set-up record is left out, the assistant's text stands alone.
  EXPECT_NE(std::find(r["lines"].begin(), r["lines"].end(), "crlf"), r["lines"].end()) << r.dump();
  EXPECT_EQ(r["lines"].dump().find("\\\"type\\\""), std::string::npos) << "no raw records: " << r.dump();
  EXPECT_NE(r["report"].get<std::string>().find("No findings."), std::string::npos) << r.dump();
  EXPECT_EQ(r["abort"], true);
}

TEST_F(Console, QaAbortEndsAHangingRun) {
  const fs::path repo = make_client_repo();
  FakeClaude claude("hang");
  ScopedEnv path("PATH", (claude.bin().string() + ":/usr/bin:/bin").c_str());
  start("qa");
  // No record of the internal test: the preflight fails and the run waits for the person's word.
  json asked = page(R"JS(
    type('#qa-path', )JS" + json(repo.string()).dump() + R"JS();
    click('#qa-start');
    await until(() => $('#qa-start-anyway'), 'the question');
    await sleep(300);
    return { status: $('#qa-status').dataset.state, text: $('#qa-preflight').innerText, focus: document.activeElement.id };
  )JS");
  EXPECT_EQ(asked["status"], "empty") << "nothing started: " << asked.dump();
  EXPECT_NE(asked["text"].get<std::string>().find("INTERNAL-TEST.md is missing"), std::string::npos) << asked.dump();
  EXPECT_EQ(asked["focus"], "qa-start-anyway") << asked.dump();
  json r = page(R"JS(
    click('#qa-start-anyway');
    await until(() => $('#qa-status').dataset.kind === 'running' && !$('#qa-abort').disabled, 'running');
    click('#qa-abort');
    await until(() => $('#qa-status').dataset.kind === 'aborted', 'aborted', 60000);
    return $('#qa-status').innerText;
  )JS");
  EXPECT_NE(r.get<std::string>().find("The QA run was aborted."), std::string::npos) << r.dump();
}

// The host refuses qa_abort only for a run it does not know, which the page never asks about; the bridge's own
// refusal of a call it cannot send stands in for it here. The run goes on, and so does its log.
TEST_F(Console, QaAnAbortThatIsRefusedLeavesTheLogShowingTheRunsLines) {
  const fs::path repo = make_client_repo();
  write_file(repo / "INTERNAL-TEST.md", "# Internal test\n\nPassed.\n");
  FakeClaude claude("hang");
  ScopedEnv path("PATH", (claude.bin().string() + ":/usr/bin:/bin").c_str());
  start("qa");
  const json run = page(R"JS(
    window.__errors = [];
    window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
    const stringify = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
      if (value && typeof value.runId === 'string') window.__runId = value.runId;
      if (window.__refuse && value && value.c === 'qa_abort') throw new Error('refused for the test');
      return stringify.call(this, value, ...rest);
    };
    type('#qa-path', )JS" + json(repo.string()).dump() + R"JS();
    click('#qa-start');
    await until(() => $('#qa-status').dataset.kind === 'running' && !$('#qa-abort').disabled, 'running');
    return window.__runId;
  )JS");
  ASSERT_TRUE(run.is_string()) << run.dump();
  const auto emit = [&](int count) {
    ASSERT_EQ(app_->request({{"op", "emit"}, {"event", "qa://" + run.get<std::string>()}, {"count", count}}).value_or(json())["ok"], true);
  };
  const std::string log_lines = "$$('#screen-qa .log li').map((li) => li.textContent)";
  emit(5);
  json r = page("await until(() => " + log_lines + ".includes('line 4'), 'the first lines'); window.__refuse = true;"
                "click('#qa-abort'); await until(() => $('#qa-status').dataset.state === 'failed', 'the refusal');"
                "return $('#qa-status').innerText;");
  EXPECT_NE(r.get<std::string>().find("cannot be sent"), std::string::npos) << r.dump();
  emit(3);
  r = page("await until(() => " + log_lines + ".length >= 9, 'the lines after the refusal', 20000); return " + log_lines + ";");
  EXPECT_EQ(r, json::parse(R"(["line 0","line 1","line 2","line 3","line 4","Aborting…","line 0","line 1","line 2"])"));

  // Aborted after all, the run ends as aborted and its log stays whole.
  r = page("window.__refuse = false; await window.__TW_IPC__.invoke('qa_abort', { runId: window.__runId });"
           "await until(() => $('#qa-status').dataset.kind === 'aborted', 'aborted', 60000); await sleep(300);"
           "return { status: $('#qa-status').innerText, lines: " + log_lines + ".length, errors: window.__errors };");
  EXPECT_NE(r["status"].get<std::string>().find("The QA run was aborted."), std::string::npos) << r.dump();
  EXPECT_EQ(r["lines"], 9) << r.dump();
  EXPECT_EQ(r["errors"], json::array()) << r.dump();
}

// An interview of two turns: the kickoff and its answer, then one reply and its answer.
constexpr char kTwoTurns[] = R"JS(
    type('#iv-kickoff', 'Tell me about the client.');
    click('#iv-start');
    await until(() => $$('#iv-conversation li.claude').length >= 1, 'the first answer');
    type('#iv-text', 'They sell bicycles.');
    click('#iv-send');
    await until(() => $$('#iv-conversation li.claude').length >= 2, 'the second answer');
)JS";

TEST_F(Console, InterviewConversesOverItsEventsAndAborts) {
  FakeClaude claude("interview");
  ScopedEnv path("PATH", (claude.bin().string() + ":/usr/bin:/bin").c_str());
  start("interview");
  json r = page(std::string(kTwoTurns) + R"JS(
    click('#iv-abort');
    await until(() => ['aborted', 'exited'].includes($('#iv-status').dataset.kind), 'the end', 60000);
    return { said: $$('#iv-conversation li').map((li) => li.className + ': ' + li.querySelector('.said').innerText),
             send: $('#iv-send').disabled, status: $('#iv-status').innerText };
  )JS");
  ASSERT_TRUE(r.contains("said")) << r.dump();
  const std::string said = r["said"].dump();
  EXPECT_NE(said.find("you: Tell me about the client."), std::string::npos) << said;
  EXPECT_NE(said.find("you: They sell bicycles."), std::string::npos) << said;
  EXPECT_NE(said.find("bicycles"), said.rfind("bicycles")) << "claude quoted the answer: " << said;
  EXPECT_EQ(r["send"], true);
}

// A Claude Code session log with two models.
fs::path write_session_log(const fs::path& home) {
  const fs::path sessions = home / ".claude/projects/-work-client";
  write_file(sessions / "one.jsonl",
             R"({"type":"user","timestamp":"2026-01-05T10:00:00Z","uuid":"u1","message":{"role":"user","content":"Build it"}})"
             "\n"
             R"({"type":"assistant","timestamp":"2026-01-05T10:00:30Z","uuid":"a1","requestId":"r1","message":{"id":"m1","model":"model-large","usage":{"input_tokens":1200,"output_tokens":300}}})"
             "\n"
             R"({"type":"assistant","timestamp":"2026-01-05T10:01:00Z","uuid":"a2","requestId":"r2","message":{"id":"m2","model":"model-small","usage":{"input_tokens":100,"output_tokens":50}}})"
             "\n");
  return sessions;
}

TEST_F(Console, MetricsSumsASessionFolderAndChartsTokensByModel) {
  if (!sessions()) GTEST_SKIP() << "this build has no session metrics yet";
  const fs::path sessions = write_session_log(home_.path());
  start("metrics");
  json r = page("type('#metrics-dir', " + json(sessions.string()).dump() + "); const done = await press('#metrics-run', '#metrics-result');"
                      "return { done, bars: $$('#metrics-chart rect.bar-input').length, labels: $$('#metrics-chart text.label').map((t) => t.textContent) };");
  EXPECT_EQ(r["done"]["state"], "done") << r.dump();
  EXPECT_NE(r["done"]["text"].get<std::string>().find("1,300 / 350"), std::string::npos) << r.dump();
  EXPECT_EQ(r["bars"], 3) << "two models and the legend: " << r.dump();
  EXPECT_EQ(r["labels"][0], "model-large") << r.dump();

  json outside = page("type('#metrics-dir', " + json(work_.path().string()).dump() + "); return await press('#metrics-run', '#metrics-result');");
  EXPECT_EQ(outside["state"], "failed") << outside.dump();
  EXPECT_NE(outside["text"].get<std::string>().find("NOT_A_CLAUDE_PROJECTS_DIR"), std::string::npos) << outside.dump();
}

TEST_F(Console, MetricsPickTheSessionFolderInTheHostsDialog) {
  REQUIRE_PLUGINS();
  if (!sessions()) GTEST_SKIP() << "this build has no session metrics yet";
  const fs::path sessions = write_session_log(home_.path());
  start("metrics");
  // The host's own folder dialog: dismissed, then answered.
  page("$('#metrics-result').dataset.state = 'stale'; click('#metrics-pick'); return true;");
  ASSERT_TRUE(dismiss_dialog("Choose this project's Claude Code session folder"));
  json picked = page("const el = await settled('#metrics-result'); return { state: el.dataset.state, text: el.innerText.trim() };");
  EXPECT_EQ(picked, json({{"state", "info"}, {"text", "No folder was chosen."}}));
  page("$('#metrics-result').dataset.state = 'stale'; click('#metrics-pick'); return true;");
  ASSERT_TRUE(type_into_dialog("Choose this project's Claude Code session folder", sessions.string()));
  picked = page("const el = await until(() => $('#metrics-result').dataset.state === 'done' && $('#metrics-result'), 'summary');"
                "return { dir: $('#metrics-dir').value, bars: $$('#metrics-chart rect.bar-input').length };");
  EXPECT_EQ(picked, json({{"dir", fs::canonical(sessions).string()}, {"bars", 3}}));
}

TEST_F(Console, ServicesExportAPackAndNotifyTheSigningService) {
  HttpServer signing([](const HttpTestRequest&) {
    return HttpTestResponse{200, {{"Content-Type", "application/json"}}, R"({"outcome":"SENT","maskedContact":"d***@client.example"})"};
  });
  const fs::path dest = work_ / "pack";
  fs::create_directories(dest);
  start("services");
  // A typed folder is outside what the page may read: the export asks first, whatever the folder holds.
  json r = page("type('#export-dest', " + json(dest.string()).dump() + "); const asked = await press('#export-run', '#export-result');"
                "return { asked, done: await press('#export-replace', '#export-result') };");
  EXPECT_EQ(r["asked"]["state"], "info") << r.dump();
  EXPECT_NE(r["asked"]["text"].get<std::string>().find("This folder was typed, and the console may not look into it"),
            std::string::npos) << r.dump();
  r = r["done"];
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("Wrote 2 files"), std::string::npos) << r.dump();
  EXPECT_EQ(read_file(dest / "brief/BRIEF.md"), "# Client brief\n\nGoals, audience and constraints.\n");
  EXPECT_EQ(read_file(dest / "brief/assets/notes.txt"), "Asset notes.\n");

  r = page("type('#export-text-path', '../outside.md'); await press('#export-run', '#export-result');"
           "return await press('#export-replace', '#export-result');");
  EXPECT_EQ(r["state"], "failed") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("REL_PATH_PARENT_ESCAPE"), std::string::npos) << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("../outside.md"), std::string::npos) << r.dump();

  r = page("type('#notify-origin', " + json(signing.url("/")).dump() + ".replace(/\\/$/, '')); type('#notify-token', 'sig-token-123');"
           "return await press('#notify-run', '#notify-result');");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("The invitation was sent."), std::string::npos) << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("d***@client.example"), std::string::npos) << r.dump();
  ASSERT_EQ(signing.requests().size(), 1u);
  EXPECT_EQ(signing.requests()[0].target, "/api/notify");
  EXPECT_EQ(json::parse(signing.requests()[0].body), json({{"token", "sig-token-123"}}));

  r = page("type('#notify-origin', 'ftp://example.com'); return await press('#notify-run', '#notify-result');");
  EXPECT_EQ(r["state"], "failed") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("BAD_ORIGIN"), std::string::npos) << r.dump();
}

TEST_F(Console, ExportSaysWhichFilesItWillReplaceInAPickedFolder) {
  REQUIRE_PLUGINS();
  const fs::path dest = work_ / "pack";
  fs::create_directories(dest);
  start("services");
  page("click('button[aria-label=\"Choose destination folder\"]'); return true;");
  ASSERT_TRUE(type_into_dialog("Choose where the brief pack goes", dest.string()));
  json r = page("await until(() => $('#export-dest').value, 'the picked folder'); return await press('#export-run', '#export-result');");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("No existing file was replaced."), std::string::npos) << r.dump();

  write_file(dest / "brief/BRIEF.md", "# Edited by hand\n");
  r = page("const asked = await press('#export-run', '#export-result');"
           "return { asked: asked.state, listed: $$('#export-result .replaced li').map((li) => li.innerText) };");
  EXPECT_EQ(r["asked"], "info") << r.dump();
  EXPECT_EQ(r["listed"], json::parse(R"(["brief/BRIEF.md","brief/assets/notes.txt"])")) << r.dump();
  EXPECT_EQ(read_file(dest / "brief/BRIEF.md"), "# Edited by hand\n") << "nothing is written before the person agrees";
  r = page("return { done: await press('#export-replace', '#export-result') };");
  EXPECT_EQ(r["done"]["state"], "done") << r.dump();
  EXPECT_NE(r["done"]["text"].get<std::string>().find("Replaced 2 existing files: brief/BRIEF.md, brief/assets/notes.txt."),
            std::string::npos) << r.dump();
  EXPECT_EQ(read_file(dest / "brief/BRIEF.md"), "# Client brief\n\nGoals, audience and constraints.\n");
}

TEST_F(Console, ServicesPickTheSignedAgreementAndShowItsSizeAndDigest) {
  REQUIRE_PLUGINS();
  start("services");
  // The signed agreement, picked in the host's own file dialog.
  const std::string pdf = "%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n";
  write_file(work_ / "Signed-agreement.pdf", pdf);
  page("$('#pdf-result').dataset.state = 'stale'; click('#pdf-pick'); return true;");
  ASSERT_TRUE(type_into_dialog("Choose the signed agreement PDF", (work_ / "Signed-agreement.pdf").string()));
  json r = page("const el = await settled('#pdf-result'); return { state: el.dataset.state, text: el.innerText };");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("Signed-agreement.pdf"), std::string::npos) << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find(std::to_string(pdf.size()) + " bytes"), std::string::npos) << r.dump();
  EXPECT_EQ(r["text"].get<std::string>().find("bytes ("), std::string::npos) << "a small size is said once: " << r.dump();
  const std::string digest = sh_out("sha256sum " + (work_ / "Signed-agreement.pdf").string()).substr(0, 64);
  EXPECT_NE(r["text"].get<std::string>().find(digest), std::string::npos) << r.dump();

  page("$('#pdf-result').dataset.state = 'stale'; click('#pdf-pick'); return true;");
  ASSERT_TRUE(dismiss_dialog("Choose the signed agreement PDF"));
  json dismissed = page("const el = await settled('#pdf-result'); return { state: el.dataset.state, text: el.innerText.trim() };");
  EXPECT_EQ(dismissed, json({{"state", "info"}, {"text", "No file was chosen."}}));
}

TEST_F(Console, TheRailAndAltDigitsReachEveryScreen) {
  start("settings");
  json r = page(R"JS(
    const seen = [];
    for (let n = 1; n <= 9; n++) {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: String(n), altKey: true }));
      await until(() => $('#screen').dataset.screen && $('#nav-' + $('#screen').dataset.screen).getAttribute('aria-current') === 'page' && location.hash.endsWith($('#screen').dataset.screen), 'screen ' + n);
      seen.push($('#screen').dataset.screen);
    }
    return seen;
  )JS");
  EXPECT_EQ(r, json::parse(R"(["settings","environment","library","repository","github","qa","interview","metrics","services"])"));
}

// The window's title on the display, as the dialog driver finds windows.
constexpr char kWindowTitle[] = "Tarnwick OS";

// A claude for QA that prints 5,000 stream-json lines a hundred at a time, then notes when it wrote the last
// one (milliseconds since the epoch) in `end_file` and writes its report.
fs::path write_long_claude(const fs::path& bin, const fs::path& end_file) {
  fs::create_directories(bin);
  write_file(bin / "claude", "#!/bin/sh\n"
             "if [ \"$1\" = --version ]; then echo '2.0.14 (Claude Code)'; exit 0; fi\n"
             "cat >/dev/null\n"
             "echo '{\"type\":\"system\",\"subtype\":\"init\",\"tools\":[\"Read\"]}'\n"
             "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"Read\",\"input\":{\"file_path\":\"README.md\"}}]}}'\n"
             "printf '%s\\n' '{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"# Client\\nMore\"}]}}'\n"
             "i=1\n"
             "while [ $i -le 5000 ]; do\n"
             "  printf '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Checked item %d of 5000\"}]}}\\n' $i\n"
             "  [ $((i % 100)) -eq 0 ] && sleep 0.1\n"
             "  i=$((i+1))\n"
             "done\n"
             "date +%s%3N > '" + end_file.string() + "'\n"
             "printf '# QA report\\n\\nChecked 5000 items. No findings.\\n' > QA-REPORT.md\n"
             "echo '{\"type\":\"result\",\"subtype\":\"success\"}'\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  return bin;
}

TEST_F(Console, ARailClickDuringALongQaRunIsHandledBeforeTheRunEndsAndTheRunReadsAsText) {
  const fs::path repo = make_client_repo();
  write_file(repo / "INTERNAL-TEST.md", "# Internal test\n\nPassed.\n");
  const fs::path end_file = work_ / "stream-ended";
  const fs::path bin = write_long_claude(work_ / "bin", end_file);
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  start("qa");
  json r = page(R"JS(
    const qaLog = $('#screen-qa .log');
    window.addEventListener('hashchange', () => { window.twRailAt ??= Date.now(); window.twLinesAtRail ??= qaLog.childElementCount; });
    type('#qa-path', )JS" + json(repo.string()).dump() + R"JS();
    click('#qa-start');
    await until(() => $$('#screen-qa .log li').length >= 3000, 'three thousand lines', 60000);
    const box = $('#nav-library').getBoundingClientRect();
    return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
  )JS");
  ASSERT_TRUE(r.contains("x")) << r.dump();
  // A real click on the rail, from the display, while the lines keep coming.
  ASSERT_TRUE(click_in_window(kWindowTitle, r["x"], r["y"]));
  r = page(R"JS(
    await until(() => $('#screen').dataset.screen === 'library', 'the library', 60000);
    return { at: window.twRailAt, lines: window.twLinesAtRail };
  )JS");
  ASSERT_TRUE(r.contains("at")) << r.dump();
  const json rail = r;

  r = page(R"JS(
    await go('qa');
    await until(() => $('#qa-status').dataset.kind && $('#qa-status').dataset.kind !== 'running', 'the run to end', 60000);
    await settled('#qa-report');
    const lines = $$('#screen-qa .log li');
    return { count: lines.filter((li) => li.innerText.startsWith('Checked item')).length,
             first: lines.slice(0, 3).map((li) => [li.className, li.innerText]), last: lines.at(-1).innerText,
             raw: lines.filter((li) => li.innerText.startsWith('{')).length, report: $('#qa-report').innerText };
  )JS");
  ASSERT_TRUE(fs::exists(end_file));
  const long long ended = std::stoll(read_file(end_file));
  EXPECT_LT(rail["at"].get<long long>(), ended) << "the click waited for the stream: " << rail.dump();
  EXPECT_LT(rail["lines"].get<int>(), 5000) << rail.dump();
  EXPECT_EQ(r["count"], 5000) << r.dump();
  EXPECT_EQ(r["raw"], 0) << r.dump();
  EXPECT_EQ(r["first"], json::parse(R"([["tool","Read: README.md"],["tool","→ # Client"],["stdout","Checked item 1 of 5000"]])")) << r.dump();
  EXPECT_EQ(r["last"], "Turn ended (success).") << r.dump();
  EXPECT_NE(r["report"].get<std::string>().find("Checked 5000 items."), std::string::npos) << r.dump();

  // The screenshot of the QA screen after the long run, the output's end in view; the pointer leaves the
  // rail's tooltip for the brand mark.
  ASSERT_TRUE(click_in_window(kWindowTitle, 4, 4));
  page("$('#screen').scrollTop = 0; document.activeElement?.blur(); await sleep(600); return true;");
  const fs::path png = fs::path(TW_BUILD_DIR) / "console-qa.png";
  auto shot = capture_display(png);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_GT(shot.value().not_background, 0.05) << "the screenshot is blank";
}

TEST_F(Console, ScreensShowWhatChangedElsewhereAndGitFailuresSayWhatToDoNext) {
  REQUIRE_PLUGINS();
  // Library: an unusable folder first, then Settings saves a real one.
  write_settings({{"os_repo_path", work_.path().string()}});
  const fs::path repo = make_client_repo();
  start("library");
  json r = page("return (await settled('#lib-check')).dataset.state;");
  EXPECT_EQ(r, "failed");
  const fs::path os_repo = make_os_repo();
  r = page(R"JS(
    await go('settings');
    type('#os-repo-path', )JS" + json(os_repo.string()).dump() + R"JS();
    await press('#os-repo-save', '#screen-settings .result');
    await go('library');
    await until(() => $('#lib-index').dataset.state === 'done', 'the new index');
    return { check: $('#lib-check').dataset.state, path: $('#lib-path').value, doc: !!$('#lib-index button[data-path="docs/00-start-here.md"]') };
  )JS");
  EXPECT_EQ(r, json({{"check", "done"}, {"path", os_repo.string()}, {"doc", true}})) << r.dump();

  // Repository: files written while another screen was shown are listed on return.
  r = page("await go('repository'); type('#repo-path', " + json(repo.string()).dump() + "); await press('#repo-bind-run', '#repo-bind');"
           "await settled('#repo-status'); await go('qa'); return true;");
  write_file(repo / "QA-REPORT.md", "# QA report\n");
  r = page(R"JS(
    await go('repository');
    await until(() => $('#repo-status input[data-path="QA-REPORT.md"]'), 'the new file');
    // A new branch over a changed tracked file is refused; the way out selects just the tracked changes.
    type('#repo-new-branch', 'feature-y');
    const refused = await press('#repo-create-branch', '#repo-branches');
    const next = $('#repo-branches .next p').innerText;
    click('#repo-select-tracked');
    const picked = $$('#repo-status input[type=checkbox][data-path]').filter((b) => b.checked).map((b) => b.dataset.path);
    type('#repo-message', 'Tracked change');
    await press('#repo-commit', '#repo-commit-result');
    await settled('#repo-status');
    click('#repo-create-branch');
    await until(() => $('#repo-branches li[data-branch="feature-y"] .badge'), 'feature-y current');
    return { refused: refused.state, code: $('#repo-branches .code')?.innerText, next, picked, folder: $('#repo-bind').innerText };
  )JS");
  EXPECT_EQ(r["refused"], "failed") << r.dump();
  EXPECT_EQ(r["next"], "1 tracked file has changes. Commit it under Changes, then switch. Untracked files do not block a switch.") << r.dump();
  EXPECT_EQ(r["picked"], json::array({"app.txt"})) << r.dump();
  EXPECT_NE(r["folder"].get<std::string>().find("feature-y"), std::string::npos) << "the Folder card follows the switch: " << r.dump();

  // Someone else pushes to main while this clone commits on it: the push is refused, the pull cannot
  // fast-forward, and both say what to do; the status is read again after each.
  const fs::path other = work_ / "other";
  sh(hermetic_git_command() + "clone -q " + (work_ / "client.git").string() + " " + other.string());
  write_file(other / "theirs.txt", "theirs\n");
  sh(git(other) + "add -A && " + git(other) + "commit -qm Theirs && " + git(other) + "push -q origin main");
  r = page(R"JS(
    click($('button[data-switch="main"]'));
    await until(() => $('#repo-branches li[data-branch="main"] .badge') && $('#repo-status').dataset.state === 'done', 'main');
    click('#repo-select-all');
    type('#repo-message', 'Ours');
    await press('#repo-commit', '#repo-commit-result');
    await settled('#repo-status');
    const push = await press('#repo-push', '#repo-run', 60000);
    const pushNext = $('#repo-run .next')?.innerText, pushSaid = $('#repo-run .said-lines')?.innerText;
    const pull = await press('#repo-pull', '#repo-run', 60000);
    const pullNext = $('#repo-run .next')?.innerText;
    await until(() => $('#repo-status').dataset.state === 'done' && $('#repo-status').innerText.includes('2 / 1'), 'ahead and behind', 30000);
    return { push: push.state, pushNext, pushSaid, pull: pull.state, pullCode: $('#repo-run .code').innerText, pullNext };
  )JS");
  EXPECT_EQ(r["push"], "failed") << r.dump();
  EXPECT_EQ(r["pushNext"], "The remote has commits this branch does not have yet. Pull first, then push again.") << r.dump();
  EXPECT_NE(r["pushSaid"].get<std::string>().find("[rejected]"), std::string::npos) << r.dump();
  EXPECT_EQ(r["pull"], "failed") << r.dump();
  EXPECT_EQ(r["pullCode"], "MERGE_CONFLICT") << r.dump();
  EXPECT_NE(r["pullNext"].get<std::string>().find("Pull only fast-forwards"), std::string::npos) << r.dump();
}

TEST_F(Console, AClickedDocumentOrDiffIsBroughtIntoViewInANarrowWindow) {
  REQUIRE_PLUGINS();
  const fs::path os_repo = make_os_repo();
  const fs::path repo = make_client_repo();
  write_settings({{"os_repo_path", os_repo.string()}});
  start("library");
  ASSERT_TRUE(resize_window(kWindowTitle, 1024, 640));
  const std::string in_view = "const box = (s) => $(s).closest('.card').getBoundingClientRect();"
                              "const seen = (s) => box(s).top >= 0 && box(s).top < innerHeight - 80;";
  json r = page(in_view + R"JS(
    await until(() => innerWidth <= 1024, 'the narrow window');
    await settled('#lib-index');
    const before = seen('#lib-doc');
    click($('button[data-path="templates/brief.md"]'));
    await settled('#lib-doc');
    await sleep(100);
    return { width: innerWidth, before, after: seen('#lib-doc'), top: box('#lib-doc').top, height: innerHeight };
  )JS");
  EXPECT_EQ(r["before"], false) << "the document card starts below the fold: " << r.dump();
  EXPECT_EQ(r["after"], true) << r.dump();

  r = page(in_view + "await go('repository'); type('#repo-path', " + json(repo.string()).dump() + R"JS();
    await press('#repo-bind-run', '#repo-bind');
    await settled('#repo-status');
    const before = seen('#repo-diff');
    click($('button[data-diff="app.txt"]'));
    await until(() => $('#repo-diff pre.diff'), 'the diff');
    await sleep(100);
    return { before, after: seen('#repo-diff'), top: box('#repo-diff').top };
  )JS");
  EXPECT_EQ(r["before"], false) << r.dump();
  EXPECT_EQ(r["after"], true) << r.dump();
}

TEST_F(Console, AnInterviewThatCannotStartShowsNoKickoffAsSent) {
  FakeClaude claude("interview", /*installed=*/false);
  ScopedEnv path("PATH", (claude.bin().string() + ":/usr/bin:/bin").c_str());
  start("interview");
  json r = page(R"JS(
    type('#iv-kickoff', 'Tell me about the client.');
    click('#iv-start');
    await until(() => ['failed', 'exited', 'aborted'].includes($('#iv-status').dataset.kind), 'the end', 60000);
    await until(() => !$('#iv-start').disabled, 'start again');
    return { you: $$('#iv-conversation li.you').length, said: $('#iv-conversation').innerText,
             kickoff: $('#iv-kickoff').value, answering: $('#iv-answering').hidden };
  )JS");
  EXPECT_EQ(r["you"], 0) << r.dump();
  EXPECT_NE(r["said"].get<std::string>().find("The kickoff was not sent"), std::string::npos) << r.dump();
  EXPECT_EQ(r["kickoff"], "Tell me about the client.") << r.dump();
  EXPECT_EQ(r["answering"], true) << r.dump();
}

TEST_F(Console, TheKeyboardAloneMovesIntoAScreenAndEnterRunsTheFieldsAction) {
  REQUIRE_PLUGINS();
  if (!sessions()) GTEST_SKIP() << "this build has no session metrics yet";
  const fs::path os_repo = make_os_repo();
  const fs::path repo = make_client_repo();
  const fs::path logs = write_session_log(home_.path());
  sh(git(repo) + "add -A && " + git(repo) + "commit -qm Clean");
  start("settings");
  const auto focus = [&] { return page("return [$('#screen').dataset.screen, document.activeElement.closest('.rail') ? 'rail' : document.activeElement.closest('#screen') ? 'screen' : document.activeElement.tagName];"); };
  // Alt+digit, then Tab: the Tab lands in the screen, not in the rail.
  ASSERT_TRUE(press_keys_in_window(kWindowTitle, {"Alt+4", "Tab"}));
  EXPECT_EQ(focus(), json::array({"repository", "screen"}));
  EXPECT_EQ(page("return document.activeElement.id;"), "repo-path") << "the first field after the heading";

  // Enter in a field does the field's action: bind the repository, create a branch, open the library,
  // sum the sessions.
  page("$('#repo-path').value = " + json(repo.string()).dump() + "; $('#repo-path').focus(); return true;");
  ASSERT_TRUE(press_keys_in_window(kWindowTitle, {"Return"}));
  json r = page("await until(() => $('#repo-branches').dataset.state === 'done', 'branches');"
                "$('#repo-new-branch').value = 'from-enter'; $('#repo-new-branch').focus(); return true;");
  ASSERT_EQ(r, true) << r.dump();
  ASSERT_TRUE(press_keys_in_window(kWindowTitle, {"Return"}));
  r = page("await until(() => $('#repo-branches li[data-branch=\"from-enter\"] .badge'), 'the new branch'); return true;");
  EXPECT_EQ(r, true) << r.dump();

  page("await go('library'); $('#lib-path').value = " + json(os_repo.string()).dump() + "; $('#lib-path').focus(); return true;");
  ASSERT_TRUE(press_keys_in_window(kWindowTitle, {"Return"}));
  r = page("return (await settled('#lib-index')).dataset.state;");
  EXPECT_EQ(r, "done") << r.dump();

  page("await go('metrics'); $('#metrics-dir').value = '~/.claude/projects/-work-client'; $('#metrics-dir').focus(); return true;");
  ASSERT_TRUE(press_keys_in_window(kWindowTitle, {"Return"}));
  r = page("const el = await settled('#metrics-result'); return [el.dataset.state, $('#metrics-result dd')?.innerText];");
  EXPECT_EQ(r, json::array({"done", fs::canonical(logs).string()})) << "~ is the home folder: " << r.dump();
}

// A committed repository of one file under `name`, with a bare origin beside it that has its commit.
fs::path make_plain_repo(const fs::path& work, const std::string& name) {
  const fs::path root = work / name;
  const fs::path remote = work / (name + ".git");
  write_file(root / "README.md", "# " + name + "\n");
  sh(git(root) + "init -q -b main && " + git(root) + "add -A && " + git(root) + "commit -qm First && " +
     hermetic_git_command() + "init -q --bare -b main " + remote.string() + " && " + git(root) +
     "remote add origin " + remote.string() + " && " + git(root) + "push -q -u origin main");
  return root;
}

// A git in front of the real one: `case` branches of a shell script (matched against " <arguments> ") run first.
fs::path write_git_wrapper(const fs::path& bin, const std::string& cases) {
  fs::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\ncase \" $* \" in\n" + cases + "esac\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  return bin;
}

// The export's defaults into the repository bound last, which the page may not read: a brief there, committed
// and then rewritten by hand, is only replaced on the person's yes.
TEST_F(Console, TheDefaultExportIntoTheBoundRepositoryAsksBeforeItReplacesAFile) {
  const fs::path repo = make_plain_repo(work_.path(), "client");
  write_file(repo / "brief/BRIEF.md", "# Brief\n");
  sh(git(repo) + "add -A && " + git(repo) + "commit -qm Brief");
  const std::string notes = "# Brief\n\nTwo weeks of interview notes.\n";
  write_file(repo / "brief/BRIEF.md", notes);
  start("repository");
  json r = page("type('#repo-path', " + json(repo.string()).dump() + "); await press('#repo-bind-run', '#repo-bind');"
                "await go('services'); const asked = await press('#export-run', '#export-result');"
                "return { asked, dest: $('#export-dest').value, listed: $$('#export-result .replaced li').map((li) => li.innerText),"
                "         focus: document.activeElement.id };");
  EXPECT_EQ(r["dest"], repo.string()) << r.dump();
  EXPECT_EQ(r["asked"]["state"], "info") << "the export asks first: " << r.dump();
  const std::string asked = r["asked"]["text"];
  EXPECT_NE(asked.find("The console filled this folder in from the repository bound last"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Exporting replaces any file of the same name"), std::string::npos) << asked;
  EXPECT_EQ(r["listed"], json::parse(R"(["brief/BRIEF.md","brief/assets/notes.txt"])")) << r.dump();
  EXPECT_EQ(r["focus"], "export-replace") << r.dump();
  EXPECT_EQ(read_file(repo / "brief/BRIEF.md"), notes) << "written before the person's yes";

  // Without a yes, another screen and back, then a new question: still nothing written.
  r = page("await go('qa'); await go('services'); return await press('#export-run', '#export-result');");
  EXPECT_EQ(r["state"], "info") << r.dump();
  EXPECT_EQ(read_file(repo / "brief/BRIEF.md"), notes);
  EXPECT_FALSE(fs::exists(repo / "brief/assets"));

  r = page("return await press('#export-replace', '#export-result');");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find(
                "Any file of the same name already in the folder was replaced: brief/BRIEF.md, brief/assets/notes.txt."),
            std::string::npos) << r.dump();
  EXPECT_EQ(read_file(repo / "brief/BRIEF.md"), "# Client brief\n\nGoals, audience and constraints.\n");
}

// Every folder field: "~" and "~/..." are the home folder, and a path still not absolute is refused at once,
// before anything is asked of the host or stored.
TEST_F(Console, EveryFolderFieldReadsTheHomeFolderAndRefusesARelativePath) {
  REQUIRE_PLUGINS();
  const fs::path os_repo = make_os_repo(home_.path());
  const fs::path client = make_plain_repo(home_.path(), "client");
  write_file(client / "INTERNAL-TEST.md", "# Internal test\n");
  fs::create_directories(home_ / "pack");
  start("settings");
  json r = page("type('#os-repo-path', '~/studio-os'); return await press('#os-repo-save', '#screen-settings .result');");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_EQ(settings()["os_repo_path"], os_repo.string()) << "stored as the full path";

  // Each field with its button and result area: a relative path is refused there.
  r = page(R"JS(
    const fields = [
      ['settings', '#os-repo-path', '#os-repo-save', '#screen-settings .result'],
      ['library', '#lib-path', '#lib-validate', '#lib-check'],
      ['repository', '#repo-path', '#repo-bind-run', '#repo-bind'],
      ['repository', '#clone-parent', '#clone-run', '#repo-clone'],
      ['qa', '#qa-path', '#qa-preflight-run', '#qa-preflight'],
      ['metrics', '#metrics-dir', '#metrics-run', '#metrics-result'],
      ['services', '#export-dest', '#export-run', '#export-result'],
    ];
    const seen = [];
    for (const [screen, input, button, result] of fields) {
      await go(screen);
      if (screen === 'library') await settled('#lib-index');  // its own opening of the stored folder first
      if (input === '#clone-parent') { type('#clone-url', 'https://example.invalid/x.git'); type('#clone-name', 'x'); }
      type(input, 'studio-os');
      const got = await press(button, result);
      seen.push([input, got.state, got.text.includes('studio-os is not an absolute path')]);
    }
    return seen;
  )JS");
  ASSERT_TRUE(r.is_array()) << r.dump();
  for (const json& field : r) EXPECT_EQ(field, json::array({field[0], "info", true})) << r.dump();
  EXPECT_EQ(settings()["os_repo_path"], os_repo.string()) << "a relative path is never stored";

  r = page(R"JS(
    await go('library'); type('#lib-path', '~/studio-os');
    const library = await press('#lib-validate', '#lib-check');
    await go('repository'); type('#repo-path', '~/client');
    const bound = await press('#repo-bind-run', '#repo-bind');
    await go('qa'); type('#qa-path', '~/client');
    await press('#qa-preflight-run', '#qa-preflight');
    const qa = $('#qa-preflight tr[data-key="path"]').dataset.ok;
    await go('services'); type('#export-dest', '~/pack');
    await press('#export-run', '#export-result');
    const exported = await press('#export-replace', '#export-result');
    await go('repository'); type('#clone-url', )JS" + json((home_ / "client.git").string()).dump() + R"JS(); type('#clone-parent', '~/pack'); type('#clone-name', 'copy');
    const cloned = await press('#clone-run', '#repo-clone', 60000);
    return { library, bound, qa, exported, cloned };
  )JS");
  EXPECT_NE(r["library"]["text"].get<std::string>().find("An OS repository."), std::string::npos) << r.dump();
  EXPECT_NE(r["bound"]["text"].get<std::string>().find(client.string()), std::string::npos) << r.dump();
  EXPECT_EQ(r["qa"], "true") << r.dump();
  EXPECT_EQ(r["exported"]["state"], "done") << r.dump();
  EXPECT_TRUE(fs::exists(home_ / "pack/brief/BRIEF.md"));
  EXPECT_EQ(r["cloned"]["state"], "done") << r.dump();
  EXPECT_TRUE(fs::exists(home_ / "pack/copy/README.md"));
}

TEST_F(Console, QaAndExportFollowTheRepositoryBoundLastUnlessAnotherFolderWasTyped) {
  const fs::path a = make_plain_repo(work_.path(), "client-a");
  const fs::path b = make_plain_repo(work_.path(), "client-b");
  const fs::path typed = work_ / "elsewhere";
  fs::create_directories(typed);
  start("repository");
  const auto bind = [&](const fs::path& repo) {
    return page("await go('repository'); type('#repo-path', " + json(repo.string()).dump() +
                "); return (await press('#repo-bind-run', '#repo-bind')).state;");
  };
  const std::string folders = "await go('qa'); const qa = $('#qa-path').value; await go('services');"
                              "return [qa, $('#export-dest').value];";
  ASSERT_EQ(bind(a), "done");
  EXPECT_EQ(page(folders), json::array({a.string(), a.string()}));
  ASSERT_EQ(bind(b), "done");
  EXPECT_EQ(page(folders), json::array({b.string(), b.string()})) << "both follow the new binding";

  // The export writes into the repository bound last, not into the first one.
  json r = page("await go('services'); await press('#export-run', '#export-result'); return await press('#export-replace', '#export-result');");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_TRUE(fs::exists(b / "brief/BRIEF.md"));
  EXPECT_FALSE(fs::exists(a / "brief")) << "the first client's folder was written into";

  // A folder the person typed stays through the next binding; one cleared follows again.
  page("await go('qa'); type('#qa-path', " + json(typed.string()).dump() + "); await go('services'); type('#export-dest', ''); return true;");
  ASSERT_EQ(bind(a), "done");
  EXPECT_EQ(page(folders), json::array({typed.string(), a.string()}));

  // The export's question says where its folder came from: once another folder is typed over the one filled
  // in, the folder is the person's.
  r = page("await go('services'); const filled = await press('#export-run', '#export-result');"
           "type('#export-dest', " + json(typed.string()).dump() + "); const over = await press('#export-run', '#export-result');"
           "return [filled.text, over.text];");
  ASSERT_TRUE(r.is_array()) << r.dump();
  EXPECT_NE(r[0].get<std::string>().find("The console filled this folder in from the repository bound last"), std::string::npos) << r.dump();
  EXPECT_NE(r[1].get<std::string>().find("This folder was typed"), std::string::npos) << r.dump();
}

// The web process of the app: the descendant WebKit starts for the page. Its resident memory in KiB, or -1.
long page_memory_kib(int app_pid) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    name[std::stoi(pid)] = line.substr(open + 1, close - open - 1);
    parent[std::stoi(pid)] = std::atoi(line.c_str() + close + 4);
  }
  long largest = -1;  // WebKit may keep a spare web process beside the page's
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    int up = pid;
    while (up > 1 && up != app_pid) up = parent.count(up) ? parent[up] : 0;
    if (up != app_pid) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) largest = std::max(largest, std::atol(line.c_str() + 6));
  }
  return largest;
}

// claude printing numbered lines as fast as the pipe takes them, for ten minutes unless stopped: the log
// keeps up and holds only its newest lines, the page's memory stays flat, and Abort ends the run with the
// newest lines shown.
TEST_F(Console, AFloodingQaRunKeepsTheNewestLinesInBoundedMemoryAndAbortsAtOnce) {
  const fs::path project = work_ / "flooding";
  fs::create_directories(project / ".git");
  write_file(project / "flood", "for 600 24\n");
  write_file(project / "INTERNAL-TEST.md", "# Internal test\n\nPassed.\n");
  FakeClaude claude("flood");
  ScopedEnv path("PATH", (claude.bin().string() + ":/usr/bin:/bin").c_str());
  start("qa");
  page("await sleep(2000); return true;");  // the page settles before its memory is read
  const long before = page_memory_kib(app_->pid());
  ASSERT_GT(before, 0) << "no web process found below the app";

  // Memory is read once the first lines have grown the page's heaps to their working size, and again after
  // four times as many more: what the log holds stays the same, and only a log that keeps what it no longer
  // shows grows with the lines. (Growth from an idle page depends on when the engine last collected, and
  // under load it came near any bound that such a log would pass.)
  constexpr int kWarmLines = 200000, kLines = 1000000;
  const auto lines_in_log = [&](int lines) {
    return page(R"JS(
    const log = $('#screen-qa .log');
    // Lines the log has taken: those shown and those it says it let go.
    const taken = () => $$('#screen-qa .log li:not(.note)').length + Number(log.dataset.dropped ?? 0);
    const started = Date.now();
    await until(() => taken() >= )JS" + std::to_string(lines) + R"JS(, 'lines in the log', 280000);
    await sleep(2000);  // read after the same settling each time, not mid-collection
    return { seconds: (Date.now() - started) / 1000 - 2 };
  )JS", 300s);  // about half a minute here; only a log that stopped taking lines needs the rest
  };
  json r = page(R"JS(
    type('#qa-path', )JS" + json(project.string()).dump() + R"JS();
    click('#qa-start');
    await until(() => $('#qa-start-anyway') || $('#qa-status').dataset.kind === 'running', 'the start');
    if ($('#qa-start-anyway')) click('#qa-start-anyway');
    return true;
  )JS");
  ASSERT_EQ(r, true) << r.dump();
  r = lines_in_log(kWarmLines);
  ASSERT_TRUE(r.contains("seconds")) << "the log fell behind the run: " << r.dump();
  const long warm = page_memory_kib(app_->pid());
  r = lines_in_log(kLines);
  ASSERT_TRUE(r.contains("seconds")) << "the log fell behind the run: " << r.dump();
  const long after = page_memory_kib(app_->pid());
  std::printf("[ figures ] %d lines, then %d in %.1f s; page memory %ld MiB idle, %ld MiB warm, %ld MiB after\n",
              kWarmLines, kLines, r["seconds"].get<double>(), before / 1024, warm / 1024, after / 1024);
  EXPECT_LT(after - warm, 80 * 1024) << "the page's memory grew by " << (after - warm) / 1024 << " MiB with "
                                     << kLines - kWarmLines << " more lines";

  // Every text the status shows from the click on, and what the page raised: the end's flush runs in a task
  // of its own, where a failure shows nowhere else.
  r = page(R"JS(
    const errors = [];
    const onError = (e) => errors.push(String(e.message));
    window.addEventListener('error', onError);
    const said = [];
    const watch = new MutationObserver(() => {
      const text = $('#qa-status').innerText.trim();
      if (said.at(-1) !== text) said.push(text);
    });
    watch.observe($('#qa-status'), { childList: true, subtree: true, characterData: true });
    const clicked = Date.now();
    click('#qa-abort');
    await until(() => $('#qa-status').dataset.kind === 'aborted', 'aborted', 60000);
    const seconds = (Date.now() - clicked) / 1000;
    await sleep(500);
    watch.disconnect();
    window.removeEventListener('error', onError);
    const items = $$('#screen-qa .log li');
    const lines = items.filter((li) => !li.classList.contains('note'));
    return { seconds, shown: lines.length, first: items[0].innerText, last: Number(lines.at(-1).innerText.slice(0, 10)),
             taken: Number($('#screen-qa .log').dataset.lines ?? -1), status: $('#qa-status').innerText, said, errors };
  )JS");
  // How soon is bench/console_abort_bench's to say; here only a hang fails, at the wait's minute.
  ASSERT_TRUE(r.contains("seconds")) << "the run never read as aborted: " << r.dump();
  std::printf("[ figures ] aborted shown %.2f s after the click; %d lines shown of %d taken\n",
              r["seconds"].get<double>(), r["shown"].get<int>(), r["taken"].get<int>());
  EXPECT_NE(r["status"].get<std::string>().find("The QA run was aborted."), std::string::npos) << r.dump();
  EXPECT_EQ(r["shown"], 6000) << "the log holds its last 6,000 lines: " << r.dump();
  // The run's lines are numbered from 0 and each reaches the page: the newest is shown, and the lines that came
  // are as many as its number says.
  EXPECT_EQ(r["last"].get<long>() + 1, r["taken"].get<long>()) << "the newest line shown, and every line counted: " << r.dump();
  EXPECT_NE(r["first"].get<std::string>().find("earlier lines are no longer shown"), std::string::npos) << r.dump();
  EXPECT_EQ(r["errors"], json::array()) << r.dump();
  // Until its end the aborting run says only that it is aborting, however often it is asked about.
  ASSERT_EQ(r["said"].size(), 2u) << r.dump();
  EXPECT_EQ(r["said"][0], "Aborting…") << r.dump();
  EXPECT_NE(r["said"][1].get<std::string>().find("The QA run was aborted."), std::string::npos) << r.dump();
}

// The output log itself, as a run's screen uses it at an Abort: lines drawn, a note, then the log held while
// more lines come, and flushed at the run's end. Each case sends fewer lines than the log keeps, exactly as
// many, or many more, with the log in the page or out of it (its screen not shown while the run ends).
TEST_F(Console, AHeldLogDrawsNothingUntilItsFlushShowsTheNewestLinesSentAndCountsTheRest) {
  start("qa");
  struct Case {
    int before;  // lines drawn before the hold
    int held;    // lines that come while it is held
    bool shown;  // the log is in the page while it is held and flushed
    const char* trimmed;  // how its first item counts the entries let go, when there are any
  };
  constexpr int kKeep = 6000;
  const Case cases[] = {
      {3, 5, true, nullptr},
      {3, kKeep, true, "4 earlier lines"},
      {3, 3 * kKeep + 7, true, "12,011 earlier lines"},
      {kKeep + 1, 10, false, "12 earlier lines"},  // the first flush already let one go
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " lines, then " << c.held << " held, "
                                    << (c.shown ? "in the page" : "out of the page"));
    const json r = page("const c = " + json({{"before", c.before}, {"held", c.held}, {"shown", c.shown}}).dump() + ";" +
                        R"JS(
      const { outputLog, LOG_KEEP } = await import('/console/dom.js');
      const errors = [];
      const onError = (e) => errors.push(String(e.message));
      window.addEventListener('error', onError);
      const box = document.body.appendChild(document.createElement('div'));
      const log = outputLog('held log');
      box.append(log.node);
      // Every entry in the order it came: what the log shows is the newest of these.
      const sent = [];
      const line = (text, stream) => {
        log.line({ seq: sent.length, stream, text });
        sent.push([stream === 'stderr' ? 'stderr' : 'stdout', text]);
      };
      for (let i = 0; i < c.before; i++) line('before ' + i, 'stdout');
      log.flush();
      if (!c.shown) log.node.remove();
      log.note('Aborting…');
      sent.push(['note', 'Aborting…']);
      log.hold();
      const look = () => JSON.stringify([log.node.dataset.lines, [...log.node.children].map((li) => [li.className, li.textContent])]);
      const before = look();
      for (let i = 0; i < c.held; i++) line('held ' + i, i % 3 ? 'stdout' : 'stderr');
      // Longer than the log's batches are ever apart, and two frames.
      await sleep(500);
      for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
      const drawnWhileHeld = look() !== before;
      let thrown = null;
      try {
        log.flush();
      } catch (e) {
        thrown = String(e);
      }
      box.append(log.node);
      const items = [...log.node.children];
      const trimmed = items[0]?.classList.contains('trimmed') ? items.shift() : null;
      const want = sent.slice(-LOG_KEEP);
      const at = want.findIndex(([kind, text], i) => items[i]?.className !== kind || items[i]?.textContent !== text);
      const result = {
        thrown, errors, drawnWhileHeld, shown: items.length,
        firstWrong: at < 0 ? null : { at, want: want[at], got: items[at] ? [items[at].className, items[at].textContent] : null },
        trimmed: trimmed && [trimmed.className, trimmed.textContent],
        lines: Number(log.node.dataset.lines), dropped: Number(log.node.dataset.dropped),
      };
      window.removeEventListener('error', onError);
      box.remove();
      return result;
    )JS");
    ASSERT_TRUE(r.contains("thrown")) << r.dump();
    EXPECT_EQ(r["thrown"], nullptr) << "the flush failed";
    EXPECT_EQ(r["errors"], json::array()) << "the page raised an error";
    EXPECT_EQ(r["drawnWhileHeld"], false) << "a held log drew what came";
    const int sent = c.before + 1 + c.held;  // the note among them
    const int shown = std::min(sent, kKeep);
    EXPECT_EQ(r["shown"], shown);
    EXPECT_EQ(r["firstWrong"], nullptr) << "the log does not show the newest entries sent, in order";
    EXPECT_EQ(r["lines"], c.before + c.held) << "lines that came";
    EXPECT_EQ(r["dropped"], sent - shown) << "what came and is no longer shown";
    if (c.trimmed)
      EXPECT_EQ(r["trimmed"], json::array({"note trimmed", std::string(c.trimmed) + " are no longer shown; the last 6,000 are kept."}));
    else
      EXPECT_EQ(r["trimmed"], nullptr);
  }
}

TEST_F(Console, ClaudeIsAnsweringShowsOnlyWhileAnInterviewWaitsAndNothingHiddenShows) {
  FakeClaude claude("interview");
  ScopedEnv path("PATH", (claude.bin().string() + ":/usr/bin:/bin").c_str());
  start("interview");
  json r = page(R"JS(
    const shown = (el) => getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
    const before = shown($('#iv-answering'));
    // Every screen: an element marked hidden takes no room, whatever its class says.
    const leaks = [];
    for (const id of ['settings', 'environment', 'library', 'repository', 'github', 'qa', 'interview', 'metrics', 'services']) {
      await go(id);
      for (const el of $$('#screen [hidden]')) if (getComputedStyle(el).display !== 'none') leaks.push(id + ': ' + (el.id || el.className));
    }
    await go('interview');
    // Each time it shows: what was said by then. (An answer quicker than the call that sent the message
    // leaves nothing to wait for, and it stays hidden.)
    const seen = [];
    new MutationObserver(() => {
      if (shown($('#iv-answering'))) seen.push({ you: $$('#iv-conversation li.you').length, claude: $$('#iv-conversation li.claude').length });
    }).observe($('#iv-answering'), { attributes: true });
)JS" + std::string(kTwoTurns) + R"JS(
    await sleep(200);
    return { before, leaks, seen, after: shown($('#iv-answering')) };
  )JS");
  EXPECT_EQ(r["before"], false) << r.dump();
  EXPECT_EQ(r["leaks"], json::array()) << r.dump();
  EXPECT_EQ(r["after"], false) << "shown with every message answered: " << r.dump();
  for (const json& when : r["seen"])
    EXPECT_LT(when["claude"].get<int>(), when["you"].get<int>()) << "shown with nothing to wait for: " << r.dump();
}

// A push that spends its first seconds in the checks before git (the branch list is slow here), then in a
// hook that would take a long time: Cancel pressed during the checks waits, says so, and lands once git runs.
TEST_F(Console, CancelDuringThePushChecksWaitsAndLandsOnceGitRuns) {
  const fs::path repo = make_plain_repo(work_.path(), "client");
  write_file(repo / "README.md", "# client\n\nMore.\n");
  sh(git(repo) + "commit -qam Second");
  write_file(repo / ".git/hooks/pre-push", "#!/bin/sh\nsleep 30\n");
  fs::permissions(repo / ".git/hooks/pre-push", fs::perms::owner_all);
  const fs::path bin = write_git_wrapper(work_ / "bin", "  *\" for-each-ref \"*) sleep 3;;\n");
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  start("repository");
  json r = page("type('#repo-path', " + json(repo.string()).dump() + R"JS(); await press('#repo-bind-run', '#repo-bind');
    await settled('#repo-branches', 60000);
    $('#repo-run').dataset.state = 'stale';
    click('#repo-push');
    await until(() => !$('#repo-cancel').disabled, 'cancel enabled');
    click('#repo-cancel');
    const waiting = await until(() => /Waiting to cancel/.test($('#repo-run').innerText) && $('#repo-run').innerText, 'the wait to be said', 2500)
      .catch((e) => String(e));
    const el = await settled('#repo-run', 60000);
    return { waiting, state: el.dataset.state, text: el.innerText, log: $$('#screen-repository .log li').map((li) => li.innerText) };
  )JS");
  EXPECT_NE(r["waiting"].get<std::string>().find("Waiting to cancel"), std::string::npos) << r.dump();
  EXPECT_EQ(r["state"], "info") << r.dump();
  EXPECT_EQ(r["text"].get<std::string>().rfind("Cancelled.", 0), 0u) << r.dump();
  EXPECT_EQ(sh_out(git(work_ / "client.git") + "log -1 --format=%s main"), "First\n") << "the push went through";
}

TEST_F(Console, TextsSayWhatHappenedAndCloneProgressShowsItsLastState) {
  REQUIRE_PLUGINS();
  const fs::path remote = make_plain_repo(work_.path(), "source");
  const fs::path bin = write_git_wrapper(
      work_ / "bin", "  *\" clone \"*) printf 'Receiving objects:  50%% (1/2)\\rReceiving objects: 100%% (2/2), done.\\n' >&2;;\n");
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  start("settings");
  // Nothing stored, nothing typed: saving says no folder is set, not that one was cleared.
  json r = page("type('#os-repo-path', '  '); return await press('#os-repo-save', '#screen-settings .result');");
  EXPECT_EQ(r["state"], "info") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("No OS repository folder is set."), std::string::npos) << r.dump();

  r = page(R"JS(
    await go('repository');
    const empty = await press('#clone-run', '#repo-clone');
    type('#clone-url', )JS" + json((work_ / "source.git").string()).dump() + R"JS();
    const noParent = await press('#clone-run', '#repo-clone');
    type('#clone-parent', )JS" + json(work_.path().string()).dump() + R"JS();
    type('#clone-name', 'copy');
    const cloned = await press('#clone-run', '#repo-clone', 60000);
    return { empty, noParent, cloned: cloned.state, log: $$('#screen-repository .log li').map((li) => li.textContent) };
  )JS");
  EXPECT_EQ(r["empty"]["state"], "info") << r.dump();
  EXPECT_NE(r["empty"]["text"].get<std::string>().find("Enter the URL of the repository to clone."), std::string::npos) << r.dump();
  EXPECT_EQ(r["noParent"]["state"], "info") << r.dump();
  EXPECT_NE(r["noParent"]["text"].get<std::string>().find("Choose the parent folder the clone goes into."), std::string::npos) << r.dump();
  EXPECT_EQ(r["cloned"], "done") << r.dump();
  EXPECT_NE(std::find(r["log"].begin(), r["log"].end(), "Receiving objects: 100% (2/2), done."), r["log"].end()) << r.dump();
  EXPECT_EQ(r["log"].dump().find("\\r"), std::string::npos) << r.dump();

  // Disconnecting with no account connected removes nothing, and says so.
  r = page("await go('github'); await settled('#gh-identity'); return await press('#gh-disconnect', '#gh-identity');");
  EXPECT_EQ(r["state"], "done") << r.dump();
  EXPECT_NE(r["text"].get<std::string>().find("Not connected: no token was stored on this machine, so nothing was removed."),
            std::string::npos) << r.dump();
}

}  // namespace
}  // namespace tw::test
