/*
 * Carries out the read operations: each takes the path from the arguments, requires it to be
 * absolute, resolves it to canonical form and asks the scope. It then opens the canonical path
 * without following a final link and asks the scope again about the path the descriptor names.
 * read_file and read_text_file share read_bytes, which also checks the kind and size, while exists
 * only resolves. Refusals are sentences that name the path as the page wrote it.
 */
#include "shell/fs_reads.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/crypto.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tw::shell::fs_reads {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using platform::FileKind;
using platform::UniqueFd;

// The sentence names the requested path, never the canonical one it resolved to.
std::string not_allowed(const fs::path& p) {
  return base::format("Reading {} is not allowed: the path is outside the folders and files this window may read.",
                      p.string());
}

// Checks in order: a missing or non-text member, an empty text, a NUL byte (the system call would
// end the path there) and a relative path. For example, "docs/a.txt" is refused as not absolute.
Result<fs::path, std::string> requested_path(const Json& args) {
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return Err{std::string("The file operation needs a \"path\" text.")};
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return Err{std::string("The file operation was given an empty path.")};
  if (text.find('\0') != std::string::npos) return Err{std::string("The file operation was given a path with a NUL byte.")};
  fs::path p(text);
  if (!p.is_absolute()) return Err{base::format("The path {} is not usable: it is not absolute.", text)};
  return p;
}

struct Refusal {
  bool outside = false;  // outside the scope, as opposed to in it but unreadable
  std::string text;
};

// The canonical form of an existing path, or the refusal when it lies outside the scope or cannot be resolved.
Result<fs::path, Refusal> resolve(const ScopeCheck& scope, const fs::path& requested) {
  int err = 0;
  std::optional<fs::path> canonical = platform::canonical_path(requested, &err);
  // A path that does not resolve is judged by where it would lie. The walk goes up until a parent
  // resolves and then re-appends the unresolved tail, so for /home/u/new/a.txt with only /home/u
  // existing, the guess is canonical /home/u followed by new/a.txt.
  if (!canonical) {
    // Whether it is missing is only told for paths the page may read: judge where it would be.
    std::optional<fs::path> anchor;
    fs::path rest;
    for (fs::path p = requested.lexically_normal(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      rest = p.filename() / rest;
      if ((anchor = platform::canonical_path(p.parent_path()))) break;
    }
    // When no ancestor resolves, the normalized request itself is judged.
    const fs::path guess = anchor ? (*anchor / rest).lexically_normal() : requested.lexically_normal();
    // Outside the scope the refusal does not tell whether the path exists; inside it, the system
    // error is given.
    if (!scope(guess)) return Err{Refusal{true, not_allowed(requested)}};
    return Err{Refusal{false, base::format("{} cannot be read: {}.", requested.string(), base::os_error_text(err))}};
  }
  if (!scope(*canonical)) return Err{Refusal{true, not_allowed(requested)}};
  return *canonical;
}

Result<fs::path, std::string> resolve_in_scope(const ScopeCheck& scope, const fs::path& requested) {
  auto r = resolve(scope, requested);
  if (!r) return Err{std::move(r.error().text)};
  return std::move(r.value());
}

// Opens the canonical path without following a link put there since, and checks what was opened.
Result<UniqueFd, std::string> open_checked(const ScopeCheck& scope, const fs::path& requested, const fs::path& canonical,
                                           platform::OpenFor purpose) {
  // Links::Refuse makes the open fail if a link now sits at the canonical path, and the path the
  // descriptor names is then checked against the scope again.
  auto fd = platform::open_path(canonical, purpose, platform::Links::Refuse);
  if (!fd) return Err{base::format("{} cannot be read: {}.", requested.string(), fd.error().text())};
  const std::optional<fs::path> opened = platform::opened_path(*fd);
  // A descriptor whose path cannot be told is refused as outside the scope.
  if (!opened || !scope(*opened)) return Err{not_allowed(requested)};
  return std::move(fd).value();
}

Result<std::string, std::string> read_bytes(const ScopeCheck& scope, const Json& args) {
  auto requested = requested_path(args);
  if (!requested) return Err{requested.error()};
  auto canonical = resolve_in_scope(scope, requested.value());
  if (!canonical) return Err{canonical.error()};
  auto fd = open_checked(scope, requested.value(), canonical.value(), platform::OpenFor::Reading);
  if (!fd) return Err{fd.error()};
  auto facts = platform::file_facts(*fd);
  if (!facts) return Err{base::format("{} cannot be read: {}.", requested->string(), facts.error().text())};
  if (facts->kind == FileKind::Folder)
    return Err{base::format("{} cannot be read as a file: it is a folder.", requested->string())};
  if (facts->kind != FileKind::Regular)
    return Err{base::format("{} cannot be read: it is not a regular file.", requested->string())};
  auto too_large = [&] {
    // The limit is shown in MiB: 256 << 20 shifted right by 20 gives 256.
    return Err{base::format("{} cannot be read: it is larger than {} MiB.", requested->string(), kMaxReadBytes >> 20)};
  };
  // This size comes from the open descriptor, but the file can still change before the read below.
  if (facts->size > kMaxReadBytes) return too_large();
  // One byte past the limit tells a file that grew beyond it meanwhile.
  auto bytes = platform::read_up_to(*fd, kMaxReadBytes + 1, static_cast<std::size_t>(facts->size) + 1);
  if (!bytes) return Err{base::format("{} cannot be read: {}.", requested->string(), bytes.error().text())};
  // A file that grew past the limit after the size check is refused with the same sentence.
  if (bytes->size() > kMaxReadBytes) return too_large();
  return std::move(bytes).value();
}

// Nanoseconds are cut to whole milliseconds before adding, so tv_sec 2 with tv_nsec 1,999,999
// gives 2001.0.
double millis(const std::timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1'000'000); }

}  // namespace

