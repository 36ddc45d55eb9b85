#pragma once
// Owned descriptors of open files and folders, what the system tells of a file, and plain reads and writes.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::platform {

// An operating-system failure: the system's errno value.
struct OsError {
  int errno_value;
  std::string text() const;  // the system's text and " (os error N)"
};

// An owned file descriptor, closed when dropped. Moving hands the descriptor over and leaves the source empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value is an empty holder.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  // Closes what this holds, then takes the other's descriptor.
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned here; -1 when empty. For the implementation files of src/platform/; a
  // caller elsewhere hands the holder itself (or an FdView of it) to the calls of this folder.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing: the caller closes what is returned (-1 when empty).
  int release();
  // Closes the descriptor, if any (a close error is ignored); empty afterwards.
  void reset();

 private:
  int fd_ = -1;
};

class Dir;

// A descriptor that something else owns (a UniqueFd, a Dir, the process's standard output), for the calls
// that use one without owning it. Valid for as long as its owner keeps the descriptor open.
class FdView {
 public:
  // Implicit, so that a call takes whichever owner the caller holds.
  FdView(const UniqueFd& fd) : fd_(fd.get()) {}
  FdView(const Dir& dir);
  bool valid() const { return fd_ >= 0; }
  // The system's own number, for the implementation files of src/platform/.
  int native() const { return fd_; }

 private:
  friend FdView standard_output();
  explicit FdView(int fd) : fd_(fd) {}
  int fd_;
};

// The process's standard output, which it does not own.
FdView standard_output();

enum class FileKind { Regular, Folder, Link, Other };  // Other: a FIFO, a device or a socket

// What the system keeps of a file; mode holds the type bits as well as the permission bits.
struct FileFacts {
  FileKind kind = FileKind::Other;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::timespec mtime{};
  std::timespec atime{};
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t link_count = 0;
  std::uint32_t user_id = 0;
  std::uint32_t group_id = 0;
  std::uint64_t block_size = 0;
  std::uint64_t blocks = 0;
};

// Whether the last step of a path may be a link that is followed.
enum class Links { Follow, Refuse };

// The facts of what the path names: with Links::Refuse, of a link itself instead of where it leads.
Result<FileFacts, OsError> file_facts(const std::filesystem::path& path, Links links);
// The facts of an open file; fails only when the descriptor is not open.
Result<FileFacts, OsError> file_facts(const UniqueFd& file);

// What the descriptor is opened for. Looking: the entry itself is named without reading it (a folder or a file
// alike; enough for file_facts and opened_path). Appending: for writing at the end; nothing is created.
enum class OpenFor { Reading, Listing, Looking, Appending };

// Opens the path close-on-exec and without waiting: a FIFO never holds the open, and reads and writes on
// anything but a regular file or folder may answer "would block". With Links::Refuse a link at the last step
// fails with ELOOP (ENOTDIR for Listing, which fails so on anything but a folder). Fails with the system's errno.
Result<UniqueFd, OsError> open_path(const std::filesystem::path& path, OpenFor purpose, Links links);

// Where an open descriptor leads now, as the system names it; none when that cannot be told.
std::optional<std::filesystem::path> opened_path(FdView fd);

// Reads from the descriptor until its end or until `limit` bytes, whichever comes first, going on after
// interruptions. `expected_size` sizes the buffer up front: the file's size plus one when it is read to its end
// (so the read that finds the end needs no larger buffer), 0 when unknown. A read error fails the whole read.
Result<std::string, OsError> read_up_to(const UniqueFd& file, std::size_t limit, std::size_t expected_size = 0);

// Tells the system that the file will be read once from start to end, so it reads ahead. Only a hint.
void expect_sequential_reads(const UniqueFd& file);

// An open folder: listed entry by entry, and the base that entries are opened and looked at relative to.
// Owns its descriptor; moving hands it over. Names are relative to the folder and may hold "/" (each step but
// the last is followed as it is).
class Dir {
 public:
  Dir() = default;  // no folder: valid() is false
  // Takes ownership of the descriptor of an open folder (opened for Listing).
  explicit Dir(UniqueFd folder);
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { close(); }

  // Opens a folder for listing; Links::Refuse fails on a link at the last step (ENOTDIR here, or ELOOP).
  static Result<Dir, OsError> open(const std::filesystem::path& folder, Links links);
  // Opens an absolute folder one step at a time, following no link at any step. The folders above it are only
  // looked through (no read permission needed there); the folder itself is opened for listing.
  static Result<Dir, OsError> open_every_step_unlinked(const std::filesystem::path& folder);

  bool valid() const { return fd_ >= 0; }
  // Closes the folder (a close error is ignored); no folder afterwards. Idempotent.
  void close();

  // A folder below this one, opened for listing; a link at the last step fails as in open(), ENOTDIR or ELOOP.
  Result<Dir, OsError> open_folder(const std::string& name) const;
  // A file below this one opened for reading, links followed, without waiting (as open_path).
  Result<UniqueFd, OsError> open_file(const std::string& name) const;
  // The facts of an entry itself; a link is not followed.
  Result<FileFacts, OsError> entry_facts(const std::string& name) const;
  // Creates a folder entry (permission bits 0777 less the umask). EEXIST when the name is taken.
  Result<Unit, OsError> make_folder(const std::string& name) const;
  // Flushes the folder's entries to the disk. EINVAL: the file system has no folder flushes.
  Result<Unit, OsError> flush() const;

  struct Entry {
    std::string_view name;          // valid until the next call of next() or close()
    std::optional<FileKind> kind;   // as the listing tells it; none when it does not
  };
  // The next entry of the listing, "." and ".." left out; none at its end. A failed read ends the listing with
  // the system's errno. The listing starts at the first call and is read once.
  Result<std::optional<Entry>, OsError> next();
  // The entry's kind: the listing's word, else looked up without following a link; none when that fails.
  std::optional<FileKind> kind_of(const Entry& entry) const;

 private:
  friend class FdView;
  int fd_ = -1;
  void* listing_ = nullptr;  // the system's listing once started; it owns fd_ from then on
};

inline FdView::FdView(const Dir& dir) : fd_(dir.fd_) {}

struct IoResult {
  enum class Kind { Data, End, WouldBlock, Failed };
  Kind kind;
  std::size_t bytes = 0;  // Data: how many
  int errno_value = 0;    // Failed
};
// One read or write; an interrupted call is repeated.
IoResult read_some(FdView fd, char* buffer, std::size_t size);
IoResult write_some(FdView fd, const char* data, std::size_t size);

// Writes every byte, going on after interruptions and short writes; false on a write error (errno says which).
bool write_all(FdView fd, std::string_view bytes);

// A regular file this process may execute (links followed).
bool is_executable_file(const std::filesystem::path& file);
// A folder, links followed.
bool is_directory(const std::filesystem::path& folder);

}  // namespace tw::platform
