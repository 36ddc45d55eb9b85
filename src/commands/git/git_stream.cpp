#include "commands/git/git_stream.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "app/github_account.h"
#include "app/url.h"
#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "commands/git/git_rules.h"
#include "commands/runs/run_id.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/remove_tree.h"

namespace tw::commands::git {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRepoUrlLabel = "repository URL";

// A token that can stand in git's environment and on the prompt's answer line as it is.
bool usable_askpass_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxAskpassTokenBytes) return false;
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

bool has_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = base::decode_utf8(text, i, c);
    if (n == 0) return true;
    if (c < 0x21 || (c >= 0x7F && c <= 0x9F) || base::is_white_space(c)) return true;
    i += n;
  }
  return false;
}

// The origin's push URLs: the first is where a push sends the token, and git's push status names each. git
// gives the fetch URL when none is set apart.
Result<std::vector<std::string>, GitError> read_origin_push_urls(const fs::path& folder) {
  auto listed = git_output_line(folder.native(), {"remote", "get-url", "--push", "--all", "--end-of-options", "origin"});
  if (!listed.ok()) return Err{std::move(listed).error()};
  const std::string text = listed->value_or(std::string());
  std::vector<std::string> urls;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (const std::string_view url = base::trim(rest.substr(0, end)); !url.empty()) urls.emplace_back(url);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return urls;
}

// The clone's new folder, made in its parent, removed with everything in it (links removed, never followed)
// unless the clone keeps it.
class MadeDestination {
 public:
  static Result<MadeDestination, platform::OsError> make(const fs::path& parent, std::string_view name) {
    auto dir = platform::Dir::open(parent, platform::Links::Refuse);
    if (!dir.ok()) return Err{std::move(dir).error()};
    // "name/" and "name/." name the folder "name".
    std::string folder(name.substr(0, name.find('/')));
    if (auto made = dir->make_folder(folder); !made.ok()) return Err{std::move(made).error()};
    MadeDestination out;
    out.parent_ = std::move(*dir);
    out.name_ = std::move(folder);
    return out;
  }
  MadeDestination(MadeDestination&&) = default;
  MadeDestination& operator=(MadeDestination&&) = delete;
  ~MadeDestination() { remove(); }
  void keep() { parent_.close(); }
  // The folder's name as it was made: "name" for a typed "name/." or "name//".
  const std::string& name() const { return name_; }
  // Whether the folder holds an entry of that name (a link is not followed).
  bool holds(const std::string& entry) const { return parent_.valid() && parent_.entry_facts(name_ + "/" + entry).ok(); }

 private:
  MadeDestination() = default;
  void remove() {
    // A folder that cannot be removed is passed over, as every removal of the program's own.
    if (parent_.valid()) platform::remove_tree_at(parent_, name_.c_str());
    parent_.close();
  }
  platform::Dir parent_;
  std::string name_;
};

struct BranchAndOrigin {
  fs::path repo;
  std::string branch;
  std::string origin_url;
};

// The checks pull and push share, in their order: folder, current branch, origin, ref rules.
Result<BranchAndOrigin, GitError> checked_repo(const StreamContext& ctx, std::string_view path,
                                               std::string_view detached_message, std::string_view no_remote_message) {
  auto bound = bound_repo(*ctx.app, path, BoundCheck::RepositoryData);
  if (!bound.ok()) return Err{std::move(bound).error()};
  fs::path& repo = bound->folder;
  auto branch = git_output_line(repo.native(), op::current_branch());
  if (!branch.ok()) return Err{std::move(branch).error()};
  if (!*branch) return Err{git_error(GitErrorCode::DetachedHead, std::string(detached_message))};
  auto origin = read_origin_url(repo);
  if (!origin.ok()) return Err{std::move(origin).error()};
  if (!*origin) return Err{git_error(GitErrorCode::NoRemote, std::string(no_remote_message))};
  if (auto remote = parse_remote_name("origin"); !remote.ok()) return Err{git_error_from_proc(remote.error())};
  if (auto ref = parse_ref_name(**branch); !ref.ok()) return Err{git_error_from_proc(ref.error())};
  return BranchAndOrigin{std::move(repo), std::move(**branch), std::move(**origin)};
}

// A streamed run's end: the runner's answer and all that git said on standard error that was kept.
struct StreamedRun {
  Result<Unit, proc::ProcError> ran;
  std::string said;
};

