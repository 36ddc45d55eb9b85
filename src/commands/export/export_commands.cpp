#include "commands/export/export_commands.h"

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
#include "commands/export/export_args.h"
#include "commands/export/export_rules.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/this_process.h"

// The destination is walked through folder descriptors opened without following links, so a link planted
// after a check cannot redirect a later write; a folder held open from an earlier entry is used only while it
// still stands where the entry's path leads. Every file goes through a fresh temporary file that is flushed
// and renamed over the target.
namespace tw::commands::brief_export {
namespace {

namespace fs = std::filesystem;
using enum ExportErrorCode;

std::atomic<std::uint64_t> export_temp_counter{0};

using platform::Dir;
using platform::FileKind;

std::string os_text(int e) { return base::os_error_text(e); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_link(const Dir& folder, const std::string& name) {
  const auto st = folder.entry_facts(name);
  return st && st->kind == FileKind::Link;
}

constexpr char kOsRepoRefusalEnd[] =
    "is inside the tarnwick-os repo ({}). The brief pack belongs in the client project's repo \u2014 the OS repo "
    "is only ever changed through a pull request.";

ExportError inside_os_repo(const fs::path& repo) {
  return export_error(DestInsideOsRepo,
                      base::format(std::string("That folder ") + kOsRepoRefusalEnd, base::path_text(repo)));
}
ExportError entry_inside_os_repo(const std::string& rel_path, const fs::path& repo) {
  return export_file_error(DestInsideOsRepo, rel_path,
                           base::format(std::string("{} ") + kOsRepoRefusalEnd, rel_path, base::path_text(repo)));
}

// Which folder a descriptor or an entry is, whatever it is called now.
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderId&) const = default;
};
std::optional<FolderId> folder_id(const Result<platform::FileFacts, platform::OsError>& facts) {
  if (!facts || facts->kind != FileKind::Folder) return std::nullopt;
  return FolderId{facts->device, facts->inode};
}
// The open folder's own id ("." names the folder itself).
std::optional<FolderId> folder_id(const Dir& dir) { return folder_id(dir.entry_facts(".")); }

// A folder of the destination tree, open while it is in the export's small set of held folders; chain: the ids
// of the folders from the destination's first down to this one, as they were opened; changed: it gained or
// replaced an entry since its last flush.
struct Folder {
  Dir dir;
  std::vector<FolderId> chain;
  bool changed = false;
};

struct ExportSummary {
  std::string dest_dir;
  std::vector<std::string> written;
  std::uint64_t bytes = 0;
};

// What an export that was killed left in a folder it writes into goes first; a live export's stays.
void remove_export_leftovers(const Dir& folder) {
  platform::remove_leftover_temps(folder, [](std::string_view name) {
    return platform::temp_name_owner(name, kExportTempMarker).has_value();
  });
}

class Export {
 public:
  Export(fs::path destination, Dir dest_dir, std::optional<fs::path> os_repo)
      : dest_(std::move(destination)), os_repo_(std::move(os_repo)) {
    hold_destination(std::move(dest_dir));
  }

  // Creates and checks the target's folder chain below the destination, as it stands now; gives the folder,
  // held open so that a later entry in the same folder need not be walked again. However deep the chain, the
  // walk holds two folders at a time besides the held ones, which are at most kHeldFoldersMax.
  Result<Folder*, ExportError> prepare_folder(const NormalisedPath& path) {
    if (!path.drive.empty())
      return Err{export_error(EscapesDestination,
                              base::format("{} is not inside the chosen folder.", drive_folder_text(path)))};
    if (auto kept = keep_destination(path); !kept) return Err{std::move(kept).error()};
    const std::size_t levels = path.names.size() - 1;
    std::vector<std::string> keys(levels + 1);  // keys[i]: the folder i names below the destination
    for (std::size_t i = 0; i < levels; ++i) keys[i + 1] = keys[i] + '/' + path.names[i];
    // The deepest held folder on the way that still stands there; one that moved or was replaced is let go.
    std::size_t start = levels;
    while (start > 0) {
      if (const auto held = folders_.find(keys[start]); held != folders_.end()) {
        if (in_place(keys[start], held->second)) break;
        release(held->second);
        folders_.erase(held);
      }
      --start;
    }
    if (start == levels) return &folders_.at(keys[levels]);

    make_room(keys[start]);
    Folder* current = &folders_.at(keys[start]);
    std::vector<FolderId> chain = current->chain;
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
      auto next = open_or_make(*current, name, shown);
      if (!next) return Err{std::move(next).error()};
      release(walked);
      walked.dir = std::move(next).value();
      chain.push_back(folder_id(walked.dir).value_or(FolderId{}));  // no folder has inode 0
      current = &walked;
    }
    remove_export_leftovers(walked.dir);
    walked.chain = std::move(chain);
    Folder& held = folders_[keys[levels]];
    held = std::move(walked);
    return &held;
  }

