// Pull, push, clone and cancel: the pure rules, then real git against a loopback smart-HTTP server that
// demands Basic authentication, answered through the credential prompt.
#include "commands/git/git_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "app/github_account.h"
#include "app/service_endpoints.h"
#include "app/settings_store.h"
#include "base/text.h"
#include "commands/git/git_commands.h"
#include "commands/git/git_commit.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/git_setup.h"
#include "support/git_http_server.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace tw::commands::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const app::GithubEndpoints kGithub = app::compiled_in_service_endpoints().github;
const std::string kBadRunId = "That run id is not usable: letters, digits, - and _ only, up to 64 characters.";

TEST(GitRunId, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'a'), true}, {"run-1_A", true},      {std::string(65, 'a'), false},
      {"", false},                  {"run.1", false},       {"r\xc3\xa9", false},
      {"run 1", false},             {"run/1", false},
  };
  for (const auto& [id, ok] : cases) {
    auto r = parse_git_run_id(id);
    EXPECT_EQ(r.ok(), ok) << id;
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, GitErrorCode::InvalidArgument);
      EXPECT_EQ(r.error().message, kBadRunId);
    }
  }
  EXPECT_EQ(git_event_name("run-1"), "git://line/run-1");
}

TEST(ParseRepoUrl, AcceptedUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      {"  https://github.com/o/r \t", "https://github.com/o/r"},
      {"ssh://git@github.com:22/o/r.git", "ssh://git@github.com:22/o/r.git"},
      {"ssh://host/r", "ssh://host/r"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"/srv/git/r.git", "/srv/git/r.git"},
      {"//srv/git/r.git", "//srv/git/r.git"},
  };
  for (const auto& [url, accepted] : cases) {
    auto r = parse_repo_url(url, kGithub);
    ASSERT_TRUE(r.ok()) << url << ": " << r.error().message;
    EXPECT_EQ(*r, accepted);
  }
  // Plain http only for a test's loopback web host, and only there.
  const app::GithubEndpoints loopback{"http", "127.0.0.1", "127.0.0.1", 4567, "id"};
  EXPECT_TRUE(parse_repo_url("http://127.0.0.1:4567/r.git", loopback).ok());
  EXPECT_FALSE(parse_repo_url("http://127.0.0.1:4568/r.git", loopback).ok());
  EXPECT_FALSE(parse_repo_url("http://x@127.0.0.1:4567/r.git", loopback).ok());
  EXPECT_FALSE(parse_repo_url("http://127.0.0.1:4567/r.git", kGithub).ok());
  const std::string exact = "https://h/" + std::string(2048 - 10, 'a');
  EXPECT_TRUE(parse_repo_url(exact, kGithub).ok());
  EXPECT_FALSE(parse_repo_url(exact + "a", kGithub).ok());
}

TEST(ParseRepoUrl, ALongUrlIsRefusedWithItsStart) {
  auto r = parse_repo_url("https://h/" + std::string(1 << 20, 'a'), kGithub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "repository URL \"https://h/" + std::string(kMaxQuotedBytes - 10, 'a') +
                                   "\"\u2026 is not usable: it is longer than 2048 bytes.");
}

TEST(ParseRepoUrl, RefusedUrls) {
  const std::string space = "it contains whitespace or a control character";
  const std::string understood = "only https://, ssh://, user@host:path and an absolute local path are understood";
  const std::pair<std::string, std::string> cases[] = {
      {"", "it is empty"},
      {"  ", "it is empty"},
      {"https://github.com/o r", space},
      {"https://github.com/o\x01r", space},
      {"https://github.com/o\xc2\xa0r", space},
      {"https://a b::c", space},
      {"-uhttps://x", "a URL starting with - reads as an option"},
      {"ext::sh -c x", space},
      {"ext::sh", "`::` is git's transport-helper syntax, which can name a program to run"},
      {"https://", "it has no host"},
      {"https:///o/r", "it has no host"},
      {"https://user@github.com/o/r", "a user name or password in the URL would be stored with the remote"},
      {"https://user:pw@github.com/o/r", "a user name or password in the URL would be stored with the remote"},
      {"ssh://git@/r", "it has no host"},
      {"ssh:///r", "it has no host"},
      {"github.com:o/r", understood},
      {"git@github.com:", understood},
      {"git@a/b:o/r", understood},
      {"@host:r", understood},
      {"file:///srv/r", understood},
      {"http://github.com/o/r", understood},
      {"HTTPS://github.com/o/r", understood},
      {"C:/repos/r", understood},
      {"relative/path", understood},
  };
  for (const auto& [url, reason] : cases) {
    auto r = parse_repo_url(url, kGithub);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind, proc::ProcErrorKind::InvalidArgument);
    const std::string shown = std::string(base::trim(url));
    EXPECT_EQ(r.error().message, "repository URL " + base::quoted(shown) + " is not usable: " + reason + ".") << url;
  }
}

