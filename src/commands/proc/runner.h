#pragma once
// The runner's entry points: the one place where the program starts git or claude. A run occupies the
// calling thread (a blocking-pool thread or a run worker of its own), never an async task.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/proc_line.h"
#include "commands/proc/run_control.h"
#include "commands/proc/stdin_queue.h"

namespace tw::commands::proc {

// The credential prompt of a git run: git asks our own executable, which answers with the token.
struct AskpassSetup {
  std::filesystem::path program;  // the program's own executable
  std::string token;
};

struct ProcRequest {
  ProcProgram program = ProcProgram::Git;
  std::vector<std::string> args;       // each one argument; an empty text is an empty argument
  std::filesystem::path cwd;           // canonical, from validate_run_folder
  std::optional<std::string> stdin_text;
  std::optional<AskpassSetup> askpass;  // git only
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  // A folder of the run's own (an interview's work folder) that the job removes when the program ends
  // while the run is live; empty: none.
  std::filesystem::path orphan_folder;
};

struct ProcOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool truncated = false;  // either stream reached kMaxCaptureBytes
};

inline constexpr std::size_t kMaxCaptureBytes = 8u << 20;
inline constexpr std::size_t kOutputReadBuffer = 16384;
inline constexpr std::chrono::milliseconds kRunPollInterval{20};
inline constexpr std::chrono::milliseconds kStdinPollInterval{100};
// How long the pipes may still be read once the child has ended (something it started can hold the
// pipes); then the job is killed and the pipes are closed.
inline constexpr std::chrono::milliseconds kReaderGracePeriod{1000};

// Starts the child, feeds standard input (the text, then the queue), reads both streams (captured, or as
// lines to the sink), and ends it with everything it started at the time-out or on cancellation.
Result<ProcOutput, ProcError> run_proc(const ProcRequest& request, std::shared_ptr<OutputLineSink> sink,
                                       std::shared_ptr<ProcControl> control,
                                       std::shared_ptr<StdinQueue> queue = nullptr);
Result<ProcOutput, ProcError> run_proc_captured(const ProcRequest& request, std::shared_ptr<ProcControl> control);
Result<Unit, ProcError> run_proc_streamed(const ProcRequest& request, std::shared_ptr<OutputLineSink> sink,
                                          std::shared_ptr<ProcControl> control);

}  // namespace tw::commands::proc
