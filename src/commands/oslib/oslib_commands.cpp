#include "commands/oslib/oslib_commands.h"

#include "commands/oslib/oslib_repo.h"

// The three commands do their file reads on the worker that runs them: each is a handful of metadata
// lookups and small reads, or the bounded library walk.
namespace tw::commands::oslib {
namespace {

app::Outcome rejected(const OsLibError& error) { return app::Outcome::rejected(serialize_os_lib_error(error)); }

std::string path_argument(const app::CommandInput& input) { return input.args.at("path").get<std::string>(); }

}  // namespace

asio::awaitable<app::Outcome> validate_os_repo(app::CommandInput input) {
  const auto checked = check_os_repo(path_argument(input));
  if (!checked) co_return rejected(checked.error());
  co_return app::Outcome::resolved(serialize_repo_validation(checked->validation));
}

asio::awaitable<app::Outcome> index_os_repo(app::CommandInput input) {
  const auto checked = check_os_repo(path_argument(input));
  if (!checked) co_return rejected(checked.error());
  const RepoValidation& repo = checked->validation;
  if (!repo.ok) co_return rejected(not_an_os_repo_error(repo.missing));
  const LibraryWalk walk = walk_library(checked->root);
  co_return app::Outcome{true, serialize_repo_index(repo.root, repo.head, walk.entries, walk.skipped)};
}

asio::awaitable<app::Outcome> grant_repo_scope(app::CommandInput input) {
  const auto checked = check_os_repo(path_argument(input));
  if (!checked) co_return rejected(checked.error());
  const RepoValidation& repo = checked->validation;
  if (!repo.ok) co_return rejected(not_an_os_repo_error(repo.missing));
  // The canonical folder itself, never the text as received nor its lossy form.
  const auto granted = input.app->allow_read_directory(checked->root, true);
  if (!granted) co_return rejected(scope_denied_error(granted.error()));
  co_return app::Outcome::resolved(serialize_repo_validation(repo));
}

}  // namespace tw::commands::oslib