StreamedRun run_streamed(const StreamContext& ctx, const fs::path& cwd, std::vector<std::string> op_args,
                         const std::string& run_id, std::optional<proc::AskpassSetup> askpass) {
  const proc::ProcRequest request = streamed_request(std::move(op_args), cwd, std::move(askpass));
  auto sink = std::make_shared<KeptStderr>(std::make_shared<proc::EventLineSink>(ctx.app, git_event_name(run_id)));
  auto control = proc::new_proc_control();
  auto ran = [&] {
    const RegisteredRun registered(ctx.registry, run_id, control);
    return proc::run_proc_streamed(request, sink, control);
  }();
  return {std::move(ran), sink->said()};
}

// A streamed run's failure: classified by all that git said, the hook's lines aside; the message quotes the line
// that says what failed.
GitError streamed_failure(proc::ProcError failure, std::string_view said, const HookLines& hooks) {
  if (failure.kind != proc::ProcErrorKind::NonzeroExit || !failure.exit_code) return git_error_from_proc(failure);
  if (const std::string_view words = decisive_line(said); !words.empty())
    failure = proc::exit_code_error(proc::ProcProgram::Git, *failure.exit_code, words);
  return git_error_from_proc(failure, said, hooks);
}

}  // namespace

Result<std::string, GitError> parse_git_run_id(std::string_view run_id) {
  if (runs::id_rule_reason(run_id))
    return Err{git_error(GitErrorCode::InvalidArgument,
                         "That run id is not usable: letters, digits, - and _ only, up to 64 characters.")};
  return std::string(run_id);
}

std::string git_event_name(std::string_view run_id) { return "git://line/" + std::string(run_id); }

void GitRunRegistry::enter(const std::string& run_id, std::shared_ptr<proc::ProcControl> control) {
  std::lock_guard lock(mu_);
  runs_[run_id] = std::move(control);
}

void GitRunRegistry::leave(const std::string& run_id, const std::shared_ptr<proc::ProcControl>& control) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(run_id); it != runs_.end() && it->second == control) runs_.erase(it);
}

std::shared_ptr<proc::ProcControl> GitRunRegistry::find(std::string_view run_id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(run_id);
  return it == runs_.end() ? nullptr : it->second;
}

std::size_t GitRunRegistry::size() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

RegisteredRun::RegisteredRun(GitRunRegistry& registry, std::string run_id, std::shared_ptr<proc::ProcControl> control)
    : registry_(registry), run_id_(std::move(run_id)), control_(std::move(control)) {
  registry_.enter(run_id_, control_);
}

RegisteredRun::~RegisteredRun() { registry_.leave(run_id_, control_); }

KeptStderr::KeptStderr(std::shared_ptr<proc::OutputLineSink> next) : next_(std::move(next)) {}

void KeptStderr::on_line(const proc::ProcLine& line) {
  if (next_) next_->on_line(line);
  if (line.stream != proc::ProcStream::Stderr || base::trim(line.text).empty()) return;
  std::lock_guard lock(mu_);
  lines_.push_back(line.text);
  bytes_ += line.text.size() + 1;
  // The newest line stays even when it alone is longer than the limit (the runner bounds a line).
  while (bytes_ > kKeptStderrBytes && lines_.size() > 1) {
    bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();
  }
}

void KeptStderr::flush() {
  if (next_) next_->flush();
}