// The authority of a clone URL reaches to its first "/"; what stands in it is git's to read.
TEST(ParseRepoUrl, OddSpellings) {
  const std::string understood = "only https://, ssh://, user@host:path and an absolute local path are understood";
  const std::string user = "a user name or password in the URL would be stored with the remote";
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com?x/o/r", ""},
      {"https://github.com:abc/o", ""},
      {"https://[fe80:1]/o", ""},
      {"https://?/o", ""},
      {"https://host", ""},
      {"ssh://a@b@host/r", ""},
      {"ssh://host", ""},
      {"https://x?@github.com/o/r", user},
      {"https://@/o", user},
      {"ssh://host@/r", "it has no host"},
      {"https:github.com/o", understood},
      {"SSH://host/r", understood},
  };
  for (const auto& [url, reason] : cases) {
    auto r = parse_repo_url(url, kGithub);
    EXPECT_EQ(r.ok(), reason.empty()) << url;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "repository URL " + base::quoted(url) + " is not usable: " + reason + ".");
    }
  }
  const app::GithubEndpoints loopback{"http", "127.0.0.1", "127.0.0.1", 4567, "id"};
  EXPECT_TRUE(parse_repo_url("http://127.0.0.1:4567?x/r", loopback).ok());
  EXPECT_FALSE(parse_repo_url("HTTP://127.0.0.1:4567/r", loopback).ok());
}

TEST(CloneFolderName, OneNameOnly) {
  const std::string path_msg = "The folder to clone into must be a single name, not a path.";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"repo", "repo"},       {"  repo \t", "repo"}, {"repo/", "repo/"},  {"repo//", "repo//"},
      {"repo/.", "repo/."},   {"a/b", std::nullopt}, {"./repo", std::nullopt},
  };
  for (const auto& [name, accepted] : cases) {
    auto r = parse_clone_folder_name(name);
    if (accepted) {
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().message;
      EXPECT_EQ(*r, *accepted);
    } else {
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error().message, path_msg);
    }
  }
  for (const std::string name : {"..", "-x", ""}) {
    auto r = parse_clone_folder_name(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code, GitErrorCode::InvalidArgument);
    EXPECT_TRUE(r.error().message.starts_with("path ")) << r.error().message;
  }
}

TEST(StreamedRequest, HelpersOffOnlyWithAPrompt) {
  auto with = streamed_request(op::push("origin", "main", true), "/tmp", proc::AskpassSetup{"/bin/ask", "tok"});
  EXPECT_EQ(with.args, (std::vector<std::string>{"--no-pager", "-c", "credential.helper=", "push", "--set-upstream",
                                                 "--end-of-options", "origin", "main"}));
  EXPECT_EQ(with.timeout, std::chrono::seconds(900));
  ASSERT_TRUE(with.askpass);
  EXPECT_EQ(with.askpass->token, "tok");
  auto without = streamed_request(op::pull("origin", "main"), "/tmp", std::nullopt);
  EXPECT_EQ(without.args[1], "pull");
  EXPECT_FALSE(without.askpass);
}

TEST(GitRunRegistryTest, ANewerRunUnderTheIdSurvivesTheOlderOnesEnd) {
  GitRunRegistry registry;
  auto older = proc::new_proc_control();
  auto newer = proc::new_proc_control();
  registry.enter("dup", older);
  registry.enter("dup", newer);
  registry.leave("dup", older);
  EXPECT_EQ(registry.find("dup"), newer);
  ASSERT_TRUE(cancel_step(registry, "dup").value());
  EXPECT_TRUE(newer->cancelled());
  EXPECT_FALSE(older->cancelled());
  registry.leave("dup", newer);
  EXPECT_EQ(registry.size(), 0u);
}

// The registry entry goes with its run however the run ends, an exception included.
TEST(GitRunRegistryTest, TheEntryGoesWithItsRunHoweverItEnds) {
  GitRunRegistry registry;
  auto control = proc::new_proc_control();
  try {
    const RegisteredRun registered(registry, "run-throws", control);
    ASSERT_EQ(registry.find("run-throws"), control);
    throw std::runtime_error("the run failed abnormally");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(registry.find("run-throws"), nullptr);
  EXPECT_FALSE(cancel_step(registry, "run-throws").value());
  EXPECT_FALSE(control->cancelled());
}

class CollectingSink final : public proc::OutputLineSink {
 public:
  void on_line(const proc::ProcLine& line) override { lines.push_back(line.text); }
  std::vector<std::string> lines;
};

TEST(KeptStderrTest, KeepsGitsLastWordsAndABoundedTail) {
  auto next = std::make_shared<CollectingSink>();
  KeptStderr kept(next);
  std::uint64_t seq = 0;
  const auto err = [&](std::string text) { kept.on_line({seq++, proc::ProcStream::Stderr, std::move(text)}); };
  EXPECT_EQ(kept.last_words(), "");
  err("hint: only a hint");
  EXPECT_EQ(kept.last_words(), "hint: only a hint");  // nothing else: the last line with text
  err(" ! [rejected] main -> main (fetch first)");
  err("error: failed to push some refs to 'x'");
  kept.on_line({seq++, proc::ProcStream::Stdout, "an output line"});
  err("hint: Updates were rejected because the remote contains work");
  err("   ");
  EXPECT_EQ(kept.last_words(), "error: failed to push some refs to 'x'");
  EXPECT_EQ(kept.said(),
            "hint: only a hint\n ! [rejected] main -> main (fetch first)\nerror: failed to push some refs to 'x'\n"
            "hint: Updates were rejected because the remote contains work\n");
  EXPECT_EQ(next->lines.size(), 6u);  // every line is handed on

  // The oldest lines go first; the newest stays even when it alone is over the limit.
  for (int i = 0; i < 100; ++i) err(std::string(1000, 'a') + std::to_string(i));
  const std::string said = kept.said();
  EXPECT_LE(said.size(), kKeptStderrBytes);
  EXPECT_TRUE(said.ends_with(std::string(1000, 'a') + "99\n"));
  EXPECT_EQ(said.find("fetch first"), std::string::npos);
  err(std::string(kKeptStderrBytes + 10, 'b'));
  EXPECT_EQ(kept.said(), std::string(kKeptStderrBytes + 10, 'b') + "\n");
}

TEST(GitCancelCommand, UnknownIdIsFalseAndABadIdIsRefused) {
  auto unknown = runtime::block_on(git_cancel({nullptr, {{"runId", "run-never"}}}));
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.json_text, "false");
  auto bad = runtime::block_on(git_cancel({nullptr, {{"runId", "run.1"}}}));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json_text, R"({"code":"INVALID_ARGUMENT","message":")" + kBadRunId + R"("})");
}

