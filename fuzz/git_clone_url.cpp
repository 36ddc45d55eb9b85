// The clone URL and the new folder's name: nothing git could read as an option, a transport helper or a
// stored credential; a name that stays one folder below the parent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "commands/git/git_stream.h"
#include "fuzz_check.h"

namespace tg = tw::commands::git;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tw::app::GithubEndpoints web;
  web.web_host = "github.com";
  web.api_host = "api.github.com";

  const auto url = tg::parse_repo_url(input, web);
  if (url.ok()) {
    const std::string& u = *url;
    FUZZ_CHECK(u == tw::base::trim(input));
    FUZZ_CHECK(!u.empty() && u.size() <= 2048);
    FUZZ_CHECK(u.front() != '-');
    FUZZ_CHECK(u.find("::") == std::string::npos);
    for (const char c : u) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
    if (u.starts_with("https://")) {
      const std::string_view authority = std::string_view(u).substr(8, u.find('/', 8) - 8);
      FUZZ_CHECK(!authority.empty() && authority.find('@') == std::string_view::npos);
    } else {
      FUZZ_CHECK(u.starts_with("/") || u.starts_with("ssh://") || u.find('@') < u.find(':'));
    }
  } else {
    FUZZ_CHECK(url.error().message.starts_with("repository URL \""));
  }

  const auto name = tg::parse_clone_folder_name(input);
  if (name.ok()) {
    // Exactly one folder below the parent: one piece between the slashes that is neither "." nor "..".
    FUZZ_CHECK(!name->empty() && name->front() != '-' && name->find('\0') == std::string::npos);
    std::size_t names = 0;
    for (std::size_t i = 0; i <= name->size();) {
      const std::size_t end = std::min(name->find('/', i), name->size());
      const std::string_view piece = std::string_view(*name).substr(i, end - i);
      FUZZ_CHECK(piece != "..");
      names += !piece.empty() && piece != ".";
      i = end + 1;
    }
    FUZZ_CHECK(names <= 1);
  }
  return 0;
}
