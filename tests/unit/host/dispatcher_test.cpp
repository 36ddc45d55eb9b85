/*
 * Tests the host's command dispatcher: the command table, lookup by exact name, and the argument
 * decoder that turns a call's JSON text into typed arguments or into a refusal text of the form
 * "invalid args `key` for command `name`: reason". Most tests go through call_text, which hands
 * dispatch_command a fresh FakeApp in a temporary folder and a reply callback that fulfils a
 * promise, then waits for the Outcome. The decoding tests call decode_args directly through
 * decode. The expected texts are compared exactly, so any change in wording, in the order keys are
 * checked or in how a value is printed breaks them. The last tests check that calls running at the
 * same time are all answered, and that held dialogs do not keep a quick call waiting.
 */
#include "host/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "commands/export/export_args.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::host {
namespace {

using json = nlohmann::json;

// Dispatches one call with its arguments' text as sent and waits for its answer.
std::optional<app::Outcome> call_text(std::string name, std::string args_json, bool raw_bytes = false) {
  // The promise sits behind a shared_ptr so the callback, copied into the request and possibly run
  // on another thread, keeps it alive even after this function has returned on a timeout.
  auto answer = std::make_shared<std::promise<app::Outcome>>();
  auto future = answer->get_future();
  // Each call gets its own folder and fake application, so no two calls share state.
  test::TempDir dir;
  auto fake = std::make_shared<test::FakeApp>(dir.path());
  const bool taken = dispatch_command({std::move(name), std::move(args_json), raw_bytes, fake,
                                       [answer](app::Outcome o) { answer->set_value(std::move(o)); }});
  // A false return means no command has that name; the caller then gets nullopt rather than an
  // Outcome.
  if (!taken) return std::nullopt;
  // A call that never answers becomes a failed Outcome reading "no answer" instead of hanging the
  // test.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return app::Outcome{false, "no answer"};
  return future.get();
}

// dump() cannot express a repeated key, and the json object type writes its keys in sorted order,
// so tests that need duplicates or a chosen key order use call_text with raw text.
std::optional<app::Outcome> call(std::string name, json args, bool raw_bytes = false) {
  return call_text(std::move(name), args.dump(), raw_bytes);
}

// A refusal carries its message as a JSON string in json_text; this unwraps it and records a
// failure if the outcome was ok.
std::string rejection_text(const app::Outcome& o) {
  EXPECT_FALSE(o.ok);
  return json::parse(o.json_text).get<std::string>();
}

// Each entry must be found by find_command at its own address, so two entries sharing a name would
// fail, because lookup can return only one of them; each name is also kept to 8..25 characters.
TEST(Dispatcher, TheTableHoldsTheThirtySixNamesOnce) {
  std::set<std::string_view> names;
  for (const CommandSpec& s : command_table()) {
    names.insert(s.name);
    EXPECT_GE(s.name.size(), 8u);
    EXPECT_LE(s.name.size(), 25u);
    EXPECT_EQ(find_command(s.name), &s);
  }
  EXPECT_EQ(names.size(), 36u);
}

// Lookup is case-sensitive and applies no trimming, prefix matching or namespace stripping; an
// unknown name is declined before any argument is read.
TEST(Dispatcher, OnlyTheExactNameIsTaken) {
  for (const char* name : {"Git_status", "git_status ", "git_statu", "", "plugin:git_status", "GIT_STATUS"})
    EXPECT_FALSE(call(name, json::object()).has_value()) << name;
  EXPECT_TRUE(call("git_status", {{"path", "/x"}}).has_value());
}

// Required keys are checked in the command's own order: git_pull with no keys is refused for path,
// and is refused for runId only once path is present.
TEST(Dispatcher, ArgumentsAreCheckedInOrderWithTheExactTexts) {
  struct Case {
    const char* command;
    json args;
    const char* text;
  };
  // A top-level array is not an object, so it is treated as lacking every key rather than as a
  // type error.
  const Case cases[] = {
      {"git_status", json::object(),
       "invalid args `path` for command `git_status`: command git_status missing required key path"},
      {"git_pull", json::object(),
       "invalid args `path` for command `git_pull`: command git_pull missing required key path"},
      {"git_pull", {{"path", "/x"}},
       "invalid args `runId` for command `git_pull`: command git_pull missing required key runId"},
      {"git_diff", {{"path", "/x"}, {"file", "a"}, {"staged", "true"}},
       "invalid args `staged` for command `git_diff`: invalid type: string \"true\", expected a boolean"},
      {"git_status", {{"path", 5}}, "invalid args `path` for command `git_status`: invalid type: integer `5`, expected a string"},
      {"git_status", json::array({"/x"}),
       "invalid args `path` for command `git_status`: command git_status missing required key path"},
      {"git_commit", {{"path", "/x"}, {"message", "m"}, {"paths", {"a", 1}}},
       "invalid args `paths` for command `git_commit`: invalid type: integer `1`, expected a string"},
      {"git_bind_check", {{"path", "/x"}, {"expectedRemoteUrl", false}},
       "invalid args `expectedRemoteUrl` for command `git_bind_check`: invalid type: boolean `false`, expected a string"},
      {"export_brief_pack", {{"destDir", "/x"}, {"files", {{{"relPath", "a"}}}}},
       "invalid args `files` for command `export_brief_pack`: missing field `contents`"},
      {"export_brief_pack", {{"destDir", "/x"}, {"files", {{{"relPath", "a"}, {"contents", {{"kind", "zip"}}}}}}},
       "invalid args `files` for command `export_brief_pack`: unknown variant \"zip\", expected `text` or `base64`"},
  };
  for (const Case& c : cases) {
    auto o = call(c.command, c.args);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(rejection_text(*o), c.text) << c.command << " " << c.args.dump();
  }
}

// At the top level the last of a repeated key wins, but an export entry may give relPath and
// contents only once each. Raw text is sent because a json object cannot hold the same key twice.
TEST(Dispatcher, AnExportEntryNamingOneOfItsKeysTwiceIsRefused) {
  const std::string contents = R"("contents": {"kind": "text", "text": "x"})";
  struct Case {
    std::string files;
    const char* text;  // none: the call reaches the export
  };
  const Case cases[] = {
      {R"([{"relPath": "a.md", "relPath": "b.md", )" + contents + "}]",
       "invalid args `files` for command `export_brief_pack`: duplicate field `relPath`"},
      {R"([{"relPath": "a.md", )" + contents + ", " + contents + "}]",
       "invalid args `files` for command `export_brief_pack`: duplicate field `contents`"},
      {R"([{"relPath": "a.md", )" + contents + R"(}, {)" + contents + R"(, "relPath": "b.md", "relPath": "c.md"}])",
       "invalid args `files` for command `export_brief_pack`: duplicate field `relPath`"},
      // Keys the entry ignores, and the contents' own keys, may repeat; so may a key across entries.
      {R"([{"relPath": "a.md", "note": 1, "note": 2, )" + contents + "}]", nullptr},
      {R"([{"relPath": "a.md", "contents": {"kind": "text", "text": "x", "text": "y"}}])", nullptr},
      {R"([{"relPath": "a.md", )" + contents + R"(}, {"relPath": "a.md", )" + contents + "}]", nullptr},
  };
  for (const Case& c : cases) {
    // The destination folder does not exist, so any text that passes decoding fails later with
    // DEST_NOT_FOUND, which shows the decoder accepted it.
    auto o = call_text("export_brief_pack", R"({"destDir": "/nowhere/at/all", "files": )" + c.files + "}");
    ASSERT_TRUE(o.has_value());
    if (c.text) {
      EXPECT_EQ(rejection_text(*o), c.text) << c.files;
    } else {
      EXPECT_EQ(json::parse(o->json_text)["code"], "DEST_NOT_FOUND") << c.files << " " << o->json_text;
    }
  }
}

// What the page can send beside what its own JSON.stringify makes: a lone surrogate (which it writes as an escape
// no JSON reader takes), broken text, and values nested beyond any use.
TEST(Dispatcher, ArgumentTextThatCannotBeReadGetsTheInvalidArgsText) {
  // 100000 nested brackets are far past the 128-level bound; the expected texts show the depth
  // check answers them with its own message instead of a parse error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string command, text, start;
  };
  // Only the first case fixes the whole reader message, including its column; the others fix a
  // prefix.
  const Case cases[] = {
      {"validate_os_repo", R"({"path":"\ud800"})",
       "invalid args `path` for command `validate_os_repo`: parse error at line 1, column 16: syntax error while "
       "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"git_status", R"({"path":)", "invalid args `path` for command `git_status`: parse error"},
      {"git_pull", "not json", "invalid args `path` for command `git_pull`: parse error"},
      {"git_pull", R"({"path":"/x","runId":"\udc00"})", "invalid args `runId` for command `git_pull`: parse error"},
      {"git_status", deep, "invalid args `path` for command `git_status`: the value is nested deeper than 128 levels"},
      {"git_commit", R"({"path":"/x","message":"m","paths":)" + deep + "}",
       "invalid args `paths` for command `git_commit`: the value is nested deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    auto o = call_text(c.command, c.text);
    ASSERT_TRUE(o.has_value());
    const std::string text = rejection_text(*o);
    // rfind(start, 0) == 0 is a starts-with test, so only the prefix of the message must match.
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << c.command << ": " << text.substr(0, 300);
  }
  // A command that reads no key ignores whatever text comes with it.
  for (const std::string& text : {std::string("not json"), deep}) {
    // github_identity reads no key, so neither broken text nor the deep nesting is refused, and
    // the fake answers ok.
    auto o = call_text("github_identity", text);
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->ok) << o->json_text.substr(0, 300);
  }
}

// A bytes payload has no keys to read, so the refusal names the command's first required key.
TEST(Dispatcher, ABytesPayloadIsRefusedNamingTheFirstKey) {
  auto o = call("git_status", nullptr, /*raw_bytes=*/true);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(rejection_text(*o),
            "invalid args `path` for command `git_status`: command git_status expected a value for key path but the "
            "IPC call used a bytes payload");
}

// The arguments of one command decoded from their text, or its refusal.
Result<app::CommandArgs, std::string> decode(std::string_view command, std::string_view text) {
  // find_command must know the name, since its result is dereferenced without a check.
  return decode_args(*find_command(command), text, /*raw_bytes=*/false);
}

// A null given for an optional key counts as absent, so optional_text returns nullptr in both
// cases.
TEST(Dispatcher, OptionalAndIgnoredArguments) {
  for (const char* text : {R"({"path": "/x"})", R"({"path": "/x", "expectedRemoteUrl": null})"}) {
    auto bind = decode("git_bind_check", text);
    ASSERT_TRUE(bind) << text << ": " << bind.error();
    EXPECT_EQ(bind->text("path"), "/x");
    EXPECT_EQ(bind->optional_text("expectedRemoteUrl"), nullptr) << text;
  }
  // Key order does not matter: expectedRemoteUrl before path decodes the same.
  auto url = decode("git_bind_check", R"({"expectedRemoteUrl": "git@h:a/b", "path": "/x"})");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url->optional_text("expectedRemoteUrl"), "git@h:a/b");
  // Keys a command does not read are ignored, whatever they hold; a key given twice counts with its last value.
  auto push = decode("git_push", R"({"path": 5, "extra": {"deep": [1, "x", null, true, -2.5e3]}, "runId": "r",
                                     "path": "/x"})");
  // path first holds 5 and then "/x"; only the last value is checked, so the integer causes no
  // type error, and the unread key extra is never type-checked.
  ASSERT_TRUE(push) << push.error();
  EXPECT_EQ(push->text("path"), "/x");
  EXPECT_EQ(push->text("runId"), "r");
  auto commit = decode("git_commit", R"({"paths": ["a", "b\u00e9"], "message": "m\n", "path": "/x"})");
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->texts("paths"), (std::vector<std::string>{"a", "b\u00e9"}));
  EXPECT_EQ(commit->text("message"), "m\n");
  // An empty string is still a valid text for file.
  auto diff = decode("git_diff", R"({"path": "/x", "file": "", "staged": true})");
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->flag("staged"));
  // The four commands without parameters, and those that read none, ignore whatever arrives.
  for (const char* name : {"git_env_check", "github_device_start", "interview_preflight", "fetch_fx_rates"})
    EXPECT_TRUE(decode_args(*find_command(name), "[1", true)) << name;
  // github_identity is shown by itself, and with raw_bytes false, to show that broken text is
  // ignored in this case too.
  EXPECT_TRUE(decode("github_identity", "not json"));
}

