#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/text.h"

namespace tw::platform {
namespace {

std::atomic<unsigned long> temp_counter{0};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

Result<Unit, OsError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                            std::optional<unsigned> mode) {
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err{OsError{ec.value()}};

  const std::filesystem::path temp =
      folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(temp_counter.fetch_add(1)));
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0644))};
  if (out.fd < 0) return Err{OsError{errno}};
  if (!write_all(out.fd, bytes) || (mode && ::fchmod(out.fd, *mode) != 0) || ::fsync(out.fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Err{OsError{e}};
  }
  ::close(out.fd);
  out.fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Err{OsError{e}};
  }
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return Unit{};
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