// ---- real git against the loopback server

using test::git;
using test::shell_quote;

std::string sh(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

// Processes whose working folder lies in `folder` (what a run leaves behind).
std::vector<int> processes_in(const fs::path& folder) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    if (!link_ec && cwd.native().starts_with(folder.native())) found.push_back(std::stoi(name));
  }
  return found;
}

class GitStream : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "served");
    fs::create_directories(root / "work");
    fs::create_directories(root / "app");
    const fs::path seed = root / "seed";
    fs::create_directories(seed);
    git(seed, "init -q");
    test::write_file(seed / "README.md", "hello\n");
    git(seed, "add README.md");
    git(seed, "commit -q -m initial");
    sh("git clone -q --bare " + shell_quote(seed) + " " + shell_quote(root / "served" / "r.git"));
    app->executable = TW_TEST_ASKPASS;
    connect("gho_token");
  }

  void connect(const std::string& token) {
    credentials.put(app::kGithubCredentialService, "octo", token);
    app->store()->set(app::kGithubIdentityKey, {{"login", "octo"}, {"avatarUrl", ""}, {"scopes", {"repo"}}});
  }

  app::GithubEndpoints web_host_of(const test::GitHttpServer& s) const {
    return {"http", "127.0.0.1", "127.0.0.1", static_cast<std::uint16_t>(s.port()), "client"};
  }
  StreamContext context(const test::GitHttpServer& s) { return {app, credentials, web_host_of(s), git_run_registry()}; }

  // A clone made through the command's own path.
  fs::path cloned(const std::string& name) {
    auto r = clone_step(context(server), server.url("r.git"), (root / "work").string(), name, "run-setup-" + name);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return root / "work" / name;
  }

  std::vector<nlohmann::json> lines_of(const std::string& run_id) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app->events())
      if (e.name == git_event_name(run_id)) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }

  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  // A helper in the user's configuration that would keep whatever it is given.
  test::HermeticGitEnv git_env{root / "home", root / "gitconfig",
                               "[init]\n\tdefaultBranch = main\n[user]\n\tname = Tester\n\temail = t@example.com\n"
                               "[credential]\n\thelper = store --file " + (root / "stored-creds").string() + "\n"};
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>(root / "app");
  platform::MemoryCredentialStore credentials;
  test::GitHttpServer server{{root / "served", "x-access-token", "gho_token", 0ms}};
};

TEST_F(GitStream, CloneAnswersThePromptAndStreamsProgress) {
  auto r = clone_step(context(server), "  " + server.url("r.git") + " ", (root / "work").string(), " r ", "run-clone");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(to_json(*r).dump(), R"({"root":")" + (root / "work" / "r").string() + R"("})");
  EXPECT_TRUE(fs::exists(root / "work" / "r" / "README.md"));

  const auto lines = lines_of("run-clone");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["seq"], 0);
  bool cloning = false;
  for (const auto& l : lines) cloning = cloning || l["text"].get<std::string>().starts_with("Cloning into 'r'");
  EXPECT_TRUE(cloning) << lines.size();

  bool authorized = false;
  for (const auto& req : server.requests()) authorized = authorized || req.authorized;
  EXPECT_TRUE(authorized);
  // The user's helper never saw the token, and the clone's remote carries none.
  EXPECT_FALSE(fs::exists(root / "stored-creds"));
  EXPECT_EQ(git(root / "work" / "r", "remote get-url origin"), server.url("r.git") + "\n");
  EXPECT_EQ(git_run_registry().find("run-clone"), nullptr);
}