TEST(Dispatcher, ExportEntriesAreDecodedInEveryForm) {
  // An entry is either an object with relPath and contents or a two-element array [relPath,
  // contents]; contents is likewise either an object tagged by kind or a [kind, body] array. Keys
  // the entry does not read, such as note, and the other kind's key, base64: 5 beside kind text,
  // are ignored.
  auto pack = decode("export_brief_pack", R"({"files": [
      {"contents": {"text": "hi", "kind": "text", "base64": 5}, "note": [1], "relPath": "a.md"},
      ["b.bin", ["base64", "QUJD"]],
      ["c.md", {"base64": "", "kind": "base64"}],
      {"relPath": "d.md", "contents": ["text", "\u0000\"\\"]}
    ], "destDir": "/d"})");
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->text("destDir"), "/d");
  using Kind = commands::brief_export::ExportFileArg::Kind;
  // export_files reads the already decoded entries from the arguments under the key files.
  const auto& files = commands::brief_export::export_files(*pack, "files");
  ASSERT_EQ(files.size(), 4u);
  const std::tuple<std::string, Kind, std::string> expected[] = {
      {"a.md", Kind::Text, "hi"}, {"b.bin", Kind::Base64, "QUJD"}, {"c.md", Kind::Base64, ""},
      {"d.md", Kind::Text, std::string("\0\"\\", 3)}};
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(std::tie(files[i].rel_path, files[i].kind, files[i].body), expected[i]) << i;

  // Each reason is checked after the fixed prefix naming files and export_brief_pack.
  const struct {
    const char* files;
    const char* reason;
  } refusals[] = {
      {R"([["a.md"]])", "invalid length 1, expected struct ExportFile with 2 elements"},
      {R"([["a.md", ["text", "x"], 3]])", "invalid length 3, expected struct ExportFile with 2 elements"},
      {R"([[1, ["zip"]]])", "invalid type: integer `1`, expected a string"},
      {R"([["a.md", ["zip", "x"]]])", "unknown variant \"zip\", expected `text` or `base64`"},
      {R"([["a.md", ["text"]]])", "invalid length 1, expected tuple variant"},
      {R"([["a.md", ["text", 2]]])", "invalid type: integer `2`, expected a string"},
      {R"([["a.md", [true, "x"]]])", "invalid type: boolean `true`, expected a string"},
      {R"([{"relPath": "a.md", "contents": "x"}])",
       "invalid type: string \"x\", expected internally tagged enum ExportContents"},
      {R"([{"relPath": "a.md", "contents": {"text": "x"}}])", "missing field `kind`"},
      {R"([{"relPath": "a.md", "contents": {"kind": "base64", "text": "x"}}])", "missing field `base64`"},
      {R"([{"relPath": "a.md", "contents": {"kind": "text", "text": null}}])",
       "invalid type: null, expected a string"},
      {R"([{"contents": {"kind": "text", "text": "x"}}])", "missing field `relPath`"},
      {R"([{"relPath": ["a"], "contents": 1}])", "invalid type: sequence, expected a string"},
      {R"([7])", "invalid type: integer `7`, expected struct ExportFile"},
      {R"({"relPath": "a.md"})", "invalid type: map, expected a sequence"},
      // The first entry that cannot be read is named, and only once the whole text has been read.
      {R"([["a.md", ["text", "x"]], {"relPath": 1}, {"relPath": 2}])",
       "invalid type: integer `1`, expected a string"},
      // The last of a repeated key counts, but an entry's own keys twice are refused once all else reads.
      {R"([{"relPath": 1, "relPath": "a.md", "contents": ["text", "x"]}])", "duplicate field `relPath`"},
      {R"([{"relPath": "a.md", "relPath": 1, "contents": ["text", "x"]}])",
       "invalid type: integer `1`, expected a string"},
  };
  // Only destDir and files are sent, so every refusal comes from files.
  for (const auto& r : refusals) {
    auto refused = decode("export_brief_pack", std::string(R"({"destDir": "/d", "files": )") + r.files + "}");
    ASSERT_FALSE(refused) << r.files;
    EXPECT_EQ(refused.error(), std::string("invalid args `files` for command `export_brief_pack`: ") + r.reason)
        << r.files;
  }
}

