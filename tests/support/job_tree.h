#pragma once
// Jobs for the job's own tests: the fake child started through the platform alone, and the keepers of a
// test's jobs, which the tests kill or stop.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/job.h"
#include "support/process_tree.h"

namespace tw::test {

// keeper, child, and the four of the tree that stay (A has ended)
inline constexpr std::size_t kTreeProcesses = 6;

// The fake child `program` started through the platform with `steps` as its arguments. Fails the test (and
// gives an empty child) when the start fails.
platform::SpawnedChild spawn_fake(const std::filesystem::path& program, const std::vector<std::string>& steps,
                                  const std::filesystem::path& orphan_folder = {});
// What the child's standard output held once it has written `text`, or ended, or `timeout` passed.
std::string read_until(platform::SpawnedChild& child, std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The fake child's tree, started and ready (see fake_child.cpp), its child sleeping.
platform::SpawnedChild spawn_tree(const std::filesystem::path& program, const std::filesystem::path& orphan_folder = {});
// The number after "NAME=" in a child's output; -1 when there is none.
pid_t number_after(const std::string& output, std::string_view name);

// A folder of a run's own with something in it.
std::filesystem::path make_work_folder(const TempDir& temp);

// The one keeper of the mark's jobs (fails the test when there is not exactly one).
pid_t keeper_of(const TreeMark& mark);
// SIGKILL to the keeper alone; waits until it is dead (a zombie, or reaped already by a run that noticed).
void kill_keeper(pid_t keeper);
// SIGSTOP to the keeper; waits until it has stopped.
void stop_keeper(pid_t keeper);
// Whether the process lives (neither gone nor ended and waiting to be reaped).
bool is_running(pid_t pid);
// Whether it has ended within a generous while: a killed process may still be on its way out when the sweep
// that killed it is done (its environment is gone already, its end not yet there).
bool ended_soon(pid_t pid);
// Its parent; -1 when it is gone.
pid_t parent_of(pid_t pid);

// A process held by a descriptor of its own, so that a signal sent later can only reach that process, even
// once its number has been given to another.
class HeldProcess {
 public:
  explicit HeldProcess(pid_t pid);
  ~HeldProcess();
  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  pid_t pid() const { return pid_; }
  // False when it has ended already.
  bool signal(int sig) const;

 private:
  pid_t pid_;
  int fd_;
};

}  // namespace tw::test
