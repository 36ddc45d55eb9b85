// Remote URLs reduced to "host/path", and the pull-request link built from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/url.h"
#include "base/text.h"
#include "commands/git/git_remote.h"
#include "fuzz_check.h"

namespace tg = tw::commands::git;

namespace {

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);

  if (const auto normal = tg::normalize_remote_url(url)) {
    // A host, one "/", a path: no ASCII capitals, no slash at either end, no scheme left.
    const std::size_t slash = normal->find('/');
    FUZZ_CHECK(slash != std::string::npos && slash > 0 && slash + 1 < normal->size());
    FUZZ_CHECK(!normal->ends_with('/'));
    for (char c : *normal) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(normal->find("://") == std::string::npos || normal->find("://") > slash);
    // White space around the URL does not matter.
    FUZZ_CHECK(tg::normalize_remote_url("  " + std::string(url) + "\n") == normal);
  }

  // The page's form of a URL: no password left, nothing else changed, so it compares as the URL itself does.
  const std::string shown = tg::without_password(url);
  FUZZ_CHECK(tg::without_password(shown) == shown);
  FUZZ_CHECK(tg::normalize_remote_url(shown) == tg::normalize_remote_url(url));
  const auto written = tw::app::split_written_url(shown, tw::app::AuthorityEnd::Path);
  if (written && written->userinfo) {
    const std::size_t colon = written->userinfo->find(':');
    if (colon != std::string_view::npos) FUZZ_CHECK(written->userinfo->substr(colon + 1) == "<redacted>");
  }

  // The branch escape loses nothing and leaves no character that would end or change a URL's path.
  const std::string escaped = tg::escape_compare_ref(url);
  FUZZ_CHECK(escaped.find_first_of("#+?") == std::string::npos);
  FUZZ_CHECK(percent_decoded(escaped) == url);

  // A pull-request link exists only for an origin on the web host, and is built on it.
  const auto link = tg::pull_request_link(url, "feature/x", "github.com");
  const auto owner_repo = tg::github_owner_repo(url, "github.com");
  FUZZ_CHECK(link.ok() == owner_repo.ok());
  if (link.ok()) {
    FUZZ_CHECK(link->starts_with("https://github.com/"));
    FUZZ_CHECK(!owner_repo->owner.empty() && !owner_repo->repo.empty());
    FUZZ_CHECK(owner_repo->owner.find('/') == std::string::npos && owner_repo->repo.find('/') == std::string::npos);
    FUZZ_CHECK(tg::normalize_remote_url(url) == "github.com/" + owner_repo->owner + "/" + owner_repo->repo);
  } else {
    FUZZ_CHECK(link.error().code == tg::GitErrorCode::NotGithub);
  }
  return 0;
}
