#include "commands/git/git_remote.h"

#include <gtest/gtest.h>

namespace tw::commands::git {
namespace {

TEST(RemoteUrl, NormalisesTheUsualForms) {
  const std::string same = "github.com/acme/widget";
  for (const char* url : {
           "https://github.com/acme/widget.git",
           "https://GITHUB.COM/ACME/WIDGET.git",
           "https://user@www.github.com:443/acme/widget",
           "ssh://git@github.com:22/acme/widget.git",
           "git@github.com:acme/widget.git",
           "git@github.com:acme/widget.git/",
           "https://github.com/acme/widget/",
           "  https://github.com/acme/widget.git\n",
           "@github.com:acme/widget",  // an empty user part is read normally
           "https://a:b@github.com/acme/widget",
           "git+ssh://git@github.com/acme/widget.git",
       }) {
    EXPECT_EQ(normalize_remote_url(url), same) << url;
  }
}

TEST(RemoteUrl, RefusesFormsItDoesNotUnderstand) {
  for (const char* url : {
           "", "   ", "https://github.com", "https://github.com/", "https://github.com//", "file:///srv/repo.git",
           "github.com:acme/widget",   // scp form without a user
           "github.com/acme/widget",   // no ":" anywhere
           "git@:acme/widget",         // empty host
           "git@host/x:acme/widget",   // a "/" in the host
           "https://github.com/.git",  // nothing left of the path
       }) {
    EXPECT_EQ(normalize_remote_url(url), std::nullopt) << url;
  }
}

// The host is taken as written and the path is all after the first "/", query and fragment included.
TEST(RemoteUrl, OddSpellingsKeepTheirText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://github.com?x/acme/widget", "github.com?x/acme/widget"},
      {"https://a@b@github.com/acme/widget", "github.com/acme/widget"},
      {"HTTPS://GitHub.com./acme/widget", "github.com./acme/widget"},
      {"https://git%68ub.com/acme/widget", "git%68ub.com/acme/widget"},
      {"https://github.com/acme/widget?x#y", "github.com/acme/widget?x#y"},
      {"https://github.com:/acme/widget", "github.com/acme/widget"},
      {"https://[::1]/acme/widget", "[::1]/acme/widget"},
      {"https://127.1/acme/widget", "127.1/acme/widget"},
      {"my scheme://github.com/acme/widget", "github.com/acme/widget"},
      {"https://@/acme/widget", std::nullopt},
      {"https:github.com/acme/widget", std::nullopt},
  };
  for (const auto& [url, normal] : cases) EXPECT_EQ(normalize_remote_url(url), normal) << url;
}

TEST(RemoteUrl, KeepsCapitalSuffixesAndBracketedPorts) {
  EXPECT_EQ(normalize_remote_url("https://github.com/acme/widget.GIT"), "github.com/acme/widget.git");
  EXPECT_NE(normalize_remote_url("https://github.com/acme/widget.GIT"),
            normalize_remote_url("https://github.com/acme/widget.git"));
  EXPECT_EQ(normalize_remote_url("ssh://git@[::1]:2222/acme/widget.git"), "[::1]:2222/acme/widget");
  EXPECT_EQ(normalize_remote_url("https://host:8443/a/b"), "host/a/b");
  EXPECT_EQ(normalize_remote_url("https://www.x/a"), "x/a");
  EXPECT_EQ(strip_port("[fe80::1]:22"), "[fe80::1]:22");
  EXPECT_EQ(strip_port("host:22"), "host");
  EXPECT_EQ(strip_port("host"), "host");
}

TEST(RemoteUrl, APasswordIsRedactedAndTheRestKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:ghp_x@github.com/s/x.git", "https://u:<redacted>@github.com/s/x.git"},
      {"https://u:p:q@host:8443/x", "https://u:<redacted>@host:8443/x"},
      {"https://u:p@ss@host/x", "https://u:<redacted>@host/x"},  // the user part reaches to the last "@"
      {"https://:p@host/x", "https://:<redacted>@host/x"},
      {"ssh://git:pw@host:22/x", "ssh://git:<redacted>@host:22/x"},
      {"https://u:p@host", "https://u:<redacted>@host"},
      {"https://u@host/x", "https://u@host/x"},
      {"https://host/a:b@c", "https://host/a:b@c"},  // past the authority: a path
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"/srv/git/r.git", "/srv/git/r.git"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(without_password(url), shown) << url;
}

TEST(PullRequestLink, EscapesWhatWouldChangeTheLink) {
  EXPECT_EQ(escape_compare_ref("feature/x"), "feature/x");
  EXPECT_EQ(escape_compare_ref("a#b+c?d"), "a%23b%2Bc%3Fd");
  // "%" too, so that a%2Fb links to a branch of that name and not to a/b.
  EXPECT_EQ(escape_compare_ref("a%2Fb"), "a%252Fb");
  EXPECT_EQ(escape_compare_ref("caf\xC3\xA9"), "caf\xC3\xA9");

  auto link = pull_request_link("git@github.com:Acme/Widget.git", "fix#1+2", "github.com");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(*link, "https://github.com/acme/widget/compare/fix%231%2B2?expand=1");
}

TEST(PullRequestLink, RefusesOriginsOffTheWebHost) {
  for (const char* origin : {"https://gitlab.com/acme/widget.git", "https://github.com/acme/widget/extra",
                             "https://github.com/acme", "/srv/git/widget.git", "https://github.com/acme//widget"}) {
    auto link = pull_request_link(origin, "main", "github.com");
    ASSERT_FALSE(link.ok()) << origin;
    EXPECT_EQ(link.error().code, GitErrorCode::NotGithub);
    EXPECT_EQ(link.error().message, std::string(origin) +
                                        " is not a github.com repository, so this app cannot build a pull request "
                                        "link for it.");
  }
}

TEST(GitBindRecord, WritesEveryKeyInOrder) {
  EXPECT_EQ(to_json(GitBind{"/r", std::nullopt, std::nullopt}).dump(),
            R"({"root":"/r","currentBranch":null,"originUrl":null})");
}

}  // namespace
}  // namespace tw::commands::git
