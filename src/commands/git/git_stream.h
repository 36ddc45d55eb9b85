#pragma once
// Pull, push and clone as streaming runs: every output line becomes a "git://line/<runId>" event, a run
// can be cancelled by its id, and git's credential prompt is answered with the stored GitHub token.
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/service_endpoints.h"
#include "base/result.h"
#include "commands/git/git_branches.h"
#include "commands/git/git_run.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/proc_line.h"
#include "commands/proc/run_control.h"
#include "commands/proc/runner.h"
#include "platform/credentials.h"

namespace tw::commands::git {

inline constexpr std::size_t kMaxRepoUrlBytes = 2048;
inline constexpr std::size_t kMaxAskpassTokenBytes = 512;

// The run-id rule in git's own words: the refusal never echoes the id.
Result<std::string, GitError> parse_git_run_id(std::string_view run_id);
std::string git_event_name(std::string_view run_id);

// The live streaming runs by run id. The lock is held only to enter, find or take away one entry.
class GitRunRegistry {
 public:
  // Replaces whatever control was under the id.
  void enter(const std::string& run_id, std::shared_ptr<proc::ProcControl> control);
  // Takes the entry away only while it still holds this control: a newer run under the id stays.
  void leave(const std::string& run_id, const std::shared_ptr<proc::ProcControl>& control);
  std::shared_ptr<proc::ProcControl> find(std::string_view run_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<proc::ProcControl>, std::less<>> runs_;
};

// The process's registry.
GitRunRegistry& git_run_registry();

// A run's entry in the registry for as long as this lives: entered when made, taken away when it goes,
// however the run ends.
class RegisteredRun {
 public:
  RegisteredRun(GitRunRegistry& registry, std::string run_id, std::shared_ptr<proc::ProcControl> control);
  ~RegisteredRun();
  RegisteredRun(const RegisteredRun&) = delete;
  RegisteredRun& operator=(const RegisteredRun&) = delete;

 private:
  GitRunRegistry& registry_;
  std::string run_id_;
  std::shared_ptr<proc::ProcControl> control_;
};

// How much of git's standard error a streamed run keeps for its failure: the last lines, whole, up to this.
inline constexpr std::size_t kKeptStderrBytes = 64 * 1024;

// Hands every line on and keeps the last kKeptStderrBytes of standard error: git often writes the words that
// tell a failure apart ("fetch first", "Permission denied (publickey)") lines before its last one.
class KeptStderr final : public proc::OutputLineSink {
 public:
  explicit KeptStderr(std::shared_ptr<proc::OutputLineSink> next);
  void on_line(const proc::ProcLine& line) override;
  void flush() override;
  // The kept lines, one per line.
  std::string said() const;
  // The kept line that says what failed (decisive_line); empty when no line has text.
  std::string last_words() const;

 private:
  std::shared_ptr<proc::OutputLineSink> next_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
};

// What a streaming run uses besides its arguments.
struct StreamContext {
  std::shared_ptr<app::App> app;
  platform::CredentialStore& credentials;
  app::GithubEndpoints endpoints;  // the token goes only to a remote on the web host
  GitRunRegistry& registry;
};

// The credential prompt of a run against `remote_url`: the own executable and the stored token, or none
// (a remote elsewhere, no usable token, no executable path). Never fails, never reports.
std::optional<proc::AskpassSetup> askpass_for_run(const StreamContext& ctx, std::string_view remote_url);

// The streamed run's request: 900 seconds; with a prompt, git's own credential helpers are switched off
// ("-c credential.helper=" before the subcommand) so no helper stores the token.
proc::ProcRequest streamed_request(std::vector<std::string> op_args, const std::filesystem::path& cwd,
                                   std::optional<proc::AskpassSetup> askpass);

// Registers a control under the run id, runs git with its lines as events, takes the entry away again. A
// failure is classified by all that git said, a hook's lines aside where `hooks` tells them.
Result<Unit, GitError> run_git_streamed(const StreamContext& ctx, std::string_view folder,
                                        std::vector<std::string> op_args, const std::string& run_id,
                                        std::optional<proc::AskpassSetup> askpass, const HookLines& hooks = {});

// The clone URL: trimmed; https://, ssh://, user@host:path or an absolute local path, nothing that git
// could read as an option or a transport helper. A refusal is the runner's InvalidArgument. A web host
// reached over plain http (a loopback test server) is accepted like https, and only on that host.
Result<std::string, proc::ProcError> parse_repo_url(std::string_view url, const app::GithubEndpoints& web);
// The new folder's name: trimmed, a pathspec, and one path component.
Result<std::string, GitError> parse_clone_folder_name(std::string_view dir_name);

struct GitCloneResult {
  std::string root;
};
nlohmann::ordered_json to_json(const GitCloneResult& result);

// The blocking steps of git_pull, git_push and git_clone, and git_cancel's lookup.
Result<GitPushResult, GitError> pull_step(const StreamContext& ctx, std::string_view path, std::string_view run_id);
Result<GitPushResult, GitError> push_step(const StreamContext& ctx, std::string_view path, std::string_view run_id);
Result<GitCloneResult, GitError> clone_step(const StreamContext& ctx, std::string_view url, std::string_view parent_dir,
                                            std::string_view dir_name, std::string_view run_id);
Result<bool, GitError> cancel_step(GitRunRegistry& registry, std::string_view run_id);

}  // namespace tw::commands::git
