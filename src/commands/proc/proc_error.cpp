/*
 * Gives each program and error kind its text and builds the ProcError values that the runner's
 * refusals return. kind_name looks a kind up in one table of codes and names, and the build fails
 * unless base::lists_every_code accepts that table with IoFailed as its last code. error_from_text
 * is the base the other builders share, and only exit_code_error sets an exit code.
 */
#include "commands/proc/proc_error.h"

#include <array>

#include "base/code_names.h"
#include "base/format.h"
#include "base/text.h"

namespace tw::commands::proc {
namespace {

constexpr auto kKindNames = std::to_array<base::CodeName<ProcErrorKind>>({
    {ProcErrorKind::BinNotFound, "BinNotFound"},
    {ProcErrorKind::CwdNotAbsolute, "CwdNotAbsolute"},
    {ProcErrorKind::CwdNotFound, "CwdNotFound"},
    {ProcErrorKind::CwdNotADirectory, "CwdNotADirectory"},
    {ProcErrorKind::InvalidArgument, "InvalidArgument"},
    {ProcErrorKind::SpawnFailed, "SpawnFailed"},
    {ProcErrorKind::Timeout, "Timeout"},
    {ProcErrorKind::Killed, "Killed"},
    {ProcErrorKind::NonzeroExit, "NonzeroExit"},
    {ProcErrorKind::IoFailed, "IoFailed"},
});
static_assert(base::lists_every_code(kKindNames, ProcErrorKind::IoFailed));

}  // namespace

std::string_view program_name(ProcProgram program) { return program == ProcProgram::Git ? "git" : "claude"; }

// A kind not found in the table is named IoFailed.
std::string_view kind_name(ProcErrorKind kind) { return base::name_of(kKindNames, kind, ProcErrorKind::IoFailed); }

ProcError error_from_text(ProcErrorKind kind, std::string_view message) {
  return {kind, std::string(message), std::nullopt};
}

std::string fmt_proc_error(const ProcError& error) {
  return std::string(kind_name(error.kind)) + ": " + error.message;
}

// Claude, 1 and a tail of "  \n" give "claude ended with exit code 1.", since the trimmed tail is
// empty.
ProcError exit_code_error(ProcProgram program, std::int32_t code, std::string_view tail) {
  const std::string_view said = base::trim(tail);
  const std::string exit = "exit code " + std::to_string(code);
  const std::string suffix = said.empty() ? std::string() : " It said: " + std::string(said);
  return {ProcErrorKind::NonzeroExit, base::format("{} ended with {}.{}", program_name(program), exit, suffix), code};
}

ProcError invalid_argument(std::string_view label, std::string_view value, std::string_view reason) {
  return error_from_text(ProcErrorKind::InvalidArgument,
                         base::format("{} {:?} is not usable: {}.", label, value, reason));
}

}  // namespace tw::commands::proc