// A value of the wrong type is named as the JSON reader writes it: numbers as it prints the number it read.
TEST(Dispatcher, AMismatchNamesTheValueAsTheJsonReaderWritesIt) {
  // -0 is read as an integer and printed as 0, while -0.0 is a float and keeps its sign. A float
  // always shows a fraction or an exponent: 1e5 prints as 100000.0, and 1.7976931348623157e308 as
  // 1.7976931348623157e+308. An integer above 18446744073709551615, or below -9223372036854775808,
  // is read as floating point.
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"-0", "integer `0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.0", "floating point `-0.0`"},
      {"2.50", "floating point `2.5`"},
      {"1e5", "floating point `100000.0`"},
      {"1E+2", "floating point `100.0`"},
      {"1e-2", "floating point `0.01`"},
      {"1e-400", "floating point `0.0`"},
      {"4.9e-324", "floating point `5e-324`"},
      {"1.7976931348623157e308", "floating point `1.7976931348623157e+308`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `1.8446744073709552e+19`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e+18`"},
      {"123456789012345678901234567890", "floating point `1.2345678901234568e+29`"},
      {R"("a\"b\\c\n\t\u0001\u001f\u007f\/é\ud83d\ude00")", "string \"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f/é😀\""},
      {"null", "null"},
      {"[1, [2]]", "sequence"},
      {R"({"a": {}})", "map"},
  };
  for (const auto& c : cases) {
    auto refused = decode("git_diff", std::string(R"({"path": "/x", "file": "f", "staged": )") + c.value + " }");
    ASSERT_FALSE(refused) << c.value;
    EXPECT_EQ(refused.error(),
              std::string("invalid args `staged` for command `git_diff`: invalid type: ") + c.shown + ", expected a boolean")
        << c.value;
  }
  // file is checked before staged, so the invalid file is named while staged is a valid boolean.
  auto flag = decode("git_diff", R"({"path": "/x", "file": false, "staged": true})");
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error(), "invalid args `file` for command `git_diff`: invalid type: boolean `false`, expected a string");
}

