/*
 * Checks that a folder is the expected repository and indexes its markdown library. check_os_repo
 * canonicalises the path, tests each marker in kRepoMarkers and reads the git HEAD. walk_library
 * takes that canonical root, reads the root documents, then walks each section depth-first with an
 * explicit stack. Each document or folder the walker opens is first kept inside the root, and
 * anything it cannot read or will not follow goes to skipped rather than failing the walk.
 */
#include "commands/oslib/oslib_repo.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "app/path_within.h"
#include "base/path_text.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tw::commands::oslib {
namespace {

namespace fs = std::filesystem;

// Git's own small files (".git", HEAD, a loose ref) are a line each; packed-refs grows with the refs.
constexpr std::size_t kGitSmallFileMax = 64 * 1024;
constexpr std::size_t kPackedRefsMax = 32 * 1024 * 1024;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

using platform::FileKind;

// What the path names, links followed: none when nothing is there.
std::optional<FileKind> kind_following(const fs::path& p) {
  const auto facts = platform::file_facts(p, platform::Links::Follow);
  if (!facts) return std::nullopt;
  return facts->kind;
}

// A regular file read whole as UTF-8 text, never more than max bytes; anything else counts as absent.
std::optional<std::string> read_text_file(const fs::path& p, std::size_t max) {
  auto data = platform::read_regular_file(p, max);
  // The size test refuses a read that came back longer than max, and text that is not valid UTF-8
  // is treated the same as a missing file.
  if (!data || data->size() > max || !base::is_valid_utf8(*data)) return std::nullopt;
  return std::move(*data);
}

std::optional<fs::path> canonical(std::string_view text) {
  // Text with a NUL byte cannot name a file, so it is refused before canonicalising.
  if (has_nul(text)) return std::nullopt;
  return platform::canonical_path(fs::path(std::string(text)));
}

// Every failure in read_repo_head returns this default head, so an absent or odd git directory
// never fails the check.
RepoHead unreadable() { return RepoHead{}; }

// Meant for a single use: run moves out_ away, while read_ and stopped_ carry state across all
// sections of one walk.
class LibraryWalker {
 public:
  explicit LibraryWalker(fs::path root) : root_(std::move(root)) {}

  LibraryWalk run() {
    for (std::string_view name : kLibraryRootDocs) {
      const fs::path doc = root_ / name;
      const auto kind = kind_following(doc);
      // A root document that is absent, or a folder under that name, is passed over without a
      // skipped entry.
      if (!kind || *kind == FileKind::Folder) continue;
      // A committed link may point anywhere: only a document inside the repository is read.
      const auto target = inside_root(doc);
      if (!target) {
        out_.skipped.emplace_back(name);
        continue;
      }
      index_file(platform::open_path(*target, platform::OpenFor::Reading, platform::Links::Follow), std::string(name));
    }
    for (std::string_view section : kLibrarySections) {
      if (stopped_) break;
      const fs::path folder = root_ / section;
      if (kind_following(folder) != FileKind::Folder) continue;
      walk_section(folder, std::string(section));
    }
    // Sorting by path makes the result independent of the order the folders list their entries.
    std::stable_sort(out_.entries.begin(), out_.entries.end(),
                     [](const LibraryEntry& a, const LibraryEntry& b) { return a.path < b.path; });
    std::stable_sort(out_.skipped.begin(), out_.skipped.end());
    return std::move(out_);
  }

 private:
  struct Pending {
    fs::path path;                     // as reached
    std::optional<fs::path> real;      // known for a plain folder inside a canonical one
    std::string rel;
    int level;
  };

  std::optional<fs::path> inside_root(const fs::path& p) const {
    auto target = platform::canonical_path(p);
    // Both paths are canonical, so any link along the way is resolved before the containment test.
    if (!target || !app::path_is_within(target->native(), root_.native())) return std::nullopt;
    return target;
  }

  // The size test comes before the read; only a regular file is read, never past the limit. `opened` is opened
  // without waiting: a FIFO's type is refused on the open file.
  void index_file(Result<platform::UniqueFd, platform::OsError> opened, std::string rel) {
    auto text = opened ? read_document(*opened) : std::nullopt;
    if (!text) {
      out_.skipped.push_back(std::move(rel));
      return;
    }
    out_.entries.push_back(library_entry(std::move(rel), std::move(text->first), text->second));
  }

  static std::optional<std::pair<std::string, std::uint64_t>> read_document(const platform::UniqueFd& file) {
    const auto facts = platform::file_facts(file);
    // A document over kLibraryDocMaxBytes, or anything that is not a regular file, is skipped
    // without being read.
    if (!facts || facts->kind != FileKind::Regular || facts->size > kLibraryDocMaxBytes) return std::nullopt;
    // Exactly the size the metadata gave, so the limit holds even for a file that grows meanwhile.
    const auto size = static_cast<std::size_t>(facts->size);
    auto data = platform::read_up_to(file, size, size);
    if (!data || !base::is_valid_utf8(*data)) return std::nullopt;
    return std::pair{std::move(data).value(), facts->size};
  }

  void walk_section(fs::path folder, std::string rel) {
    std::vector<Pending> stack;
    stack.push_back({std::move(folder), std::nullopt, std::move(rel), 1});
    while (!stack.empty() && !stopped_) {
      Pending next = std::move(stack.back());
      stack.pop_back();
      // A folder past the depth limit is itself recorded as skipped, and its contents are never
      // listed.
      if (next.level > kLibraryMaxDepth) {
        out_.skipped.push_back(std::move(next.rel));
        continue;
      }
      const auto real = next.real ? next.real : inside_root(next.path);
      // read_ holds each canonical folder listed so far, so a folder reached a second time,
      // through a link or a cycle, goes to skipped instead of being listed again.
      if (!real || !read_.insert(real->native()).second) {
        out_.skipped.push_back(std::move(next.rel));
        continue;
      }
      list_folder(*real, next, stack);
    }
  }

