// Pull, push, clone and cancel: the pure rules, then real git against a loopback smart-HTTP server that
// demands Basic authentication, answered through the credential prompt.
#include "commands/git/git_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/github_account.h"
#include "app/service_endpoints.h"
#include "app/settings_store.h"
#include "base/text.h"
#include "commands/git/git_commands.h"
#include "runtime/runtime.h"
#include "git_stream_fixture.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::commands::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The compiled-in endpoints; under them plain http is refused, as a case below checks.
const app::GithubEndpoints kGithub = app::compiled_in_service_endpoints().github;
// The exact refusal text for any malformed run id, from parse_git_run_id and from the cancel
// command alike.
const std::string kBadRunId = "That run id is not usable: letters, digits, - and _ only, up to 64 characters.";

TEST(GitRunId, Rule) {
  // A run id is 1 to 64 characters of ASCII letters, digits, "-" and "_". Sixty-five characters,
  // the empty string, ".", a space, "/" and non-ASCII bytes are each refused with InvalidArgument.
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
  // Each run's output lines are published under an event name built from its run id.
  EXPECT_EQ(git_event_name("run-1"), "git://line/run-1");
}

TEST(ParseRepoUrl, AcceptedUrls) {
  // Accepted URLs come back with surrounding whitespace trimmed and otherwise unchanged. The
  // accepted forms are https and ssh URLs, scp-like user@host:path, and absolute local paths, a
  // leading double slash included.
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
  // The http exception needs the scheme, host and port to match the loopback web host exactly,
  // with no user part.
  EXPECT_TRUE(parse_repo_url("http://127.0.0.1:4567/r.git", loopback).ok());
  EXPECT_FALSE(parse_repo_url("http://127.0.0.1:4568/r.git", loopback).ok());
  EXPECT_FALSE(parse_repo_url("http://x@127.0.0.1:4567/r.git", loopback).ok());
  EXPECT_FALSE(parse_repo_url("http://127.0.0.1:4567/r.git", kGithub).ok());
  const std::string exact = "https://h/" + std::string(2048 - 10, 'a');
  EXPECT_TRUE(parse_repo_url(exact, kGithub).ok());
  EXPECT_FALSE(parse_repo_url(exact + "a", kGithub).ok());
}

TEST(ParseRepoUrl, ALongUrlIsRefusedWithItsStart) {
  // A 1 MiB URL is quoted only up to kMaxQuotedBytes bytes, the 10-byte prefix included, followed
  // by an ellipsis outside the quote, so the message stays short.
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
    // The message quotes the trimmed URL, so the all-blank input quotes as empty.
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
  // The loopback exception reads the authority the same way: the port before "?" matches, and the
  // scheme must be lower case.
  EXPECT_TRUE(parse_repo_url("http://127.0.0.1:4567?x/r", loopback).ok());
  EXPECT_FALSE(parse_repo_url("HTTP://127.0.0.1:4567/r", loopback).ok());
}

TEST(CloneFolderName, OneNameOnly) {
  const std::string path_msg = "The folder to clone into must be a single name, not a path.";
  // Surrounding whitespace is trimmed. Trailing slashes and a trailing "/." are kept as typed, but
  // a slash followed by another component is refused as a path.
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
  // "..", a leading "-" and the empty name fail under InvalidArgument with a different message
  // that starts with "path ".
  for (const std::string name : {"..", "-x", ""}) {
    auto r = parse_clone_folder_name(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code, GitErrorCode::InvalidArgument);
    EXPECT_TRUE(r.error().message.starts_with("path ")) << r.error().message;
  }
}

