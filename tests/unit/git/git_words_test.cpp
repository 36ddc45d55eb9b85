// A git failure's message and code against real git: loopback smart-HTTP servers, local bare remotes, stand-in ssh
// programs and hooks. The message quotes the line that says what failed; the code comes from git's own words.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <thread>

#include "base/text.h"
#include "commands/git/git_commit.h"
#include "commands/git/git_stream.h"
#include "git_stream_fixture.h"
#include "support/loopback_http.h"

namespace tw::commands::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  const auto hook_in = [](const fs::path& hooks, const std::string& name, const std::string& script) {
    test::write_file(hooks / name, "#!/bin/sh\n" + script);
    fs::permissions(hooks / name, fs::perms::owner_all);
  };
  const auto hook = [&](const fs::path& repo, const std::string& name, const std::string& script) {
    hook_in(repo / ".git" / "hooks", name, script);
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
  // A pre-push hook whose first line begins like git's push status.
  const fs::path skipping = clone_of(bare, "skipping");
  commit_in(skipping, "s.txt", "s\n");
  hook(skipping, "pre-push", "echo 'To skip this check run: git push --no-verify' >&2\n" + lint_log + "exit 1\n");

  // Two push URLs: the first takes the push, and the second's pre-push hook refuses it in words it reads from a
  // file, after a line like git's status for that URL. Then a single URL whose hook begins the same way.
  const fs::path taking = root / "taking.git";
  const fs::path second = root / "second.git";
  for (const fs::path& remote : {taking, second}) sh("git clone -q --bare " + shell_quote(bare) + " " + shell_quote(remote));
  const fs::path two_urls = clone_of(taking, "two-urls");
  commit_in(two_urls, "t.txt", "t\n");
  git(two_urls, "remote set-url --add --push origin " + shell_quote(taking));
  git(two_urls, "remote set-url --add --push origin " + shell_quote(second));
  const fs::path hook_words = root / "hook-words.txt";
  hook(two_urls, "pre-push",
       "[ \"$2\" = " + shell_quote(second) + " ] || exit 0\necho \"To $2\" >&2\ncat " + shell_quote(hook_words) +
           " >&2\nexit 1\n");
  const fs::path echoing = clone_of(bare, "echoing");
  commit_in(echoing, "e.txt", "e\n");
  hook(echoing, "pre-push", "echo \"To $2\" >&2\necho 'Authentication failed' >&2\nexit 1\n");
  // Two push URLs, the second behind: its status names it, and its refused ref says why (git's advice off, so
  // that only the ref's line names the failure).
  const fs::path fresh = root / "fresh.git";
  sh("git clone -q --bare " + shell_quote(root / "served" / "r.git") + " " + shell_quote(fresh));
  const fs::path second_behind = clone_of(fresh, "second-behind");
  commit_in(second_behind, "b.txt", "b\n");
  git(second_behind, "remote set-url --add --push origin " + shell_quote(fresh));
  git(second_behind, "remote set-url --add --push origin " + shell_quote(bare));
  git(second_behind, "config advice.pushFetchFirst false");

  // A reference-transaction hook that refuses every update once it is prepared, in words it reads from a file:
  // in a clone made with it (from a template) and in a clone that pulls.
  const fs::path templates = root / "templates";
  const std::string refusing_transaction =
      "[ \"$1\" = prepared ] || exit 0\ncat " + shell_quote(hook_words) + " >&2\nexit 1\n";
  fs::create_directories(templates / "hooks");
  hook_in(templates / "hooks", "reference-transaction", refusing_transaction);
  const fs::path transacting = clone_of(fresh, "transacting");
  git(transacting, "remote set-url origin " + shell_quote(bare));
  hook(transacting, "reference-transaction", refusing_transaction);

  // Remotes whose hooks refuse a push in words that read like failures: a pre-receive hook saying what its file
  // holds, and an update hook.
  const fs::path guarded = root / "guarded.git";
  const fs::path updating = root / "updating.git";
  for (const fs::path& remote : {guarded, updating}) sh("git clone -q --bare " + shell_quote(bare) + " " + shell_quote(remote));
  const fs::path refusal = root / "refusal.txt";
  hook_in(guarded / "hooks", "pre-receive", "cat " + shell_quote(refusal) + " >&2\nexit 1\n");
  hook_in(updating / "hooks", "update", "echo 'Updates were rejected: fetch first' >&2\nexit 1\n");
  const fs::path to_guarded = clone_of(guarded, "to-guarded");
  const fs::path to_updating = clone_of(updating, "to-updating");
  commit_in(to_guarded, "g.txt", "g\n");
  commit_in(to_updating, "u.txt", "u\n");
  // A pre-push hook that begins like git's status and lets the push go on, which the remote then refuses.
  const fs::path to_updating_echoing = clone_of(updating, "to-updating-echoing");
  commit_in(to_updating_echoing, "v.txt", "v\n");
  hook(to_updating_echoing, "pre-push", "echo \"To $2\" >&2\necho 'lint server: Connection refused' >&2\nexit 0\n");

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
    std::string before = "";  // what the message says before git's words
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
  const auto failed_to_push_to = [](const fs::path& remote) {
    return "error: failed to push some refs to '" + remote.string() + "'";
  };
  const auto refused_by_remote = [&](std::string says, std::string run_id) {
    return [&, says, run_id] {
      test::write_file(refusal, says + "\n");
      return as_unit(push_step(context(server), to_guarded.string(), run_id));
    };
  };
  const auto hook_saying = [&](std::string says, std::function<Result<Unit, GitError>()> run) {
    return [&, says, run] {
      test::write_file(hook_words, says + "\n");
      return run();
    };
  };
  const auto clone_into = [&](std::string name) {
    return [&, name] {
      const test::ScopedEnv with_templates("GIT_TEMPLATE_DIR", templates.c_str());
      return as_unit(clone_step(context(server), bare.string(), work.string(), name, "run-" + name));
    };
  };
  const std::string aborted_by_hook = "fatal: ref updates aborted by hook";
  const Case cases[] = {
      {"two push URLs, the second's hook says To and a refused connection",
       hook_saying("Connection refused", push(two_urls, "run-words-14")), GitErrorCode::NonzeroExit,
       failed_to_push_to(second)},
      {"two push URLs, the second's hook says To and a failed authentication",
       hook_saying("Authentication failed", push(two_urls, "run-words-15")), GitErrorCode::NonzeroExit,
       failed_to_push_to(second)},
      {"pre-push hook echoes To $2 before its words", push(echoing, "run-words-16"), GitErrorCode::NonzeroExit,
       push_failed},
      {"two push URLs, the second rejected", push(second_behind, "run-words-17"), GitErrorCode::MergeConflict,
       push_failed},
      {"clone whose reference-transaction hook speaks of a refused connection",
       hook_saying("review server: Connection refused", clone_into("transaction-1")), GitErrorCode::NonzeroExit,
       aborted_by_hook},
      {"clone whose reference-transaction hook speaks of a failed authentication",
       hook_saying("review server: Authentication failed", clone_into("transaction-2")), GitErrorCode::NonzeroExit,
       aborted_by_hook},
      {"clone whose reference-transaction hook cannot resolve its host",
       hook_saying("Could not resolve host: review.example", clone_into("transaction-3")), GitErrorCode::NonzeroExit,
       aborted_by_hook},
      {"pull whose reference-transaction hook speaks of a refused connection",
       hook_saying("review server: Connection refused", pull(transacting, "run-words-18")), GitErrorCode::NonzeroExit,
       aborted_by_hook},
      {"pull whose reference-transaction hook speaks of a failed authentication",
       hook_saying("review server: Authentication failed", pull(transacting, "run-words-19")),
       GitErrorCode::NonzeroExit, aborted_by_hook},
      {"pull whose reference-transaction hook cannot resolve its host",
       hook_saying("Could not resolve host: review.example", pull(transacting, "run-words-20")),
       GitErrorCode::NonzeroExit, aborted_by_hook},
      {"push rejected, the remote has work", push(behind, "run-words-1"), GitErrorCode::MergeConflict, push_failed},
      {"pre-push hook refuses", push(hooked, "run-words-2"), GitErrorCode::NonzeroExit, push_failed},
      {"pre-push hook refuses after a line beginning with To", push(skipping, "run-words-10"),
       GitErrorCode::NonzeroExit, push_failed},
      {"remote's hook speaks of a refused connection",
       refused_by_remote("ticket tracker unreachable: Connection refused", "run-words-11"), GitErrorCode::NonzeroExit,
       failed_to_push_to(guarded)},
      {"remote's hook speaks of a failed authentication",
       refused_by_remote("ticket tracker: Authentication failed", "run-words-12"), GitErrorCode::NonzeroExit,
       failed_to_push_to(guarded)},
      {"remote's update hook says fetch first", push(to_updating, "run-words-13"), GitErrorCode::NonzeroExit,
       failed_to_push_to(updating)},
      {"pre-push hook echoes To $2 and lets the push go on to a refusing remote", push(to_updating_echoing, "run-words-21"),
       GitErrorCode::NonzeroExit, failed_to_push_to(updating)},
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
       GitErrorCode::NonzeroExit, "warning: Clone succeeded, but checkout failed.", false,
       "The clone in " + (work / "checkout").string() + " is kept as git left it. "},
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
      EXPECT_EQ(r.error().message, c.before + said + c.quote) << c.name;
      continue;
    }
    // The start of a long text, a mark, and its end.
    EXPECT_TRUE(r.error().message.starts_with(said + "warning: line 1 of notes.md")) << r.error().message;
    EXPECT_NE(r.error().message.find("\u2026"), std::string::npos) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with("characters\n" + c.quote)) << r.error().message;
    EXPECT_LE(r.error().message.size(), said.size() + kMaxQuotedBytes + 3);
  }
  for (const char* name : {"key", "host", "host-key", "port", "transaction-1", "transaction-2", "transaction-3"})
    EXPECT_FALSE(fs::exists(work / name)) << name;
  EXPECT_TRUE(fs::exists(work / "checkout" / ".git"));
}

}  // namespace
}  // namespace tw::commands::git
