#include "platform/this_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace tw::platform {

long process_id() { return static_cast<long>(::getpid()); }

OsError replace_process_image(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));  // execv does not write them
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return OsError{errno};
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
