#include "shell/fs_reads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "base/crypto.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/folders.h"

namespace tw::shell::fs_reads {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string not_allowed(const fs::path& p) {
  return base::format("Reading {} is not allowed: the path is outside the folders and files this window may read.",
                      p.string());
}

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
  if (!canonical) {
    // Whether it is missing is only told for paths the page may read: judge where it would be.
    std::optional<fs::path> anchor;
    fs::path rest;
    for (fs::path p = requested.lexically_normal(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      rest = p.filename() / rest;
      if ((anchor = platform::canonical_path(p.parent_path()))) break;
    }
    const fs::path guess = anchor ? (*anchor / rest).lexically_normal() : requested.lexically_normal();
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
Result<Fd, std::string> open_checked(const ScopeCheck& scope, const fs::path& requested, const fs::path& canonical,
                                     int flags) {
  Fd fd(::open(canonical.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) return Err{base::format("{} cannot be read: {}.", requested.string(), base::os_error_text(errno))};
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || !scope(fs::path(std::string(buf, static_cast<std::size_t>(n)))))
    return Err{not_allowed(requested)};
  return fd;
}

Result<std::string, std::string> read_bytes(const ScopeCheck& scope, const Json& args) {
  auto requested = requested_path(args);
  if (!requested) return Err{requested.error()};
  auto canonical = resolve_in_scope(scope, requested.value());
  if (!canonical) return Err{canonical.error()};
  auto fd = open_checked(scope, requested.value(), canonical.value(), 0);
  if (!fd) return Err{fd.error()};
  struct stat st{};
  if (::fstat(fd->fd, &st) != 0)
    return Err{base::format("{} cannot be read: {}.", requested->string(), base::os_error_text(errno))};
  if (S_ISDIR(st.st_mode)) return Err{base::format("{} cannot be read as a file: it is a folder.", requested->string())};
  if (!S_ISREG(st.st_mode)) return Err{base::format("{} cannot be read: it is not a regular file.", requested->string())};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes)
    return Err{base::format("{} cannot be read: it is larger than {} MiB.", requested->string(), kMaxReadBytes >> 20)};
  // Back to blocking reads: a regular file never blocks, and O_NONBLOCK only guarded the open.
  ::fcntl(fd->fd, F_SETFL, ::fcntl(fd->fd, F_GETFL) & ~O_NONBLOCK);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd->fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{base::format("{} cannot be read: {}.", requested->string(), base::os_error_text(errno))};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxReadBytes)
      return Err{base::format("{} cannot be read: it is larger than {} MiB.", requested->string(), kMaxReadBytes >> 20)};
  }
  return bytes;
}

double millis(const timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1'000'000); }

}  // namespace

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
  auto fd = open_checked(scope, requested.value(), canonical.value(), O_DIRECTORY);
  if (!fd) {
    struct stat st{};
    if (::stat(canonical->c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return Err{base::format("{} cannot be listed: it is not a folder.", requested->string())};
    return Err{fd.error()};
  }
  DIR* dir = ::fdopendir(fd->fd);
  if (dir == nullptr) return Err{base::format("{} cannot be listed: {}.", requested->string(), base::os_error_text(errno))};
  fd->fd = -1;  // owned by the DIR now
  std::vector<Json> entries;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    const bool have = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    Json entry = Json::object();
    entry["name"] = base::lossy_utf8(name);
    entry["isDirectory"] = have && S_ISDIR(st.st_mode);
    entry["isFile"] = have && S_ISREG(st.st_mode);
    entry["isSymlink"] = have && S_ISLNK(st.st_mode);
    entries.push_back(std::move(entry));
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0)
    return Err{base::format("{} cannot be listed: {}.", requested->string(), base::os_error_text(read_errno))};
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
  struct stat st{};
  // O_PATH opens folders and files alike without reading them.
  auto fd = open_checked(scope, requested.value(), canonical.value(), O_PATH);
  if (!fd) return Err{fd.error()};
  if (::fstat(fd->fd, &st) != 0)
    return Err{base::format("{} cannot be read: {}.", requested->string(), base::os_error_text(errno))};
  Json out = Json::object();
  out["isFile"] = S_ISREG(st.st_mode);
  out["isDirectory"] = S_ISDIR(st.st_mode);
  out["isSymlink"] = false;  // the path was followed to what it names
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  out["mtime"] = millis(st.st_mtim);
  out["atime"] = millis(st.st_atim);
  out["birthtime"] = nullptr;
  out["readonly"] = ::faccessat(AT_FDCWD, canonical->c_str(), W_OK, AT_EACCESS) != 0;
  out["mode"] = static_cast<std::uint32_t>(st.st_mode);
  out["dev"] = static_cast<std::uint64_t>(st.st_dev);
  out["ino"] = static_cast<std::uint64_t>(st.st_ino);
  out["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
  out["uid"] = static_cast<std::uint32_t>(st.st_uid);
  out["gid"] = static_cast<std::uint32_t>(st.st_gid);
  out["blksize"] = static_cast<std::uint64_t>(st.st_blksize);
  out["blocks"] = static_cast<std::uint64_t>(st.st_blocks);
  return out;
}

}  // namespace tw::shell::fs_reads
