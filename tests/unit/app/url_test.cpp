/*
 * Checks read_url, which parses an absolute URL into a Url with the scheme and host in lower case,
 * a port without leading zeros, "/" as the path when none is written, and optional user, password,
 * query and fragment, refusing malformed text. It also checks split_written_url, which only cuts
 * the text as written into scheme, userinfo, server and rest, with the AuthorityEnd choosing which
 * characters end the server part. Each table row is run through the function and compared field by
 * field.
 */
#include "app/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::app {
namespace {

using std::nullopt;
using namespace std::string_literals;

// Field-by-field equality of two Url values. The user, password, port, query and fragment are
// optionals, so an absent part and an empty one compare unequal.
bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.user == b.user && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

// Renders a parse result on one line for failure messages: "none" when nothing was read, a present
// optional part in brackets and an absent one as "-", so an empty value shows as "[]" and not as
// "-".
std::string shown(const std::optional<Url>& u) {
  if (!u) return "none";
  const auto opt = [](const std::optional<std::string>& s) { return s ? "[" + *s + "]" : "-"s; };
  return u->scheme + " " + opt(u->user) + " " + opt(u->password) + " " + u->host + " " + opt(u->port) + " " +
         u->path + " " + opt(u->query) + " " + opt(u->fragment);
}

TEST(ReadUrl, PartsAsRfc3986ReadsThem) {
  const std::pair<std::string, std::optional<Url>> cases[] = {
      {"HTTPS://User:Pw@GitHub.COM:0443/a/b?q=1#f", Url{"https", "User", "Pw", "github.com", "443", "/a/b", "q=1", "f"}},
      {"tw://localhost", Url{"tw", nullopt, nullopt, "localhost", nullopt, "/", nullopt, nullopt}},
      {"ssh://git@[::1]:22/r", Url{"ssh", "git", nullopt, "[::1]", "22", "/r", nullopt, nullopt}},
      {"https://x%40y@h/", Url{"https", "x%40y", nullopt, "h", nullopt, "/", nullopt, nullopt}},
      {"https://h:/", Url{"https", nullopt, nullopt, "h", nullopt, "/", nullopt, nullopt}},
      // The host as written, in lower case: escapes and short address forms are not read for another.
      {"https://gith%75b.com/", Url{"https", nullopt, nullopt, "gith%75b.com", nullopt, "/", nullopt, nullopt}},
      {"https://127.1/", Url{"https", nullopt, nullopt, "127.1", nullopt, "/", nullopt, nullopt}},
      {"https://h/a%20b?c=d/e#f?g", Url{"https", nullopt, nullopt, "h", nullopt, "/a%20b", "c=d/e", "f?g"}},
      {"https://h?q", Url{"https", nullopt, nullopt, "h", nullopt, "/", "q", nullopt}},
      {"https:///h/x", nullopt},
      {"https://h/a b", nullopt},
      {"https://h/\xC3\xA9", nullopt},
      {"", nullopt},
      {"git@github.com:o/r", nullopt},
      {"about:blank", nullopt},
      {"https://", nullopt},
      {"https://a b/", nullopt},
      {"https://h:65536/", nullopt},
      {"https://a@b@h/", nullopt},
      {"https://[::1/", nullopt},
      {"https://h/\0x"s, nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = read_url(text);
    // Presence is checked first and contents only when both sides have a value, so a text accepted
    // or refused wrongly is reported once, with its rendering.
    EXPECT_EQ(got.has_value(), expected.has_value()) << text << ": " << shown(got);
    if (got && expected) {
      EXPECT_TRUE(same(*got, *expected)) << text << ": " << shown(got);
    }
  }
}

TEST(SplitWrittenUrl, TheTextAsItStands) {
  struct Case {
    std::string_view text;
    AuthorityEnd end;
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> userinfo;
    std::string_view server;
    std::string_view rest;
  };
  constexpr auto kAny = AuthorityEnd::PathQueryFragment;
  constexpr auto kSlash = AuthorityEnd::Path;
  const Case cases[] = {
      {"HTTPS://u:p@Host:0443/a?b#c", kAny, "HTTPS", "u:p", "Host:0443", "/a?b#c"},
      {"tw://a@b@localhost?x", kAny, "tw", "a@b", "localhost", "?x"},
      {"tw://x?@localhost/", kAny, "tw", nullopt, "x", "?@localhost/"},
      {"tw://x?@localhost/", kSlash, "tw", "x?", "localhost", "/"},
      {"https://h#f/x", kAny, "https", nullopt, "h", "#f/x"},
      {"https://gith%75b.com", kAny, "https", nullopt, "gith%75b.com", ""},
      {"https://@/x", kAny, "https", "", "", "/x"},
      {"https://", kAny, "https", nullopt, "", ""},
      {"my scheme://h/x", kAny, "my scheme", nullopt, "h", "/x"},
      {"git@github.com:o/r", kAny, nullopt, nullopt, "", ""},
      {"https:/h/x", kAny, nullopt, nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const auto got = split_written_url(c.text, c.end);
    // ASSERT rather than EXPECT, because the lines below dereference c.scheme, which is empty for
    // the refused rows.
    ASSERT_EQ(got.has_value(), c.scheme.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->scheme, *c.scheme) << c.text;
    EXPECT_EQ(got->userinfo, c.userinfo) << c.text;
    EXPECT_EQ(got->server, c.server) << c.text;
    EXPECT_EQ(got->rest, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace tw::app
