/*
 * Builds the process requests claude is started with, and checks the prompt text that goes into
 * them. Prompt::parse is the only way to make a Prompt, so every request built from one carries
 * text that is not blank and at most 1 MiB. claude_request chooses the arguments and standard
 * input per mode, and the interview mode wraps the prompt through stream_json_user_line.
 */
#include "commands/claude/claude_request.h"

#include "base/json_text.h"
#include "base/text.h"

namespace tw::commands::claude {

Result<Prompt, proc::ProcError> Prompt::parse(std::string text) {
  // Blankness is judged on the trimmed view, but the Prompt keeps the untrimmed original text.
  if (base::trim(text).empty()) return Err{proc::invalid_argument("prompt", text, "it is empty")};
  // 1048576 is 1024 * 1024, counted in bytes of the whole text, surrounding white space included.
  if (text.size() > 1048576) return Err{proc::invalid_argument("prompt", text, "it is larger than 1 MiB")};
  return Prompt(std::move(text));
}

proc::ProcRequest claude_request(ClaudeMode mode, const std::optional<Prompt>& prompt, const std::filesystem::path& cwd) {
  proc::ProcRequest r;
  r.program = proc::ProcProgram::Claude;
  r.cwd = cwd;
  // Half an hour for QA and interview runs; the probe replaces this with its own shorter timeout.
  r.timeout = std::chrono::seconds(1800);
  switch (mode) {
    case ClaudeMode::Probe:
      r.args = {"--version"};
      break;
    case ClaudeMode::Qa:
      r.args = {"--print", "--output-format", "stream-json", "--verbose"};
      // Without a prompt, the QA and interview requests set no standard input text.
      if (prompt) r.stdin_text = prompt->text();
      break;
    case ClaudeMode::Interview:
      r.args = {"--print",   "--input-format", "stream-json", "--output-format",       "stream-json",
                "--verbose", "--tools",        "",            "--strict-mcp-config", "--disable-slash-commands"};
      if (prompt) r.stdin_text = stream_json_user_line(*prompt);
      break;
  }
  return r;
}

std::string stream_json_user_line(const Prompt& prompt) {
  std::string out = R"({"message":{"content":)";
  // Only a capacity hint: when escaping makes the text longer than this, the appends below still
  // grow the string.
  out.reserve(out.size() + prompt.text().size() + 40);
  base::append_json_string(out, prompt.text());
  out += R"(,"role":"user"},"type":"user"})";
  // The newline ends the record, so the reader on claude's side gets one whole JSON message per
  // line.
  out += '\n';
  return out;
}

}  // namespace tw::commands::claude