  Result<Unit, ExportError> write_file(Folder& into, const std::string& name, const fs::path& target,
                                       std::string_view bytes) {
    if (has_nul(name))
      return Err{export_error(IoFailed, base::format("Could not write {}: {}", base::path_text(target), os_text(EINVAL)))};
    const std::string temp = export_temp_name(name, platform::process_id(), export_temp_counter.fetch_add(1));
    auto replaced = platform::replace_in_folder(into.dir, name, temp, bytes, 0666, std::nullopt);
    if (!replaced) {
      const bool renaming = replaced.error().stage == platform::ReplaceFailure::Stage::Rename;
      return Err{export_error(IoFailed, base::format(renaming ? "Could not finish writing {}: {}" : "Could not write {}: {}",
                                                     base::path_text(target), os_text(replaced.error().errno_value)))};
    }
    into.changed = true;
    return Unit{};
  }

  Result<ExportSummary, ExportError> run(const ExportFiles& files) {
    ExportSummary summary;
    summary.dest_dir = base::path_text(dest_);
    std::unordered_set<std::string> seen;
    for (const ExportFileArg& file : files) {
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
        return Err{entry_inside_os_repo(rel_path, *os_repo_)};
      auto folder = prepare_folder(*normalised);
      if (!folder) return Err{std::move(folder).error()};
      const std::string& name = normalised->names.back();
      if (!has_nul(name) && is_link((*folder)->dir, name))
        return Err{export_file_error(
            SymlinkRefused, rel_path,
            base::format("{} already exists as a symbolic link; writing it would write wherever it points.",
                         base::path_text(target)))};
      std::string decoded;
      std::string_view bytes;
      if (file.kind == ExportFileArg::Kind::Base64) {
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
  // The destination's path must still lead to the folder held for it. When it does not, the folders held below
  // are let go and the path is opened again: another folder standing there now is written into, a link is
  // refused, and nothing there fails as making the entry's first folder (or, for a file at the top, resolving
  // the destination) would.
  Result<Unit, ExportError> keep_destination(const NormalisedPath& path) {
    if (const auto now = folder_id(platform::file_facts(dest_, platform::Links::Refuse)); now && now == dest_id_)
      return Unit{};
    for (auto& [key, folder] : folders_) release(folder);
    folders_.clear();
    auto reopened = Dir::open_every_step_unlinked(dest_);
    if (!reopened) {
      if (const auto now = platform::file_facts(dest_, platform::Links::Refuse); now && now->kind == FileKind::Link)
        return Err{symlink_on_the_way(dest_)};
      const std::string error = reopened.error().text();
      if (path.names.size() > 1)
        return Err{export_error(IoFailed, base::format("Could not create {}: {}", base::path_text(dest_ / path.names[0]), error))};
      return Err{export_error(IoFailed, base::format("Could not resolve {}: {}", base::path_text(dest_), error))};
    }
    hold_destination(std::move(reopened).value());
    return Unit{};
  }
  void hold_destination(Dir dest_dir) {
    remove_export_leftovers(dest_dir);
    dest_id_ = folder_id(dest_dir);
    folders_[""].dir = std::move(dest_dir);
  }

  // Whether each folder from the destination down to the held one still stands there, looked at afresh
  // without following a link. What changes after the look is the same race the system leaves any writer.
  bool in_place(const std::string& key, const Folder& folder) const {
    const Dir& dest = folders_.at("").dir;
    std::size_t level = 0;
    for (std::size_t end = 2; end <= key.size(); ++end) {  // key is "/" and the names joined by "/"
      if (end < key.size() && key[end] != '/') continue;
      if (folder_id(dest.entry_facts(key.substr(1, end - 1))) != folder.chain[level++]) return false;
    }
    return true;
  }

  // Opens the folder `name` in `parent`, made first when nothing stands there. When the open fails, what stands
  // there now, looked at without following a link, decides: a link is refused, anything but a folder is not one,
  // and a folder swapped in since the open is opened again, a few times at most.
  Result<Dir, ExportError> open_or_make(Folder& parent, const std::string& name, const fs::path& shown) {
    int error = 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      auto opened = parent.dir.open_folder(name);
      if (opened) return std::move(opened).value();
      error = opened.error().errno_value;
      std::optional<platform::FileFacts> now;  // none: nothing that can be looked at (ENOENT: the open said so)
      if (error != ENOENT)
        if (auto facts = parent.dir.entry_facts(name)) now = *facts;
      if (!now) {
        // EEXIST: a concurrent export made it a moment ago; it is used when it is a plain folder.
        if (auto made = parent.dir.make_folder(name); !made && made.error().errno_value != EEXIST)
          return Err{export_error(IoFailed, base::format("Could not create {}: {}", base::path_text(shown), made.error().text()))};
        parent.changed = true;
      } else if (now->kind == FileKind::Link) {
        return Err{symlink_on_the_way(shown)};
      } else if (now->kind != FileKind::Folder) {
        return Err{not_a_folder(shown)};
      } else if (error != ENOTDIR && error != ELOOP) {
        break;  // a folder that cannot be opened
      }
    }
    return Err{export_error(IoFailed, base::format("Could not resolve {}: {}", base::path_text(shown), os_text(error)))};
  }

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
    if (folder.changed) {
      const auto flushed = folder.dir.flush();
      if (!flushed && flushed.error().errno_value != EINVAL && flush_error_ == 0)
        flush_error_ = flushed.error().errno_value;
    }
    folder.changed = false;
  }
  // A folder the export lets go of is flushed first when it changed.
  void release(Folder& folder) {
    if (!folder.dir.valid()) return;
    flush(folder);
    folder.dir.close();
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
  std::optional<FolderId> dest_id_;  // of the folder held for the destination
  std::optional<fs::path> os_repo_;  // canonical; the destination holds it or lies apart from it
  // With the walk's two, the open file and a sweep's one, an export holds at most 12 descriptors.
  static constexpr std::size_t kHeldFoldersMax = 8;
  static constexpr int kOpenAttempts = 3;
  std::unordered_map<std::string, Folder> folders_;  // by "/"-joined names below the destination
  int flush_error_ = 0;
};

Result<ExportSummary, ExportError> export_pack(app::App& app, const std::string& dest_dir,
                                               const ExportFiles& files) {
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
  if (const auto st = platform::file_facts(*dest, platform::Links::Follow); !st || st->kind != FileKind::Folder)
    return Err{export_error(DestNotADirectory,
                            base::format("The export destination must be a folder, and {} is not one.", base::path_text(*dest)))};
  std::optional<fs::path> repo;
  if (os_repo && !has_nul(*os_repo)) {
    repo = platform::canonical_path(fs::path(*os_repo));
    if (repo && app::path_is_within(dest->native(), repo->native())) return Err{inside_os_repo(*repo)};
  }
  auto dest_folder = Dir::open_every_step_unlinked(*dest);
  if (!dest_folder)
    return Err{export_error(DestNotFound, base::format("That destination does not exist or cannot be read ({}): {}",
                                                       dest_dir, dest_folder.error().text()))};

  Export run(*dest, std::move(dest_folder).value(), std::move(repo));
  auto summary = run.run(files);
  const int flush_error = run.flush();
  if (summary && flush_error != 0)
    return Err{export_error(IoFailed, base::format("Could not finish writing {}: {}", base::path_text(*dest),
                                                   os_text(flush_error)))};
  return summary;
}

}  // namespace

app::Outcome run_export(app::App& app, const app::CommandArgs& args) {
  auto summary = export_pack(app, args.text("destDir"), export_files(args, "files"));
  if (!summary) return app::Outcome::rejected(to_json(summary.error()));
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
