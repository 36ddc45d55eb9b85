#include "shell/process_restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "platform/folders.h"

namespace tw::shell {

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

namespace {

// Every descriptor above standard error closes at exec. The running image holds WebKit's sockets to its helper
// processes, the display connection and files it opened without that flag; passed on, they would keep the old
// run's helpers alive beside the new run's own for as long as it runs.
void close_on_exec_above_stdio() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels without the flag: each descriptor in the process's own list.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

Result<Unit, std::string> exec_own_program() {
  std::vector<std::string> args = own_command_line();
  if (args.empty()) args.emplace_back("tarnwick-os");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The file now at the program's path, so that an installed update is what starts: once an update has renamed
  // a new file over it, the running image's link reads "<path> (deleted)".
  std::optional<std::filesystem::path> exe = platform::own_executable();
  if (!exe) return Err{std::string("The application could not restart itself: its own file cannot be found.")};
  std::string path = exe->string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  close_on_exec_above_stdio();
  ::execv(path.c_str(), argv.data());
  return Err{base::format("The application could not restart itself: {}.", base::os_error_text(errno))};
}

}  // namespace tw::shell
