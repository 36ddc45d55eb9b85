/*
 * Answers the three oslib commands, each of which starts by checking the given path with
 * check_os_repo. validate reports that check as it was found, index_repo goes on to walk the
 * library, and grant adds the canonical root to the folders the app may read. The last two reject
 * a folder whose markers are missing.
 */
#include "commands/oslib/oslib_commands.h"

#include "commands/oslib/oslib_repo.h"

// The three commands run whole on the blocking pool: each is a handful of metadata lookups and small reads,
// or the library walk.
namespace tw::commands::oslib {
namespace {

app::Outcome rejected(const OsLibError& error) { return app::Outcome::rejected(to_json(error)); }

std::string path_argument(const app::CommandInput& input) { return input.args.text("path"); }

}  // namespace

namespace {

app::Outcome validate(const std::string& path) {
  const auto checked = check_os_repo(path);
  if (!checked) return rejected(checked.error());
  // Resolves even when markers are missing, since the validation itself lists them and carries ok
  // false.
  return app::Outcome::resolved(to_json(checked->validation));
}

app::Outcome index_repo(const std::string& path) {
  const auto checked = check_os_repo(path);
  if (!checked) return rejected(checked.error());
  const RepoValidation& repo = checked->validation;
  if (!repo.ok) return rejected(not_an_os_repo_error(repo.missing));
  // Reached only for a repository with every marker present, and walks from the canonical root
  // rather than the text received.
  const LibraryWalk walk = walk_library(checked->root);
  return app::Outcome{true, to_json(repo.root, repo.head, walk.entries, walk.skipped)};
}

app::Outcome grant(app::App& app, const std::string& path) {
  const auto checked = check_os_repo(path);
  if (!checked) return rejected(checked.error());
  const RepoValidation& repo = checked->validation;
  if (!repo.ok) return rejected(not_an_os_repo_error(repo.missing));
  // The canonical folder itself, never the text as received nor its lossy form.
  const auto granted = app.allow_read_directory(checked->root, true);
  if (!granted) return rejected(scope_denied_error(granted.error()));
  return app::Outcome::resolved(to_json(repo));
}

}  // namespace

asio::awaitable<app::Outcome> validate_os_repo(app::CommandInput input) {
  auto body = [path = path_argument(input)] { return validate(path); };
  co_return co_await app::on_blocking_pool(std::move(body));
}

asio::awaitable<app::Outcome> index_os_repo(app::CommandInput input) {
  auto body = [path = path_argument(input)] { return index_repo(path); };
  co_return co_await app::on_blocking_pool(std::move(body));
}

asio::awaitable<app::Outcome> grant_repo_scope(app::CommandInput input) {
  // The step reaches the app through the captured input.app, which must stay valid until the step
  // ends.
  auto body = [app = input.app, path = path_argument(input)] { return grant(*app, path); };
  co_return co_await app::on_blocking_pool(std::move(body));
}

}  // namespace tw::commands::oslib
