/*
 * Turns git runs into results and runner failures into git error records. Each op function builds
 * an operation's argument list. git_request adds "--no-pager" and the run timeout, and run_git
 * checks the folder, runs git captured and maps any failure through git_error_from_proc. That
 * function picks a code from the runner's failure kind, or from git's own words for a non-zero
 * exit, and cuts quoted text to excerpts. git_output_line and git_env_check_in sit on run_git,
 * reading one trimmed line of standard output or the version banner.
 */
#include "commands/git/git_run.h"

#include <array>

#include "app/error.h"
#include "base/code_names.h"
#include "base/text.h"
#include "commands/proc/child_setup.h"

namespace tw::commands::git {
namespace {

constexpr auto kCodeNames = std::to_array<base::CodeName<GitErrorCode>>({
    {GitErrorCode::GitNotFound, "GIT_NOT_FOUND"},
    {GitErrorCode::NotARepo, "NOT_A_REPO"},
    {GitErrorCode::InsideOsRepo, "INSIDE_OS_REPO"},
    {GitErrorCode::RemoteMismatch, "REMOTE_MISMATCH"},
    {GitErrorCode::DirtyWorktree, "DIRTY_WORKTREE"},
    {GitErrorCode::MergeConflict, "MERGE_CONFLICT"},
    {GitErrorCode::AuthFailed, "AUTH_FAILED"},
    {GitErrorCode::Network, "NETWORK"},
    {GitErrorCode::DiffTooLarge, "DIFF_TOO_LARGE"},
    {GitErrorCode::EmptyCommit, "EMPTY_COMMIT"},
    {GitErrorCode::NoRemote, "NO_REMOTE"},
    {GitErrorCode::DetachedHead, "DETACHED_HEAD"},
    {GitErrorCode::NotGithub, "NOT_GITHUB"},
    {GitErrorCode::DestExists, "DEST_EXISTS"},
    {GitErrorCode::ParseFailed, "PARSE_FAILED"},
    {GitErrorCode::StoreUnreadable, "STORE_UNREADABLE"},
    {GitErrorCode::PathEmpty, "PATH_EMPTY"},
    {GitErrorCode::PathNotAbsolute, "PATH_NOT_ABSOLUTE"},
    {GitErrorCode::PathNotFound, "PATH_NOT_FOUND"},
    {GitErrorCode::PathNotADirectory, "PATH_NOT_A_DIRECTORY"},
    {GitErrorCode::InvalidArgument, "INVALID_ARGUMENT"},
    {GitErrorCode::SpawnFailed, "SPAWN_FAILED"},
    {GitErrorCode::Timeout, "TIMEOUT"},
    {GitErrorCode::Killed, "KILLED"},
    {GitErrorCode::NonzeroExit, "NONZERO_EXIT"},
    {GitErrorCode::IoFailed, "IO_FAILED"},
    {GitErrorCode::Internal, "INTERNAL"},
});
// Evaluated at compile time: the build stops when base::lists_every_code rejects the table up to
// Internal, the enum's last code.
static_assert(base::lists_every_code(kCodeNames, GitErrorCode::Internal));

}  // namespace

// Looks the code up in kCodeNames, with Internal passed as the fallback to name_of.
std::string_view code_name(GitErrorCode code) { return base::name_of(kCodeNames, code, GitErrorCode::Internal); }

// Records made here carry no exit code, so to_json gives them no "exitCode" member.
GitError git_error(GitErrorCode code, std::string message) { return {code, std::move(message), std::nullopt}; }

// nlohmann::json keeps object members in key order; copying them one by one into an ordered_json
// fixes that order before "exitCode" is appended.
nlohmann::ordered_json to_json(const GitError& error) {
  // The shared record sorts its members ("code" before "message"); the exit code comes after both.
  const nlohmann::json shared = app::error_object(code_name(error.code), error.message);
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  for (const auto& [key, value] : shared.items()) record[key] = value;
  if (error.exit_code) record["exitCode"] = *error.exit_code;
  return record;
}

namespace {

constexpr std::string_view kSaid = " It said: ";

// UTF-8 continuation bytes have the bit pattern 10xxxxxx; a cut placed on one would split a
// character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// For 3000 bytes whose byte 2048 is the second byte of a two-byte character, the cut steps back to
// 2047. That character is left out whole and "…" follows.
std::string excerpt(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  std::size_t cut = kMaxQuotedBytes;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// kHalf is 1024. For 5000 bytes the head ends before byte 1024 and the tail starts at byte 3976.
// The head steps back and the tail forward off continuation bytes, so the kept text never exceeds
// 2048 bytes.
std::string excerpt_of_ends(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  constexpr std::size_t kHalf = kMaxQuotedBytes / 2;
  std::size_t head = kHalf;
  while (head > 0 && is_continuation(text[head])) --head;
  std::size_t tail = text.size() - kHalf;
  while (tail < text.size() && is_continuation(text[tail])) ++tail;
  return std::string(text.substr(0, head)) + "\u2026" + std::string(text.substr(tail));
}

// Quotes each character alone and counts its width without the two quote marks. It stops before
// the first character that would pass 2048, so an escaped character is kept whole or not at all.
std::string quoted_excerpt(std::string_view value) {
  // Escapes make the quoted form longer than the value: characters are taken while their quoted form fits.
  std::size_t keep = 0;
  std::size_t width = 0;
  while (keep < value.size()) {
    char32_t c = 0;
    // An invalid byte decodes to length 0 and is taken as one byte, so the loop always advances.
    const std::size_t n = std::max<std::size_t>(base::decode_utf8(value, keep, c), 1);
    const std::size_t w = base::quoted(value.substr(keep, n)).size() - 2;
    if (width + w > kMaxQuotedBytes) break;
    width += w;
    keep += n;
  }
  if (keep == value.size()) return base::quoted(value);
  return base::quoted(value.substr(0, keep)) + "\u2026";
}

GitError git_error_from_proc(const proc::ProcError& error, std::string_view git_said, const HookLines& hooks) {
  using K = proc::ProcErrorKind;
  GitErrorCode code = GitErrorCode::IoFailed;
  switch (error.kind) {
    case K::BinNotFound: code = GitErrorCode::GitNotFound; break;
    case K::CwdNotAbsolute: code = GitErrorCode::PathNotAbsolute; break;
    case K::CwdNotFound: code = GitErrorCode::PathNotFound; break;
    case K::CwdNotADirectory: code = GitErrorCode::PathNotADirectory; break;
    case K::InvalidArgument: code = GitErrorCode::InvalidArgument; break;
    case K::SpawnFailed: code = GitErrorCode::SpawnFailed; break;
    case K::Timeout: code = GitErrorCode::Timeout; break;
    case K::Killed: code = GitErrorCode::Killed; break;
    case K::IoFailed: code = GitErrorCode::IoFailed; break;
    // The runner's message for a failed exit may quote git after kSaid; the words before the
    // marker are searched without the hook filter.
    case K::NonzeroExit: {
      // The runner's own words, then what it quotes of git.
      const std::string_view message = error.message;
      const std::size_t at = message.find(kSaid);
      const bool quotes = at != std::string_view::npos;
      const std::string_view quote = quotes ? message.substr(at + kSaid.size()) : std::string_view();
      // A streamed run's git_said takes the place of the message's own quote; an empty git_said
      // falls back to that quote.
      const std::string_view said = git_said.empty() ? quote : git_said;
      // Without the marker, at is npos and substr(0, npos) is the whole message, and said is empty
      // unless git_said was given.
      code = classify_git_words(searched_lines(message.substr(0, at), {}) + searched_lines(said, hooks));
      if (!quotes) return {code, excerpt(message), error.exit_code};
      // The runner's prefix, marker included, is kept whole; only git's quoted words are
      // shortened, from both ends.
      return {code, std::string(message.substr(0, at + kSaid.size())) + excerpt_of_ends(quote), error.exit_code};
    }
  }
  // Each kind other than NonzeroExit keeps the runner's message and exit code unchanged.
  return {code, error.message, error.exit_code};
}

namespace op {
using Args = std::vector<std::string>;
Args version() { return {"--version"}; }
Args status() { return {"status", "--porcelain=v2", "--branch", "--untracked-files=all", "-z"}; }
Args current_branch() { return {"branch", "--show-current"}; }
Args show_toplevel() { return {"rev-parse", "--show-toplevel"}; }
// "--end-of-options" makes a user value that starts with "-" read as a revision, not an option;
// the same holds in the operations below.
Args verify_rev(std::string_view rev) { return {"rev-parse", "--verify", "--end-of-options", std::string(rev)}; }
Args pull(std::string_view remote, std::string_view branch) {
  // --ff-only makes git fail rather than create a merge when the branch cannot fast-forward.
  return {"pull", "--ff-only", "--end-of-options", std::string(remote), std::string(branch)};
}
Args push(std::string_view remote, std::string_view branch, bool set_upstream) {
  Args a{"push"};
  if (set_upstream) a.emplace_back("--set-upstream");
  a.insert(a.end(), {"--end-of-options", std::string(remote), std::string(branch)});
  return a;
}
Args clone(std::string_view url, std::string_view folder_name) {
  return {"clone", "--progress", "--end-of-options", std::string(url), std::string(folder_name)};
}
Args switch_to(std::string_view branch) { return {"switch", "--end-of-options", std::string(branch)}; }
Args switch_create(std::string_view branch) {
  // --create takes the next argument as its value, so "--create --end-of-options x" would create a branch
  // named "--end-of-options" at x. Glued to the option, the name can only ever be its value.
  return {"switch", "--create=" + std::string(branch)};
}
Args add(const std::vector<std::string>& paths) {
  // "--" before the paths keeps any of them from being read as an option or revision.
  Args a{"add", "--"};
  a.insert(a.end(), paths.begin(), paths.end());
  return a;
}
Args commit_paths(std::string_view message, const std::vector<std::string>& paths) {
  Args a{"commit", "--message", std::string(message), "--"};
  a.insert(a.end(), paths.begin(), paths.end());
  return a;
}
Args diff_file(std::string_view path, bool cached) {
  // --no-ext-diff and --no-textconv keep git's own diff text instead of output from programs set
  // in its configuration.
  Args a{"diff", "--no-color", "--no-ext-diff", "--no-textconv"};
  if (cached) a.emplace_back("--cached");
  a.insert(a.end(), {"--", std::string(path)});
  return a;
}
Args list_branches() {
  // %1f puts the 0x1F byte between the short name, its upstream and the HEAD marker, so the fields
  // split without depending on blanks.
  return {"for-each-ref", "--format=%(refname:short)%1f%(upstream:short)%1f%(HEAD)", "--end-of-options",
          "refs/heads/"};
}
Args remote_url(std::string_view name) { return {"remote", "get-url", "--end-of-options", std::string(name)}; }
}  // namespace op

// "--no-pager" comes first so git never sends its output through a pager; the operation's
// arguments are moved in after it.
proc::ProcRequest git_request(std::vector<std::string> op_args, const std::filesystem::path& cwd) {
  proc::ProcRequest r;
  r.program = proc::ProcProgram::Git;
  r.args.reserve(op_args.size() + 1);
  r.args.emplace_back("--no-pager");
  for (auto& a : op_args) r.args.push_back(std::move(a));
  r.cwd = cwd;
  r.timeout = kGitRunTimeout;
  return r;
}

// A folder the runner refuses becomes a git record through the same kind-to-code mapping, with no
// git words to read.
Result<std::filesystem::path, GitError> check_git_cwd(std::string_view folder) {
  auto r = proc::validate_run_folder(folder);
  if (!r) return Err{git_error_from_proc(r.error())};
  return std::move(*r);
}

// The folder is checked before anything is spawned. Each run gets a fresh control, and hooks reach
// the classifier so hook output does not decide the code.
Result<proc::ProcOutput, GitError> run_git(std::string_view folder, std::vector<std::string> op_args,
                                           const HookLines& hooks) {
  auto cwd = check_git_cwd(folder);
  if (!cwd) return Err{std::move(cwd).error()};
  auto out = proc::run_proc_captured(git_request(std::move(op_args), *cwd), proc::new_proc_control());
  if (!out) return Err{git_error_from_proc(out.error(), {}, hooks)};
  return std::move(*out);
}

// A failure counts as no answer only while its code is still NonzeroExit after classification. Any
// other code stays an error, including one chosen from git's words such as AuthFailed.
Result<std::optional<std::string>, GitError> git_output_line(std::string_view folder,
                                                             std::vector<std::string> op_args) {
  auto out = run_git(folder, std::move(op_args));
  if (!out) {
    if (out.error().code == GitErrorCode::NonzeroExit) return std::optional<std::string>();
    return Err{std::move(out).error()};
  }
  std::string text(base::trim(base::lossy_utf8(out->stdout_bytes)));
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

// Walks the banner by UTF-8 characters; an undecodable byte advances one byte and stays part of
// the word. The pass at the end closes the last word. For "abc 9z" the words are "abc" and "9z",
// and "9z" starts with a digit, so it is returned.
std::optional<std::string> version_from_banner(std::string_view banner) {
  std::size_t word_start = std::string_view::npos;
  for (std::size_t i = 0;;) {
    char32_t c = 0;
    const std::size_t len = i < banner.size() ? base::decode_utf8(banner, i, c) : 0;
    const bool at_end = i >= banner.size();
    if (at_end || (len != 0 && base::is_white_space(c))) {
      if (word_start != std::string_view::npos) {
        const std::string_view word = banner.substr(word_start, i - word_start);
        if (word.front() >= '0' && word.front() <= '9') return std::string(word);
        word_start = std::string_view::npos;
      }
      if (at_end) return std::nullopt;
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len == 0 ? 1 : len;
  }
}

namespace {
// Members always appear as found, version, banner. version stays null when no word starts with a
// digit.
nlohmann::ordered_json env_check_json(const std::optional<std::string>& banner) {
  nlohmann::ordered_json j;
  j["found"] = banner.has_value();
  j["version"] = nullptr;
  j["banner"] = nullptr;
  if (banner) {
    if (auto version = version_from_banner(*banner)) j["version"] = *version;
    j["banner"] = *banner;
  }
  return j;
}
}  // namespace

// Only GitNotFound becomes a found-false answer; every other failure, such as a timeout, is
// returned as an error.
Result<nlohmann::ordered_json, GitError> git_env_check_in(const std::filesystem::path& temp_folder) {
  auto out = run_git(temp_folder.string(), op::version());
  if (!out) {
    if (out.error().code == GitErrorCode::GitNotFound) return env_check_json(std::nullopt);
    return Err{std::move(out).error()};
  }
  return env_check_json(std::string(base::trim(base::lossy_utf8(out->stdout_bytes))));
}

}  // namespace tw::commands::git