TEST_F(GitStream, PushSetsTheUpstreamOnlyWhenThereIsNone) {
  const fs::path repo = cloned("r");
  test::write_file(repo / "a.txt", "a\n");
  git(repo, "add a.txt");
  git(repo, "commit -q -m a");
  auto tracked = push_step(context(server), repo.string(), "run-push-1");
  ASSERT_TRUE(tracked.ok()) << tracked.error().message;
  EXPECT_EQ(to_json(*tracked).dump(), R"({"branch":"main","setUpstream":false})");

  git(repo, "switch -q -c feature");
  auto fresh = push_step(context(server), repo.string(), "run-push-2");
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(to_json(*fresh).dump(), R"({"branch":"feature","setUpstream":true})");
  EXPECT_EQ(git(repo, "rev-parse --abbrev-ref feature@{upstream}"), "origin/feature\n");
  auto again = push_step(context(server), repo.string(), "run-push-3");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_FALSE(again->set_upstream);
  EXPECT_FALSE(lines_of("run-push-2").empty());
  EXPECT_EQ(git(root / "served" / "r.git", "log -1 --format=%s main"), "a\n");
  EXPECT_FALSE(fs::exists(root / "stored-creds"));
}

TEST_F(GitStream, PullBringsInTheRemoteCommit) {
  const fs::path mine = cloned("mine");
  const fs::path theirs = cloned("theirs");
  test::write_file(theirs / "b.txt", "b\n");
  git(theirs, "add b.txt");
  git(theirs, "commit -q -m b");
  ASSERT_TRUE(push_step(context(server), theirs.string(), "run-theirs").ok());

  auto r = pull_step(context(server), mine.string(), "run-pull");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(to_json(*r).dump(), R"({"branch":"main","setUpstream":false})");
  EXPECT_TRUE(fs::exists(mine / "b.txt"));
  EXPECT_FALSE(lines_of("run-pull").empty());
}

TEST_F(GitStream, AWrongTokenIsAuthFailed) {
  const fs::path repo = cloned("r");
  connect("gho_wrong");
  test::write_file(repo / "a.txt", "a\n");
  git(repo, "add a.txt");
  git(repo, "commit -q -m a");
  auto r = push_step(context(server), repo.string(), "run-wrong");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::AuthFailed) << r.error().message;
  bool wrong_sent = false;
  for (const auto& req : server.requests()) wrong_sent = wrong_sent || req.credentials == "x-access-token:gho_wrong";
  EXPECT_TRUE(wrong_sent);
}

TEST_F(GitStream, TheTokenGoesOnlyToTheWebHost) {
  const fs::path repo = cloned("r");
  test::GitHttpServer other{{root / "served", "x-access-token", "gho_token", 0ms}};
  git(repo, "remote set-url origin " + other.url("r.git"));
  // The web host is `server`; the origin is `other`: no prompt, so git cannot authenticate there.
  auto r = pull_step(context(server), repo.string(), "run-elsewhere");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::AuthFailed) << r.error().message;
  ASSERT_FALSE(other.requests().empty());
  for (const auto& req : other.requests()) EXPECT_EQ(req.credentials, "") << req.target;
}

TEST_F(GitStream, UnusableTokensLeaveThePromptOut) {
  const StreamContext ctx = context(server);
  const std::string url = server.url("r.git");
  ASSERT_TRUE(askpass_for_run(ctx, url));
  EXPECT_EQ(askpass_for_run(ctx, url)->program, fs::path(TW_TEST_ASKPASS));
  for (const std::string& token : std::vector<std::string>{"gho to", "gho\n", "", std::string(513, 't'), "caf\xc3\xa9"}) {
    connect(token);
    EXPECT_FALSE(askpass_for_run(ctx, url)) << token.size();
  }
  connect(std::string(512, 't'));
  EXPECT_TRUE(askpass_for_run(ctx, url));
  EXPECT_FALSE(askpass_for_run(ctx, "https://github.com/o/r"));
  credentials.read_error = "locked";
  EXPECT_FALSE(askpass_for_run(ctx, url));
  credentials.read_error.reset();
  app->executable.reset();
  EXPECT_FALSE(askpass_for_run(ctx, url));
}

