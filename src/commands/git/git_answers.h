#pragma once
// How a git command answers from its blocking step (app::answer_from_blocking_step): the step's value resolves
// the call, its GitError rejects it, and a step that threw is Internal.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command.h"
#include "base/format.h"
#include "commands/git/git_run.h"
#include "commands/git/git_status.h"

namespace tw::commands::git {

struct GitAnswers {
  static GitError unfinished(std::string_view description) {
    return git_error(GitErrorCode::Internal, base::format("The git step did not finish ({}).", description));
  }
  static app::Outcome rejected(const GitError& error) { return app::Outcome::rejected(to_json(error)); }
  static app::Outcome resolved(const GitStatus& status) { return {true, status_json_text(status)}; }
  static app::Outcome resolved(const std::string& text) { return app::Outcome::resolved(nlohmann::ordered_json(text)); }
  static app::Outcome resolved(const nlohmann::ordered_json& value) { return app::Outcome::resolved(value); }
  template <class T>
  static app::Outcome resolved(const T& value) {
    return app::Outcome::resolved(to_json(value));
  }
};

}  // namespace tw::commands::git
