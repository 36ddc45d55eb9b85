#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

std::atomic<unsigned long> temp_counter{0};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool system_writable(const fs::path& p) { return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0; }
std::atomic<WritableCheck> writable_check{nullptr};

bool writable(const fs::path& p) {
  const WritableCheck check = writable_check.load();
  return check ? check(p) : system_writable(p);
}

fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// EINVAL: a file system without folder flushes, where there is nothing more to make durable.
void flush_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
}

bool lock(int fd, int how) {
  while (::flock(fd, how) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Creates the folder and its missing parents; each new folder's entry is flushed in its parent. 0 or errno.
int make_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty();) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errno;
    missing.push_back(p);
    const fs::path up = p.parent_path();
    if (up == p) break;
    p = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return errno;
    flush_folder(folder_of(*it));
  }
  return 0;
}

// The file rewritten where it is: every byte from the start, the rest cut off, flushed.
Result<Unit, OsError> rewrite_in_place(const fs::path& file, std::string_view bytes) {
  Fd out(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd < 0) return Err{OsError{errno}};
  if (!write_all(out.fd, bytes) || ::ftruncate(out.fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(out.fd) != 0)
    return Err{OsError{errno}};
  return Unit{};
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string OsError::text() const { return base::os_error_text(errno_value); }

void set_writable_check(WritableCheck check) { writable_check.store(check); }

Result<fs::path, OsError> follow_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return Err{OsError{errno}};
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return Err{OsError{errno}};
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    p = next.is_absolute() ? next : folder_of(p) / next;
  }
  return Err{OsError{ELOOP}};
}

Result<Unit, ReplaceFailure> replace_in_folder(int folder_fd, const std::string& name, const std::string& temp,
                                               std::string_view bytes, unsigned create_mode,
                                               std::optional<unsigned> exact_mode) {
  using Stage = ReplaceFailure::Stage;
  // Shared: other writers go on; a sweep of leftovers waits until this temporary is gone again.
  if (!lock(folder_fd, LOCK_SH)) return Err{ReplaceFailure{Stage::Write, errno}};
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{folder_fd};
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd out(::openat(folder_fd, temp.c_str(), kCreate, create_mode));
  if (out.fd < 0 && errno == EEXIST) {
    // The name is this process's own and unique in it, so whatever holds it was left by a writer that is gone.
    ::unlinkat(folder_fd, temp.c_str(), 0);
    out.fd = ::openat(folder_fd, temp.c_str(), kCreate, create_mode);
  }
  if (out.fd < 0) return Err{ReplaceFailure{Stage::Write, errno}};
  if (!write_all(out.fd, bytes) || (exact_mode && ::fchmod(out.fd, *exact_mode) != 0) || ::fsync(out.fd) != 0 ||
      ::close(std::exchange(out.fd, -1)) != 0) {
    const int e = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return Err{ReplaceFailure{Stage::Write, e}};
  }
  if (::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return Err{ReplaceFailure{Stage::Rename, e}};
  }
  return Unit{};
}

Result<Unit, OsError> write_file_atomically(const fs::path& given, std::string_view bytes,
                                            std::optional<unsigned> mode) {
  auto followed = follow_links(given);
  if (!followed) return Err{followed.error()};
  const fs::path target = std::move(followed).value();
  const fs::path folder = folder_of(target);
  if (const int e = make_folders(folder); e != 0) return Err{OsError{e}};
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return Err{OsError{errno}};
  const std::string name = target.filename().string();

  struct stat st {};
  const bool exists = ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (exists && !writable(folder) && writable(target)) return rewrite_in_place(target, bytes);
  const std::optional<unsigned> bits = mode ? mode : exists ? std::optional<unsigned>(st.st_mode & 07777) : std::nullopt;

  const std::string temp = "." + name + kAtomicTempMarker + std::to_string(::getpid()) + "-" +
                           std::to_string(temp_counter.fetch_add(1));
  auto replaced = replace_in_folder(dir.fd, name, temp, bytes, bits ? 0600 : 0644, bits);
  if (!replaced) return Err{OsError{replaced.error().errno_value}};
  ::fsync(dir.fd);
  return Unit{};
}

std::optional<std::string_view> temp_name_owner(std::string_view name, std::string_view marker) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const std::size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at < 2) return std::nullopt;
  const std::string_view tail = name.substr(at + marker.size());
  const std::size_t dash = tail.find('-');
  if (dash == std::string_view::npos || !all_digits(tail.substr(0, dash)) || !all_digits(tail.substr(dash + 1)))
    return std::nullopt;
  return name.substr(1, at - 1);
}

std::size_t remove_leftover_temps(int folder_fd, const std::function<bool(std::string_view)>& is_leftover) {
  // A descriptor of its own, so the exclusive lock is this sweep's alone and goes with it.
  const int own = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return 0;
  if (::flock(own, LOCK_EX | LOCK_NB) != 0) {
    ::close(own);
    return 0;
  }
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    ::close(own);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing))
    if (is_leftover(e->d_name)) names.emplace_back(e->d_name);
  std::size_t removed = 0;
  for (const std::string& n : names) removed += ::unlinkat(::dirfd(listing), n.c_str(), 0) == 0;
  ::closedir(listing);  // closes the descriptor, and with it the lock
  return removed;
}

std::size_t remove_leftover_temps(const fs::path& folder, const std::function<bool(std::string_view)>& is_leftover) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.fd < 0 ? 0 : remove_leftover_temps(dir.fd, is_leftover);
}

Result<std::string, OsError> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes) {
  // O_NONBLOCK so that opening a FIFO never waits for a writer; the type is checked on the open file.
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0) return Err{OsError{errno}};
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return Err{OsError{errno}};
  if (S_ISDIR(st.st_mode)) return Err{OsError{EISDIR}};
  if (!S_ISREG(st.st_mode)) return Err{OsError{EINVAL}};
  std::string data;
  const std::size_t cap = max_bytes == static_cast<std::size_t>(-1) ? max_bytes : max_bytes + 1;
  if (st.st_size > 0) data.reserve(std::min(cap, static_cast<std::size_t>(st.st_size) + 1));
  char buf[65536];
  while (data.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - data.size());
    const ssize_t n = ::read(in.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{OsError{errno}};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace tw::platform
