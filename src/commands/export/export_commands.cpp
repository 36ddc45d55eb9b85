#include "commands/export/export_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/path_within.h"
#include "app/settings_store.h"
#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "commands/export/export_rules.h"
#include "platform/files.h"
#include "platform/folders.h"

// The destination is walked through folder descriptors opened without following links, so a link planted
// after a check cannot redirect a later write; every file goes through a fresh temporary file that is
// flushed and renamed over the target.
namespace tw::commands::brief_export {
namespace {

namespace fs = std::filesystem;
using enum ExportErrorCode;

std::atomic<std::uint64_t> export_temp_counter{0};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

std::string os_text(int e) { return base::os_error_text(e); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kLookupFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens an absolute, canonical folder one component at a time, following no link on the way. The folders
// above it are only looked through (O_PATH needs no read permission); the folder itself is opened for real.
Fd open_folder_chain(const fs::path& folder, int& error) {
  std::vector<fs::path> parts;
  for (const fs::path& part : folder.relative_path())
    if (!part.empty()) parts.push_back(part);
  Fd current(::open("/", parts.empty() ? kFolderFlags : kLookupFlags));
  for (std::size_t i = 0; current.valid() && i < parts.size(); ++i)
    current = Fd(::openat(current.get(), parts[i].c_str(), i + 1 == parts.size() ? kFolderFlags : kLookupFlags));
  if (!current.valid()) error = errno;
  return current;
}

ExportError inside_os_repo(const fs::path& repo) {
  return export_error(DestInsideOsRepo,
                      base::format("That folder is inside the tarnwick-os repo ({}). The brief pack belongs in the "
                                   "client project's repo \u2014 the OS repo is only ever changed through a pull "
                                   "request.",
                                   base::path_text(repo)));
}

// A folder of the destination tree, open while it is in the export's small set of held folders; changed: it
// gained or replaced an entry since its last flush.
struct Folder {
  Fd fd;
  bool changed = false;
};

struct ExportSummary {
  std::string dest_dir;
  std::vector<std::string> written;
  std::uint64_t bytes = 0;
};

// What an export that was killed left in a folder it writes into goes first; a live export's stays.
void remove_export_leftovers(int folder) {
  platform::remove_leftover_temps(folder, [](std::string_view name) {
    return platform::temp_name_owner(name, kExportTempMarker).has_value();
  });
}

class Export {
 public:
  Export(fs::path destination, Fd dest_fd, std::optional<fs::path> os_repo)
      : dest_(std::move(destination)), os_repo_(std::move(os_repo)) {
    remove_export_leftovers(dest_fd.get());
    folders_[""].fd = std::move(dest_fd);
  }

  // Creates and checks the target's folder chain below the destination; gives the folder, held open so that a
  // later entry in the same folder is not walked again. However deep the chain, the walk holds two folders at a
  // time besides the held ones, which are at most kHeldFoldersMax.
  Result<Folder*, ExportError> prepare_folder(const NormalisedPath& path) {
    if (!path.drive.empty())
      return Err{export_error(EscapesDestination,
                              base::format("{} is not inside the chosen folder.", drive_folder_text(path)))};
    const std::size_t levels = path.names.size() - 1;
    std::vector<std::string> keys(levels + 1);  // keys[i]: the folder i names below the destination
    for (std::size_t i = 0; i < levels; ++i) keys[i + 1] = keys[i] + '/' + path.names[i];
    if (const auto held = folders_.find(keys[levels]); held != folders_.end()) return &held->second;

    std::size_t start = levels;
    while (start > 0 && !folders_.contains(keys[start])) --start;
    make_room(keys[start]);
    Folder* current = &folders_.at(keys[start]);
    Folder walked;  // the folder reached below the held one, when the walk has left it
    struct ReleaseOnExit {
      Export& run;
      Folder& folder;
      ~ReleaseOnExit() { run.release(folder); }  // a refusal mid-walk still flushes the folders it made
    } release_walked{*this, walked};
    fs::path shown = dest_;
    for (std::size_t i = 0; i < start; ++i) shown /= path.names[i];
    for (std::size_t i = start; i < levels; ++i) {
      const std::string& name = path.names[i];
      shown /= name;
      // A NUL would cut the name short at the system call: no such folder name exists.
      if (has_nul(name))
        return Err{export_error(IoFailed, base::format("Could not create {}: {}", base::path_text(shown), os_text(EINVAL)))};
      struct stat st {};
      if (::fstatat(current->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // EEXIST: a concurrent export made it a moment ago; it is used when it is a plain folder.
        if (::mkdirat(current->fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
          return Err{export_error(IoFailed, base::format("Could not create {}: {}", base::path_text(shown), os_text(errno)))};
        current->changed = true;
      } else if (S_ISLNK(st.st_mode)) {
        return Err{symlink_on_the_way(shown)};
      } else if (!S_ISDIR(st.st_mode)) {
        return Err{not_a_folder(shown)};
      }
      Fd next(::openat(current->fd.get(), name.c_str(), kFolderFlags));
      if (!next.valid()) {
        if (errno == ELOOP) return Err{symlink_on_the_way(shown)};
        if (errno == ENOTDIR) return Err{not_a_folder(shown)};
        return Err{export_error(IoFailed, base::format("Could not resolve {}: {}", base::path_text(shown), os_text(errno)))};
      }
      release(walked);
      walked.fd = std::move(next);
      current = &walked;
    }
    remove_export_leftovers(walked.fd.get());
    Folder& held = folders_[keys[levels]];
    held = std::move(walked);
    return &held;
  }

  Result<Unit, ExportError> write_file(Folder& into, const std::string& name, const fs::path& target,
                                       std::string_view bytes) {
    if (has_nul(name))
      return Err{export_error(IoFailed, base::format("Could not write {}: {}", base::path_text(target), os_text(EINVAL)))};
    const std::string temp = export_temp_name(name, static_cast<long>(::getpid()), export_temp_counter.fetch_add(1));
    auto replaced = platform::replace_in_folder(into.fd.get(), name, temp, bytes, 0666, std::nullopt);
    if (!replaced) {
      const bool renaming = replaced.error().stage == platform::ReplaceFailure::Stage::Rename;
      return Err{export_error(IoFailed, base::format(renaming ? "Could not finish writing {}: {}" : "Could not write {}: {}",
                                                     base::path_text(target), os_text(replaced.error().errno_value)))};
    }
    into.changed = true;
    return Unit{};
  }

  Result<ExportSummary, ExportError> run(const std::vector<app::ExportFileArg>& files) {
    ExportSummary summary;
    summary.dest_dir = base::path_text(dest_);
    std::unordered_set<std::string> seen;
    for (const app::ExportFileArg& file : files) {
      const std::string& rel_path = file.rel_path;
      auto normalised = validate_export_rel_path(rel_path);
      if (!normalised) return Err{std::move(normalised).error()};
      if (!seen.insert(duplicate_key(rel_path)).second)
        return Err{export_file_error(
            RelPathDuplicate, rel_path,
            base::format("{} appears twice in one export; the second would overwrite the first.", rel_path))};
      fs::path target = dest_;
      for (const std::string& name : normalised->names) target /= name;
      // A destination may hold the OS repository, but no file goes into it.
      if (os_repo_ && normalised->drive.empty() && app::path_is_within(target.native(), os_repo_->native()))
        return Err{inside_os_repo(*os_repo_)};
      auto folder = prepare_folder(*normalised);
      if (!folder) return Err{std::move(folder).error()};
      const std::string& name = normalised->names.back();
      struct stat st {};
      if (!has_nul(name) && ::fstatat((*folder)->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return Err{export_file_error(
            SymlinkRefused, rel_path,
            base::format("{} already exists as a symbolic link; writing it would write wherever it points.",
                         base::path_text(target)))};
      std::string decoded;
      std::string_view bytes;
      if (file.kind == app::ExportFileArg::Kind::Base64) {
        auto result = decode_base64_lenient(file.body);
        if (!result)
          return Err{export_file_error(
              BadBase64, rel_path,
              base::format("The attachment for {} is not valid base64: {}", rel_path, result.error()))};
        decoded = std::move(*result);
        bytes = decoded;
      } else {
        bytes = file.body;
      }
      auto written = write_file(**folder, name, target, bytes);
      if (!written) return Err{std::move(written).error()};
      summary.written.push_back(rel_path);
      summary.bytes += bytes.size();
    }
    return summary;
  }

  // Called on every way out: the changed folders are flushed once each. The errno of the first failure, or 0;
  // EINVAL is a file system without folder flushes, where there is nothing more to make durable.
  int flush() {
    for (auto& [key, folder] : folders_) flush(folder);
    return flush_error_;
  }

 private:
  static ExportError symlink_on_the_way(const fs::path& shown) {
    return export_error(SymlinkRefused,
                        base::format("{} is a symbolic link. The export refuses to write through one, because where "
                                     "it points is not the folder you chose.",
                                     base::path_text(shown)));
  }
  static ExportError not_a_folder(const fs::path& shown) {
    return export_error(IoFailed, base::format("{} already exists and is not a folder.", base::path_text(shown)));
  }

  void flush(Folder& folder) {
    if (folder.changed && ::fsync(folder.fd.get()) != 0 && errno != EINVAL && flush_error_ == 0) flush_error_ = errno;
    folder.changed = false;
  }
  // A folder the export lets go of is flushed first when it changed.
  void release(Folder& folder) {
    if (!folder.fd.valid()) return;
    flush(folder);
    folder.fd.reset();
  }
  // Keeps the held folders below their bound: one that is neither the destination nor `keep` is let go.
  void make_room(const std::string& keep) {
    if (folders_.size() < kHeldFoldersMax) return;
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (it->first.empty() || it->first == keep) continue;
      release(it->second);
      folders_.erase(it);
      return;
    }
  }

  fs::path dest_;
  std::optional<fs::path> os_repo_;  // canonical; the destination holds it or lies apart from it
  // With the walk's two, the open file and a sweep's one, an export holds at most 12 descriptors.
  static constexpr std::size_t kHeldFoldersMax = 8;
  std::unordered_map<std::string, Folder> folders_;  // by "/"-joined names below the destination
  int flush_error_ = 0;
};

Result<ExportSummary, ExportError> export_pack(app::App& app, const std::string& dest_dir,
                                               const std::vector<app::ExportFileArg>& files) {
  auto store = app.settings_store();
  if (!store)
    return Err{export_error(StoreUnreadable,
                            base::format("Could not read the app settings to check the OS repo path: {}", store.error()))};
  std::optional<std::string> os_repo;
  if (const auto value = (*store)->get(app::kOsRepoPathKey); value && value->is_string())
    os_repo = value->get<std::string>();

  if (base::trim(dest_dir).empty())
    return Err{export_error(DestEmpty,
                            "No destination folder was chosen. Pick the project repo's root folder and try again.")};
  int error = EINVAL;
  const auto dest = has_nul(dest_dir) ? std::nullopt : platform::canonical_path(fs::path(dest_dir), &error);
  if (!dest)
    return Err{export_error(DestNotFound, base::format("That destination does not exist or cannot be read ({}): {}",
                                                       dest_dir, os_text(error)))};
  struct stat st {};
  if (::stat(dest->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err{export_error(DestNotADirectory,
                            base::format("The export destination must be a folder, and {} is not one.", base::path_text(*dest)))};
  std::optional<fs::path> repo;
  if (os_repo && !has_nul(*os_repo)) {
    repo = platform::canonical_path(fs::path(*os_repo));
    if (repo && app::path_is_within(dest->native(), repo->native())) return Err{inside_os_repo(*repo)};
  }
  Fd dest_fd = open_folder_chain(*dest, error);
  if (!dest_fd.valid())
    return Err{export_error(DestNotFound, base::format("That destination does not exist or cannot be read ({}): {}",
                                                       dest_dir, os_text(error)))};

  Export run(*dest, std::move(dest_fd), std::move(repo));
  auto summary = run.run(files);
  const int flush_error = run.flush();
  if (summary && flush_error != 0)
    return Err{export_error(IoFailed, base::format("Could not finish writing {}: {}", base::path_text(*dest),
                                                   os_text(flush_error)))};
  return summary;
}

}  // namespace

app::Outcome run_export(app::App& app, const app::CommandArgs& args) {
  auto summary = export_pack(app, args.text("destDir"), args.files("files"));
  if (!summary) return app::Outcome::rejected(serialize_export_error(summary.error()));
  app::ordered_json out = app::ordered_json::object();
  out["destDir"] = summary->dest_dir;
  out["written"] = summary->written;
  out["bytes"] = summary->bytes;
  return app::Outcome::resolved(out);
}

asio::awaitable<app::Outcome> export_brief_pack(app::CommandInput input) {
  // The whole export runs on the blocking pool, file writes included.
  auto body = [app = input.app, args = std::move(input.args)] { return run_export(*app, args); };
  co_return co_await app::on_blocking_pool(std::move(body));
}

}  // namespace tw::commands::brief_export