// True only when the path resolves inside the scope. Any failure to resolve inside it, a missing
// file or a dangling link, answers false, and only a path outside gives a refusal.
Result<Json, std::string> exists(const ScopeCheck& scope, const Json& args) {
  auto requested = requested_path(args);
  if (!requested) return Err{requested.error()};
  auto r = resolve(scope, requested.value());
  if (r) return Json(true);
  if (r.error().outside) return Err{std::move(r.error().text)};
  return Json(false);  // in the scope, but nothing (or a dangling link) is there
}

Result<Json, std::string> read_dir(const ScopeCheck& scope, const Json& args) {
  auto requested = requested_path(args);
  if (!requested) return Err{requested.error()};
  auto canonical = resolve_in_scope(scope, requested.value());
  if (!canonical) return Err{canonical.error()};
  auto fd = open_checked(scope, requested.value(), canonical.value(), platform::OpenFor::Listing);
  // When opening for listing fails, a path that is something other than a folder is reported as
  // such; otherwise the open error is passed on.
  if (!fd) {
    const auto facts = platform::file_facts(*canonical, platform::Links::Follow);
    if (facts && facts->kind != FileKind::Folder)
      return Err{base::format("{} cannot be listed: it is not a folder.", requested->string())};
    return Err{fd.error()};
  }
  platform::Dir dir(std::move(fd).value());
  std::vector<Json> entries;
  for (;;) {
    auto next = dir.next();
    if (!next)
      return Err{base::format("{} cannot be listed: {}.", requested->string(), next.error().text())};
    // next gives an error, an empty value at the end, or an entry.
    if (!*next) break;
    const platform::Dir::Entry& e = **next;
    const std::string name(e.name);
    // An entry whose facts cannot be read gets all three flags false.
    const auto facts = dir.entry_facts(name);
    Json entry = Json::object();
    // Names that are not valid UTF-8 are converted lossily, so the sort below orders the converted
    // names byte by byte.
    entry["name"] = base::lossy_utf8(name);
    entry["isDirectory"] = facts && facts->kind == FileKind::Folder;
    entry["isFile"] = facts && facts->kind == FileKind::Regular;
    entry["isSymlink"] = facts && facts->kind == FileKind::Link;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Json& a, const Json& b) { return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>(); });
  return Json(std::move(entries));
}

Result<Json, std::string> read_file(const ScopeCheck& scope, const Json& args) {
  auto bytes = read_bytes(scope, args);
  if (!bytes) return Err{bytes.error()};
  return Json(base::base64_encode(bytes.value()));
}

Result<Json, std::string> read_text_file(const ScopeCheck& scope, const Json& args) {
  auto bytes = read_bytes(scope, args);
  if (!bytes) return Err{bytes.error()};
  std::string_view text = bytes.value();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark is not part of the text
  return Json(base::lossy_utf8(text));
}

Result<Json, std::string> stat(const ScopeCheck& scope, const Json& args) {
  auto requested = requested_path(args);
  if (!requested) return Err{requested.error()};
  auto canonical = resolve_in_scope(scope, requested.value());
  if (!canonical) return Err{canonical.error()};
  // Looking opens folders and files alike without reading them.
  auto fd = open_checked(scope, requested.value(), canonical.value(), platform::OpenFor::Looking);
  if (!fd) return Err{fd.error()};
  const auto st = platform::file_facts(*fd);
  if (!st) return Err{base::format("{} cannot be read: {}.", requested->string(), st.error().text())};
  Json out = Json::object();
  out["isFile"] = st->kind == FileKind::Regular;
  out["isDirectory"] = st->kind == FileKind::Folder;
  out["isSymlink"] = false;  // the path was followed to what it names
  out["size"] = st->size;
  out["mtime"] = millis(st->mtime);
  out["atime"] = millis(st->atime);
  // The birth time is never read here, so it is always null.
  out["birthtime"] = nullptr;
  // readonly depends on whether this process may write the canonical path, not on the mode bits
  // alone.
  out["readonly"] = !platform::process_may_write(*canonical);
  out["mode"] = st->mode;
  out["dev"] = st->device;
  out["ino"] = st->inode;
  out["nlink"] = st->link_count;
  out["uid"] = st->user_id;
  out["gid"] = st->group_id;
  out["blksize"] = st->block_size;
  out["blocks"] = st->blocks;
  return out;
}

}  // namespace tw::shell::fs_reads
