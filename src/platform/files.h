#pragma once
// File operations with the guarantees the host relies on.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::platform {

// Writes every byte, going on after interruptions and short writes; false on a write error (errno says which).
bool write_all(int fd, std::string_view bytes);

// An operating-system failure: the errno value and what was being done.
struct OsError {
  int errno_value;
  std::string text() const;  // the system's text and " (os error N)"
};

// Writes a new temporary file beside the target (O_CREAT|O_EXCL|O_NOFOLLOW), flushes it, renames it over
// the target and flushes the folder: a crash leaves either the old file or the new one, never a torn one.
// Creates the target's folder and its parents when missing. With a mode, the new file gets exactly those
// permission bits (umask aside); without, 0644 less the umask.
Result<Unit, OsError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                            std::optional<unsigned> mode = std::nullopt);

// Reads a regular file whole, at most max_bytes + 1 bytes (so a caller can tell "over the limit").
// Anything that is not a regular file (a FIFO, a device, a folder) is refused without blocking.
Result<std::string, OsError> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace tw::platform
