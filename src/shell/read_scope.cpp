/*
 * Keeps the list of granted paths and answers whether an absolute path falls under one. Grants are
 * refused if empty or relative and are otherwise stored as given and in canonical form. A check
 * normalises the path and compares it with each grant by its kind, with one mutex guarding the
 * list.
 */
#include "shell/read_scope.h"

#include "app/path_within.h"
#include "base/format.h"
#include "platform/folders.h"

namespace tw::shell {

Result<Unit, std::string> ReadScope::check_absolute(const std::filesystem::path& p, const char* what) {
  // Empty is tested first, so the message never prints a blank path.
  if (p.empty()) return Err{base::format("The read scope cannot grant an empty {} path.", what)};
  if (!p.is_absolute())
    return Err{base::format("The read scope cannot grant the {} {}: the path is not absolute.", what, p.string())};
  return Unit{};
}

Result<Unit, std::string> ReadScope::allow_directory(const std::filesystem::path& folder, bool recursive) {
  if (auto ok = check_absolute(folder, "folder"); !ok) return ok;
  add(folder, recursive ? Grant::Kind::Tree : Grant::Kind::Folder);
  return Unit{};
}

Result<Unit, std::string> ReadScope::allow_file(const std::filesystem::path& file) {
  if (auto ok = check_absolute(file, "file"); !ok) return ok;
  add(file, Grant::Kind::File);
  return Unit{};
}

// The path is made canonical before the lock is taken. Duplicates are kept, so granting one folder
// twice adds two entries.
void ReadScope::add(const std::filesystem::path& p, Grant::Kind kind) {
  // Reads are checked by their canonical path, so a path granted through a link also grants where the
  // link leads at this moment.
  const std::optional<std::filesystem::path> canonical = platform::canonical_path(p);
  std::lock_guard lock(mu_);
  grants_.push_back({p.string(), kind});
  if (canonical && canonical->native() != p.native()) grants_.push_back({canonical->string(), kind});
}

// Trailing slashes are cut, so "/a/b/" is checked as "/a/b". A Folder grant of "/a" needs
// containment both ways with the path or with its parent, so it admits "/a" and "/a/b" but not
// "/a/b/c". A File grant needs the path itself, and a Tree grant anything below it.
bool ReadScope::is_allowed(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return false;
  std::string p = path.lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // ".." left after normalising would climb out of a root that matched textually.
  for (const auto& part : std::filesystem::path(p))
    if (part == "..") return false;
  std::lock_guard lock(mu_);
  for (const Grant& g : grants_) {
    switch (g.kind) {
      case Grant::Kind::Tree:
        if (app::path_is_within(p, g.path)) return true;
        break;
      case Grant::Kind::Folder: {
        const std::string parent = std::filesystem::path(p).parent_path().string();
        if (app::path_is_within(p, g.path) &&
            (app::path_is_within(g.path, p) || app::path_is_within(g.path, parent)))
          return true;
        break;
      }
      case Grant::Kind::File:
        if (app::path_is_within(p, g.path) && app::path_is_within(g.path, p)) return true;
        break;
    }
  }
  return false;
}

}  // namespace tw::shell
