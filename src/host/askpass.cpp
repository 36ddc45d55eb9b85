#include "host/askpass.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/build_settings.h"
#include "base/text.h"
#include "platform/files.h"

namespace tw::host {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

AskpassPolicy github_askpass_policy() { return {"https", build::kGithubWebHost, false}; }

bool askpass_prompt_targets(std::string_view prompt, const AskpassPolicy& policy) {
  // git asks "Password for 'https://user@host': ": the URL stands between the first and the last quote.
  const std::size_t open = prompt.find('\'');
  const std::size_t close = prompt.rfind('\'');
  if (open == std::string_view::npos || close <= open) return false;
  std::string_view url = prompt.substr(open + 1, close - open - 1);

  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || !base::ascii_iequals(url.substr(0, scheme_end), policy.scheme))
    return false;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos && authority.front() != '[') {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    const bool default_port = base::ascii_iequals(policy.scheme, "https") && port == "443";
    if (!all_digits(port) || !(policy.any_port || default_port)) return false;
  }
  return !host.empty() && base::ascii_iequals(host, policy.host);
}

std::optional<std::string> askpass_answer(std::string_view prompt, std::optional<std::string_view> token,
                                          const AskpassPolicy& policy) {
  const std::string lower = base::ascii_lower(prompt);
  if (lower.find("username") != std::string::npos) return std::string(kAskpassUserName);
  if (lower.find("password") != std::string::npos && token && !token->empty() &&
      askpass_prompt_targets(prompt, policy))
    return std::string(*token);
  return std::nullopt;
}

int askpass_main(int argc, char** argv, const AskpassPolicy& policy) {
  // A reader that has gone away must give exit status 1, not a death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string_view program = argc > 0 && argv[0] ? argv[0] : "";
  const std::string_view prompt = argc > 1 && argv[1] ? argv[1] : "";
  if (!base::is_valid_utf8(program) || !base::is_valid_utf8(prompt)) {
    std::fputs("tarnwick-os: the credential prompt's command line is not valid UTF-8\n", stderr);
    return 2;
  }
  std::optional<std::string_view> token;
  if (const char* t = std::getenv(kAskpassTokenEnv); t != nullptr && base::is_valid_utf8(t)) token = t;

  const auto answer = askpass_answer(prompt, token, policy);
  if (!answer) return 1;
  if (!platform::write_all(STDOUT_FILENO, *answer) || !platform::write_all(STDOUT_FILENO, "\n")) return 1;
  return 0;
}

}  // namespace tw::host
