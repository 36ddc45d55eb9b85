/*
 * Handles remote URLs in two written forms: URLs with an authority, split by
 * app::split_written_url, and the user@host:path form. It reduces them to a comparable host/path,
 * masks passwords before a URL reaches a message or answer, and builds a pull-request compare
 * link. bind_check_step checks a picked folder, asks git for its top level, checks that root again
 * against the OS repository, reads the branch and origin, and compares origin with an expected
 * URL. pr_url_step chains origin, owner and repo, and branch into pull_request_link.
 */
#include "commands/git/git_remote.h"

#include "app/url.h"
#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "commands/git/git_rules.h"
#include "platform/folders.h"

namespace tw::commands::git {

std::string_view strip_port(std::string_view host) {
  // Colons inside brackets belong to an IPv6 address, so a bracketed host is not cut.
  if (host.starts_with('[')) return host;
  return host.substr(0, host.find(':'));
}

std::string without_password(std::string_view url) {
  // The user part as git's remote forms read it: the authority reaches to the first "/", and the user part to
  // its last "@"; the password follows the user part's first ":".
  const auto written = app::split_written_url(url, app::AuthorityEnd::Path);
  if (!written || !written->userinfo) return std::string(url);
  const std::string_view userinfo = *written->userinfo;
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  const std::size_t password_at = static_cast<std::size_t>(userinfo.data() - url.data()) + colon + 1;
  const std::size_t password_end = static_cast<std::size_t>(userinfo.data() - url.data()) + userinfo.size();
  return std::string(url.substr(0, password_at)) + "<redacted>" + std::string(url.substr(password_end));
}

std::optional<std::string> normalize_remote_url(std::string_view url) {
  const std::string_view text = base::trim(url);
  if (text.empty()) return std::nullopt;
  std::string_view host_part;
  std::string_view path;
  // The host as written and the path with whatever follows it: the form compared, not the place reached.
  if (const auto written = app::split_written_url(text, app::AuthorityEnd::Path)) {
    // rest begins at the "/" that ended the authority, so substr(1) drops it, and an empty rest
    // means there is no path.
    if (written->rest.empty()) return std::nullopt;
    host_part = written->server;
    path = written->rest.substr(1);
  } else {
    // The user@host:path form needs an "@" before the first colon. "git@host:owner/repo" gives
    // host "host" and path "owner/repo". A "/" in the host part refuses text such as "C:/dir@x:y".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view before = text.substr(0, colon);
    const std::size_t at = before.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    host_part = before.substr(at + 1);
    if (host_part.empty() || host_part.find('/') != std::string_view::npos) return std::nullopt;
    path = text.substr(colon + 1);
  }
  std::string host = base::ascii_lower(strip_port(host_part));
  if (host.size() >= 4 && host.starts_with("www.")) host.erase(0, 4);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // The suffix test runs before lowering, so only a lower-case ".git" is removed.
  if (path.size() >= 4 && path.ends_with(".git")) {
    path.remove_suffix(4);
    while (path.ends_with('/')) path.remove_suffix(1);
  }
  if (host.empty() || path.empty()) return std::nullopt;
  return host + "/" + base::ascii_lower(path);
}

std::string escape_compare_ref(std::string_view branch) {
  std::string out;
  out.reserve(branch.size());
  for (char c : branch) {
    switch (c) {
      // "%" first of all: an unescaped "%2F" in a branch name would reach the host as "/".
      case '%': out += "%25"; break;
      // "#" would start a fragment and "?" a query. "+" can be read as a space in a query. "/"
      // stays, so "feature/x" remains one compare path.
      case '#': out += "%23"; break;
      case '+': out += "%2B"; break;
      case '?': out += "%3F"; break;
      default: out += c;
    }
  }
  return out;
}

Result<OwnerRepo, GitError> github_owner_repo(std::string_view origin_url, std::string_view web_host) {
  const auto normalized = normalize_remote_url(origin_url);
  const std::string prefix = std::string(web_host) + "/";
  if (normalized && normalized->starts_with(prefix)) {
    const std::string_view rest = std::string_view(*normalized).substr(prefix.size());
    const std::size_t slash = rest.find('/');
    // Exactly one "/" with text on both sides is required. "github.com/a/b" gives owner "a" and
    // repo "b", while "github.com/a/b/c" is refused. Both parts come back lower case.
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size() &&
        rest.find('/', slash + 1) == std::string_view::npos)
      return OwnerRepo{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  }
  return Err{git_error(GitErrorCode::NotGithub,
                       base::format("{} is not a {} repository, so this app cannot build a pull request link for it.",
                                    excerpt(without_password(origin_url)), web_host))};
}

Result<std::string, GitError> pull_request_link(std::string_view origin_url, std::string_view branch,
                                                std::string_view web_host) {
  auto owner_repo = github_owner_repo(origin_url, web_host);
  if (!owner_repo) return Err{std::move(owner_repo).error()};
  return base::format("https://{}/{}/{}/compare/{}?expand=1", web_host, owner_repo->owner, owner_repo->repo,
                      escape_compare_ref(branch));
}

nlohmann::ordered_json to_json(const GitBind& bind) {
  using oj = nlohmann::ordered_json;
  oj out = oj::object();
  out["root"] = bind.root;
  // An absent branch or origin becomes JSON null rather than a missing key.
  out["currentBranch"] = bind.current_branch ? oj(*bind.current_branch) : oj(nullptr);
  out["originUrl"] = bind.origin_url ? oj(*bind.origin_url) : oj(nullptr);
  return out;
}

Result<GitBind, GitError> bind_check_step(app::App& app, std::string_view path,
                                          const std::optional<std::string>& expected_remote_url) {
  // The Folder level accepts any existing folder outside the OS repository, so a subfolder of a
  // repository is allowed, and git decides next where the root is.
  auto chosen = bound_repo(app, path, BoundCheck::Folder);
  if (!chosen) return Err{std::move(chosen).error()};

  auto top = run_git(chosen->folder.native(), op::show_toplevel());
  if (!top) {
    // Both codes mean the folder is not inside a repository, so both get the same message. Other
    // failures pass through unchanged.
    if (top.error().code == GitErrorCode::NotARepo || top.error().code == GitErrorCode::NonzeroExit)
      return Err{git_error(GitErrorCode::NotARepo,
                           base::format("{} is not inside a git repository. Clone the project first, or pick the "
                                        "folder that holds it.",
                                        base::path_text(chosen->folder)))};
    return Err{std::move(top).error()};
  }
  // git ends the folder with a line feed; the folder's own name may end with a blank.
  const std::filesystem::path root = platform::canonical_path_of_line(top->stdout_bytes).value_or([&] {
    // When the line cannot be canonicalized, the trimmed text is used as the root.
    return std::filesystem::path(std::string(base::trim(base::lossy_utf8(top->stdout_bytes))));
  }());
  // The check runs again on the root because the picked folder may lie below a root that contains
  // or sits inside the OS repository.
  if (auto overlap = check_os_repo_overlap(root, chosen->os_repo); !overlap) return Err{std::move(overlap).error()};

  auto branch = git_output_line(root.native(), op::current_branch());
  if (!branch) return Err{std::move(branch).error()};
  auto origin = read_origin_url(root);
  if (!origin) return Err{std::move(origin).error()};

  if (expected_remote_url) {
    const std::string_view expected = base::trim(*expected_remote_url);
    // An empty or unparsable expected URL turns the comparison off instead of refusing.
    const auto expected_normal = expected.empty() ? std::nullopt : normalize_remote_url(expected);
    if (expected_normal) {
      // An unset origin compares as none against a parsed expected URL, so it is reported as a
      // mismatch with "not set".
      const auto origin_normal = *origin ? normalize_remote_url(**origin) : std::nullopt;
      if (origin_normal != expected_normal)
        return Err{git_error(GitErrorCode::RemoteMismatch,
                             base::format("This folder's origin is {} but the project record says {}. Bind the "
                                          "repository the project is actually in, or fix the project's repo URL.",
                                          *origin ? excerpt(without_password(**origin)) : std::string("not set"),
                                          excerpt(without_password(expected))))};
    }
  }
  // The stored origin is masked before it is returned, so the answer never carries the password.
  if (*origin) **origin = without_password(**origin);
  return GitBind{base::path_text(root), std::move(*branch), std::move(*origin)};
}

Result<std::string, GitError> pr_url_step(app::App& app, std::string_view path, const app::GithubEndpoints& github) {
  auto repo = bound_repo(app, path);
  if (!repo) return Err{std::move(repo).error()};
  auto origin = read_origin_url(repo->folder);
  if (!origin) return Err{std::move(origin).error()};
  // The outer error means git failed, and an inner none means the repository has no origin remote.
  if (!*origin)
    return Err{git_error(GitErrorCode::NoRemote,
                         "This repository has no origin remote, so there is no pull request to open.")};
  auto owner_repo = github_owner_repo(**origin, github.web_host);
  if (!owner_repo) return Err{std::move(owner_repo).error()};
  auto branch = git_output_line(repo->folder.native(), op::current_branch());
  if (!branch) return Err{std::move(branch).error()};
  // No branch name means HEAD is detached.
  if (!*branch)
    return Err{git_error(GitErrorCode::DetachedHead,
                         "This repository is not on a branch, so there is nothing to open a pull request for.")};
  // github_owner_repo already succeeded above, so this call repeats it and only builds the link.
  return pull_request_link(**origin, **branch, github.web_host);
}

}  // namespace tw::commands::git
