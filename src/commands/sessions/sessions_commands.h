#pragma once
// The sessions commands as the dispatcher starts them, and the folder rules they share.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/command.h"
#include "app/error.h"
#include "base/result.h"

namespace tw::commands::sessions {

enum class SessionsErrorCode {
  NoHomeDir,
  ProjectsRootMissing,
  PickerUnavailable,
  PickerDismissed,
  PathEmpty,
  PathNotFound,
  PathNotADirectory,
  IsProjectsRoot,
  NotAClaudeProjectsDir,
  ReadFailed,
};

using SessionsError = app::CommandError<SessionsErrorCode>;

std::string_view code_name(SessionsErrorCode code);
nlohmann::json to_json(const SessionsError& error);

// The user's home folder, from the application.
Result<std::filesystem::path, SessionsError> resolve_home_dir(app::App& app);
// The canonical ~/.claude/projects.
Result<std::filesystem::path, SessionsError> claude_projects_root(const std::filesystem::path& home);
// The canonical log folder: exactly one level inside the canonical projects root.
Result<std::filesystem::path, SessionsError> validate_sessions_dir(std::string_view dir,
                                                                   const std::filesystem::path& root);

class SummaryBuilder;
// Reads every log of a validated folder into the builder (its own logs, and its sessions' subagent logs in
// "<session id>/subagents/"); the SessionMetrics record.
Result<nlohmann::ordered_json, SessionsError> summarize_log_folder(const std::filesystem::path& folder,
                                                                   SummaryBuilder& builder);

asio::awaitable<app::Outcome> pick_claude_projects_dir(app::CommandInput input);
asio::awaitable<app::Outcome> summarize_claude_sessions(app::CommandInput input);

}  // namespace tw::commands::sessions
