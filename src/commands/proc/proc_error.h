#pragma once
// What a run can fail with: the programs the runner starts, the error kinds and their texts. Every refusal
// of the runner, from a bad folder to a non-zero exit, is one ProcError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::commands::proc {

enum class ProcProgram { Git, Claude };
std::string_view program_name(ProcProgram program);  // "git" or "claude"

enum class ProcErrorKind {
  BinNotFound,
  CwdNotAbsolute,
  CwdNotFound,
  CwdNotADirectory,
  InvalidArgument,
  SpawnFailed,
  Timeout,
  Killed,
  NonzeroExit,
  IoFailed,
};
std::string_view kind_name(ProcErrorKind kind);  // "BinNotFound", ...

struct ProcError {
  ProcErrorKind kind;
  std::string message;
  std::optional<std::int32_t> exit_code;  // only for NonzeroExit
};

ProcError error_from_text(ProcErrorKind kind, std::string_view message);
// "{kind name}: {message}"
std::string fmt_proc_error(const ProcError& error);
// NonzeroExit: "{program} ended with exit code {code}.{ It said: <trimmed tail>}"
ProcError exit_code_error(ProcProgram program, std::int32_t code, std::string_view tail);
// InvalidArgument: "{label} {value:?} is not usable: {reason}."
ProcError invalid_argument(std::string_view label, std::string_view value, std::string_view reason);

}  // namespace tw::commands::proc
