/*
 * Carries out the file operations declared with it. write_file_atomically resolves links with
 * follow_links and creates any missing folders. It then either writes into a non-regular file,
 * rewrites the file in place, or calls replace_in_folder, which writes a uniquely named temporary
 * under a shared flock on the folder and renames it over the target. Process-wide atomics hold the
 * counter for temporary names, a replaceable writability check and a step observer.
 * temp_name_owner parses the temporary names, and remove_leftover_temps hands a folder descriptor
 * to sweep_leftovers.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/leftover_sweep_posix.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// Combined with the process id in the name, gives each temporary in this process a distinct name;
// fetch_add keeps concurrent threads from drawing the same value.
std::atomic<unsigned long> temp_counter{0};

// Null selects process_may_write; both pointers are loaded on each use, so a change applies from
// the next call on.
std::atomic<WritableCheck> writable_check{nullptr};

std::atomic<ReplaceObserver> replace_observer{nullptr};

// Called only after the step it names has succeeded.
void observe(ReplaceStep step) {
  if (const ReplaceObserver o = replace_observer.load()) o(step);
}

bool writable(const fs::path& p) {
  const WritableCheck check = writable_check.load();
  return check ? check(p) : process_may_write(p);
}

// A bare file name has an empty parent, which cannot be opened, so "." stands for the working
// folder: "notes.txt" gives ".", "a/notes.txt" gives "a".
fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// EINVAL: a file system without folder flushes, where there is nothing more to make durable.
void flush_folder(const fs::path& folder) {
  // An unopenable folder is skipped, and any fsync error, not only EINVAL, is ignored.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// flock restarts after a signal; any other error gives false with errno left for the caller.
bool lock(int fd, int how) {
  while (::flock(fd, how) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Creates the folder and its missing parents; each new folder's entry is flushed in its parent. 0 or errno.
int make_folders(const fs::path& folder) {
  // Walks upward, collecting each path that stat reports missing, until an existing ancestor, the
  // root or an empty parent; any error but ENOENT returns that errno. For "/a/b/c" where only "/a"
  // exists, missing holds "/a/b/c" then "/a/b".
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
  // Created top down so each parent exists first; EEXIST is accepted since the folder may appear
  // meanwhile, and the parent is flushed so the new entry survives a crash.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return errno;
    flush_folder(folder_of(*it));
  }
  return 0;
}

// The file rewritten where it is: every byte from the start, the rest cut off, flushed.
Result<Unit, OsError> rewrite_in_place(const fs::path& file, std::string_view bytes) {
  // Without O_TRUNC the old bytes stay until ftruncate, so the new bytes go over them and the tail
  // is cut afterwards; errno comes from whichever call failed.
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) return Err{OsError{errno}};
  if (!write_all(out, bytes) || ::ftruncate(out.get(), static_cast<off_t>(bytes.size())) != 0 ||
      ::fsync(out.get()) != 0)
    return Err{OsError{errno}};
  return Unit{};
}

// What is no regular file (a device, a FIFO, a folder) takes the bytes where it stands, never replaced: opened
// for writing without being created or cut, and without waiting, so a FIFO without a reader fails at once.
Result<Unit, OsError> write_into(int dir_fd, const std::string& name, std::string_view bytes) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal; a folder cannot be
  // opened for writing and fails with EISDIR.
  UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) return Err{OsError{errno}};
  if (!write_all(out, bytes)) return Err{OsError{errno}};
  return Unit{};
}

}  // namespace

void set_writable_check(WritableCheck check) { writable_check.store(check); }

void set_replace_observer(ReplaceObserver observer) { replace_observer.store(observer); }

// RENAME_NOREPLACE does the check and the rename in one call; only EINVAL or ENOSYS, meaning the
// flag is not supported, lead to the fallback. lstat there counts a dangling link at `to` as
// taken.
Result<Unit, OsError> rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Unit{};
  if (errno != EINVAL && errno != ENOSYS) return Err{OsError{errno}};
  // A file system without the flag: a look first, which a rival could still beat.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return Err{OsError{EEXIST}};
  if (errno != ENOENT) return Err{OsError{errno}};
  if (::rename(from.c_str(), to.c_str()) != 0) return Err{OsError{errno}};
  return Unit{};
}

bool process_may_write(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

Result<Unit, OsError> make_folder(const fs::path& folder, unsigned mode) {
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0) return Err{OsError{errno}};
  return Unit{};
}

Result<Unit, OsError> make_new_file(const fs::path& file, unsigned mode) {
  // O_CREAT with O_EXCL fails with EEXIST on any existing entry and never follows a link; the new
  // descriptor is closed at once.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) return Err{OsError{errno}};
  return Unit{};
}

// A missing entry at any step ends the walk with that path, so a dangling link gives where it
// points. A relative target is joined to the link's own folder, and ".." parts are kept, not
// normalised. A chain of 40 links resolves; after 41 the loop gives ELOOP without looking at the
// last target.
Result<fs::path, OsError> follow_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return Err{OsError{errno}};
    }
    if (!S_ISLNK(st.st_mode)) return p;
    // The buffer is one byte longer than the reported target length; a link that reports size 0
    // gets 256 bytes.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return Err{OsError{errno}};
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    p = next.is_absolute() ? next : folder_of(p) / next;
  }
  return Err{OsError{ELOOP}};
}

Result<Unit, ReplaceFailure> replace_in_folder(const Dir& folder, const std::string& name, const std::string& temp,
                                               std::string_view bytes, unsigned create_mode,
                                               std::optional<unsigned> exact_mode) {
  using Stage = ReplaceFailure::Stage;
  // The flock is taken on this Dir's own descriptor, and the Unlock guard below releases it on
  // every return.
  const int folder_fd = FdView(folder).native();
  // Shared: other writers go on; a sweep of leftovers waits until this temporary is gone again.
  if (!lock(folder_fd, LOCK_SH)) return Err{ReplaceFailure{Stage::Write, errno}};
  // The lock is released only after the temporary has been renamed or removed, so a sweep that
  // waits for the lock never finds a live temporary.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{folder_fd};
  // With O_EXCL and O_NOFOLLOW, nothing already holding the name, a link included, is written
  // through; a stale entry is unlinked once and the create is tried again.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::openat(folder_fd, temp.c_str(), kCreate, create_mode));
  if (!out.valid() && errno == EEXIST) {
    // The name is this process's own and unique in it, so whatever holds it was left by a writer that is gone.
    ::unlinkat(folder_fd, temp.c_str(), 0);
    out = UniqueFd(::openat(folder_fd, temp.c_str(), kCreate, create_mode));
  }
  if (!out.valid()) return Err{ReplaceFailure{Stage::Write, errno}};
  observe(ReplaceStep::CreateTemp);
  // Reports a step to the observer only when it succeeded and passes the outcome on, so the chain
  // below stops at the first failure.
  const auto step = [](bool done, ReplaceStep s) {
    if (done) observe(s);
    return done;
  };
  // fchmod sets the exact bits, free of the umask, before fsync, so the durable file already has
  // its final mode; it has no observer step. close receives the released number so UniqueFd will
  // not close it again, and its result counts because write errors can surface only there. On any
  // failure errno is saved before unlinkat can change it.
  if (!step(write_all(out, bytes), ReplaceStep::WriteTemp) ||
      (exact_mode && ::fchmod(out.get(), *exact_mode) != 0) ||
      !step(::fsync(out.get()) == 0, ReplaceStep::FlushTemp) ||
      !step(::close(out.release()) == 0, ReplaceStep::CloseTemp)) {
    const int e = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return Err{ReplaceFailure{Stage::Write, e}};
  }
  // Within one folder the rename replaces the name in one step; on failure the temporary is
  // removed and the stage is Rename.
  if (::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return Err{ReplaceFailure{Stage::Rename, e}};
  }
  observe(ReplaceStep::Rename);
  return Unit{};
}

Result<Unit, OsError> write_file_atomically(const fs::path& given, std::string_view bytes,
                                            std::optional<unsigned> mode) {
  // Links are resolved first, so the temporary and the rename land beside the real file instead of
  // replacing the link.
  auto followed = follow_links(given);
  if (!followed) return Err{followed.error()};
  const fs::path target = std::move(followed).value();
  const fs::path folder = folder_of(target);
  if (const int e = make_folders(folder); e != 0) return Err{OsError{e}};
  auto opened = Dir::open(folder, Links::Follow);
  if (!opened) return Err{opened.error()};
  const Dir& dir = *opened;
  const int dir_fd = FdView(dir).native();
  const std::string name = target.filename().string();

  struct stat st {};
  // Looked at without following, so a link that appears after follow_links is replaced by the
  // rename, not written through.
  const bool present = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Anything present that is neither a regular file nor a link, such as a FIFO, a device or a
  // folder, takes the bytes in place.
  if (present && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return write_into(dir_fd, name, bytes);
  const bool exists = present && S_ISREG(st.st_mode);
  // A folder that cannot be written rules out a temporary, so an existing, writable file is
  // rewritten in place, without the all-or-nothing guarantee.
  if (exists && !writable(folder) && writable(target)) return rewrite_in_place(target, bytes);
  // With no mode and an existing 0640 file, bits is 0640: the temporary is created 0600 and then
  // set to 0640. With neither, it is created 0644 less the umask. The mask 07777 keeps the setuid,
  // setgid and sticky bits too.
  const std::optional<unsigned> bits = mode ? mode : exists ? std::optional<unsigned>(st.st_mode & 07777) : std::nullopt;

  // For "notes" in process 123 with counter 7, the name is ".notes.tmp-123-7".
  const std::string temp = "." + name + kAtomicTempMarker + std::to_string(::getpid()) + "-" +
                           std::to_string(temp_counter.fetch_add(1));
  auto replaced = replace_in_folder(dir, name, temp, bytes, bits ? 0600 : 0644, bits);
  if (!replaced) return Err{OsError{replaced.error().errno_value}};
  // The folder flush makes the rename durable; its failure is not reported, and the observer hears
  // only of a success.
  if (::fsync(dir_fd) == 0) observe(ReplaceStep::FlushFolder);
  return Unit{};
}

// Takes the last occurrence of the marker, and at < 2 demands at least one owner character. For
// ".notes.tmp-123-7" with ".tmp-", at is 6, the tail "123-7" splits at the dash, and the result is
// "notes".
std::optional<std::string_view> temp_name_owner(std::string_view name, std::string_view marker) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const std::size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at < 2) return std::nullopt;
  const std::string_view tail = name.substr(at + marker.size());
  const std::size_t dash = tail.find('-');
  if (dash == std::string_view::npos || !base::all_ascii_digits(tail.substr(0, dash)) ||
      !base::all_ascii_digits(tail.substr(dash + 1)))
    return std::nullopt;
  return name.substr(1, at - 1);
}

std::size_t remove_leftover_temps(const Dir& folder, const std::function<bool(std::string_view)>& is_leftover) {
  return sweep_leftovers(FdView(folder).native(), is_leftover, {Sweep::Kind::Files, {}});
}

// A folder that cannot be opened counts as zero removed, with no error reported.
std::size_t remove_leftover_temps(const fs::path& folder, const std::function<bool(std::string_view)>& is_leftover) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() ? sweep_leftovers(dir.get(), is_leftover, {Sweep::Kind::Files, {}}) : 0;
}

Result<std::string, OsError> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes) {
  // Non-blocking so that opening a FIFO never waits for a writer; the type is checked on the open file.
  auto in = open_path(file, OpenFor::Reading, Links::Follow);
  if (!in) return Err{in.error()};
  auto facts = file_facts(*in);
  if (!facts) return Err{facts.error()};
  // The type comes from the opened descriptor, so it describes what will actually be read.
  if (facts->kind == FileKind::Folder) return Err{OsError{EISDIR}};
  if (facts->kind != FileKind::Regular) return Err{OsError{EINVAL}};
  // One byte past max_bytes lets the caller see an over-long file; the largest size_t stays as it
  // is, since adding one would wrap to 0.
  const std::size_t cap = max_bytes == static_cast<std::size_t>(-1) ? max_bytes : max_bytes + 1;
  // The size + 1 hint leaves room for the last, empty read; a reported size of 0, as /proc files
  // give, uses read_up_to's default step.
  return read_up_to(*in, cap, facts->size > 0 ? static_cast<std::size_t>(facts->size) + 1 : 0);
}

}  // namespace tw::platform