// Text the JSON reader takes or refuses is taken or refused alike, its fault named under the same key.
TEST(Dispatcher, TextIsReadExactlyAsTheJsonReaderReadsIt) {
  // One byte order mark is skipped but a second is a parse error, and 1e-400 underflows to zero
  // and is accepted while 1e400 is refused as overflow. Faults found inside n's value are named
  // under n, but a leading zero (01), a stray "a":"b", a trailing comma in the object or text
  // after the object are named under path.
  const struct {
    std::string text;
    const char* refusal_start;  // none: decoded, with "/x" as its path
  } cases[] = {
      {" \t\r\n{\"path\" :\t\"/x\"\r\n} \n", nullptr},
      {"\xEF\xBB\xBF{\"path\": \"/x\"}", nullptr},  // one byte order mark before the text is skipped
      {R"({"path": "/x", "n": [1e-400, -0, 0.5e+7, "\u0000"]})", nullptr},
      {R"({"pa\u0074h": "\/x"})", nullptr},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"path\": \"/x\"}", "invalid args `path` for command `git_status`: parse error"},
      {R"({"path": "/x", "n": 1e400})", "invalid args `n` for command `git_status`: number overflow parsing '1e400'"},
      {R"({"path": "/x", "n": -1e309})", "invalid args `n` for command `git_status`: number overflow"},
      {R"({"path": "/x", "n": 1)" + std::string(400, '0') + "}", "invalid args `n` for command `git_status`: number overflow"},
      {R"({"path": "/x", "n": "\udc00"})", "invalid args `n` for command `git_status`: parse error at line 1, column 27: "
                                           "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF "
                                           "must follow U+D800..U+DBFF; last read: '\"\\udc00'"},
      {R"({"path": "/x", "n": {"k\ud800": 1}})", "invalid args `n` for command `git_status`: parse error"},
      {R"({"path": "/x", "n": "\x"})", "invalid args `n` for command `git_status`: parse error"},
      {"{\"path\": \"/x\", \"n\": \"\x01\"}", "invalid args `n` for command `git_status`: parse error"},
      {"{\"path\": \"/x\", \"n\": \"\xC0\xAF\"}", "invalid args `n` for command `git_status`: parse error"},
      {R"({"path": "/x", "n": 01})", "invalid args `path` for command `git_status`: parse error"},
      {R"({"path": "/x", "n": -})", "invalid args `n` for command `git_status`: parse error"},
      {R"({"path": "/x", "n": [tru]})", "invalid args `n` for command `git_status`: parse error"},
      {R"({"path": "/x", "n": nul})", "invalid args `n` for command `git_status`: parse error"},
      {R"({"path": "/x", "n": "a":"b"})", "invalid args `path` for command `git_status`: parse error"},
      {R"({"path": "/x", "n": [1,]})", "invalid args `n` for command `git_status`: parse error"},
      {R"({"path": "/x", "n": [1 2]})", "invalid args `n` for command `git_status`: parse error"},
      {R"({"path": "/x",})", "invalid args `path` for command `git_status`: parse error"},
      {R"({"path": "/x"} x)", "invalid args `path` for command `git_status`: parse error"},
      {R"({"path": "/x"}})", "invalid args `path` for command `git_status`: parse error"},
      {R"({"path": "/x"}{})", "invalid args `path` for command `git_status`: parse error"},
      {"", "invalid args `path` for command `git_status`: parse error"},
      // Text that reads but is not an object lacks every key.
      {R"(["/x"])", "invalid args `path` for command `git_status`: command git_status missing required key path"},
      {R"("/x")", "invalid args `path` for command `git_status`: command git_status missing required key path"},
      {"null", "invalid args `path` for command `git_status`: command git_status missing required key path"},
  };
  for (const auto& c : cases) {
    auto decoded = decode("git_status", c.text);
    if (!c.refusal_start) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
      EXPECT_EQ(decoded->text("path"), "/x");
      continue;
    }
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().rfind(c.refusal_start, 0), 0u) << c.text << ": " << decoded.error();
  }
  // At the depth bound and one past it, in a key the command reads and in one it ignores.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 128 levels are accepted; 129 levels are refused both under path, which the command reads, and
  // under n, which it ignores, so keys the command ignores are still checked for depth.
  EXPECT_TRUE(decode("git_status", R"({"path": "/x", "n": )" + nested(128) + "}"));
  for (const char* key : {"path", "n"}) {
    auto deep = decode("git_status", std::string(R"({"path": "/x", ")") + key + "\": " + nested(129) + "}");
    ASSERT_FALSE(deep) << key;
    EXPECT_EQ(deep.error(), std::string("invalid args `") + key +
                                "` for command `git_status`: the value is nested deeper than 128 levels");
  }
}

