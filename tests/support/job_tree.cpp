/*
 * Test helpers for the job mechanism: starting the fake child through the platform spawn, reading
 * its output up to a marker, and finding, signalling and watching the keeper processes a TreeMark
 * reports. Process state comes from /proc/<pid>/stat, and the waits poll it every 5 ms for up to
 * 10 seconds. HeldProcess pins a process with a pidfd so a later signal reaches that process
 * alone.
 */
#include "support/job_tree.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/io_wait.h"
#include "platform/this_process.h"

namespace tw::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::SpawnedChild spawn_fake(const fs::path& program, const std::vector<std::string>& steps,
                                  const fs::path& orphan_folder) {
  platform::SpawnRequest request;
  request.program = program.string();
  request.argv = {program.string()};
  request.argv.insert(request.argv.end(), steps.begin(), steps.end());
  // The child inherits the test process's environment and runs in /.
  request.env = platform::environment_snapshot();
  request.cwd = "/";
  request.orphan_folder = orphan_folder;
  auto child = platform::spawn_child(request);
  if (!child) {
    // A non-fatal failure; the empty child has no job, which spawn_tree checks.
    ADD_FAILURE() << "spawn failed: " << child.error().text();
    return {};
  }
  return std::move(*child);
}

std::string read_until(platform::SpawnedChild& child, std::string_view text, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[256];
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The whole accumulated output is searched each time, so a marker split across reads is still
  // found; the wait's result is not checked, the read decides.
  while (child.stdout_fd.valid() && out.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::vector<platform::ReadWait> waits{{child.stdout_fd}};
    (void)platform::wait_readable(waits, 100);
    const auto r = platform::read_some(child.stdout_fd, buf, sizeof buf);
    if (r.kind == platform::IoResult::Kind::Data) out.append(buf, r.bytes);
    if (r.kind == platform::IoResult::Kind::End) break;
  }
  return out;
}

platform::SpawnedChild spawn_tree(const fs::path& program, const fs::path& orphan_folder) {
  // The long sleep keeps the tree alive for the test; waiting for "tree-ready" means none of its
  // processes is still starting.
  auto child = spawn_fake(program, {"tree", "sleep=600000"}, orphan_folder);
  if (!child.job) return child;
  const std::string out = read_until(child, "tree-ready\n");
  EXPECT_NE(out.find("tree-ready\n"), std::string::npos) << out;
  return child;
}

pid_t number_after(const std::string& output, std::string_view name) {
  const std::string key = std::string(name) + "=";
  const auto at = output.find(key);
  // For "child=77 keeper=456", the key "keeper" gives 456; only the first match counts, and stol
  // stops at the first non-digit.
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(output.substr(at + key.size())));
}

fs::path make_work_folder(const TempDir& temp) {
  const fs::path folder = temp / "work";
  fs::create_directories(folder / "inner");
  write_file(folder / "inner" / "draft.md", "draft");
  return folder;
}

pid_t keeper_of(const TreeMark& mark) {
  const auto keepers = mark.keepers();
  EXPECT_EQ(keepers.size(), 1u) << describe_processes(mark.marked());
  // A wrong count gives -1, which kill_keeper and stop_keeper reject through their assertions.
  return keepers.size() == 1 ? keepers.front() : -1;
}

void kill_keeper(pid_t keeper) {
  ASSERT_GT(keeper, 1);
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT);
}

namespace {
// What /proc/<pid>/stat holds after the command name (which may itself hold blanks and parentheses, so the
// last ')' ends it): the state, then the parent and the rest.
std::string stat_after_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};  // reaped between the open and the read: gone
  }
  const auto end = stat.rfind(')');
  // Skips to the last ')' and the blank after it: for "42 (a) b) S 1 ..." the rest is "S 1 ...".
  return end == std::string::npos || end + 2 >= stat.size() ? std::string() : stat.substr(end + 2);
}
char state_of(pid_t pid) {
  const std::string rest = stat_after_name(pid);
  return rest.empty() ? 0 : rest[0];
}
}  // namespace

pid_t parent_of(pid_t pid) {
  const std::string rest = stat_after_name(pid);
  // rest starts with the one-letter state and a blank, so the parent's number begins at index 2.
  return rest.size() > 2 ? static_cast<pid_t>(std::stol(rest.substr(2))) : -1;
}

void stop_keeper(pid_t keeper) {
  ASSERT_GT(keeper, 1);
  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (state_of(keeper) != 'T' && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(state_of(keeper), 'T');
}

bool is_running(pid_t pid) {
  const char state = state_of(pid);
  // 0 means the stat file could not be read, so the process is gone; 'Z' and 'X' have ended
  // without being fully removed.
  return state != 0 && state != 'Z' && state != 'X';
}

bool ended_soon(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (is_running(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return !is_running(pid);
}

// fd_ is -1 when pidfd_open fails, such as for a process already gone, and signal then gives
// false.
HeldProcess::HeldProcess(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
HeldProcess::~HeldProcess() {
  if (fd_ >= 0) ::close(fd_);
}
// The source's descriptor becomes -1 so only one destructor closes it.
HeldProcess::HeldProcess(HeldProcess&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }
bool HeldProcess::signal(int sig) const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

}  // namespace tw::test