TEST(StreamedRequest, HelpersOffOnlyWithAPrompt) {
  // With a prompt, credential.helper is set empty for this one command, so no configured helper
  // supplies or stores the token. --end-of-options keeps the remote and branch from being read as
  // options, and the push gets a 900-second timeout.
  auto with = streamed_request(op::push("origin", "main", true), "/tmp", proc::AskpassSetup{"/bin/ask", "tok"});
  EXPECT_EQ(with.args, (std::vector<std::string>{"--no-pager", "-c", "credential.helper=", "push", "--set-upstream",
                                                 "--end-of-options", "origin", "main"}));
  EXPECT_EQ(with.timeout, std::chrono::seconds(900));
  ASSERT_TRUE(with.askpass);
  EXPECT_EQ(with.askpass->token, "tok");
  // Without a prompt there is no -c override, so the operation comes straight after the first
  // argument and no askpass is set.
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
  // Leaving with the older control must not remove the newer one registered under the same id.
  registry.leave("dup", older);
  EXPECT_EQ(registry.find("dup"), newer);
  // cancel_step reaches only the current holder of the id, and its value is true because a run was
  // found.
  ASSERT_TRUE(cancel_step(registry, "dup").value());
  EXPECT_TRUE(newer->cancelled());
  EXPECT_FALSE(older->cancelled());
  registry.leave("dup", newer);
  // Once the newer run leaves too, the registry is empty.
  EXPECT_EQ(registry.size(), 0u);
}

// The registry entry goes with its run however the run ends, an exception included.
TEST(GitRunRegistryTest, TheEntryGoesWithItsRunHoweverItEnds) {
  GitRunRegistry registry;
  auto control = proc::new_proc_control();
  try {
    // RegisteredRun enters the run when constructed and leaves when destroyed, so unwinding from
    // the throw removes the entry.
    const RegisteredRun registered(registry, "run-throws", control);
    ASSERT_EQ(registry.find("run-throws"), control);
    throw std::runtime_error("the run failed abnormally");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(registry.find("run-throws"), nullptr);
  // With the entry gone, cancelling finds nothing, answers false and leaves the control untouched.
  EXPECT_FALSE(cancel_step(registry, "run-throws").value());
  EXPECT_FALSE(control->cancelled());
}

// A downstream sink that records each line's text, to show that KeptStderr forwards every line.
class CollectingSink final : public proc::OutputLineSink {
 public:
  void on_line(const proc::ProcLine& line) override { lines.push_back(line.text); }
  std::vector<std::string> lines;
};

// last_words is the last stderr line with text that is not a hint, falling back to the last line
// with text when only hints were seen. said keeps each stderr line followed by a newline and drops
// blank ones. Stdout lines are forwarded but not kept.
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
  // A single line longer than the limit replaces everything kept before it and is itself kept
  // whole.
  err(std::string(kKeptStderrBytes + 10, 'b'));
  EXPECT_EQ(kept.said(), std::string(kKeptStderrBytes + 10, 'b') + "\n");
}

TEST(GitCancelCommand, UnknownIdIsFalseAndABadIdIsRefused) {
  // The command reads runId from its arguments. A well-formed but unknown id is a successful
  // false, while a malformed id fails with a JSON record holding the INVALID_ARGUMENT code and the
  // shared message.
  auto unknown = runtime::block_on(git_cancel({nullptr, {{"runId", "run-never"}}}));
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.json_text, "false");
  auto bad = runtime::block_on(git_cancel({nullptr, {{"runId", "run.1"}}}));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json_text, R"({"code":"INVALID_ARGUMENT","message":")" + kBadRunId + R"("})");
}

// ---- real git against the loopback server

