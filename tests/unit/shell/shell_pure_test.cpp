// The shell's pieces that need no window: read scope, event registry, wire forms.
#include <gtest/gtest.h>

#include "shell/event_hub.h"
#include "shell/ipc_protocol.h"
#include "shell/read_scope.h"
#include "support/temp_dir.h"

namespace tw::shell {
namespace {

using json = nlohmann::json;

// Roots must be absolute: the empty path and the relative "repo" and "./repo" are refused with
// either value of the flag, and so is a relative file grant.
TEST(ReadScope, RefusesEmptyAndRelativeRoots) {
  ReadScope scope;
  EXPECT_FALSE(scope.allow_directory("", true));
  EXPECT_FALSE(scope.allow_directory("repo", true));
  EXPECT_FALSE(scope.allow_directory("./repo", false));
  EXPECT_FALSE(scope.allow_file("notes.md"));
  // A refusal converts to false and carries its message in error().
  EXPECT_EQ(scope.allow_directory("", true).error(), "The read scope cannot grant an empty folder path.");
  // Nothing was granted: not even the root of the file system.
  EXPECT_FALSE(scope.is_allowed("/"));
  EXPECT_FALSE(scope.is_allowed("/etc/passwd"));
}

// A folder or file granted through a link: reads are checked by their canonical path, so where the link
// leads is granted too, and nothing beside it.
TEST(ReadScope, AGrantThroughALinkAlsoGrantsWhereItLeads) {
  // The temp folder is canonicalised first so that the grants and the paths checked below have the
  // form a canonical lookup yields, even if the temp folder's own path passes through a link.
  test::TempDir dir;
  const auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(real / "data/os/docs");
  test::write_file(real / "data/brief.pdf", "%PDF");
  // "home" is a link to "data", so "home/os" and "home/brief.pdf" lead to "data/os" and
  // "data/brief.pdf".
  std::filesystem::create_directory_symlink(real / "data", real / "home");
  ReadScope scope;
  ASSERT_TRUE(scope.allow_directory(real / "home/os", true));
  ASSERT_TRUE(scope.allow_file(real / "home/brief.pdf"));
  // The grant made through the link reaches the real folder, and the link's own spelling still
  // passes; "data/other.md" only sits beside the granted file and "data" is the parent of both
  // grants, so neither is allowed.
  EXPECT_TRUE(scope.is_allowed(real / "data/os/docs/a.md"));
  EXPECT_TRUE(scope.is_allowed(real / "home/os/docs/a.md"));
  EXPECT_TRUE(scope.is_allowed(real / "data/brief.pdf"));
  EXPECT_FALSE(scope.is_allowed(real / "data/other.md"));
  EXPECT_FALSE(scope.is_allowed(real / "data"));
}

// The flag chooses a whole tree ("/srv/os") or only a folder's direct entries ("/srv/flat"). The
// cases show matching by whole path components after ".." is applied: "/srv/osx" shares the text
// prefix yet is refused, and "/srv/os/docs/../../secret" comes to "/srv/secret". A file grant
// covers that exact path, not its folder or "brief.pdf.bak".
TEST(ReadScope, GrantsTreesFoldersAndFiles) {
  ReadScope scope;
  ASSERT_TRUE(scope.allow_directory("/srv/os", true));
  ASSERT_TRUE(scope.allow_directory("/srv/flat", false));
  ASSERT_TRUE(scope.allow_file("/home/u/brief.pdf"));
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/srv/os", true},
      {"/srv/os/", true},
      {"/srv/os/docs/deep/a.md", true},
      {"/srv/osx/a.md", false},  // a sibling that shares the prefix
      {"/srv/os/../secret", false},
      {"/srv/os/docs/../../secret", false},
      {"/srv/flat/a.md", true},
      {"/srv/flat/sub/a.md", false},
      {"/srv/flat", true},
      {"/home/u/brief.pdf", true},
      {"/home/u/brief.pdf.bak", false},
      {"/home/u", false},
      {"relative/a.md", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
}

// listen takes event name, webview label, document and callback id; the value it returns is what
// unlisten takes.
TEST(EventHub, DeliversToTheListenersOfAnEventUntilTheyLeave) {
  EventHub hub;
  const auto a = hub.listen("git://line/r1", "main", 1, 7);
  const auto b = hub.listen("git://line/r1", "main", 1, 8);
  hub.listen("qa://r2", "other", 2, 9);
  ASSERT_EQ(hub.listeners("git://line/r1").size(), 2u);
  EXPECT_TRUE(hub.listeners("git://line/r").empty());
  EXPECT_EQ(hub.listeners("qa://r2", std::string_view("main")).size(), 0u);
  EXPECT_EQ(hub.listeners("qa://r2", std::string_view("other")).size(), 1u);

  // unlisten reports whether it removed anything: removing a again, or removing b under an event
  // it was never registered for, gives false and leaves b in place.
  EXPECT_TRUE(hub.unlisten("git://line/r1", a));
  EXPECT_FALSE(hub.unlisten("git://line/r1", a));
  EXPECT_FALSE(hub.unlisten("qa://r2", b));  // the id belongs to another event
  ASSERT_EQ(hub.listeners("git://line/r1").size(), 1u);
  EXPECT_EQ(hub.listeners("git://line/r1")[0].callback_id, 8u);
  EXPECT_EQ(hub.listeners("qa://r2")[0].document, 2u);

  // Forgetting "main" drops its listeners from every event and leaves those of "other".
  hub.forget_webview("main");
  EXPECT_TRUE(hub.listeners("git://line/r1").empty());
  EXPECT_EQ(hub.listeners("qa://r2").size(), 1u);
}

TEST(EventHub, EventNamesAreLimitedToASafeAlphabet) {
  // The accepted names use letters, digits, ":", "/", "-" and "_"; a space, a quote, a dot, a
  // non-ASCII letter, a line break and the empty name are each refused.
  for (const char* ok : {"git://line/run-1", "qa://a_b", "brief://X9", "ready"}) EXPECT_TRUE(is_valid_event_name(ok));
  for (const char* bad : {"", "a b", "x\"y", "a.b", "ü", "a\n"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

// nested(3) gives "[[[0]]]": depth opening brackets, the inner text, then as many closing
// brackets.
std::string nested(std::size_t depth, std::string_view inner = "0") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The error holds the top-level key where decoding failed (empty when the fault is not under one
// key) and a reason; each case checks only that the reason begins with reason_start.
TEST(IpcProtocol, ArgumentsThatCannotBeDecodedNameTheTopLevelKeyOfTheFault) {
  struct Case {
    std::string text;
    std::optional<std::string> key;  // none: decoded
    std::string reason_start;
  };
  // Traced: {"deep": nested(128)} has 128 array levels under the arguments' object and decodes,
  // while 129 fails and names "deep".
  const Case cases[] = {
      // A value exactly at the limit is kept; the arguments' own object is not one of its levels.
      {R"({"path":"/x","deep":)" + nested(128) + "}", std::nullopt, ""},
      {R"({"path":"/x","deep":)" + nested(129) + "}", "deep", "the value is nested deeper than 128 levels"},
      {nested(100000), "", "the value is nested deeper than 128 levels"},
      {R"({"event":"x","payload":)" + nested(100000) + "}", "payload", "the value is nested deeper than 128 levels"},
      // What the page's own JSON.stringify writes for a lone surrogate.
      {R"({"path":"\ud800"})", "path", "parse error at line 1, column 16: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"{\"path\":\"\xFF\"}", "path", "parse error"},
      {R"({"path":"/x",})", "", "parse error"},
      {R"({"a":1,"b":[1,2]})", std::nullopt, ""},
      {"not json", "", "parse error"},
      {"", "", "parse error"},
  };
  // A case with no key must decode; otherwise the error's key must match, an absent key comparing
  // as "", and rfind(prefix, 0) == 0 tests that the reason starts with the expected text.
  for (const Case& c : cases) {
    auto decoded = decode_call_args(c.text);
    // Only 60 characters go into failure messages, since some texts run 100000 brackets deep.
    const std::string shown = c.text.substr(0, 60);
    if (!c.key) {
      EXPECT_TRUE(decoded) << shown << ": " << (decoded ? "" : decoded.error().reason);
      continue;
    }
    ASSERT_FALSE(decoded) << shown;
    EXPECT_EQ(decoded.error().key.value_or(""), *c.key) << shown;
    EXPECT_EQ(decoded.error().reason.rfind(c.reason_start, 0), 0u) << shown << ": " << decoded.error().reason;
  }
  // The message puts key and command in backticks and adds the reason after a colon.
  EXPECT_EQ(invalid_args_text("path", "git_status", "why"), "invalid args `path` for command `git_status`: why");
}

TEST(IpcProtocol, ParsesOnlyMessagesBearingTheBridgeToken) {
  // The arguments stay as sent until the command's task decodes them; JSON text holds no raw line break, so
  // the first one ends the envelope.
  auto ok = parse_call_message("{\"t\":\"k1\",\"c\":\"git_status\",\"r\":false}\n{\"path\":\"/x\\n\"}", "k1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "git_status");
  EXPECT_EQ(ok->args_json, "{\"path\":\"/x\\n\"}");
  EXPECT_FALSE(ok->raw_bytes);
  EXPECT_EQ(*decode_call_args(ok->args_json), json({{"path", "/x\n"}}));

  // "r": true sets raw_bytes; the arguments are still handed on as text.
  auto raw = parse_call_message("{\"t\":\"k1\",\"c\":\"x\",\"r\":true}\n[1,2]", "k1");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->raw_bytes);
  EXPECT_EQ(raw->args_json, "[1,2]");

  // With no line break there are no arguments and they decode to an empty object; an empty command
  // text is still accepted.
  auto no_args = parse_call_message(R"({"t":"k1","c":""})", "k1");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->command, "");
  EXPECT_EQ(*decode_call_args(no_args->args_json), json::object());

  // Arguments that are not JSON fail when they are decoded, not in the envelope check.
  auto broken = parse_call_message("{\"t\":\"k1\",\"c\":\"git_status\"}\n{\"path\":", "k1");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(decode_call_args(broken->args_json));

  // Refused: a different token, no token, no command, a command that is not text, an envelope that
  // is not an object, text that is not JSON and the empty text.
  for (const char* bad : {R"({"t":"k2","c":"x"})", R"({"c":"x"})", R"({"t":"k1"})", R"({"t":"k1","c":5})", "[1]",
                          "not json", ""})
    EXPECT_FALSE(parse_call_message(bad, "k1")) << bad;
}

// read_envelope checks no token: it reports the token (empty when absent or not text), "h" as
// hello, and a call when "c" is text. The last case shows fields of the wrong type are dropped
// instead of refusing the envelope; only text that is not a JSON object is refused.
TEST(IpcProtocol, TheEnvelopeTellsADocumentsAnnouncementFromACallAndKeepsTheTokenItBears) {
  struct Case {
    const char* text;
    std::string token;
    std::optional<std::string> hello;
    std::optional<std::string> command;
  };
  for (const Case& c : {Case{R"({"t":"shell","h":"doc"})", "shell", "doc", std::nullopt},
                        Case{"{\"t\":\"doc\",\"c\":\"git_status\"}\n{}", "doc", std::nullopt, "git_status"},
                        Case{R"({"c":"git_status"})", "", std::nullopt, "git_status"},
                        Case{R"({"t":5,"h":7,"c":["x"]})", "", std::nullopt, std::nullopt}}) {
    auto e = read_envelope(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->token, c.token) << c.text;
    EXPECT_EQ(e->hello, c.hello) << c.text;
    EXPECT_EQ(e->call ? std::optional<std::string>(e->call->command) : std::nullopt, c.command) << c.text;
  }
  for (const char* bad : {"[1]", "not json", ""}) EXPECT_FALSE(read_envelope(bad)) << bad;
}

// A call's envelope reads the same whether it is written exactly as the bridge writes it or otherwise.
TEST(IpcProtocol, ACallsEnvelopeReadsTheSameInAnySpelling) {
  struct Case {
    std::string text;
    std::string token, command;
    bool raw;
    std::optional<std::string> hello;
  };
  for (const Case& c : {
           Case{"{\"t\":\"d0c\",\"c\":\"git_status\",\"r\":false}\n{\"path\":\"/x\"}", "d0c", "git_status", false},
           Case{"{\"r\":false,\"c\":\"git_status\",\"t\":\"d0c\"}\n{\"path\":\"/x\"}", "d0c", "git_status", false},
           Case{"{\"t\":\"d0c\",\"c\":\"git_status\",\"r\":true}\n{\"path\":\"/x\"}", "d0c", "git_status", true},
           Case{"{\"t\":\"d0c\",\"c\":\"git_\\u0073tatus\",\"r\":false}\n{\"path\":\"/x\"}", "d0c", "git_status", false},
           Case{"{\"t\":\"d0c\",\"c\":\"a\\\"b\",\"r\":false}\n{\"path\":\"/x\"}", "d0c", "a\"b", false},
           Case{"{\"t\":\"d0c\",\"c\":\"git_status\",\"r\":false,\"h\":\"x\"}\n{\"path\":\"/x\"}", "d0c", "git_status", false, "x"},
           Case{"{\"t\":\"d0c\",\"c\":\"git_status\",\"r\":1}\n{\"path\":\"/x\"}", "d0c", "git_status", false},
       }) {
    auto e = read_envelope(c.text);
    ASSERT_TRUE(e && e->call) << c.text;
    EXPECT_EQ(e->token, c.token) << c.text;
    EXPECT_EQ(e->call->command, c.command) << c.text;
    EXPECT_EQ(e->call->raw_bytes, c.raw) << c.text;
    EXPECT_EQ(e->call->args_json, R"({"path":"/x"})") << c.text;
    EXPECT_EQ(e->hello, c.hello) << c.text;
  }
  // Refused: an envelope missing its closing brace, and a raw tab inside a string, which JSON does
  // not allow.
  for (const char* bad : {"{\"t\":\"d0c\",\"c\":\"git_status\",\"r\":false", "{\"t\":\"d0c\",\"c\":\"a\tb\",\"r\":false}"})
    EXPECT_FALSE(read_envelope(bad)) << bad;
}

// A document token names the document's runner in the shell's scripts: the bridge's 32 hex digits or more.
TEST(IpcProtocol, DocumentTokensAreTheBridgesHexDigits) {
  // At least 32 lowercase hex digits; 31 digits, the empty text, or a 32nd character that is
  // uppercase, past "f" or punctuation are each refused.
  EXPECT_TRUE(is_document_token("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(is_document_token(std::string(64, 'f')));
  for (const std::string& bad : {std::string(31, 'a'), std::string(), std::string(31, 'a') + "A",
                                std::string(31, 'a') + "g", std::string(31, 'a') + "(", std::string(31, 'a') + "\""})
    EXPECT_FALSE(is_document_token(bad)) << bad;
}

TEST(IpcProtocol, AnswersEventsAndBatchesHaveTheirWireForms) {
  // The answer is "1" for success or "0" for failure followed by the JSON text; an event with an
  // empty payload carries null.
  EXPECT_EQ(encode_answer(true, "{\"a\":1}"), "1{\"a\":1}");
  EXPECT_EQ(encode_answer(false, "\"Command x not found\""), "0\"Command x not found\"");
  EXPECT_EQ(event_argument("git://line/r", 3, "{\"seq\":0}"), R"({"event":"git://line/r","id":3,"payload":{"seq":0}})");
  EXPECT_EQ(event_argument("e", 1, ""), R"({"event":"e","id":1,"payload":null})");

  // add keeps callback id and JSON pairs in order; take wraps them as one call to __TW_IPC_ plus
  // the token, with an array of [id, value] pairs, and empties the batch, so taking again gives
  // "".
  ScriptBatch batch;
  EXPECT_TRUE(batch.empty());
  batch.add(1, "{\"n\":1}");
  batch.add(2, "null");
  EXPECT_EQ(batch.count(), 2u);
  EXPECT_EQ(batch.take("d0c"), R"(__TW_IPC_d0c([[1,{"n":1}],[2,null]]))");
  EXPECT_TRUE(batch.empty());
  batch.add(5, "[]");
  EXPECT_EQ(batch.take("d1"), "__TW_IPC_d1([[5,[]]])");
  EXPECT_EQ(batch.take("d1"), "");
}

TEST(IpcProtocol, ChannelsAndOrigins) {
  // Only the text "__tw_channel__:" followed by digits gives a channel; no digits, a trailing
  // non-digit, a bare number text, a number or null give none.
  EXPECT_EQ(parse_channel(json("__tw_channel__:42")), 42u);
  for (const json& bad : {json("__tw_channel__:"), json("__tw_channel__:4x"), json("42"), json(42), json(nullptr)})
    EXPECT_FALSE(parse_channel(bad)) << bad.dump();

  EXPECT_EQ(origin_of("tw://localhost/index.html#/p/1"), "tw://localhost");
  EXPECT_EQ(origin_of("tw://localhost"), "tw://localhost");
  EXPECT_EQ(origin_of("HTTPS://user@example.com:8443/x?y"), "https://example.com:8443");
  EXPECT_EQ(origin_of("tw://localhost.evil.example/"), "tw://localhost.evil.example");
  EXPECT_EQ(origin_of("about:blank"), "");
  EXPECT_EQ(origin_of(""), "");
  EXPECT_EQ(origin_of("tw:///x"), "");
}

// The origin is compared as written but for the case of letters, which scheme and host fold.
TEST(IpcProtocol, OriginsOfOddlySpeltUrls) {
  // Traced: user info ends at the last "@" ("a@b@localhost" gives localhost), but "?" ends the
  // host first, so "x?@localhost" gives "x". A bare ":", a trailing dot, a percent escape and a
  // space are kept as written. A scheme may start with a digit and hold "+", "-" and "."; a space
  // or ":" in it, one slash, an empty host or a leading "x/" gives none.
  const std::pair<const char*, const char*> cases[] = {
      {"TW://LocalHost/x", "tw://localhost"},
      {"tw://LOCALHOST:8080/", "tw://localhost:8080"},
      {"tw://user:pass@localhost/", "tw://localhost"},
      {"tw://a@b@localhost/", "tw://localhost"},
      {"tw://x?@localhost/", "tw://x"},
      {"tw://localhost?x=1", "tw://localhost"},
      {"tw://localhost#/a?b", "tw://localhost"},
      {"https://example.com:443/", "https://example.com:443"},
      {"tw://localhost:", "tw://localhost:"},
      {"https://[::1]:8080/x", "https://[::1]:8080"},
      {"https://[::1", "https://[::1"},
      {"tw://local%68ost/", "tw://local%68ost"},
      {"tw://localhost./", "tw://localhost."},
      {"tw://a b/", "tw://a b"},
      {"1tw+x-y.z://h/", "1tw+x-y.z://h"},
      {"tw://user@/x", ""},
      {"tw:/localhost/", ""},
      {"t w://x/", ""},
      {"://x", ""},
      {"a:b://x", ""},
      {"x/https://h", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

// What the application's origin serves: its host in any case, spelt as the origin; any other host, none.
TEST(IpcProtocol, UrlsInTheApplicationsOriginAreSpeltAsIt) {
  // A URL on the origin's host comes back with scheme and host folded to the origin's spelling and
  // user info dropped, path, query and fragment kept; another host, a port, a percent-escaped
  // host, another scheme or no host gives none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"tw://localhost/index.html", "tw://localhost/index.html"},
      {"TW://LocalHost/assets/a.js?v=1#x", "tw://localhost/assets/a.js?v=1#x"},
      {"tw://LOCALHOST", "tw://localhost"},
      {"tw://user@LOCALHOST/x", "tw://localhost/x"},
      {"tw://localhost.example/index.html", std::nullopt},
      {"tw://localhost:8080/index.html", std::nullopt},
      {"tw://local%68ost/index.html", std::nullopt},
      {"tw://EXAMPLE/index.html", std::nullopt},
      {"http://localhost/index.html", std::nullopt},
      {"tw:///index.html", std::nullopt},
  };
  for (const auto& [url, in_origin] : cases) EXPECT_EQ(url_in_origin(url, "tw://localhost"), in_origin) << url;
  // An empty origin matches nothing, even a URL with no host.
  EXPECT_EQ(url_in_origin("tw:///x", ""), std::nullopt);
}

}  // namespace
}  // namespace tw::shell
