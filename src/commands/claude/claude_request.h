#pragma once
// How claude is asked: the prompt it may be given, the request of each form the program starts it in,
// and the line an interview writes to its standard input.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/runner.h"

namespace tw::commands::claude {

// A prompt or message text for claude: not only white space, at most 1 MiB.
class Prompt {
 public:
  static Result<Prompt, proc::ProcError> parse(std::string text);
  const std::string& text() const { return text_; }

 private:
  explicit Prompt(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

enum class ClaudeMode { Probe, Qa, Interview };
// The claude request of each form (probe: --version; QA: the prompt on stdin; interview: stream-json).
proc::ProcRequest claude_request(ClaudeMode mode, const std::optional<Prompt>& prompt, const std::filesystem::path& cwd);

// One interview message as the stream-json user line written to claude's standard input.
std::string stream_json_user_line(const Prompt& prompt);

}  // namespace tw::commands::claude