// Processes whose working folder lies in `folder` (what a run leaves behind).
std::vector<int> processes_in(const fs::path& folder) {
  // Scans /proc, where each numeric entry is a process and its cwd link names its working folder.
  // Processes that vanish or cannot be read are skipped through the error codes.
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    // A prefix test, so processes working in subfolders count too.
    if (!link_ec && cwd.native().starts_with(folder.native())) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(GitStream, CloneAnswersThePromptAndStreamsProgress) {
  // The URL and folder name carry surrounding blanks to show both are trimmed before git runs; the
  // result's root is the trimmed destination.
  auto r = clone_step(context(server), "  " + server.url("r.git") + " ", (root / "work").string(), " r ", "run-clone");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(to_json(*r).dump(), R"({"root":")" + (root / "work" / "r").string() + R"("})");
  EXPECT_TRUE(fs::exists(root / "work" / "r" / "README.md"));

  const auto lines = lines_of("run-clone");
  ASSERT_FALSE(lines.empty());
  // The first streamed line carries sequence number 0.
  EXPECT_EQ(lines[0]["seq"], 0);
  bool cloning = false;
  // git's own "Cloning into" line appears among the streamed lines, so its progress reaches the
  // event stream.
  for (const auto& l : lines) cloning = cloning || l["text"].get<std::string>().starts_with("Cloning into 'r'");
  EXPECT_TRUE(cloning) << lines.size();

  bool authorized = false;
  // At least one request carried the expected Basic credentials, supplied through the prompt.
  for (const auto& req : server.requests()) authorized = authorized || req.authorized;
  EXPECT_TRUE(authorized);
  // The user's helper never saw the token, and the clone's remote carries none.
  EXPECT_FALSE(fs::exists(root / "stored-creds"));
  EXPECT_EQ(git(root / "work" / "r", "remote get-url origin"), server.url("r.git") + "\n");
  // The run has left the shared registry by the time the clone returns.
  EXPECT_EQ(git_run_registry().find("run-clone"), nullptr);
}

TEST_F(GitStream, PushSetsTheUpstreamOnlyWhenThereIsNone) {
  const fs::path repo = cloned("r");
  test::write_file(repo / "a.txt", "a\n");
  git(repo, "add a.txt");
  git(repo, "commit -q -m a");
  // main already tracks its origin branch from the clone, so the first push needs no upstream.
  auto tracked = push_step(context(server), repo.string(), "run-push-1");
  ASSERT_TRUE(tracked.ok()) << tracked.error().message;
  EXPECT_EQ(to_json(*tracked).dump(), R"({"branch":"main","setUpstream":false})");

  git(repo, "switch -q -c feature");
  // A new branch has no upstream, so this push sets one; the branch then tracks origin/feature,
  // and the third push reports false again.
  auto fresh = push_step(context(server), repo.string(), "run-push-2");
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(to_json(*fresh).dump(), R"({"branch":"feature","setUpstream":true})");
  EXPECT_EQ(git(repo, "rev-parse --abbrev-ref feature@{upstream}"), "origin/feature\n");
  auto again = push_step(context(server), repo.string(), "run-push-3");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_FALSE(again->set_upstream);
  EXPECT_FALSE(lines_of("run-push-2").empty());
  // The served bare repository now has the pushed commit on main.
  EXPECT_EQ(git(root / "served" / "r.git", "log -1 --format=%s main"), "a\n");
  EXPECT_FALSE(fs::exists(root / "stored-creds"));
}

TEST_F(GitStream, PullBringsInTheRemoteCommit) {
  const fs::path mine = cloned("mine");
  const fs::path theirs = cloned("theirs");
  test::write_file(theirs / "b.txt", "b\n");
  git(theirs, "add b.txt");
  git(theirs, "commit -q -m b");
  // theirs pushes a commit, which mine then pulls; a pull never sets an upstream.
  ASSERT_TRUE(push_step(context(server), theirs.string(), "run-theirs").ok());

  auto r = pull_step(context(server), mine.string(), "run-pull");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(to_json(*r).dump(), R"({"branch":"main","setUpstream":false})");
  EXPECT_TRUE(fs::exists(mine / "b.txt"));
  EXPECT_FALSE(lines_of("run-pull").empty());
}

TEST_F(GitStream, AWrongTokenIsAuthFailed) {
  const fs::path repo = cloned("r");
  // Replacing the stored token after the clone makes the prompt answer with a wrong one, which the
  // server refuses; the step maps that failure to AuthFailed.
  connect("gho_wrong");
  test::write_file(repo / "a.txt", "a\n");
  git(repo, "add a.txt");
  git(repo, "commit -q -m a");
  auto r = push_step(context(server), repo.string(), "run-wrong");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::AuthFailed) << r.error().message;
  bool wrong_sent = false;
  // Credentials are logged as user:password, with the user fixed at x-access-token.
  for (const auto& req : server.requests()) wrong_sent = wrong_sent || req.credentials == "x-access-token:gho_wrong";
  EXPECT_TRUE(wrong_sent);
}

