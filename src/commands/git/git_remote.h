#pragma once
// Remote URLs reduced to one comparable form, binding a picked folder, and the pull-request link.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/service_endpoints.h"
#include "base/result.h"
#include "commands/git/git_run.h"

namespace tw::commands::git {

// "host/path": no scheme, user or port, no leading "www.", a lower-case ".git" dropped, ASCII lower case.
// None for a text of no understood form, or one without host or path.
std::optional<std::string> normalize_remote_url(std::string_view url);
// A remote URL as the page may see it: the password of its user part replaced by "<redacted>" (the user
// name stays), everything else as written. A text without a user part comes back unchanged.
std::string without_password(std::string_view url);
// Cuts a host at its first ":"; a bracketed host keeps everything.
std::string_view strip_port(std::string_view host);
// "%", "#", "+" and "?" as %-escapes; everything else unchanged.
std::string escape_compare_ref(std::string_view branch);

// The link at which the web host opens a pull request of `branch`, or NOT_GITHUB for any other origin.
Result<std::string, GitError> pull_request_link(std::string_view origin_url, std::string_view branch,
                                                std::string_view web_host);
// The NOT_GITHUB refusal, or the owner and repository of a web-host origin.
struct OwnerRepo {
  std::string owner;
  std::string repo;
};
Result<OwnerRepo, GitError> github_owner_repo(std::string_view origin_url, std::string_view web_host);

struct GitBind {
  std::string root;
  std::optional<std::string> current_branch;
  std::optional<std::string> origin_url;
};

nlohmann::ordered_json to_json(const GitBind& bind);

Result<GitBind, GitError> bind_check_step(app::App& app, std::string_view path,
                                          const std::optional<std::string>& expected_remote_url);
// The pull-request link of the bound repository's branch on the given web host.
Result<std::string, GitError> pr_url_step(app::App& app, std::string_view path, const app::GithubEndpoints& github);

}  // namespace tw::commands::git