TEST(Dispatcher, BackToBackCallsAreBothAnswered) {
  // Two calls run at the same time on separate threads; each has its own FakeApp, so only the
  // dispatcher is shared.
  auto a = std::async(std::launch::async, [] { return call("qa_status", {{"runId", "a"}}); });
  auto b = std::async(std::launch::async, [] { return call("qa_status", {{"runId", "b"}}); });
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
}

// An application whose dialogs stay open until the test closes them all.
class HeldDialogs : public test::FakeApp {
 public:
  using FakeApp::FakeApp;
  // Each pick counts itself as open, wakes wait_open, and then blocks until close_all; every
  // dialog then reports Dismissed.
  app::DialogPick pick(const app::DialogRequest&) override {
    std::unique_lock lock(mu_);
    ++open_;
    cv_.notify_all();
    // closed_ is never reset, so once close_all has run, any later pick returns at once.
    cv_.wait(lock, [&] { return closed_; });
    return {app::DialogPick::Kind::Dismissed, std::nullopt, {}};
  }
  // Returns false if fewer than n dialogs are open after 20 seconds.
  bool wait_open(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_ >= n; });
  }
  void close_all() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // mu_ guards open_ and closed_; cv_ signals both a dialog opening and the close.
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  bool closed_ = false;
};