TEST_F(GitStream, TheTokenGoesOnlyToTheWebHost) {
  const fs::path repo = cloned("r");
  // A second server on another port that accepts the same token.
  test::GitHttpServer other{{root / "served", "x-access-token", "gho_token", 0ms}};
  git(repo, "remote set-url origin " + other.url("r.git"));
  // The web host is `server`; the origin is `other`: no prompt, so git cannot authenticate there.
  auto r = pull_step(context(server), repo.string(), "run-elsewhere");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::AuthFailed) << r.error().message;
  // git did reach the other server, so the failure comes from the missing prompt and not from a
  // connection problem.
  ASSERT_FALSE(other.requests().empty());
  // Every request to the other host arrived with no credentials at all.
  for (const auto& req : other.requests()) EXPECT_EQ(req.credentials, "") << req.target;
}

// askpass_for_run gives a prompt setup only with the app's executable set, a readable credential
// store, a usable token and a URL on the web host.
TEST_F(GitStream, UnusableTokensLeaveThePromptOut) {
  const StreamContext ctx = context(server);
  const std::string url = server.url("r.git");
  ASSERT_TRUE(askpass_for_run(ctx, url));
  // The prompt program is the app's own executable.
  EXPECT_EQ(askpass_for_run(ctx, url)->program, fs::path(TW_TEST_ASKPASS));
  // A space, a newline, an empty token, one over 512 bytes or non-ASCII bytes each leave the
  // prompt out; exactly 512 bytes is accepted.
  for (const std::string& token : std::vector<std::string>{"gho to", "gho\n", "", std::string(513, 't'), "caf\xc3\xa9"}) {
    connect(token);
    EXPECT_FALSE(askpass_for_run(ctx, url)) << token.size();
  }
  connect(std::string(512, 't'));
  EXPECT_TRUE(askpass_for_run(ctx, url));
  // A URL on another host gets no prompt, even with a good token.
  EXPECT_FALSE(askpass_for_run(ctx, "https://github.com/o/r"));
  // A credential read error leaves the prompt out instead of failing the call.
  credentials.read_error = "locked";
  EXPECT_FALSE(askpass_for_run(ctx, url));
  credentials.read_error.reset();
  app->executable.reset();
  EXPECT_FALSE(askpass_for_run(ctx, url));
}

