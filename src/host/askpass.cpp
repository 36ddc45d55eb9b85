#include "host/askpass.h"

#include <cstdio>
#include <cstdlib>

#include "app/url.h"
#include "base/build_settings.h"
#include "base/diagnostics.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/this_process.h"

namespace tw::host {
AskpassPolicy github_askpass_policy() { return {"https", build::kGithubWebHost, false}; }

bool askpass_prompt_targets(std::string_view prompt, const AskpassPolicy& policy) {
  // git asks "Password for 'https://user@host': ": the URL stands between the first and the last quote.
  const std::size_t open = prompt.find('\'');
  const std::size_t close = prompt.rfind('\'');
  if (open == std::string_view::npos || close <= open) return false;
  const std::string_view url = prompt.substr(open + 1, close - open - 1);

  // Where git does not sanitise its prompt it writes the user name as it is, so the user part reaches up to the
  // last "@". One that holds a backslash or another "@", or an "@" past the authority, makes the URL read as
  // another server.
  const auto written = app::split_written_url(url);
  if (!written || written->rest.find('@') != std::string_view::npos) return false;
  if (written->userinfo && written->userinfo->find_first_of("\\@") != std::string_view::npos) return false;
  // The server as written: the host, then digits after a ":". A percent-escape in the host, or an empty port that
  // a URL reader takes for none, is not the host itself.
  const std::string_view server = written->server;
  if (server.find('%') != std::string_view::npos) return false;
  const std::size_t colon = server.find(':');
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : server.substr(colon + 1);
  if (colon != std::string_view::npos && !base::all_ascii_digits(port)) return false;

  // The host as written, and the URL as a whole well formed by RFC 3986 (no space, no stray bracket); a spelling
  // the policy does not name ("127.1" for 127.0.0.1) is another server to this check.
  const std::string_view written_host = server.substr(0, colon);
  const auto parts = app::read_url(url);
  if (!parts || !base::ascii_iequals(parts->scheme, policy.scheme) || !base::ascii_iequals(written_host, policy.host) ||
      !base::ascii_iequals(parts->host, policy.host))
    return false;
  if (colon == std::string_view::npos || policy.any_port) return true;
  return base::ascii_iequals(policy.scheme, "https") && port == "443";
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
  platform::ignore_sigpipe();
  const std::string_view program = argc > 0 && argv[0] ? argv[0] : "";
  const std::string_view prompt = argc > 1 && argv[1] ? argv[1] : "";
  if (!base::is_valid_utf8(program) || !base::is_valid_utf8(prompt)) {
    base::print_diagnostic("the credential prompt's command line is not valid UTF-8");
    return 2;
  }
  std::optional<std::string_view> token;
  if (const char* t = std::getenv(kAskpassTokenEnv); t != nullptr && base::is_valid_utf8(t)) token = t;

  const auto answer = askpass_answer(prompt, token, policy);
  if (!answer) return 1;
  if (!platform::write_all(platform::standard_output(), *answer) || !platform::write_all(platform::standard_output(), "\n"))
    return 1;
  return 0;
}

}  // namespace tw::host
