#include "platform/this_process.h"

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

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace tw::platform