TEST_F(GitStream, ASlowPushIsCancelledWithEverythingItStarted) {
  // This server keeps the push waiting, so the push is still running when it is cancelled.
  test::GitHttpServer slow{{root / "served", "x-access-token", "gho_token", 60s}};
  const fs::path repo = cloned("r");
  git(repo, "remote set-url origin " + slow.url("r.git"));
  test::write_file(repo / "a.txt", "a\n");
  git(repo, "add a.txt");
  git(repo, "commit -q -m a");

  auto push = std::async(std::launch::async, [&] { return push_step(context(slow), repo.string(), "run-slow"); });
  // True once an authorized git-receive-pack request is logged, meaning the push has authenticated
  // and begun uploading; it is polled up to 1000 times, 10 ms apart.
  auto uploading = [&] {
    for (const auto& req : slow.requests())
      if (req.authorized && req.target.ends_with("/git-receive-pack")) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !uploading(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(uploading());

  // Timing starts at the cancel, so the one-second bound measures only how quickly cancellation
  // ends the run.
  const auto cancelled_at = std::chrono::steady_clock::now();
  auto cancelled = runtime::block_on(git_cancel({app, {{"runId", "run-slow"}}}));
  EXPECT_EQ(cancelled.json_text, "true");
  ASSERT_EQ(push.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  auto r = push.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::Killed) << r.error().message;
  EXPECT_EQ(git_run_registry().find("run-slow"), nullptr);
  // No process, git or any child it started, still has its working folder in the repository.
  EXPECT_TRUE(processes_in(repo).empty());
  // Server connections may close just after the run ends, so allow them up to a second.
  for (int i = 0; i < 100 && slow.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slow.open_connections(), 0);
}

TEST_F(GitStream, AnOlderRunEndingLeavesTheNewerRunUnderItsIdCancellable) {
  // Two pushes run under one id, each against its own held server. The older push's server is
  // destroyed so that push fails on its own, and its leave must not remove the newer entry.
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
    // ctx and repo are captured by value because the async task outlives start_push's frame and
    // the repo reference.
    auto run = std::async(std::launch::async, [ctx, repo] { return push_step(ctx, repo.string(), "run-dup"); });
    for (int i = 0; i < 1000 && !uploading(s); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(uploading(s));
    return run;
  };
  auto older = start_push(older_repo, *older_server);
  // The newer push registers second, so it is the current holder of "run-dup".
  auto newer = start_push(newer_repo, newer_server);

  older_server.reset();  // the older push fails on its own and leaves
  ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(older.get().ok());
  // The newer push is still running after the older one has ended.
  EXPECT_EQ(newer.wait_for(0s), std::future_status::timeout);

  // Cancel still finds the newer run, so the id survived the older run's leave.
  EXPECT_EQ(runtime::block_on(git_cancel({app, {{"runId", "run-dup"}}})).json_text, "true");
  ASSERT_EQ(newer.wait_for(2s), std::future_status::ready);
  auto r = newer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, GitErrorCode::Killed);
  // Once the newer run has ended, the id is gone and cancel answers false.
  EXPECT_EQ(runtime::block_on(git_cancel({app, {{"runId", "run-dup"}}})).json_text, "false");
}

TEST_F(GitStream, RefusalsBeforeGitRuns) {
  const fs::path detached = cloned("detached");
  git(detached, "remote remove origin");
  // With no origin and a detached HEAD, pull reports DetachedHead, so the branch check comes
  // before the origin check.
  git(detached, "switch -q --detach");
  auto pull = pull_step(context(server), detached.string(), "run-a");
  ASSERT_FALSE(pull.ok());
  EXPECT_EQ(pull.error().code, GitErrorCode::DetachedHead);
  EXPECT_EQ(pull.error().message, "This repository is not on a branch, so there is nothing to pull into.");

  git(detached, "switch -q main");
  // Back on a branch, push now fails on the missing origin.
  auto push = push_step(context(server), detached.string(), "run-b");
  ASSERT_FALSE(push.ok());
  EXPECT_EQ(push.error().code, GitErrorCode::NoRemote);
  EXPECT_EQ(push.error().message, "This repository has no origin remote, so there is nowhere to push to.");

  git(detached, "remote add origin " + server.url("r.git"));
  // A branch name with non-ASCII bytes is refused as an argument before git runs.
  git(detached, "switch -q -c caf\xc3\xa9");
  auto odd = push_step(context(server), detached.string(), "run-c");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().code, GitErrorCode::InvalidArgument);
  EXPECT_TRUE(odd.error().message.starts_with("branch or revision \"caf\xc3\xa9\" is not usable")) << odd.error().message;

  // The run id is checked as well; a malformed one gives the shared message.
  auto bad_id = pull_step(context(server), detached.string(), "run.1");
  EXPECT_EQ(bad_id.error().message, kBadRunId);
  // None of the refused runs published a single line.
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
  // The request counts before and after show that no refusal reached the server.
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

// What a cancelled or failed clone made goes before the command answers, and the same clone then succeeds.
TEST_F(GitStream, ACloneThatDoesNotFinishLeavesNoFolder) {
  // True once an authorized git-upload-pack request is logged, meaning the clone is fetching.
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
    // git has already made the destination and its .git during the fetch, so there is a partial
    // clone to remove.
    ASSERT_TRUE(fs::exists(destination / ".git"));
    // A link inside the partial clone points at keep; removing the clone must delete the link, not
    // what it points to.
    fs::create_symlink(root / "keep", destination / "link-out");
    EXPECT_EQ(runtime::block_on(git_cancel({app, {{"runId", "run-clone-cancel"}}})).json_text, "true");
    ASSERT_EQ(clone.wait_for(5s), std::future_status::ready);
    auto r = clone.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, GitErrorCode::Killed) << r.error().message;
    // symlink_status is used so that even a dangling link left at the destination would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    // The file in the linked folder is untouched.
    EXPECT_EQ(test::read_file(root / "keep" / "note.txt"), "mine\n");
  }
  {
    auto dying = std::make_unique<test::GitHttpServer>(
        test::GitHttpOptions{root / "served", "x-access-token", "gho_token", 0ms, 60s});
    // url and ctx are captured by value before dying is reset, because the server object is
    // destroyed while the clone still runs.
    auto clone = std::async(std::launch::async, [&, url = dying->url("r.git"), ctx = context(*dying)] {
      return clone_step(ctx, url, work.string(), "r", "run-clone-dies");
    });
    for (int i = 0; i < 1000 && !upload_asked(*dying); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(upload_asked(*dying));
    // Destroying the server mid-fetch makes git fail on its own rather than through cancel, so the
    // error is not Killed, yet the folder still goes.
    dying.reset();
    ASSERT_EQ(clone.wait_for(10s), std::future_status::ready);
    auto r = clone.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().code, GitErrorCode::Killed) << r.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
  }
  // The failed run has also left the registry.
  EXPECT_EQ(runtime::block_on(git_cancel({app, {{"runId", "run-clone-dies"}}})).json_text, "false");
  // With the destination gone, the same clone now succeeds.
  auto again = clone_step(context(server), server.url("r.git"), work.string(), "r", "run-clone-again");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(fs::exists(destination / "README.md"));
}