  // Reads one folder: its documents now, its subfolders onto the stack in listing order.
  void list_folder(const fs::path& real, const Pending& folder, std::vector<Pending>& stack) {
    auto opened = platform::Dir::open(real, platform::Links::Refuse);
    if (!opened) {
      out_.skipped.push_back(folder.rel);
      return;
    }
    platform::Dir& dir = *opened;
    for (;;) {
      const auto next = dir.next();
      if (!next || !*next) break;
      const platform::Dir::Entry& ent = **next;
      const std::string_view raw = ent.name;
      // Checked before each entry: once kLibraryMaxEntries documents are indexed, stopped_ ends
      // this folder, the stack loop and any later section.
      if (out_.entries.size() >= kLibraryMaxEntries) {
        stopped_ = true;
        break;
      }
      // The lossy form serves only rel and the ignore test; the raw name is what gets opened, so a
      // name that is not UTF-8 still reaches its file.
      const std::string name = base::lossy_utf8(raw);
      if (library_name_ignored(name)) continue;
      std::string rel = folder.rel + "/" + name;
      const fs::path entry = real / std::string(raw);
      const auto kind = dir.kind_of(ent);
      if (!kind) {
        out_.skipped.push_back(std::move(rel));
        continue;
      }
      // A link is followed only to a target inside the root. A link to a folder is queued with no
      // known canonical path, so it is resolved and checked against read_ when popped; a link to a
      // non-markdown file is passed over silently.
      if (*kind == FileKind::Link) {
        const auto target = inside_root(entry);
        const auto target_kind = target ? kind_following(*target) : std::nullopt;
        if (!target_kind) {
          out_.skipped.push_back(std::move(rel));
          continue;
        }
        if (*target_kind == FileKind::Folder) {
          stack.push_back({entry, std::nullopt, std::move(rel), folder.level + 1});
        } else if (is_markdown_name(name)) {
          index_file(platform::open_path(*target, platform::OpenFor::Reading, platform::Links::Follow), std::move(rel));
        }
      } else if (*kind == FileKind::Folder) {
        // Not a link, inside a canonical folder: its canonical path is known, and it is opened without
        // following a link in case one took its place meanwhile.
        stack.push_back({entry, entry, std::move(rel), folder.level + 1});
      } else if (is_markdown_name(name)) {
        index_file(dir.open_file(std::string(raw)), std::move(rel));
      }
    }
  }

  fs::path root_;
  std::unordered_set<std::string> read_;
  LibraryWalk out_;
  bool stopped_ = false;
};

}  // namespace

// The marker name is split at "/" into components joined under root, so "docs/index.md" becomes
// root/docs/index.md. Nothing there means missing; otherwise Exists accepts any kind, Dir needs a
// folder and File accepts anything but a folder.
bool repo_marker_missing(const fs::path& root, const RepoMarker& marker) {
  fs::path p = root;
  std::string_view name = marker.name;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    p /= std::string(name.substr(0, slash));
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  const auto kind = kind_following(p);
  if (!kind) return true;
  switch (marker.kind) {
    case MarkerKind::Exists: return false;
    case MarkerKind::Dir: return *kind != FileKind::Folder;
    case MarkerKind::File: return *kind == FileKind::Folder;
  }
  return true;
}

RepoHead read_repo_head(const fs::path& root) {
  const fs::path dot_git = root / ".git";
  const auto kind = kind_following(dot_git);
  if (!kind) return unreadable();
  fs::path git_dir;
  // A .git file in place of the folder is read for its gitdir value, which canonical_path_of_line
  // turns into a canonical path, with root passed along.
  if (*kind == FileKind::Folder) {
    git_dir = dot_git;
  } else {
    const auto text = read_text_file(dot_git, kGitSmallFileMax);
    const auto value = text ? gitdir_value(*text) : std::nullopt;
    if (!value || has_nul(*value)) return unreadable();
    const auto real = platform::canonical_path_of_line(*value, root);
    if (!real) return unreadable();
    git_dir = *real;
  }
  const auto head = read_text_file(git_dir / "HEAD", kGitSmallFileMax);
  if (!head) return unreadable();
  // resolve_head receives two readers: one reads a loose ref from its path segments under git_dir,
  // the other reads packed-refs up to the larger kPackedRefsMax.
  return resolve_head(
      *head,
      [&](const std::vector<std::string_view>& segments) {
        fs::path ref = git_dir;
        for (std::string_view s : segments) ref /= std::string(s);
        return read_text_file(ref, kGitSmallFileMax);
      },
      [&] { return read_text_file(git_dir / "packed-refs", kPackedRefsMax); });
}

Result<CheckedRepo, OsLibError> check_os_repo(std::string_view path) {
  // A path of only white space is reported as empty rather than as not found.
  if (base::trim(path).empty()) return Err{path_empty_error()};
  const auto root = canonical(path);
  if (!root) return Err{path_not_found_error(path)};
  if (kind_following(*root) != FileKind::Folder) return Err{path_not_a_directory_error(path)};
  CheckedRepo out;
  out.root = *root;
  out.validation.root = base::path_text(*root);
  for (const RepoMarker& marker : kRepoMarkers)
    if (repo_marker_missing(*root, marker)) out.validation.missing.emplace_back(marker.name);
  out.validation.head = read_repo_head(*root);
  // ok depends only on the markers; the head is read either way and may be the default unreadable
  // one.
  out.validation.ok = out.validation.missing.empty();
  return out;
}

LibraryWalk walk_library(const fs::path& root) { return LibraryWalker(root).run(); }

}  // namespace tw::commands::oslib
