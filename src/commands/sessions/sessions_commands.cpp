#include "commands/sessions/sessions_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "app/error.h"
#include "app/path_within.h"
#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "commands/sessions/session_log.h"
#include "platform/folders.h"

namespace tw::commands::sessions {
namespace {

using app::Outcome;
namespace fs = std::filesystem;

std::size_t component_count(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// A log file and the session it counts into: its own name for a log directly in the folder, and
// "<session id>.jsonl" for a subagent's log in "<session id>/subagents/".
struct CollectedLog {
  std::string session;
  fs::path path;
  bool subagent = false;
};

// Claude Code keeps each subagent's transcript below the folder, in "<session id>/subagents/". Nothing else
// below the folder is read, and neither folder is entered through a link.
DIR* open_subagents(int folder_fd, const std::string& session_id) {
  const int fd = ::openat(folder_fd, (session_id + "/subagents").c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return d;
}

bool is_plain_folder(int folder_fd, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(folder_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The logs directly in the folder and in its sessions' subagent folders, in listing order, at most
// kMaxSessionFiles of them all together.
Result<std::vector<CollectedLog>, int> collect_logs(const fs::path& folder) {
  Dir dir(::opendir(folder.c_str()));
  if (dir.get() == nullptr) return Err{errno};
  std::vector<CollectedLog> logs;
  const auto full = [&] { return logs.size() >= kMaxSessionFiles; };
  while (!full()) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;  // the end, or an entry that cannot be read: the listing ends there
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (is_log_file_name(name)) {
      logs.push_back({std::string(name), folder / name});
      continue;
    }
    if (!is_plain_folder(::dirfd(dir.get()), *entry)) continue;
    Dir subagents(open_subagents(::dirfd(dir.get()), std::string(name)));
    if (subagents.get() == nullptr) continue;
    while (!full()) {
      const dirent* log = ::readdir(subagents.get());
      if (log == nullptr) break;
      if (is_log_file_name(log->d_name))
        logs.push_back({std::string(name) + ".jsonl", folder / name / "subagents" / log->d_name, true});
    }
  }
  return logs;
}

// Opens a collected log for reading, or none when it must be skipped. Links are skipped, and so is anything
// but a regular file (a FIFO or device would block or never end); the open itself never waits.
int open_log(const fs::path& file, const std::string& folder) {
  int err = 0;
  const std::optional<fs::path> canonical = platform::canonical_path(file, &err);
  if (!canonical || !app::path_is_within(canonical->native(), folder)) return -1;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  struct stat lst {};
  if (::lstat(file.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) return -1;
  if (!S_ISREG(st.st_mode)) return -1;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSessionFileBytes) return -1;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  // The entry may have been replaced since it was looked at.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      static_cast<std::uint64_t>(opened.st_size) > kMaxSessionFileBytes) {
    ::close(fd);
    return -1;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

Outcome reject(const SessionsError& e) { return Outcome::rejected(serialize_sessions_error(e)); }

}  // namespace

std::string_view code_name(SessionsErrorCode code) {
  switch (code) {
    case SessionsErrorCode::NoHomeDir:
      return "NO_HOME_DIR";
    case SessionsErrorCode::ProjectsRootMissing:
      return "PROJECTS_ROOT_MISSING";
    case SessionsErrorCode::PickerUnavailable:
      return "PICKER_UNAVAILABLE";
    case SessionsErrorCode::PickerDismissed:
      return "PICKER_DISMISSED";
    case SessionsErrorCode::PathEmpty:
      return "PATH_EMPTY";
    case SessionsErrorCode::PathNotFound:
      return "PATH_NOT_FOUND";
    case SessionsErrorCode::PathNotADirectory:
      return "PATH_NOT_A_DIRECTORY";
    case SessionsErrorCode::IsProjectsRoot:
      return "IS_PROJECTS_ROOT";
    case SessionsErrorCode::NotAClaudeProjectsDir:
      return "NOT_A_CLAUDE_PROJECTS_DIR";
    case SessionsErrorCode::ReadFailed:
      return "READ_FAILED";
  }
  return "READ_FAILED";
}

nlohmann::json serialize_sessions_error(const SessionsError& error) {
  return app::error_object(code_name(error.code), error.message);
}

Result<fs::path, SessionsError> resolve_home_dir(app::App& app) {
  if (std::optional<fs::path> home = app.home_dir()) return *home;
  return Err{
      SessionsError{SessionsErrorCode::NoHomeDir, base::format("This machine did not report a home directory ({}).",
                                                               "neither HOME nor the password database names one")}};
}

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
  struct stat st {};
  if (::stat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err{SessionsError{PathNotADirectory, base::format("{} is a file, not a folder.", base::path_text(c))}};
  if (!app::path_is_within(c.native(), root.native()))
    return Err{SessionsError{
        NotAClaudeProjectsDir,
        base::format("{} is not inside {}. Session metrics are read only from Claude Code's own log folders — "
                     "nothing else on the disk is reachable from this screen.",
                     base::path_text(c), base::path_text(root))}};
  const std::size_t cn = component_count(c), rn = component_count(root);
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
  std::optional<std::string_view> session;  // the session whose events the builder holds
  for (const CollectedLog& log : logs) {
    if (session && *session != log.session) {
      builder.end_file();
      session.reset();
    }
    const int fd = open_log(log.path, folder.native());
    if (fd < 0) {
      builder.skip_file();
      continue;
    }
    Fd owned(fd);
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
          const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
          if (n > 0) left -= static_cast<std::uint64_t>(n);
          return static_cast<long>(n);
        },
        builder);
  }
  if (session) builder.end_file();
  return builder.to_json(base::path_text(folder));
}

namespace {

// Both commands run whole on the blocking pool: the dialog waits for the user, the summary reads every log.
Outcome pick_folder(app::App& app) {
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
  if (!pick.path)
    return reject(
        SessionsError{SessionsErrorCode::PathNotFound,
                      base::format("That selection is not a path on this machine ({}).",
                                   pick.error.empty() ? std::string("it has no local path") : pick.error)});
  auto dir = validate_sessions_dir(base::path_text(*pick.path), *root);
  if (!dir) return reject(dir.error());
  return Outcome::resolved(nlohmann::json(base::path_text(*dir)));
}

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
  auto body = [app = input.app, dir = input.args.text("dir")] { return summarize(*app, dir); };
  co_return co_await app::on_blocking_pool(std::move(body));
}

}  // namespace tw::commands::sessions
