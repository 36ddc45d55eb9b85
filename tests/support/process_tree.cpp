/*
 * Finds a test's descendant processes by scanning /proc for an environment mark unique to each
 * TreeMark. The constructor builds the value from the pid, a process-wide counter and the steady
 * clock, and sets it through ScopedEnv so children inherit it; marked() reads the environ of every
 * numeric /proc entry and matches the exact NAME=VALUE entry. left_after() repeats marked() every
 * 20 ms until nothing is left or time runs out, and keepers() narrows marked() to processes whose
 * executable is the job keeper.
 */
#include "support/process_tree.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/job_keeper_protocol_posix.h"

namespace tw::test {
namespace {

constexpr char kMarkName[] = "TW_TREE_MARK";

// The pid keeps concurrent test processes apart, the counter keeps marks within one process apart,
// and the clock keeps a reused pid apart.
std::string next_mark() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::string read_whole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TreeMark::TreeMark()
    : value_(next_mark()), entry_(std::string(kMarkName) + "=" + value_), env_(kMarkName, value_.c_str()) {}

std::vector<pid_t> TreeMark::marked() const {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    // Only names starting with 1 to 9 are pids; this skips ".", ".." and named entries such as
    // "self".
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(e->d_name));
    if (pid == self) continue;
    // An environ that cannot be read reads as empty and matches nothing.
    const std::string env = read_whole("/proc/" + std::string(e->d_name) + "/environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // Whole NUL-separated entries are compared, so an entry TW_TREE_MARK=1-2-34 does not match
      // the mark TW_TREE_MARK=1-2-3.
      if (env.compare(at, end - at, entry_) == 0) {
        found.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

std::vector<pid_t> TreeMark::left_after(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = marked();
    // The set is taken before the deadline check, so a zero timeout still returns the current
    // marked processes.
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<pid_t> TreeMark::keepers() const {
  std::vector<pid_t> found;
  for (const pid_t pid : marked()) {
    std::error_code ec;
    // A failed readlink gives an empty path, which never matches.
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() ==
        platform::keeper::kProgramName)
      found.push_back(pid);
  }
  return found;
}

std::string describe_processes(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) {
    std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    // rfind finds the last ')', since the name itself may contain one, and two more characters
    // keep the space and state letter: "42 (git) S 1 ..." becomes "42 (git) S".
    if (end != std::string::npos && end + 2 < stat.size()) stat.resize(end + 3);
    // An empty read means the process is gone.
    out += (stat.empty() ? std::to_string(pid) + " (gone)" : stat) + "; ";
  }
  return out;
}

}  // namespace tw::test
