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

std::string text_of(const fs::path& p) { return base::lossy_utf8(p.native()); }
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

// A folder of the destination tree, open for the whole export; changed: it gained or replaced an entry.
struct Folder {
  Fd fd;
  bool changed = false;
};

struct ExportSummary {
  std::string dest_dir;
  std::vector<std::string> written;
  std::uint64_t bytes = 0;
};

class Export {
 public:
  Export(fs::path destination, Fd dest_fd) : dest_(std::move(destination)) {
    folders_[""].fd = std::move(dest_fd);
  }

  // Creates and checks the target's folder chain below the destination; gives the folder, held open for the
  // rest of the export, so a later entry in the same folder is not walked again.
  Result<Folder*, ExportError> prepare_folder(const NormalisedPath& path) {
    if (!path.drive.empty())
      return Err{export_error(EscapesDestination,
                              base::format("{} is not inside the chosen folder.", drive_folder_text(path)))};
    if (folders_.size() >= kOpenFoldersMax) {
      // A pack spread over very many folders: flush and close what is open, keeping the destination.
      flush();
      std::erase_if(folders_, [](const auto& entry) { return !entry.first.empty(); });
    }
    Folder* current = &folders_[""];
    std::string key;
    fs::path shown = dest_;
    for (std::size_t i = 0; i + 1 < path.names.size(); ++i) {
      const std::string& name = path.names[i];
      key += '/';
      key += name;
      shown /= name;
      if (const auto known = folders_.find(key); known != folders_.end()) {
        current = &known->second;
        continue;
      }
      // A NUL would cut the name short at the system call: no such folder name exists.
      if (has_nul(name))
        return Err{export_error(IoFailed, base::format("Could not create {}: {}", text_of(shown), os_text(EINVAL)))};
      struct stat st {};
      if (::fstatat(current->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // EEXIST: a concurrent export made it a moment ago; it is used when it is a plain folder.
        if (::mkdirat(current->fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
          return Err{export_error(IoFailed, base::format("Could not create {}: {}", text_of(shown), os_text(errno)))};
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
        return Err{export_error(IoFailed, base::format("Could not resolve {}: {}", text_of(shown), os_text(errno)))};
      }
      current = &folders_[key];
      current->fd = std::move(next);
    }
    return current;
  }

  Result<Unit, ExportError> write_file(Folder& into, const std::string& name, const fs::path& target,
                                       std::string_view bytes) {
    const int folder = into.fd.get();
    if (has_nul(name))
      return Err{export_error(IoFailed, base::format("Could not write {}: {}", text_of(target), os_text(EINVAL)))};
    const std::string temp = export_temp_name(name, static_cast<long>(::getpid()), export_temp_counter.fetch_add(1));
    Fd out(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid())
      return Err{export_error(IoFailed, base::format("Could not write {}: {}", text_of(target), os_text(errno)))};
    if (!platform::write_all(out.get(), bytes) || ::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
      const int e = errno;
      out.reset();
      ::unlinkat(folder, temp.c_str(), 0);
      return Err{export_error(IoFailed, base::format("Could not write {}: {}", text_of(target), os_text(e)))};
    }
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
      const int e = errno;
      ::unlinkat(folder, temp.c_str(), 0);
      return Err{export_error(IoFailed, base::format("Could not finish writing {}: {}", text_of(target), os_text(e)))};
    }
    into.changed = true;
    return Unit{};
  }

  Result<ExportSummary, ExportError> run(const app::json& files) {
    ExportSummary summary;
    summary.dest_dir = text_of(dest_);
    std::unordered_set<std::string> seen;
    for (const app::json& file : files) {
      const auto& [rel_path, contents] = entry_of(file);
      auto normalised = validate_export_rel_path(rel_path);
      if (!normalised) return Err{std::move(normalised).error()};
      if (!seen.insert(duplicate_key(rel_path)).second)
        return Err{export_file_error(
            RelPathDuplicate, rel_path,
            base::format("{} appears twice in one export; the second would overwrite the first.", rel_path))};
      fs::path target = dest_;
      for (const std::string& name : normalised->names) target /= name;
      auto folder = prepare_folder(*normalised);
      if (!folder) return Err{std::move(folder).error()};
      const std::string& name = normalised->names.back();
      struct stat st {};
      if (!has_nul(name) && ::fstatat((*folder)->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return Err{export_file_error(
            SymlinkRefused, rel_path,
            base::format("{} already exists as a symbolic link; writing it would write wherever it points.",
                         text_of(target)))};
      std::string decoded;
      std::string_view bytes;
      const auto& [kind, body] = contents_of(*contents);
      if (kind == "base64") {
        auto result = decode_base64_lenient(body);
        if (!result)
          return Err{export_file_error(
              BadBase64, rel_path,
              base::format("The attachment for {} is not valid base64: {}", rel_path, result.error()))};
        decoded = std::move(*result);
        bytes = decoded;
      } else {
        bytes = body;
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
    for (auto& [key, folder] : folders_) {
      if (folder.changed && ::fsync(folder.fd.get()) != 0 && errno != EINVAL && flush_error_ == 0) flush_error_ = errno;
      folder.changed = false;
    }
    return flush_error_;
  }

 private:
  struct Entry {
    const std::string& rel_path;
    const app::json* contents;
  };

  // An entry is {"relPath", "contents"} or [relPath, contents]; the dispatcher has checked its shape.
  static Entry entry_of(const app::json& file) {
    if (file.is_array()) return {file.at(0).get_ref<const std::string&>(), &file.at(1)};
    return {file.at("relPath").get_ref<const std::string&>(), &file.at("contents")};
  }

  struct Contents {
    const std::string& kind;
    const std::string& body;
  };

  // Contents are {"kind", and "text" or "base64"} or [kind, text].
  static Contents contents_of(const app::json& contents) {
    if (contents.is_array())
      return {contents.at(0).get_ref<const std::string&>(), contents.at(1).get_ref<const std::string&>()};
    const std::string& kind = contents.at("kind").get_ref<const std::string&>();
    return {kind, contents.at(kind).get_ref<const std::string&>()};
  }

  static ExportError symlink_on_the_way(const fs::path& shown) {
    return export_error(SymlinkRefused,
                        base::format("{} is a symbolic link. The export refuses to write through one, because where "
                                     "it points is not the folder you chose.",
                                     text_of(shown)));
  }
  static ExportError not_a_folder(const fs::path& shown) {
    return export_error(IoFailed, base::format("{} already exists and is not a folder.", text_of(shown)));
  }

  fs::path dest_;
  static constexpr std::size_t kOpenFoldersMax = 256;
  std::unordered_map<std::string, Folder> folders_;  // by "/"-joined names below the destination
  int flush_error_ = 0;
};

Result<ExportSummary, ExportError> export_pack(app::App& app, const std::string& dest_dir, const app::json& files) {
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
                            base::format("The export destination must be a folder, and {} is not one.", text_of(*dest)))};
  if (os_repo && !has_nul(*os_repo)) {
    if (const auto repo = platform::canonical_path(fs::path(*os_repo));
        repo && app::path_is_within(dest->native(), repo->native()))
      return Err{export_error(
          DestInsideOsRepo,
          base::format("That folder is inside the tarnwick-os repo ({}). The brief pack belongs in the client "
                       "project's repo \u2014 the OS repo is only ever changed through a pull request.",
                       text_of(*repo)))};
  }
  Fd dest_fd = open_folder_chain(*dest, error);
  if (!dest_fd.valid())
    return Err{export_error(DestNotFound, base::format("That destination does not exist or cannot be read ({}): {}",
                                                       dest_dir, os_text(error)))};

  Export run(*dest, std::move(dest_fd));
  auto summary = run.run(files);
  const int flush_error = run.flush();
  if (summary && flush_error != 0)
    return Err{export_error(IoFailed, base::format("Could not finish writing {}: {}", text_of(*dest),
                                                   os_text(flush_error)))};
  return summary;
}

}  // namespace

app::Outcome run_export(app::App& app, const app::json& args) {
  const std::string& dest_dir = args.at("destDir").get_ref<const std::string&>();
  auto summary = export_pack(app, dest_dir, args.at("files"));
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