std::string KeptStderr::said() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(bytes_);
  for (const std::string& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string KeptStderr::last_words() const { return std::string(decisive_line(said())); }

GitRunRegistry& git_run_registry() {
  // Never destroyed: a streamed run on the blocking pool may still leave it while the process exits.
  static GitRunRegistry* registry = new GitRunRegistry();
  return *registry;
}

std::optional<proc::AskpassSetup> askpass_for_run(const StreamContext& ctx, std::string_view remote_url) {
  // The token is for GitHub alone: any other remote runs without the prompt.
  if (!ctx.endpoints.is_web_url(remote_url)) return std::nullopt;
  auto token = app::stored_github_token(*ctx.app, ctx.credentials);
  if (!token.ok() || !*token) return std::nullopt;
  const auto program = ctx.app->own_executable();
  if (!program || program->empty() || !usable_askpass_token(**token)) return std::nullopt;
  return proc::AskpassSetup{*program, std::move(**token)};
}

proc::ProcRequest streamed_request(std::vector<std::string> op_args, const fs::path& cwd,
                                   std::optional<proc::AskpassSetup> askpass) {
  if (askpass) {
    // An empty value empties git's list of helpers, so none of the user's can store the token.
    op_args.insert(op_args.begin(), {"-c", "credential.helper="});
  }
  proc::ProcRequest request = git_request(std::move(op_args), cwd);
  request.timeout = kGitStreamTimeout;
  request.askpass = std::move(askpass);
  return request;
}

Result<Unit, GitError> run_git_streamed(const StreamContext& ctx, std::string_view folder,
                                        std::vector<std::string> op_args, const std::string& run_id,
                                        std::optional<proc::AskpassSetup> askpass, const HookLines& hooks) {
  auto cwd = check_git_cwd(folder);
  if (!cwd.ok()) return Err{std::move(cwd).error()};
  StreamedRun run = run_streamed(ctx, *cwd, std::move(op_args), run_id, std::move(askpass));
  if (run.ran.ok()) return Unit{};
  return Err{streamed_failure(std::move(run.ran).error(), run.said, hooks)};
}

Result<std::string, proc::ProcError> parse_repo_url(std::string_view url, const app::GithubEndpoints& web) {
  const std::string_view text = base::trim(url);
  const auto refuse = [&](std::string_view reason) { return Err{refuse_argument(kRepoUrlLabel, text, reason)}; };
  if (text.empty()) return refuse("it is empty");
  if (text.size() > kMaxRepoUrlBytes) return refuse("it is longer than 2048 bytes");
  if (has_space_or_control(text)) return refuse("it contains whitespace or a control character");
  if (text.front() == '-') return refuse("a URL starting with - reads as an option");
  if (text.find("::") != std::string_view::npos)
    return refuse("`::` is git's transport-helper syntax, which can name a program to run");
  // An absolute local path (on this system, one that starts with "/").
  if (text.front() == '/') return std::string(text);
  // The scheme as written, in its letter case; the authority reaches to the first "/", as git reads it.
  if (const auto written = app::split_written_url(text, app::AuthorityEnd::Path)) {
    const bool plain_web = web.scheme != "https" && written->scheme == web.scheme && web.is_web_url(text);
    if (written->scheme == "https" || plain_web) {
      if (!written->userinfo && written->server.empty()) return refuse("it has no host");
      if (written->userinfo) return refuse("a user name or password in the URL would be stored with the remote");
      return std::string(text);
    }
    if (written->scheme == "ssh") {
      if (written->server.empty()) return refuse("it has no host");
      return std::string(text);
    }
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view before = text.substr(0, colon);
    const std::string_view path = text.substr(colon + 1);
    const std::size_t at = before.find('@');
    if (at != std::string_view::npos) {
      const std::string_view user = before.substr(0, at);
      const std::string_view host = before.substr(at + 1);
      if (!user.empty() && !host.empty() && !path.empty() && host.find('/') == std::string_view::npos)
        return std::string(text);
    }
  }
  return refuse("only https://, ssh://, user@host:path and an absolute local path are understood");
}

Result<std::string, GitError> parse_clone_folder_name(std::string_view dir_name) {
  const std::string_view name = base::trim(dir_name);
  auto pathspec = parse_pathspec(name);
  if (!pathspec.ok()) return Err{git_error_from_proc(pathspec.error())};
  // One component: repeated or trailing separators and later "." components do not count.
  std::size_t components = 0;
  std::size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && (first || part != ".")) ++components;
    if (!part.empty()) first = false;
    start = end + 1;
  }
  if (components != 1)
    return Err{git_error(GitErrorCode::InvalidArgument, "The folder to clone into must be a single name, not a path.")};
  return std::string(name);
}

nlohmann::ordered_json to_json(const GitCloneResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["root"] = result.root;
  return out;
}

Result<GitPushResult, GitError> pull_step(const StreamContext& ctx, std::string_view path, std::string_view run_id) {
  auto id = parse_git_run_id(run_id);
  if (!id.ok()) return Err{std::move(id).error()};
  auto checked = checked_repo(ctx, path, "This repository is not on a branch, so there is nothing to pull into.",
                              "This repository has no origin remote, so there is nowhere to pull from.");
  if (!checked.ok()) return Err{std::move(checked).error()};
  auto askpass = askpass_for_run(ctx, checked->origin_url);
  auto ran = run_git_streamed(ctx, checked->repo.native(), op::pull("origin", checked->branch), *id, std::move(askpass),
                              HookLines::fetch());
  if (!ran.ok()) return Err{std::move(ran).error()};
  return GitPushResult{std::move(checked->branch), false};
}

