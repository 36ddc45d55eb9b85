#include "platform/this_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tw::platform {

namespace {

// The soft limit at start, kept once raise_descriptor_limit has raised it (kNotRaised before).
constexpr unsigned long long kNotRaised = 0;
std::atomic<unsigned long long> g_started_soft_limit{kNotRaised};

}  // namespace

long process_id() { return static_cast<long>(::getpid()); }

void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t started = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // A limit of 0 is no limit a process can start with; it stands for "not raised".
    if (started != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) == 0) g_started_soft_limit.store(started);
  });
}

std::optional<unsigned long long> descriptor_limit_for_children() {
  const unsigned long long started = g_started_soft_limit.load();
  if (started == kNotRaised) return std::nullopt;
  return started;
}

DescriptorRoom descriptor_room() {
  DescriptorRoom room;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return room;
  room.limit =
      limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    // No descriptor was left to read the table with; any other failure tells nothing.
    if (errno == EMFILE) room.open = room.limit;
    return room;
  }
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) ++room.open;
  ::closedir(dir);
  return room;
}

OsError replace_process_image(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));  // execv does not write them
  argv.push_back(nullptr);
  // The new image raises the limit again and hands its children the one it found.
  rlimit limit{};
  const auto started = descriptor_limit_for_children();
  const bool lowered = started && ::getrlimit(RLIMIT_NOFILE, &limit) == 0;
  const rlim_t raised = limit.rlim_cur;
  if (lowered) {
    limit.rlim_cur = static_cast<rlim_t>(*started);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::execv(program.c_str(), argv.data());
  const int failure = errno;
  if (lowered) {
    limit.rlim_cur = raised;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return OsError{failure};
}

std::vector<std::string> environment_snapshot() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<int> ending_signals() { return {SIGTERM, SIGINT, SIGHUP}; }

void open_closed_standard_streams() {
  // In order: each open takes the lowest free number, which is then the closed stream's own.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace tw::platform
