/*
 * Finds standard locations from environment variables, the password database and /proc, and makes
 * paths canonical with realpath. Environment values count only when absolute; app_data_dir falls
 * back on home_dir, and canonical_path_of_line builds on canonical_path.
 */
#include "platform/folders.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/text.h"

namespace tw::platform {
namespace {

// Unset, empty and relative values are all treated as absent.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // Looked up by the real uid; a failed lookup, a missing entry, or a home that is null or
  // relative gives nullopt.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> app_data_dir() {
  if (auto x = absolute_env("XDG_CONFIG_HOME")) return x;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  if (auto t = absolute_env("TMPDIR")) return *t;
  return "/tmp";
}

std::optional<std::filesystem::path> own_executable() {
  char buf[PATH_MAX];
  // Relies on a Linux-style /proc; one byte is held back from the buffer.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p, int* errno_out) {
  // The system reads a path only up to its first NUL: "/repo\0/../etc" would name /repo.
  if (p.native().find('\0') != std::string::npos) {
    if (errno_out) *errno_out = EINVAL;
    return std::nullopt;
  }
  // realpath with a null buffer allocates the result, which free releases when the unique_ptr
  // goes.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(p.c_str(), nullptr), &free);
  if (!resolved) {
    if (errno_out) *errno_out = errno;
    return std::nullopt;
  }
  return std::filesystem::path(resolved.get());
}

std::optional<std::filesystem::path> canonical_path_of_line(std::string_view line,
                                                            const std::filesystem::path& relative_to) {
  const auto resolve = [&](std::string_view text) {
    const std::filesystem::path named{std::string(text)};
    return canonical_path(named.is_absolute() || relative_to.empty() ? named : relative_to / named);
  };
  // One "\n" and then one "\r" are removed, so "/w/proj \r\n" becomes "/w/proj " and is tried
  // first; when trimming changes nothing, the second attempt is skipped.
  std::string_view exact = line;
  if (exact.ends_with('\n')) exact.remove_suffix(1);
  if (exact.ends_with('\r')) exact.remove_suffix(1);
  if (auto found = resolve(exact)) return found;
  const std::string_view trimmed = base::trim(exact);
  if (trimmed.empty() || trimmed.size() == exact.size()) return std::nullopt;
  return resolve(trimmed);
}

}  // namespace tw::platform
