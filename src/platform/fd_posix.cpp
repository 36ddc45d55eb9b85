/*
 * Wraps POSIX descriptors for the platform layer. UniqueFd owns one descriptor and closes it on
 * reset or reassignment. Dir owns a folder descriptor and turns it into a DIR stream on the first
 * next(); after that, closedir closes both. Stat results become FileFacts through facts_of, and
 * listed entry types become FileKind, with DT_UNKNOWN left open so kind_of can ask fstatat later.
 * Reads and writes restart on EINTR; read_some and write_some report a non-blocking stall as
 * WouldBlock, while read_up_to and write_all loop until a limit, end of file or an error.
 */
#include "platform/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// Only the regular, folder and link type bits get their own kind; sockets, FIFOs and devices all
// fall to Other.
FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Folder;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

// Widens each stat field to the fixed-size integers FileFacts uses; mtime and atime keep their
// nanosecond timespecs.
FileFacts facts_of(const struct stat& st) {
  FileFacts f;
  f.kind = kind_of_mode(st.st_mode);
  f.mode = static_cast<std::uint32_t>(st.st_mode);
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime = st.st_mtim;
  f.atime = st.st_atim;
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  f.link_count = static_cast<std::uint64_t>(st.st_nlink);
  f.user_id = static_cast<std::uint32_t>(st.st_uid);
  f.group_id = static_cast<std::uint32_t>(st.st_gid);
  f.block_size = static_cast<std::uint64_t>(st.st_blksize);
  f.blocks = static_cast<std::uint64_t>(st.st_blocks);
  return f;
}

// Returns nullopt only for DT_UNKNOWN, which some file systems report for every entry;
// Dir::kind_of then resolves the kind with fstatat. Named types such as DT_FIFO become Other.
std::optional<FileKind> kind_of_listed(unsigned char type) {
  switch (type) {
    case DT_REG: return FileKind::Regular;
    case DT_DIR: return FileKind::Folder;
    case DT_LNK: return FileKind::Link;
    case DT_UNKNOWN: return std::nullopt;
    default: return FileKind::Other;
  }
}

// kListFlags opens a folder for reading its entries; kLookThroughFlags opens a path-only handle
// that can serve as an openat base but refuses to step through a link.
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kLookThroughFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Takes the raw result of an open call; a negative value means that call failed and errno still
// holds its reason, so nothing may run between that call and this check.
Result<Dir, OsError> dir_from(int fd) {
  if (fd < 0) return Err{OsError{errno}};
  return Dir(UniqueFd(fd));
}

}  // namespace

std::string OsError::text() const { return base::os_error_text(errno_value); }

// Self-assignment is skipped because reset would otherwise close the very descriptor that release
// is about to hand back.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Gives up ownership without closing: the caller gets the number and this object keeps -1.
int UniqueFd::release() { return std::exchange(fd_, -1); }

// A negative value means "no descriptor", so reset on an empty or released object does nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Links::Follow uses stat, so a link reports what it leads to; otherwise lstat reports the link
// itself as kind Link.
Result<FileFacts, OsError> file_facts(const fs::path& path, Links links) {
  struct stat st {};
  const int r = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return Err{OsError{errno}};
  return facts_of(st);
}