// A clone that git finished and kept, though its checkout or a hook after it failed, stays as git left it, and
// the refusal says so and quotes git's closing line.
TEST_F(GitStream, ACloneThatGitFinishedIsKeptAsGitLeftIt) {
  // A repository whose file goes through a filter that is required but whose program is missing.
  const fs::path seed = root / "lfs-seed";
  fs::create_directories(seed);
  git(seed, "init -q");
  // Marks *.bin for the lfs filter. The config below names a missing program for it and marks it
  // required, so checking out a.bin fails after the fetch has finished.
  test::write_file(seed / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  test::write_file(seed / "README.md", "hello\n");
  test::write_file(seed / "a.bin", "version https://git-lfs.github.com/spec/v1\noid sha256:00\nsize 3\n");
  git(seed, "add .");
  git(seed, "commit -q -m lfs");
  sh("git clone -q --bare " + shell_quote(seed) + " " + shell_quote(root / "served" / "lfs.git"));
  // A post-checkout hook that fails, in words that read like a network failure.
  const std::string hook_says = "post-checkout: the review server is down (Connection refused)";
  fs::create_directories(root / "hooks");
  test::write_file(root / "hooks" / "post-checkout", "#!/bin/sh\necho " + shell_quote(hook_says) + " >&2\nexit 1\n");
  // owner_all makes the hook executable for git.
  fs::permissions(root / "hooks" / "post-checkout", fs::perms::owner_all);
  {
    // Appends to the hermetic git config, so the filter and hooksPath apply to the clones below.
    std::ofstream config(root / "gitconfig", std::ios::app);
    config << "[filter \"lfs\"]\n\tprocess = " << (root / "no-such-filter").string() << " filter-process\n"
           << "\trequired = true\n[core]\n\thooksPath = " << (root / "hooks").string() << "\n";
  }
  struct Case {
    std::string served;
    std::string name;   // the folder the clone makes
    std::string typed;  // the name as typed, when it is written otherwise
    int exit_code;
    std::string quote;
  };
  // The lfs case exits 128 and git's own closing warning is quoted. The hook cases exit 1 and
  // quote the hook's line, which reads like a connection error, yet the kept clone is still
  // reported as NonzeroExit.
  const Case cases[] = {
      {"lfs.git", "filtered", "", 128, "warning: Clone succeeded, but checkout failed."},
      {"r.git", "hooked", "", 1, hook_says},
      // The message names the folder the clone made, however its name was typed.
      {"r.git", "dotted", "dotted/.", 1, hook_says},
      {"r.git", "slashed", "slashed/", 1, hook_says},
      {"r.git", "doubled", "doubled//", 1, hook_says},
  };
  for (const Case& c : cases) {
    const fs::path destination = root / "work" / c.name;
    // typed falls back to name when a case has no other spelling.
    const std::string typed = c.typed.empty() ? c.name : c.typed;
    auto r = clone_step(context(server), server.url(c.served), (root / "work").string(), typed, "run-" + c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, GitErrorCode::NonzeroExit) << r.error().message;
    EXPECT_EQ(r.error().exit_code, c.exit_code) << c.name;
    // The message names the folder the clone made, such as "dotted" rather than "dotted/.".
    EXPECT_EQ(r.error().message, "The clone in " + destination.string() + " is kept as git left it. git ended with "
                                     "exit code " + std::to_string(c.exit_code) + ". It said: " + c.quote);
    // HEAD matches the served repository, so git finished fetching and the clone is whole.
    EXPECT_EQ(base::trim(git(destination, "rev-parse --verify HEAD")),
              base::trim(git(root / "served" / c.served, "rev-parse --verify HEAD")))
        << c.name;
    EXPECT_EQ(test::read_file(destination / "README.md"), "hello\n") << c.name;
  }
}

TEST_F(GitStream, CloneRefusesAnExistingDestination) {
  fs::create_directories(root / "work" / "empty");
  test::write_file(root / "work" / "file", "x");
  fs::create_symlink(root / "nowhere", root / "work" / "dangling");
  // An empty folder, a file and a dangling link each count as existing, and none of these clones
  // reaches the server.
  for (const std::string name : {"empty", "file", "dangling"}) {
    auto r = clone_step(context(server), server.url("r.git"), (root / "work").string(), name, "run-d");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code, GitErrorCode::DestExists);
    // The dangling link fails fs::exists yet is still refused, so the check looks at the link
    // itself.
    EXPECT_EQ(r.error().message, (root / "work" / name).string() + " already exists. Choose a different name.");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GitStream, CloneCommandAnswersWithTheRecord) {
  // Command wrappers answer with the error record as JSON; "ext::sh" fails the URL checks with
  // INVALID_ARGUMENT.
  app::Outcome o = runtime::block_on(git_clone({app, {{"url", "ext::sh"}, {"parentDir", (root / "work").string()},
                                                      {"dirName", "r"}, {"runId", "run-cmd"}}}));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(nlohmann::json::parse(o.json_text)["code"], "INVALID_ARGUMENT");
  // The settings store is read to check the OS repo path, so a damaged store makes pull fail with
  // STORE_UNREADABLE, and the store's error text is passed through in the message.
  app->store_error = "damaged";
  o = runtime::block_on(git_pull({app, {{"path", (root / "work").string()}, {"runId", "run-cmd"}}}));
  EXPECT_EQ(o.json_text,
            R"({"code":"STORE_UNREADABLE","message":"Could not read the app settings to check the OS repo path: damaged"})");
}

}  // namespace
}  // namespace tw::commands::git