TEST(Dispatcher, OpenDialogsHoldNoRuntimeWorker) {
  // Far more dialogs than the runtime has workers: each waits on a thread of the blocking pool instead.
  constexpr int kDialogs = 64;
  test::TempDir dir;
  auto fake = std::make_shared<HeldDialogs>(dir.path());
  // The home folder and its .claude/projects folder exist before the projects picker runs.
  fake->home = dir.path();
  std::filesystem::create_directories(dir.path() / ".claude" / "projects");
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kDialogs; ++i)
    ASSERT_TRUE(dispatch_command({i % 2 ? "pick_agreement_document" : "pick_claude_projects_dir", "{}", false, fake,
                                  [answered](app::Outcome o) {
                                    EXPECT_FALSE(o.ok);
                                    EXPECT_NE(o.json_text.find("PICKER_DISMISSED"), std::string::npos) << o.json_text;
                                    ++*answered;
                                  }}));
  const bool all_open = fake->wait_open(kDialogs);
  // git_cancel for an unknown run answers false, and it is made while every dialog is still open.
  const auto quick = call("git_cancel", {{"runId", "nobody"}});
  // close_all comes before any ASSERT so that a failing check cannot return while dialog threads
  // are still blocked.
  fake->close_all();
  EXPECT_TRUE(all_open) << "a dialog waited for a runtime worker";
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->json_text, "false") << "a quick call waited behind the open dialogs";
  // Polls for up to 20 seconds (2000 × 10 ms) until every dialog's callback has run.
  for (int i = 0; i < 2000 && answered->load() < kDialogs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answered->load(), kDialogs);
}

}  // namespace
}  // namespace tw::host
