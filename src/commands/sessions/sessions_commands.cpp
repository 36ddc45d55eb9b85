/*
 * Backs two commands: one lets the user pick a Claude Code project log folder from a dialog, and
 * the other summarizes a folder's logs. Both first resolve the home directory and the canonical
 * ~/.claude/projects root, and they accept only a folder exactly one level inside it. A summary
 * lists the logs and sorts them so each session's files sit together. open_log screens each file
 * before a LogReader streams it into the SummaryBuilder, with begin_file or join_file for each
 * file and end_file for each session. Failures become SessionsError values, which are turned into
 * rejected outcomes with their code names.
 */
#include "commands/sessions/sessions_commands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "app/error.h"
#include "app/path_within.h"
#include "base/code_names.h"
#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "commands/sessions/session_log.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace tw::commands::sessions {
namespace {

using app::Outcome;
namespace fs = std::filesystem;

// Counts path elements, the root included; for example, "/a/b" has 3. It is used on canonical
// paths only, so the difference between two counts is the depth of one path below the other.
std::size_t component_count(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

using platform::Dir;
using platform::FileKind;

// A log file and the session it counts into: its own name for a log directly in the folder, and
// "<session id>.jsonl" for a subagent's log in "<session id>/subagents/".
struct CollectedLog {
  // The key that groups files into one session; when sorted, it decides which files are timed
  // together.
  std::string session;
  fs::path path;
  // True for a log read from "subagents/"; sorting puts it after the session's own log.
  bool subagent = false;
};

// The logs directly in the folder and in its sessions' subagent folders, in listing order, at most
// kMaxSessionFiles of them all together. Claude Code keeps each subagent's transcript below the folder, in
// "<session id>/subagents/". Nothing else below the folder is read, and neither folder is entered through a link.
Result<std::vector<CollectedLog>, int> collect_logs(const fs::path& folder) {
  auto opened = Dir::open(folder, platform::Links::Follow);
  if (!opened) return Err{opened.error().errno_value};
  Dir& dir = *opened;
  std::vector<CollectedLog> logs;
  // The limit counts the folder's logs and the subagent logs together; once it is reached, the
  // rest of both listings is never read.
  const auto full = [&] { return logs.size() >= kMaxSessionFiles; };
  while (!full()) {
    const auto next = dir.next();
    if (!next || !*next) break;  // the end, or an entry that cannot be read: the listing ends there
    const Dir::Entry& entry = **next;
    const std::string_view name = entry.name;
    // A matching name is taken whatever kind of entry it is; open_log decides later whether it can
    // be read.
    if (is_log_file_name(name)) {
      logs.push_back({std::string(name), folder / name});
      continue;
    }
    if (dir.kind_of(entry) != FileKind::Folder) continue;
    const std::string session(name);
    // The subfolder is opened relative to the listed folder; a session with no readable
    // "subagents" folder is passed over without error.
    auto subagents = dir.open_folder(session + "/subagents");
    if (!subagents) continue;
    while (!full()) {
      const auto log = subagents->next();
      if (!log || !*log) break;
      // Keyed by the session folder's name plus ".jsonl", so the subagent log groups with that
      // session's own log, which is keyed by its file name.
      if (is_log_file_name((*log)->name))
        logs.push_back({session + ".jsonl", folder / session / "subagents" / (*log)->name, true});
    }
  }
  return logs;
}

// Opens a collected log for reading, or none when it must be skipped. Links are skipped, and so is anything
// but a regular file (a FIFO or device would block or never end); the open itself never waits.
std::optional<platform::UniqueFd> open_log(const fs::path& file, const std::string& folder) {
  int err = 0;
  const std::optional<fs::path> canonical = platform::canonical_path(file, &err);
  if (!canonical || !app::path_is_within(canonical->native(), folder)) return std::nullopt;
  const auto st = platform::file_facts(file, platform::Links::Follow);
  if (!st || st->kind == FileKind::Folder) return std::nullopt;
  const auto lst = platform::file_facts(file, platform::Links::Refuse);
  if (!lst || lst->kind == FileKind::Link) return std::nullopt;
  if (st->kind != FileKind::Regular || st->size > kMaxSessionFileBytes) return std::nullopt;
  auto fd = platform::open_path(file, platform::OpenFor::Reading, platform::Links::Refuse);
  if (!fd) return std::nullopt;
  // The entry may have been replaced since it was looked at.
  const auto opened = platform::file_facts(*fd);
  if (!opened || opened->kind != FileKind::Regular || opened->size > kMaxSessionFileBytes) return std::nullopt;
  // A read-pattern hint for the descriptor; the reader goes through the file from start to end.
  platform::expect_sequential_reads(*fd);
  return std::move(fd).value();
}

Outcome reject(const SessionsError& e) { return Outcome::rejected(to_json(e)); }

constexpr auto kCodeNames = std::to_array<base::CodeName<SessionsErrorCode>>({
    {SessionsErrorCode::NoHomeDir, "NO_HOME_DIR"},
    {SessionsErrorCode::ProjectsRootMissing, "PROJECTS_ROOT_MISSING"},
    {SessionsErrorCode::PickerUnavailable, "PICKER_UNAVAILABLE"},
    {SessionsErrorCode::PickerDismissed, "PICKER_DISMISSED"},
    {SessionsErrorCode::PathEmpty, "PATH_EMPTY"},
    {SessionsErrorCode::PathNotFound, "PATH_NOT_FOUND"},
    {SessionsErrorCode::PathNotADirectory, "PATH_NOT_A_DIRECTORY"},
    {SessionsErrorCode::IsProjectsRoot, "IS_PROJECTS_ROOT"},
    {SessionsErrorCode::NotAClaudeProjectsDir, "NOT_A_CLAUDE_PROJECTS_DIR"},
    {SessionsErrorCode::ReadFailed, "READ_FAILED"},
});
static_assert(base::lists_every_code(kCodeNames, SessionsErrorCode::ReadFailed));

}  // namespace

// The returned name comes from kCodeNames; ReadFailed is the fallback passed to name_of.
std::string_view code_name(SessionsErrorCode code) { return base::name_of(kCodeNames, code, SessionsErrorCode::ReadFailed); }

nlohmann::json to_json(const SessionsError& error) {
  return app::error_object(code_name(error.code), error.message);
}

Result<fs::path, SessionsError> resolve_home_dir(app::App& app) {
  if (std::optional<fs::path> home = app.home_dir()) return *home;
  return Err{
      SessionsError{SessionsErrorCode::NoHomeDir, base::format("This machine did not report a home directory ({}).",
                                                               "neither HOME nor the password database names one")}};
}

// Canonical, so that later path_is_within and depth checks compare resolved paths. On failure,
// canonical_path fills err, and err names the cause in the message.
Result<fs::path, SessionsError> claude_projects_root(const fs::path& home) {
  const fs::path joined = home / ".claude" / "projects";
  int err = 0;
  if (std::optional<fs::path> root = platform::canonical_path(joined, &err)) return *root;
  return Err{SessionsError{
      SessionsErrorCode::ProjectsRootMissing,
      base::format("{} does not exist or cannot be read ({}). Claude Code writes its session logs there the first "
                   "time it runs on this machine.",
                   base::path_text(joined), base::os_error_text(err))}};
}

// The checks run in order: blank text, a NUL byte, resolving the path, being a folder, lying
// within root, then depth. With root /h/.claude/projects (4 elements), /h/.claude/projects/p (5)
// has depth 1 and is accepted. The root itself has depth 0 and is refused, and .../p/q has depth 2
// and is refused.
Result<fs::path, SessionsError> validate_sessions_dir(std::string_view dir, const fs::path& root) {
  using enum SessionsErrorCode;
  if (base::trim(dir).empty())
    return Err{app::command_error(PathEmpty, "No Claude Code project folder is bound. Choose one in Settings.")};
  int err = EINVAL;  // a text with a NUL byte names no path
  std::optional<fs::path> canonical;
  if (dir.find('\0') == std::string_view::npos) canonical = platform::canonical_path(fs::path(std::string(dir)), &err);
  if (!canonical)
    return Err{SessionsError{PathNotFound,
                             base::format("Nothing exists at {} ({}). The folder may have been moved or cleared.", dir,
                                          base::os_error_text(err))}};
  const fs::path& c = *canonical;
  if (const auto st = platform::file_facts(c, platform::Links::Follow); !st || st->kind != FileKind::Folder)
    return Err{SessionsError{PathNotADirectory, base::format("{} is a file, not a folder.", base::path_text(c))}};
  if (!app::path_is_within(c.native(), root.native()))
    return Err{SessionsError{
        NotAClaudeProjectsDir,
        base::format("{} is not inside {}. Session metrics are read only from Claude Code's own log folders — "
                     "nothing else on the disk is reachable from this screen.",
                     base::path_text(c), base::path_text(root))}};
  const std::size_t cn = component_count(c), rn = component_count(root);
  // The guard keeps the unsigned difference from wrapping if c had fewer elements than root.
  const std::size_t depth = cn > rn ? cn - rn : 0;
  if (depth == 0)
    return Err{SessionsError{IsProjectsRoot,
                             base::format("{} is the folder that holds every project's session logs. Pick the one "
                                          "folder inside it that belongs to this project.",
                                          base::path_text(root))}};
  if (depth > 1)
    return Err{SessionsError{NotAClaudeProjectsDir,
                             base::format("{} sits deeper than one folder inside {}. A Claude Code project's session "
                                          "logs live directly in it.",
                                          base::path_text(c), base::path_text(root))}};
  return c;
}

// The files of a session are read one after another into builder, and the session is closed when
// the session key changes. A listing failure rejects the whole summary; a single file that cannot
// be opened only counts as skipped.
Result<nlohmann::ordered_json, SessionsError> summarize_log_folder(const fs::path& folder, SummaryBuilder& builder) {
  Result<std::vector<CollectedLog>, int> listed = collect_logs(folder);
  if (!listed)
    return Err{SessionsError{
        SessionsErrorCode::ReadFailed,
        base::format("{} could not be read ({}).", base::path_text(folder), base::os_error_text(listed.error()))}};
  std::vector<CollectedLog>& logs = listed.value();
  // Byte order of the session's name, its own log first, then its subagents' logs by name.
  std::sort(logs.begin(), logs.end(), [](const CollectedLog& a, const CollectedLog& b) {
    if (a.session != b.session) return a.session < b.session;
    if (a.subagent != b.subagent) return b.subagent;
    return a.path < b.path;
  });

  LogReader reader;
  // Points into an entry of logs, which lives and stays unchanged until the loop ends.
  std::optional<std::string_view> session;  // the session whose events the builder holds
  for (const CollectedLog& log : logs) {
    // The next file belongs to a different session, so the previous session's events are folded
    // before any of the new ones arrive.
    if (session && *session != log.session) {
      builder.end_file();
      session.reset();
    }
    const std::optional<platform::UniqueFd> file = open_log(log.path, folder.native());
    // A skipped file neither opens nor closes a session. When a session's own log is skipped, its
    // first readable subagent log begins the session.
    if (!file) {
      builder.skip_file();
      continue;
    }
    const platform::FdView fd = *file;
    if (session) {
      builder.join_file();
    } else {
      builder.begin_file();
      session = log.session;
    }
    // A log that grows while it is read is read no further than the size limit, so one call stays bounded.
    std::uint64_t left = kMaxSessionFileBytes;
    reader.read_file(
        [fd, &left](char* buffer, std::size_t size) -> long {
          const platform::IoResult r =
              platform::read_some(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
          if (r.kind == platform::IoResult::Kind::End) return 0;
          if (r.kind != platform::IoResult::Kind::Data) return -1;
          left -= r.bytes;
          return static_cast<long>(r.bytes);
        },
        builder);
  }
  // The loop closes a session only when the next one begins, so the last session is closed here.
  if (session) builder.end_file();
  return builder.to_json(base::path_text(folder));
}

namespace {

// Both commands run whole on the blocking pool: the dialog waits for the user, the summary reads every log.
Outcome pick_folder(app::App& app) {
  // The dialog opens at the projects root, so both the home directory and the root must resolve
  // before it is shown.
  auto home = resolve_home_dir(app);
  if (!home) return reject(home.error());
  auto root = claude_projects_root(*home);
  if (!root) return reject(root.error());

  app::DialogRequest request;
  request.title = "Choose this project's Claude Code session folder";
  request.folder = true;
  request.start_folder = *root;
  const app::DialogPick pick = app.pick(request);
  switch (pick.kind) {
    case app::DialogPick::Kind::Dismissed:
      return reject(app::command_error(SessionsErrorCode::PickerDismissed, "No folder was chosen."));
    case app::DialogPick::Kind::Unavailable:
      return reject(SessionsError{SessionsErrorCode::PickerUnavailable,
                                  base::format("The folder dialog could not be shown ({}).", pick.error)});
    case app::DialogPick::Kind::Picked:
      break;
  }
  // The choice was made, but it has no local path. The dialog's own error text is used when there
  // is one.
  if (!pick.path)
    return reject(
        SessionsError{SessionsErrorCode::PathNotFound,
                      base::format("That selection is not a path on this machine ({}).",
                                   pick.error.empty() ? std::string("it has no local path") : pick.error)});
  // The picked folder passes the same validation that summarize applies, so a pick that returns
  // successfully is a folder summarize accepts at that moment.
  auto dir = validate_sessions_dir(base::path_text(*pick.path), *root);
  if (!dir) return reject(dir.error());
  return Outcome::resolved(nlohmann::json(base::path_text(*dir)));
}

// The folder text is validated again on every call, so a folder that has since been moved, or that
// no longer lies one level inside the root, is rejected before any log is read. Each call uses a
// fresh builder, so duplicate checks and totals start empty.
Outcome summarize(app::App& app, const std::string& dir_text) {
  auto home = resolve_home_dir(app);
  if (!home) return reject(home.error());
  auto root = claude_projects_root(*home);
  if (!root) return reject(root.error());
  auto dir = validate_sessions_dir(dir_text, *root);
  if (!dir) return reject(dir.error());
  SummaryBuilder builder;
  auto summary = summarize_log_folder(*dir, builder);
  if (!summary) return reject(summary.error());
  return Outcome::resolved(*summary);
}

}  // namespace

asio::awaitable<Outcome> pick_claude_projects_dir(app::CommandInput input) {
  auto body = [app = input.app] { return pick_folder(*app); };
  co_return co_await app::on_blocking_pool(std::move(body));
}

asio::awaitable<Outcome> summarize_claude_sessions(app::CommandInput input) {
  // The "dir" argument is copied into the lambda before the hop, so the body on the blocking pool
  // holds its own copy of the text.
  auto body = [app = input.app, dir = input.args.text("dir")] { return summarize(*app, dir); };
  co_return co_await app::on_blocking_pool(std::move(body));
}

}  // namespace tw::commands::sessions
