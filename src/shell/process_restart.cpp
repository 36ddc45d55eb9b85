#include "shell/process_restart.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "platform/folders.h"
#include "platform/this_process.h"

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

Result<Unit, std::string> exec_own_program() {
  std::vector<std::string> args = own_command_line();
  if (args.empty()) args.emplace_back("tarnwick-os");
  // The file now at the program's path, so that an installed update is what starts: once an update has renamed
  // a new file over it, the running image's link reads "<path> (deleted)".
  std::optional<std::filesystem::path> exe = platform::own_executable();
  if (!exe) return Err{std::string("The application could not restart itself: its own file cannot be found.")};
  std::string path = exe->string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const platform::OsError failed = platform::replace_process_image(path, args);
  return Err{base::format("The application could not restart itself: {}.", failed.text())};
}

}  // namespace tw::shell
