#pragma once
// Shared by the runner's tests: a line sink that records, and requests for the fake child.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/proc/proc_error.h"
#include "commands/proc/proc_line.h"
#include "commands/proc/runner.h"

namespace tw::test {

class RecordingSink : public commands::proc::OutputLineSink {
 public:
  void on_line(const commands::proc::ProcLine& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::vector<commands::proc::ProcLine> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until a line satisfies pred; gives its text, or an empty text on time-out.
  std::string wait_for(const std::function<bool(const commands::proc::ProcLine&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (pred(l)) {
          found = l.text;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<commands::proc::ProcLine> lines_;
};

// A request for the fake child installed as `program`, running `steps` as its arguments.
inline commands::proc::ProcRequest fake_request(std::vector<std::string> steps,
                                                commands::proc::ProcProgram program = commands::proc::ProcProgram::Git) {
  commands::proc::ProcRequest r;
  r.program = program;
  r.args = std::move(steps);
  r.cwd = "/";
  r.timeout = std::chrono::seconds(60);
  return r;
}

}  // namespace tw::test