TEST_F(GitStream, ASlowPushIsCancelledWithEverythingItStarted) {
  test::GitHttpServer slow{{root / "served", "x-access-token", "gho_token", 60s}};
  const fs::path repo = cloned("r");
  git(repo, "remote set-url origin " + slow.url("r.git"));
  test::write_file(repo / "a.txt", "a\n");
  git(repo, "add a.txt");
  git(repo, "commit -q -m a");

  auto push = std::async(std::launch::async, [&] { return push_step(context(slow), repo.string(), "run-slow"); });
  auto uploading = [&] {
    for (const auto& req : slow.requests())
      if (req.authorized && req.target.ends_with("/git-receive-pack")) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !uploading(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(uploading());

  const auto cancelled_at = std::chrono::steady_clock::now();
  auto cancelled = runtime::block_on(git_cancel({app, {{"runId", "run-slow"}}}));
  EXPECT_EQ(cancelled.json_text, "true");
  ASSERT_EQ(push.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  auto r = push.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::Killed) << r.error().message;
  EXPECT_EQ(git_run_registry().find("run-slow"), nullptr);
  EXPECT_TRUE(processes_in(repo).empty());
  for (int i = 0; i < 100 && slow.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slow.open_connections(), 0);
}

TEST_F(GitStream, AnOlderRunEndingLeavesTheNewerRunUnderItsIdCancellable) {
  auto older_server = std::make_unique<test::GitHttpServer>(
      test::GitHttpOptions{root / "served", "x-access-token", "gho_token", 60s});
  test::GitHttpServer newer_server{{root / "served", "x-access-token", "gho_token", 60s}};
  const fs::path older_repo = cloned("older");
  const fs::path newer_repo = cloned("newer");
  const auto uploading = [](const test::GitHttpServer& s) {
    for (const auto& req : s.requests())
      if (req.authorized && req.target.ends_with("/git-receive-pack")) return true;
    return false;
  };
  const auto start_push = [&](const fs::path& repo, const test::GitHttpServer& s) {
    git(repo, "remote set-url origin " + s.url("r.git"));
    test::write_file(repo / (repo.filename().string() + ".txt"), "x\n");
    git(repo, "add .");
    git(repo, "commit -q -m x");
    const StreamContext ctx = context(s);
    auto run = std::async(std::launch::async, [ctx, repo] { return push_step(ctx, repo.string(), "run-dup"); });
    for (int i = 0; i < 1000 && !uploading(s); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(uploading(s));
    return run;
  };
  auto older = start_push(older_repo, *older_server);
  auto newer = start_push(newer_repo, newer_server);

  older_server.reset();  // the older push fails on its own and leaves
  ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(older.get().ok());
  EXPECT_EQ(newer.wait_for(0s), std::future_status::timeout);

  EXPECT_EQ(runtime::block_on(git_cancel({app, {{"runId", "run-dup"}}})).json_text, "true");
  ASSERT_EQ(newer.wait_for(2s), std::future_status::ready);
  auto r = newer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::Killed);
  EXPECT_EQ(runtime::block_on(git_cancel({app, {{"runId", "run-dup"}}})).json_text, "false");
}

TEST_F(GitStream, RefusalsBeforeGitRuns) {
  const fs::path detached = cloned("detached");
  git(detached, "remote remove origin");
  git(detached, "switch -q --detach");
  auto pull = pull_step(context(server), detached.string(), "run-a");
  ASSERT_FALSE(pull.ok());
  EXPECT_EQ(pull.error().code, GitErrorCode::DetachedHead);
  EXPECT_EQ(pull.error().message, "This repository is not on a branch, so there is nothing to pull into.");

  git(detached, "switch -q main");
  auto push = push_step(context(server), detached.string(), "run-b");
  ASSERT_FALSE(push.ok());
  EXPECT_EQ(push.error().code, GitErrorCode::NoRemote);
  EXPECT_EQ(push.error().message, "This repository has no origin remote, so there is nowhere to push to.");

  git(detached, "remote add origin " + server.url("r.git"));
  git(detached, "switch -q -c caf\xc3\xa9");
  auto odd = push_step(context(server), detached.string(), "run-c");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().code, GitErrorCode::InvalidArgument);
  EXPECT_TRUE(odd.error().message.starts_with("branch or revision \"caf\xc3\xa9\" is not usable")) << odd.error().message;

  auto bad_id = pull_step(context(server), detached.string(), "run.1");
  EXPECT_EQ(bad_id.error().message, kBadRunId);
  EXPECT_TRUE(lines_of("run-a").empty() && lines_of("run-b").empty() && lines_of("run-c").empty());
}

// Each refusal before git runs in its command's own words: the branch test comes before the origin test.
TEST_F(GitStream, PullAndPushRefuseADetachedHeadAndAMissingOriginInTheirOwnWords) {
  const fs::path detached = cloned("detached-with-origin");
  git(detached, "switch -q --detach");
  const fs::path no_origin = cloned("branch-without-origin");
  git(no_origin, "remote remove origin");
  using Step = Result<GitPushResult, GitError> (*)(const StreamContext&, std::string_view, std::string_view);
  struct Case {
    Step step;
    fs::path repo;
    GitErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {pull_step, detached, GitErrorCode::DetachedHead,
       "This repository is not on a branch, so there is nothing to pull into."},
      {push_step, detached, GitErrorCode::DetachedHead,
       "This repository is not on a branch, so there is nothing to push."},
      {pull_step, no_origin, GitErrorCode::NoRemote,
       "This repository has no origin remote, so there is nowhere to pull from."},
      {push_step, no_origin, GitErrorCode::NoRemote,
       "This repository has no origin remote, so there is nowhere to push to."},
  };
  const std::size_t requests = server.requests().size();
  for (const Case& c : cases) {
    auto r = c.step(context(server), c.repo.string(), "run-refused");
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().code, c.code) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_TRUE(lines_of("run-refused").empty());
}

// A smart-HTTP server that advertises a bare repository's refs for a push, then resets the connection its pack
// arrives on.
class ResettingServer {
 public:
  explicit ResettingServer(fs::path bare) : bare_(std::move(bare)) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/r.git"; }

 private:
  void serve(int fd) {
    while (auto request = test::read_http_request(fd, listener_.stopping())) {
      if (request->method == "POST") {
        const ::linger reset{1, 0};  // closed with a reset, not an orderly end
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return;
      }
      const std::string body = "001f# service=git-receive-pack\n0000" +
                               sh("git receive-pack --stateless-rpc --advertise-refs " + shell_quote(bare_));
      test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-receive-pack-advertisement\r\n"
                         "Cache-Control: no-cache\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                         body);
    }
  }

  fs::path bare_;
  test::LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

// A failure's message quotes the line that says what failed, and its code comes from git's own words: not from
// git's lists of paths, nor from what a hook printed.
TEST_F(GitStream, FailuresQuoteWhatFailedInGitsOwnWords) {
  const auto commit_in = [&](const fs::path& repo, const std::string& file, const std::string& text) {
    test::write_file(repo / file, text);
    git(repo, "add " + shell_quote(file));
    git(repo, "commit -q -m " + shell_quote(file));
  };
  const auto clone_of = [&](const fs::path& bare, const std::string& name) {
    sh("git clone -q " + shell_quote(bare) + " " + shell_quote(root / name));
    return root / name;
  };
  const auto hook = [](const fs::path& repo, const std::string& name, const std::string& script) {
    test::write_file(repo / ".git" / "hooks" / name, "#!/bin/sh\n" + script);
    fs::permissions(repo / ".git" / "hooks" / name, fs::perms::owner_all);
  };
  const auto stand_in_ssh = [&](const std::string& name, const std::string& says) {
    const fs::path path = root / name;
    test::write_file(path, "#!/bin/sh\nprintf '%s\\n' " + shell_quote(says) + " >&2\nexit 255\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };

  // A local bare remote one commit ahead of the clones that pull from it or push to it.
  const fs::path bare = root / "local.git";
  sh("git clone -q --bare " + shell_quote(root / "served" / "r.git") + " " + shell_quote(bare));
  const fs::path ahead = clone_of(bare, "ahead");
  const fs::path behind = clone_of(bare, "behind");
  const fs::path changed = clone_of(bare, "changed");
  const fs::path odd_name = clone_of(bare, "odd-name");
  const fs::path untracked = clone_of(bare, "untracked");
  commit_in(ahead, "docs/Authentication failed.md", "first\n");
  git(ahead, "push -q origin main");
  git(odd_name, "pull -q --ff-only origin main");
  commit_in(ahead, "README.md", "theirs\n");
  commit_in(ahead, "docs/Authentication failed.md", "theirs\n");
  commit_in(ahead, "theirs.txt", "theirs\n");
  git(ahead, "push -q origin main");
  commit_in(behind, "mine.txt", "mine\n");
  test::write_file(changed / "README.md", "local work\n");
  test::write_file(odd_name / "docs" / "Authentication failed.md", "local work\n");
  test::write_file(untracked / "theirs.txt", "local work\n");

  // A pre-push hook whose log mentions a refused connection: once refusing the push, once letting a push go
  // that the remote then rejects.
  const std::string lint_log = "echo 'lint server at 127.0.0.1:9 is down (Connection refused)' >&2\n";
  const fs::path hooked = clone_of(bare, "hooked");
  commit_in(hooked, "h.txt", "h\n");
  hook(hooked, "pre-push", lint_log + "exit 1\n");
  hook(behind, "pre-push", lint_log + "exit 0\n");

  // Pre-commit hooks: a long report ending in the reason, and one whose words read like git's.
  const fs::path reported = cloned("reported");
  test::write_file(reported / "config.env", "KEY=secret\n");
  hook(reported, "pre-commit",
       "i=1\nwhile [ $i -le 60 ]; do echo \"warning: line $i of notes.md is longer than 80 characters\"; "
       "i=$((i+1)); done\necho 'error: secret key found in config.env: commit refused' >&2\nexit 1\n");
  const fs::path checked = cloned("checked");
  test::write_file(checked / "a.txt", "a\n");
  hook(checked, "pre-commit", "echo 'nothing to commit-check'\nexit 1\n");

  // A repository whose one file has a name too long for this file system: its clone cannot be checked out.
  const fs::path long_name = root / "long-name";
  fs::create_directories(long_name);
  git(long_name, "init -q");
  test::write_file(long_name / "a", "a\n");
  const std::string blob(base::trim(git(long_name, "hash-object -w a")));
  git(long_name, "update-index --add --cacheinfo 100644," + blob + "," + std::string(300, 'x'));
  git(long_name, "commit -q -m long");
  const fs::path long_bare = root / "long-name.git";
  sh("git clone -q --bare " + shell_quote(long_name) + " " + shell_quote(long_bare));

  const fs::path gone = cloned("gone");
  commit_in(gone, "gone.txt", "gone\n");
  const fs::path reset = clone_of(bare, "reset");
  commit_in(reset, "reset.txt", "reset\n");
  const fs::path over_ssh = cloned("over-ssh");

  const std::string key_refused = stand_in_ssh("ssh-key", "git@example.invalid: Permission denied (publickey).");
  const std::string unknown_host =
      stand_in_ssh("ssh-host", "ssh: Could not resolve hostname example.invalid: Name or service not known");
  const std::string host_key = stand_in_ssh("ssh-host-key",
                                            "No ED25519 host key is known for example.invalid and you have requested "
                                            "strict checking.\nHost key verification failed.");

  struct Case {
    std::string name;
    std::function<Result<Unit, GitError>()> run;
    GitErrorCode code;
    std::string quote;  // what the message quotes; for a cut one, how it ends
    bool cut = false;
  };
  const auto as_unit = [](auto r) -> Result<Unit, GitError> {
    if (!r.ok()) return Err{std::move(r).error()};
    return Unit{};
  };
  const fs::path work = root / "work";
  const auto clone_over_ssh = [&](const std::string& ssh, std::string url, std::string name) {
    return [&, ssh, url, name] {
      const test::ScopedEnv command("GIT_SSH_COMMAND", ssh.c_str());
      return as_unit(clone_step(context(server), url, work.string(), name, "run-" + name));
    };
  };
  const auto push = [&](const fs::path& repo, std::string run_id) {
    return [&, repo, run_id] { return as_unit(push_step(context(server), repo.string(), run_id)); };
  };
  const auto pull = [&](const fs::path& repo, std::string run_id) {
    return [&, repo, run_id] { return as_unit(pull_step(context(server), repo.string(), run_id)); };
  };
  const auto commit = [&](const fs::path& repo, std::string file) {
    return [&, repo, file] { return as_unit(commit_step(*app, repo.string(), "m", {file})); };
  };
  const std::string push_failed = "error: failed to push some refs to '" + bare.string() + "'";
  const Case cases[] = {
      {"push rejected, the remote has work", push(behind, "run-words-1"), GitErrorCode::MergeConflict, push_failed},
      {"pre-push hook refuses", push(hooked, "run-words-2"), GitErrorCode::NonzeroExit, push_failed},
      {"server gone mid-push",
       [&] {
         auto dying = std::make_unique<test::GitHttpServer>(
             test::GitHttpOptions{root / "served", "x-access-token", "gho_token", 60s});
         git(gone, "remote set-url origin " + dying->url("r.git"));
         auto run = std::async(std::launch::async,
                               [&, ctx = context(*dying)] { return push_step(ctx, gone.string(), "run-words-3"); });
         const auto uploading = [&] {
           for (const auto& req : dying->requests())
             if (req.authorized && req.target.ends_with("/git-receive-pack")) return true;
           return false;
         };
         for (int i = 0; i < 1000 && !uploading(); ++i) std::this_thread::sleep_for(10ms);
         dying.reset();
         return as_unit(run.get());
       },
       // What git said before includes curl's "Failed to connect" to the closed port.
       GitErrorCode::Network, "fatal: the remote end hung up unexpectedly"},
      {"server resets the upload",
       [&] {
         const ResettingServer resetting(bare);
         git(reset, "remote set-url origin " + resetting.url());
         return as_unit(push_step(context(server), reset.string(), "run-words-4"));
       },
       GitErrorCode::NonzeroExit, "fatal: the remote end hung up unexpectedly"},
      {"pull over local changes", pull(changed, "run-words-5"), GitErrorCode::NonzeroExit,
       "error: Your local changes to the following files would be overwritten by merge:"},
      {"pull over a changed file named like an authentication failure", pull(odd_name, "run-words-6"),
       GitErrorCode::NonzeroExit, "error: Your local changes to the following files would be overwritten by merge:"},
      {"pull over an untracked file", pull(untracked, "run-words-7"), GitErrorCode::NonzeroExit,
       "error: The following untracked working tree files would be overwritten by merge:"},
      {"clone whose checkout failed",
       [&] {
         return as_unit(clone_step(context(server), long_bare.string(), work.string(), "checkout", "run-words-8"));
       },
       GitErrorCode::NonzeroExit, "fatal: unable to checkout working tree"},
      {"ssh clone, key refused", clone_over_ssh(key_refused, "git@example.invalid:o/r.git", "key"),
       GitErrorCode::AuthFailed, "git@example.invalid: Permission denied (publickey)."},
      {"ssh clone, unknown host", clone_over_ssh(unknown_host, "git@example.invalid:o/r.git", "host"),
       GitErrorCode::Network, "ssh: Could not resolve hostname example.invalid: Name or service not known"},
      {"ssh clone, host key failed", clone_over_ssh(host_key, "ssh://git@example.invalid/o/r.git", "host-key"),
       GitErrorCode::NonzeroExit, "Host key verification failed."},
      {"ssh clone, port closed", clone_over_ssh("ssh -o BatchMode=yes", "ssh://git@127.0.0.1:1/r.git", "port"),
       GitErrorCode::Network, "ssh: connect to host 127.0.0.1 port 1: Connection refused"},
      {"ssh push, key refused",
       [&] {
         git(over_ssh, "remote set-url origin git@example.invalid:o/r.git");
         const test::ScopedEnv command("GIT_SSH_COMMAND", key_refused.c_str());
         return as_unit(push_step(context(server), over_ssh.string(), "run-words-9"));
       },
       GitErrorCode::AuthFailed, "git@example.invalid: Permission denied (publickey)."},
      {"pre-commit hook reports at length", commit(reported, "config.env"), GitErrorCode::NonzeroExit,
       "error: secret key found in config.env: commit refused", true},
      {"pre-commit hook prints git-like words", commit(checked, "a.txt"), GitErrorCode::NonzeroExit,
       "nothing to commit-check"},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
    ASSERT_TRUE(r.error().exit_code) << c.name;
    const std::string said = "git ended with exit code " + std::to_string(*r.error().exit_code) + ". It said: ";
    if (!c.cut) {
      EXPECT_EQ(r.error().message, said + c.quote) << c.name;
      continue;
    }
    // The start of a long text, a mark, and its end.
    EXPECT_TRUE(r.error().message.starts_with(said + "warning: line 1 of notes.md")) << r.error().message;
    EXPECT_NE(r.error().message.find("\u2026"), std::string::npos) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with("characters\n" + c.quote)) << r.error().message;
    EXPECT_LE(r.error().message.size(), said.size() + kMaxQuotedBytes + 3);
  }
  for (const char* name : {"key", "host", "host-key", "port", "checkout"})
    EXPECT_FALSE(fs::exists(work / name)) << name;
}

// What a cancelled or failed clone made goes before the command answers, and the same clone then succeeds.
TEST_F(GitStream, ACloneThatDoesNotFinishLeavesNoFolder) {
  const auto upload_asked = [](const test::GitHttpServer& s) {
    for (const auto& req : s.requests())
      if (req.authorized && req.target.ends_with("/git-upload-pack")) return true;
    return false;
  };
  const fs::path work = root / "work";
  const fs::path destination = work / "r";
  // A folder beside it, with a link into it from the clone's place would be followed by a careless removal.
  fs::create_directories(root / "keep");
  test::write_file(root / "keep" / "note.txt", "mine\n");

  {
    test::GitHttpServer slow{{root / "served", "x-access-token", "gho_token", 0ms, 60s}};
    auto clone = std::async(std::launch::async, [&] {
      return clone_step(context(slow), slow.url("r.git"), work.string(), "r", "run-clone-cancel");
    });
    for (int i = 0; i < 1000 && !upload_asked(slow); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(upload_asked(slow));
    ASSERT_TRUE(fs::exists(destination / ".git"));
    fs::create_symlink(root / "keep", destination / "link-out");
    EXPECT_EQ(runtime::block_on(git_cancel({app, {{"runId", "run-clone-cancel"}}})).json_text, "true");
    ASSERT_EQ(clone.wait_for(5s), std::future_status::ready);
    auto r = clone.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, GitErrorCode::Killed) << r.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    EXPECT_EQ(test::read_file(root / "keep" / "note.txt"), "mine\n");
  }
  {
    auto dying = std::make_unique<test::GitHttpServer>(
        test::GitHttpOptions{root / "served", "x-access-token", "gho_token", 0ms, 60s});
    auto clone = std::async(std::launch::async, [&, url = dying->url("r.git"), ctx = context(*dying)] {
      return clone_step(ctx, url, work.string(), "r", "run-clone-dies");
    });
    for (int i = 0; i < 1000 && !upload_asked(*dying); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(upload_asked(*dying));
    dying.reset();
    ASSERT_EQ(clone.wait_for(10s), std::future_status::ready);
    auto r = clone.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().code, GitErrorCode::Killed) << r.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
  }
  EXPECT_EQ(runtime::block_on(git_cancel({app, {{"runId", "run-clone-dies"}}})).json_text, "false");
  auto again = clone_step(context(server), server.url("r.git"), work.string(), "r", "run-clone-again");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(fs::exists(destination / "README.md"));
}

TEST_F(GitStream, CloneRefusesAnExistingDestination) {
  fs::create_directories(root / "work" / "empty");
  test::write_file(root / "work" / "file", "x");
  fs::create_symlink(root / "nowhere", root / "work" / "dangling");
  for (const std::string name : {"empty", "file", "dangling"}) {
    auto r = clone_step(context(server), server.url("r.git"), (root / "work").string(), name, "run-d");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code, GitErrorCode::DestExists);
    EXPECT_EQ(r.error().message, (root / "work" / name).string() + " already exists. Choose a different name.");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GitStream, CloneCommandAnswersWithTheRecord) {
  app::Outcome o = runtime::block_on(git_clone({app, {{"url", "ext::sh"}, {"parentDir", (root / "work").string()},
                                                      {"dirName", "r"}, {"runId", "run-cmd"}}}));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(nlohmann::json::parse(o.json_text)["code"], "INVALID_ARGUMENT");
  app->store_error = "damaged";
  o = runtime::block_on(git_pull({app, {{"path", (root / "work").string()}, {"runId", "run-cmd"}}}));
  EXPECT_EQ(o.json_text,
            R"({"code":"STORE_UNREADABLE","message":"Could not read the app settings to check the OS repo path: damaged"})");
}

}  // namespace
}  // namespace tw::commands::git