Result<FileFacts, OsError> file_facts(const UniqueFd& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Err{OsError{errno}};
  return facts_of(st);
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a peer. With Links::Refuse, a link as the
// last component fails. Looking opens an O_PATH handle, good for fstat and as an openat base but
// not for reading data.
Result<UniqueFd, OsError> open_path(const fs::path& path, OpenFor purpose, Links links) {
  int flags = O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  switch (purpose) {
    case OpenFor::Reading: flags |= O_RDONLY; break;
    case OpenFor::Listing: flags |= O_RDONLY | O_DIRECTORY; break;
    case OpenFor::Looking: flags |= O_RDONLY | O_PATH; break;
    case OpenFor::Appending: flags |= O_WRONLY | O_APPEND; break;
  }
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return Err{OsError{errno}};
  return fd;
}

FdView standard_output() { return FdView(STDOUT_FILENO); }

// Reads the descriptor's link under /proc. readlink adds no NUL and cuts silently, so a result
// that fills the whole buffer may be cut and is rejected.
std::optional<fs::path> opened_path(FdView fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd.native());
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

// Reads until `limit` bytes or end of file. A 100-byte file with expected_size 101 reads 100
// bytes, then gets 0 from a read into the spare byte and ends without the buffer ever growing.
Result<std::string, OsError> read_up_to(const UniqueFd& file, std::size_t limit, std::size_t expected_size) {
  constexpr std::size_t kStep = 64 * 1024;
  // With no expected size the buffer starts at 64 KiB, and it is never larger than limit.
  std::string data(std::min(limit, expected_size > 0 ? expected_size : kStep), '\0');
  std::size_t got = 0;
  while (got < limit) {
    // A full buffer grows to the larger of double its size or got + 64 KiB, capped at limit; once
    // got reaches limit the loop ends without another read.
    if (got == data.size()) data.resize(std::min(limit, std::max(data.size() * 2, got + kStep)));
    const ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{OsError{errno}};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// Only a hint; its result is ignored because a refused hint changes nothing that later reads
// depend on.
void expect_sequential_reads(const UniqueFd& file) { ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

// The number moves out of the UniqueFd, so from here on Dir::close is the only place that closes
// it.
Dir::Dir(UniqueFd folder) : fd_(folder.release()) {}

// The moved-from Dir keeps -1 and null, so its close does nothing.
Dir::Dir(Dir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), listing_(std::exchange(other.listing_, nullptr)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    listing_ = std::exchange(other.listing_, nullptr);
  }
  return *this;
}

// Once fdopendir has taken the descriptor, closedir closes it too; closing fd_ as well would close
// it twice, so only one branch runs.
void Dir::close() {
  if (listing_ != nullptr) {
    ::closedir(static_cast<DIR*>(listing_));  // closes fd_ with it
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  listing_ = nullptr;
  fd_ = -1;
}

Result<Dir, OsError> Dir::open(const fs::path& folder, Links links) {
  return dir_from(::open(folder.c_str(), kListFlags | (links == Links::Refuse ? O_NOFOLLOW : 0)));
}

// Walks from "/" one component at a time with openat. Each step before the last is an O_PATH
// handle and the last is opened for listing, all with O_NOFOLLOW, so a link at any step fails the
// open instead of being followed. For "/a/b" it opens "/", then "a" as a path handle, then "b" for
// listing.
Result<Dir, OsError> Dir::open_every_step_unlinked(const fs::path& folder) {
  std::vector<fs::path> parts;
  for (const fs::path& part : folder.relative_path())
    if (!part.empty()) parts.push_back(part);
  const int last = kListFlags | O_NOFOLLOW;
  UniqueFd current(::open("/", parts.empty() ? last : kLookThroughFlags));
  // Stops at the first failed openat; each assignment closes the handle of the step before.
  for (std::size_t i = 0; current.valid() && i < parts.size(); ++i)
    current = UniqueFd(::openat(current.get(), parts[i].c_str(), i + 1 == parts.size() ? last : kLookThroughFlags));
  if (!current.valid()) return Err{OsError{errno}};
  return Dir(std::move(current));
}

// O_NOFOLLOW makes a link with this name fail instead of being listed through.
Result<Dir, OsError> Dir::open_folder(const std::string& name) const {
  return dir_from(::openat(fd_, name.c_str(), kListFlags | O_NOFOLLOW));
}

// Unlike open_folder, a link here is followed; O_NONBLOCK keeps a FIFO from blocking the open.
Result<UniqueFd, OsError> Dir::open_file(const std::string& name) const {
  UniqueFd fd(::openat(fd_, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Err{OsError{errno}};
  return fd;
}

Result<FileFacts, OsError> Dir::entry_facts(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{OsError{errno}};
  return facts_of(st);
}

// The 0777 bits are reduced by the process umask.
Result<Unit, OsError> Dir::make_folder(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), 0777) != 0) return Err{OsError{errno}};
  return Unit{};
}

Result<Unit, OsError> Dir::flush() const {
  if (::fsync(fd_) != 0) return Err{OsError{errno}};
  return Unit{};
}

// errno is cleared before each readdir because a null return means either the end or an error, and
// only errno tells them apart; "." and ".." are skipped.
Result<std::optional<Dir::Entry>, OsError> Dir::next() {
  if (listing_ == nullptr) {
    if (fd_ < 0) return Err{OsError{EBADF}};
    // From here on the stream owns fd_, so close must go through closedir.
    listing_ = ::fdopendir(fd_);
    if (listing_ == nullptr) return Err{OsError{errno}};
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(listing_));
    if (e == nullptr) {
      if (errno != 0) return Err{OsError{errno}};
      return std::optional<Entry>();
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<Entry>(Entry{name, kind_of_listed(e->d_type)});
  }
}

// Uses the listed type when it is known; otherwise fstatat without following, so a link reports
// Link. Gives nullopt when that call fails, for example when the entry has gone since it was
// listed.
std::optional<FileKind> Dir::kind_of(const Entry& entry) const {
  if (entry.kind) return entry.kind;
  struct stat st {};
  // The name ends at a NUL in the listing's own buffer, so it is handed over as it stands.
  if (::fstatat(fd_, entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return kind_of_mode(st.st_mode);
}

// A zero return is end of file; EAGAIN or EWOULDBLOCK on a non-blocking descriptor is WouldBlock
// rather than Failed; EINTR restarts the read.
IoResult read_some(FdView fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd.native(), buffer, size);
    if (n > 0) return {IoResult::Kind::Data, static_cast<std::size_t>(n)};
    if (n == 0) return {IoResult::Kind::End};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::WouldBlock};
    return {IoResult::Kind::Failed, 0, errno};
  }
}

// A short write comes back as Data with the count written, so the caller must send the rest again.
IoResult write_some(FdView fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd.native(), data, size);
    if (n >= 0) return {IoResult::Kind::Data, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::WouldBlock};
    return {IoResult::Kind::Failed, 0, errno};
  }
}

// Loops over short writes until every byte is out. On false, errno still holds the failing write's
// reason, which rewrite_in_place and write_into pass on; EAGAIN also ends with false.
bool write_all(FdView fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.native(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// stat follows links, so a link to an executable regular file counts. AT_EACCESS checks with the
// effective ids.
bool is_executable_file(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0;
}

// Also follows links, so a link to a folder counts as one.
bool is_directory(const fs::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tw::platform
