#pragma once
// git's credential prompt: the program answers one question on standard output and ends.
#include <optional>
#include <string>
#include <string_view>

namespace tw::host {

inline constexpr char kAskpassEnv[] = "TW_ASKPASS";
inline constexpr char kAskpassTokenEnv[] = "TW_ASKPASS_TOKEN";
inline constexpr char kAskpassUserName[] = "x-access-token";

// Which server may receive the token: the URL that git quotes in its password question, read by RFC 3986, must
// have this scheme and exactly this host, as written (ASCII case-insensitive), and no port, or one of the allowed
// ones; and its user part must not hide another server.
struct AskpassPolicy {
  std::string scheme;
  std::string host;
  bool any_port = false;
};

// https on the GitHub web host of the build.
AskpassPolicy github_askpass_policy();

// The answer to one prompt, or none. The user-name question always gets the fixed name; the password
// question gets the token only when the prompt's URL is on the policy's server.
std::optional<std::string> askpass_answer(std::string_view prompt, std::optional<std::string_view> token,
                                          const AskpassPolicy& policy);

// Whether the URL quoted in a prompt names the policy's server.
bool askpass_prompt_targets(std::string_view prompt, const AskpassPolicy& policy);

// The whole credential-prompt mode: exit status 0 after an answer, 1 without one or when writing fails, 2
// when its command line is not valid UTF-8.
int askpass_main(int argc, char** argv, const AskpassPolicy& policy);

}  // namespace tw::host