Result<GitPushResult, GitError> push_step(const StreamContext& ctx, std::string_view path, std::string_view run_id) {
  auto id = parse_git_run_id(run_id);
  if (!id.ok()) return Err{std::move(id).error()};
  auto checked = checked_repo(ctx, path, "This repository is not on a branch, so there is nothing to push.",
                              "This repository has no origin remote, so there is nowhere to push to.");
  if (!checked.ok()) return Err{std::move(checked).error()};
  auto listing = run_git(checked->repo.native(), op::list_branches());
  if (!listing.ok()) return Err{std::move(listing).error()};
  const GitBranches branches = parse_branch_refs(base::lossy_utf8(listing->stdout_bytes));
  bool set_upstream = true;
  for (const BranchRow& row : branches.branches) {
    if (row.name == checked->branch) {
      set_upstream = !row.upstream.has_value();
      break;
    }
  }
  auto push_urls = read_origin_push_urls(checked->repo);
  std::vector<std::string> urls = push_urls.ok() ? std::move(*push_urls) : std::vector<std::string>();
  std::optional<proc::AskpassSetup> askpass;
  if (!urls.empty()) askpass = askpass_for_run(ctx, urls.front());
  auto ran = run_git_streamed(ctx, checked->repo.native(), op::push("origin", checked->branch, set_upstream), *id,
                              std::move(askpass), HookLines::push(std::move(urls)));
  if (!ran.ok()) return Err{std::move(ran).error()};
  return GitPushResult{std::move(checked->branch), set_upstream};
}

Result<GitCloneResult, GitError> clone_step(const StreamContext& ctx, std::string_view url, std::string_view parent_dir,
                                            std::string_view dir_name, std::string_view run_id) {
  auto id = parse_git_run_id(run_id);
  if (!id.ok()) return Err{std::move(id).error()};
  auto bound = bound_repo(*ctx.app, parent_dir, BoundCheck::Folder);
  if (!bound.ok()) return Err{std::move(bound).error()};
  const fs::path& parent = bound->folder;
  auto accepted = parse_repo_url(url, ctx.endpoints);
  if (!accepted.ok()) return Err{git_error_from_proc(accepted.error())};
  auto name = parse_clone_folder_name(dir_name);
  if (!name.ok()) return Err{std::move(name).error()};

  const fs::path destination = parent / *name;

  // The destination is made here, so that what a failed or cancelled clone leaves is known to be its own: a
  // killed git cleans up nothing. git clones into an empty folder as into a new one.
  const auto exists = [&] {
    return Err{git_error(GitErrorCode::DestExists,
                         base::format("{} already exists. Choose a different name.", base::path_text(destination)))};
  };
  std::error_code ec;
  // A link counts as something there, dangling or not.
  if (fs::exists(fs::symlink_status(destination, ec))) return exists();
  // Another fault than a taken name is git's to meet and tell in its own words.
  auto made = MadeDestination::make(parent, *name);
  if (!made.ok() && made.error().errno_value == EEXIST) return exists();
  auto askpass = askpass_for_run(ctx, *accepted);
  auto cwd = check_git_cwd(parent.native());
  if (!cwd.ok()) return Err{std::move(cwd).error()};
  StreamedRun run = run_streamed(ctx, *cwd, op::clone(*accepted, *name), *id, std::move(askpass));
  if (!run.ran.ok()) {
    proc::ProcError failure = std::move(run.ran).error();
    // git removes what it made of a clone it did not finish. A repository it left there on ending by itself is
    // one it finished: its checkout failed (its closing warning says so), or a post-checkout hook after it.
    const bool finished = failure.kind == proc::ProcErrorKind::NonzeroExit && failure.exit_code && made.ok() &&
                          made->holds(".git");
    if (!finished) return Err{streamed_failure(std::move(failure), run.said, HookLines::fetch())};
    const fs::path kept = parent / made->name();
    made->keep();
    const bool checkout_failed = decisive_line(run.said) == kCloneCheckoutFailed;
    GitError error =
        streamed_failure(std::move(failure), run.said, checkout_failed ? HookLines::fetch() : HookLines::finished());
    const auto shown = platform::canonical_path(kept);
    error.message =
        base::format("The clone in {} is kept as git left it. ", base::path_text(shown ? *shown : kept)) + error.message;
    return Err{std::move(error)};
  }
  if (made.ok()) made->keep();
  const auto root = platform::canonical_path(destination);
  return GitCloneResult{base::path_text(root ? *root : destination)};
}

Result<bool, GitError> cancel_step(GitRunRegistry& registry, std::string_view run_id) {
  auto id = parse_git_run_id(run_id);
  if (!id.ok()) return Err{std::move(id).error()};
  // The registry's lock is released before the run's own control is touched.
  auto control = registry.find(*id);
  if (!control) return false;
  proc::cancel_proc(*control);
  return true;
}

}  // namespace tw::commands::git
