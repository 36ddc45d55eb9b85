// git's credential prompt: the token goes only to a password question that names the policy's server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "host/askpass.h"

namespace {

using tw::host::AskpassPolicy;

// Independent of the parser: the quoted URL's user part (up to its last "@", as git writes a raw user name)
// holds nothing that ends an authority and no other "@", and the authority after it names the host exactly
// (ASCII case aside), with at most the default port or, when any port is allowed, digits.
bool names_server(std::string_view prompt, const AskpassPolicy& policy) {
  const auto open = prompt.find('\''), close = prompt.rfind('\'');
  if (open == std::string_view::npos || close <= open) return false;
  const std::string url = tw::base::ascii_lower(prompt.substr(open + 1, close - open - 1));
  const std::string scheme = tw::base::ascii_lower(policy.scheme) + "://";
  if (!url.starts_with(scheme)) return false;
  std::string_view authority = std::string_view(url).substr(scheme.size());
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (authority.substr(0, at).find_first_of("/?#\\@") != std::string_view::npos) return false;
    authority.remove_prefix(at + 1);
  }
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  const std::string host = tw::base::ascii_lower(policy.host);
  if (authority == host) return true;
  if (!authority.starts_with(host + ":")) return false;
  const std::string_view port = authority.substr(host.size() + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return policy.any_port || (policy.scheme == "https" && port == "443");
}

void check(std::string_view prompt, const AskpassPolicy& policy) {
  const std::string lower = tw::base::ascii_lower(prompt);
  const bool user_question = lower.find("username") != std::string::npos;
  const bool password_question = lower.find("password") != std::string::npos;
  for (const std::optional<std::string_view> token :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"s3cr3t-t0ken"}}) {
    const auto answer = tw::host::askpass_answer(prompt, token, policy);
    if (user_question) {
      FUZZ_CHECK(answer == std::string(tw::host::kAskpassUserName));
      continue;
    }
    if (!answer) continue;
    // Anything but the user name is the token, and only for its server.
    FUZZ_CHECK(token && !token->empty() && *answer == *token);
    FUZZ_CHECK(password_question);
    FUZZ_CHECK(names_server(prompt, policy));
  }
  if (tw::host::askpass_prompt_targets(prompt, policy)) FUZZ_CHECK(names_server(prompt, policy));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view prompt(reinterpret_cast<const char*>(data), size);
  check(prompt, AskpassPolicy{"https", "github.com", false});
  check(prompt, AskpassPolicy{"http", "127.0.0.1", true});
  return 0;
}
