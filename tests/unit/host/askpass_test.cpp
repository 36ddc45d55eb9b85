#include "host/askpass.h"

#include <gtest/gtest.h>

namespace tw::host {
namespace {

const AskpassPolicy kGithub{"https", "github.com", false};

TEST(AskpassAnswer, TheDecisionTable) {
  struct Case {
    const char* prompt;
    std::optional<std::string_view> token;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"Username for 'https://github.com': ", "tok", "x-access-token"},
      {"Username for 'https://github.com': ", std::nullopt, "x-access-token"},
      {"Username for 'https://evil.example': ", "tok", "x-access-token"},  // a name reveals nothing
      {"USERNAME", std::nullopt, "x-access-token"},
      {"Username and Password for 'https://github.com': ", "tok", "x-access-token"},
      {"Password for 'https://x-access-token@github.com': ", "tok", "tok"},
      {"PassWord for 'https://x-access-token@GitHub.COM': ", "tok", "tok"},
      {"Password for 'https://x-access-token@github.com:443': ", "tok", "tok"},
      {"Password for 'https://x-access-token@github.com': ", std::nullopt, std::nullopt},
      {"Password for 'https://x-access-token@github.com': ", "", std::nullopt},
      {"Password for 'http://x-access-token@github.com': ", "tok", std::nullopt},
      {"Password for 'https://x-access-token@github.com.evil.example': ", "tok", std::nullopt},
      {"Password for 'https://evil.example/github.com': ", "tok", std::nullopt},
      {"Password for 'https://github.com@evil.example': ", "tok", std::nullopt},
      {"Password for 'https://x@evil.example?github.com': ", "tok", std::nullopt},
      {"Password for 'https://github.com:8443': ", "tok", std::nullopt},
      {"Password for 'https://github.com:x': ", "tok", std::nullopt},
      {"Password for 'https://': ", "tok", std::nullopt},
      {"Password for https://github.com: ", "tok", std::nullopt},  // no quoted URL
      {"password", "tok", std::nullopt},
      {"Enter passphrase for key '/home/a/.ssh/id_ed25519': ", "tok", std::nullopt},
      {"", "tok", std::nullopt},
      {"P\xC3\x84SSWORD for 'https://github.com': ", "tok", std::nullopt},  // only A-Z fold
  };
  for (const Case& c : cases) EXPECT_EQ(askpass_answer(c.prompt, c.token, kGithub), c.answer) << c.prompt;
}

// git writes the user name raw when credential.sanitizePrompt is false, so a user name can make another
// server's prompt read as GitHub's.
TEST(AskpassAnswer, AUserPartThatHidesAnotherServerGetsNoToken) {
  const char* refused[] = {
      "Password for 'https://x@github.com/@127.0.0.1:8080': ",
      "Password for 'https://x@github.com?@127.0.0.1:8080': ",
      "Password for 'https://x@github.com#@127.0.0.1:8080': ",
      "Password for 'https://x@github.com\\@127.0.0.1:8080': ",
      "Password for 'https://x@github.com\\': ",
      "Password for 'https://a@b@github.com': ",
      "Password for 'https://x%40github.com%2F@127.0.0.1:8080': ",
      "Password for 'https://github.com/@127.0.0.1': ",
      "Password for 'https://x-access-token@github.com.': ",
      "Password for 'https://x-access-token@git%68ub.com': ",
      "Password for 'https://x-access-token@github.com:443x': ",
      "Password for 'https://x-access-token@github.com:': ",
      "Password for 'https://x-access-token@github.com:0443': ",
      "Password for 'https://x-access-token@github.com /': ",
  };
  for (const char* prompt : refused) EXPECT_EQ(askpass_answer(prompt, "tok", kGithub), std::nullopt) << prompt;

  const char* answered[] = {
      "Password for 'https://x-access-token@github.com/studio/app.git': ",  // credential.useHttpPath
      "Password for 'https://x%40y@github.com': ",                          // a sanitised "@" in the user name
      "Password for 'https://x-access-token:old@github.com': ",
  };
  for (const char* prompt : answered) EXPECT_EQ(askpass_answer(prompt, "tok", kGithub), "tok") << prompt;
}

TEST(AskpassAnswer, OddSpellingsOfTheServer) {
  const std::pair<const char*, bool> cases[] = {
      {"Password for 'HTTPS://x-access-token@github.com': ", true},
      {"Password for 'https://@github.com': ", true},
      {"Password for 'https://github.com/': ", true},
      {"Password for 'https://github.com?x': ", true},
      {"Password for 'https://github.com#x': ", true},
      {"Password for 'https://x-access-token@github.com:443/o/r': ", true},
      // git's own transport reads a third slash away; as written, the authority is empty.
      {"Password for 'https:///github.com': ", false},
      {"Password for 'https:/github.com': ", false},
      {"Password for 'https://[::1]': ", false},
      {"Password for 'https://[github.com]': ", false},
      {"Password for 'https://github.com:65536': ", false},
      {"Password for 'https://github.com:+443': ", false},
      {"Password for 'https://%67ithub.com': ", false},
      {"Password for 'https://x y@github.com': ", false},
      {"Password for 'https://127.0.0.1': ", false},
  };
  for (const auto& [prompt, answered] : cases)
    EXPECT_EQ(askpass_answer(prompt, "tok", kGithub), answered ? std::optional<std::string>("tok") : std::nullopt)
        << prompt;
}

TEST(AskpassAnswer, ALoopbackPolicyAdmitsAnyPortOnItsHost) {
  const AskpassPolicy loopback{"http", "127.0.0.1", true};
  EXPECT_EQ(askpass_answer("Password for 'http://x-access-token@127.0.0.1:43210': ", "t", loopback), "t");
  EXPECT_EQ(askpass_answer("Password for 'http://x-access-token@127.0.0.2:43210': ", "t", loopback), std::nullopt);
  // The host counts as written: other spellings that an address reader takes for the same address get nothing.
  for (const char* prompt : {"Password for 'http://u@127.1:4/': ", "Password for 'http://u@2130706433:4': ",
                             "Password for 'http://u@0x7f.0.0.1:4': ", "Password for 'http://u@0177.0.0.1:4': ",
                             "Password for 'http://u@127.0.0.01:4': "})
    EXPECT_EQ(askpass_answer(prompt, "t", loopback), std::nullopt) << prompt;
}

TEST(AskpassPolicy, TheBuildsGithubHostOverHttps) {
  const AskpassPolicy p = github_askpass_policy();
  EXPECT_EQ(p.scheme, "https");
  EXPECT_EQ(p.host, "github.com");
  EXPECT_FALSE(p.any_port);
}

}  // namespace
}  // namespace tw::host
