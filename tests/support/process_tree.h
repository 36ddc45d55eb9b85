#pragma once
// Finding what a test's children left running, orphans included: every process of a test's tree carries a
// mark in its environment (inherited at every depth), and /proc is searched for it. The test process
// itself, which sets the mark, is left out.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tw::test {

// Sets a fresh mark ("TW_TREE_MARK=<unique>") in this process's environment for the life of the object.
class TreeMark {
 public:
  TreeMark();
  const std::string& entry() const { return entry_; }  // NAME=VALUE
  const std::string& value() const { return value_; }
  // The processes (zombies aside) whose environment holds the mark.
  std::vector<pid_t> marked() const;
  // Waits up to `timeout` for the marked processes to be gone; those still there then.
  std::vector<pid_t> left_after(std::chrono::milliseconds timeout) const;
  // The marked processes that run the job keeper: one per live job that the test's tree started.
  std::vector<pid_t> keepers() const;

 private:
  std::string value_, entry_;
  ScopedEnv env_;
};

// "pid (name) state" of each, for failure messages.
std::string describe_processes(const std::vector<pid_t>& pids);

}  // namespace tw::test
