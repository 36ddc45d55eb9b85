/*
 * Runs `claude --version` in a checked folder and turns the outcome into one preflight row keyed
 * "claude", and gives any list of rows a JSON form. The probe resolves the program first,
 * validates the folder second, builds the probe request through claude_request, swaps in the
 * caller's timeout and runs it with output captured. Each failure becomes a row with ok false and
 * a message, and success carries the trimmed standard output as its detail.
 */
#include "commands/claude/claude_probe.h"

#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "commands/claude/claude_request.h"
#include "commands/proc/child_setup.h"
#include "commands/proc/runner.h"

namespace tw::commands::claude {

// Keys come out in the order key, ok, detail because ordered_json keeps insertion order; an empty
// vector gives an empty array.
nlohmann::ordered_json to_json(const std::vector<PreflightRow>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PreflightRow& r : rows) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["key"] = r.key;
    j["ok"] = r.ok;
    j["detail"] = r.detail;
    list.push_back(std::move(j));
  }
  return list;
}

PreflightRow claude_probe(const std::filesystem::path& folder, const ProbeOptions& options) {
  auto program = proc::resolve_program(proc::ProcProgram::Claude);
  // When the program cannot be resolved, the detail is only the resolver's message, without the
  // "was found" wording the later failures carry.
  if (!program) return {"claude", false, program.error().message};
  auto failed = [&](std::string_view why) {
    return PreflightRow{"claude", false,
                        base::format("{} was found, but `claude --version` failed: {}", base::path_text(*program), why)};
  };
  auto cwd = proc::validate_run_folder(folder.native());
  if (!cwd) return failed(cwd.error().message);
  proc::ProcRequest request = claude_request(ClaudeMode::Probe, std::nullopt, *cwd);
  // Replaces the 1800-second default that claude_request sets, so a default probe waits at most
  // the 20 seconds of ProbeOptions.
  request.timeout = options.timeout;
  auto run = proc::run_proc_captured(request, proc::new_proc_control());
  if (!run) return failed(run.error().message);
  // Output bytes that are not valid UTF-8 are converted lossily rather than refused, then trimmed
  // of surrounding white space such as the final newline.
  return {"claude", true, std::string(base::trim(base::lossy_utf8(run->stdout_bytes)))};
}

}  // namespace tw::commands::claude
