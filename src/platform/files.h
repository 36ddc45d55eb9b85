#pragma once
// File operations with the guarantees the host relies on.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fd.h"

namespace tw::platform {

// Replaces the file's contents so that a crash leaves either the old file or the new one, never a torn one:
// a new temporary file in the file's folder, flushed, renamed over it, the folder flushed.
// - A link is followed to where it leads (a dangling one: the file is created where it points).
// - Missing folders are created, and the parent of each new folder is flushed.
// - With a mode, the new file gets exactly those permission bits; without, the replaced file's own bits,
//   or 0644 less the umask for a new file.
// - Where the folder is not writable but the file is, the file is rewritten in place and flushed.
// - What is there and no regular file (a device, a FIFO, a folder) is never replaced: the bytes are written into
//   it, opened without waiting and without being created or cut. A FIFO without a reader fails at once (ENXIO),
//   a folder with EISDIR.
// - While its temporary file exists the writer holds the folder shared (see remove_leftover_temps).
Result<Unit, OsError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                            std::optional<unsigned> mode = std::nullopt);

// The system calls of a replacement, in the order they are made: the temporary file created, written, flushed
// and closed, renamed over the file, the folder flushed. Tests watch them through an observer; null (the default)
// watches nothing. The observer is told after each call succeeds.
enum class ReplaceStep { CreateTemp, WriteTemp, FlushTemp, CloseTemp, Rename, FlushFolder };
using ReplaceObserver = void (*)(ReplaceStep step);
void set_replace_observer(ReplaceObserver observer);

// Renames `from` to `to` unless `to` names something already (EEXIST then), file or folder alike.
Result<Unit, OsError> rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Where a path leads through links, the last step possibly naming nothing yet; the path itself when it is no
// link. Gives up (ELOOP) after 40 links.
Result<std::filesystem::path, OsError> follow_links(const std::filesystem::path& path);

// One step of a replacement inside an open folder: `temp` (a stale file of that name replaced) is written,
// flushed and renamed over `name`, with the folder held shared while `temp` exists. The folder itself is not
// flushed. `create_mode` is given to open (the umask applies); `exact_mode`, when given, is set afterwards.
struct ReplaceFailure {
  enum class Stage { Write, Rename } stage;
  int errno_value;
};
Result<Unit, ReplaceFailure> replace_in_folder(const Dir& folder, const std::string& name, const std::string& temp,
                                               std::string_view bytes, unsigned create_mode,
                                               std::optional<unsigned> exact_mode);

// Removes the temporary files a writer that is gone left in a folder: the entries `is_leftover` accepts, taken
// only while no writer holds the folder (a live writer's file is never removed). How many were removed.
// A link is removed itself, never where it leads; folders are left alone.
std::size_t remove_leftover_temps(const Dir& folder, const std::function<bool(std::string_view name)>& is_leftover);
std::size_t remove_leftover_temps(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view name)>& is_leftover);

// Temporary names are "." + the file's name + a marker + the writer's process id + "-" + a counter; the
// marker of write_file_atomically's own. For such a name the file's name; none for any other name.
inline constexpr char kAtomicTempMarker[] = ".tmp-";
std::optional<std::string_view> temp_name_owner(std::string_view name, std::string_view marker);

// Whether the process may write the path (its effective ids, as faccessat(AT_EACCESS) tells). Tests, which run
// as root, replace the check; null restores the system's.
using WritableCheck = bool (*)(const std::filesystem::path& path);
void set_writable_check(WritableCheck check);

// Whether the process may write the path as the system tells it now (its effective ids); never replaced by
// set_writable_check.
bool process_may_write(const std::filesystem::path& path);

// Creates one folder with the permission bits `mode` less the umask; its parent must exist. EEXIST when the name
// is taken, by a folder or anything else.
Result<Unit, OsError> make_folder(const std::filesystem::path& folder, unsigned mode);

// Creates an empty file with the permission bits `mode` less the umask; EEXIST when the name is taken by
// anything, a link included (never followed).
Result<Unit, OsError> make_new_file(const std::filesystem::path& file, unsigned mode);

// Reads a regular file whole, at most max_bytes + 1 bytes (so a caller can tell "over the limit").
// Anything that is not a regular file (a FIFO, a device, a folder) is refused without blocking.
Result<std::string, OsError> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace tw::platform
