/*
 * Unit tests for the pure rules behind the OS library, with no filesystem involved. resolve_head
 * gets HEAD text plus two callbacks, one for loose refs and one for packed-refs, so each case can
 * say which files exist. Other tests cover the gitdir prefix parser, the error builders and their
 * messages, front matter quote stripping, title fallbacks, entry parsing with headings and code
 * fences, the ignored and markdown name rules, and the JSON writer for the index.
 */
#include "commands/oslib/oslib_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_text.h"

#include <map>

namespace tw::commands::oslib {
namespace {

using ::testing::ElementsAre;

const std::string kSha40 = "0123456789abcdef0123456789abcdef01234567";
// Mixed letter case shows that 64-digit ids are accepted in any case and kept as written.
const std::string kSha64 = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";

// One resolve_head scenario. packed is nullopt when no packed-refs file exists. The expected
// branch and sha are null where the source gives none.
struct HeadCase {
  const char* name;
  std::string head;
  std::map<std::string, std::string> loose;  // "refs/heads/main" -> contents
  std::optional<std::string> packed;
  HeadSource source;
  std::optional<std::string> branch;
  std::optional<std::string> sha;
};

TEST(ResolveHead, SymbolicDetachedAndUnreadableForms) {
  // Order matters in these cases. A loose file with a valid id wins; otherwise packed-refs is
  // searched, where ids of the wrong length are passed over but a line without a space stops the
  // search. A branch keeps its whole ref name unless it starts with refs/heads/. Names containing
  // ".." are never looked up loose.
  const HeadCase cases[] = {
      {"loose ref", "ref: refs/heads/main\n", {{"refs/heads/main", kSha40 + "\n"}}, std::nullopt,
       HeadSource::LooseRef, "main", kSha40},
      {"packed ref", "ref: refs/heads/main", {}, "# pack-refs with: peeled\n" + kSha40 + " refs/heads/other\n" +
       kSha64 + " refs/heads/main\r\n^" + kSha40 + "\n", HeadSource::PackedRef, "main", kSha64},
      {"loose file with other content falls through to packed-refs", "ref: refs/heads/main",
       {{"refs/heads/main", "not an id"}}, kSha40 + " refs/heads/main\n", HeadSource::PackedRef, "main", kSha40},
      {"unborn without packed-refs", "ref: refs/heads/main", {}, std::nullopt, HeadSource::Unborn, "main",
       std::nullopt},
      {"unborn with packed-refs lacking the ref", "ref: refs/heads/main", {}, kSha40 + " refs/heads/dev\n",
       HeadSource::Unborn, "main", std::nullopt},
      {"a line without a space ends the search", "ref: refs/heads/main", {},
       "garbage\n" + kSha40 + " refs/heads/main\n", HeadSource::Unborn, "main", std::nullopt},
      {"packed id of the wrong length is passed over", "ref: refs/heads/main", {},
       "abc refs/heads/main\n" + kSha40 + " refs/heads/main\n", HeadSource::PackedRef, "main", kSha40},
      {"remote ref keeps its whole name", "ref: refs/remotes/origin/main",
       {{"refs/remotes/origin/main", kSha40}}, std::nullopt, HeadSource::LooseRef, "refs/remotes/origin/main", kSha40},
      {"a name that does not qualify is not read loose", "ref: refs/heads/../../config",
       {{"refs/heads/../../config", kSha40}}, std::nullopt, HeadSource::Unborn, "../../config", std::nullopt},
      {"empty branch name", "ref: refs/heads/", {}, std::nullopt, HeadSource::Unborn, "", std::nullopt},
      {"detached 40", kSha40 + "\n", {}, std::nullopt, HeadSource::Detached, std::nullopt, kSha40},
      {"detached 64 in upper case", "  " + kSha64 + "  ", {}, std::nullopt, HeadSource::Detached, std::nullopt, kSha64},
      {"ref prefix is case-sensitive", "Ref: refs/heads/main", {}, std::nullopt, HeadSource::Unreadable,
       std::nullopt, std::nullopt},
      {"39 digits", kSha40.substr(1), {}, std::nullopt, HeadSource::Unreadable, std::nullopt, std::nullopt},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool packed_read = false;
    const RepoHead head = resolve_head(
        c.head,
        [&](const std::vector<std::string_view>& segments) -> std::optional<std::string> {
          std::string key;
          for (std::string_view s : segments) {
            if (!key.empty()) key += '/';
            key += s;
          }
          const auto it = c.loose.find(key);
          if (it == c.loose.end()) return std::nullopt;
          return it->second;
        },
        [&] {
          packed_read = true;
          return c.packed;
        });
    EXPECT_EQ(head.source, c.source);
    EXPECT_EQ(head.branch, c.branch);
    EXPECT_EQ(head.sha, c.sha);
    // The detached flag is true exactly when the source is Detached.
    EXPECT_EQ(head.detached, c.source == HeadSource::Detached);
    if (c.source == HeadSource::LooseRef) {
      EXPECT_FALSE(packed_read);
    }
  }
}

// shortSha is the first seven characters of sha. A default RepoHead serialises as all null,
// detached false and source UNREADABLE.
TEST(ResolveHead, JsonFormCarriesTheShortIdAndNulls) {
  RepoHead head{"main", kSha40, false, HeadSource::LooseRef};
  EXPECT_EQ(to_json(head).dump(),
            R"({"branch":"main","sha":")" + kSha40 + R"(","shortSha":"0123456","detached":false,"source":"LOOSE_REF"})");
  EXPECT_EQ(to_json(RepoHead{}).dump(),
            R"({"branch":null,"sha":null,"shortSha":null,"detached":false,"source":"UNREADABLE"})");
}

// Leading blanks before the prefix are dropped, and the prefix must be lower case. Everything
// after it is returned untrimmed, newline and trailing blanks included; the caller decides on
// trimming.
TEST(GitdirValue, NeedsTheExactPrefix) {
  EXPECT_EQ(gitdir_value("gitdir: ../main/.git/modules/os\n"), "../main/.git/modules/os\n");
  // A space after the colon is optional; the trailing blanks survive because they may belong to
  // the folder name.
  EXPECT_EQ(gitdir_value("  gitdir:/abs  "), "/abs  ");  // the blanks may be the folder's own
  EXPECT_EQ(gitdir_value("GITDIR: x"), std::nullopt);
  EXPECT_EQ(gitdir_value("x"), std::nullopt);
}

// kRepoMarkers fixes the order used in missing lists. Names are joined with ", ", and the wording
// changes for a single name.
TEST(OsLibError, MarkerMessagesAndRecord) {
  std::vector<std::string> all;
  for (const RepoMarker& m : kRepoMarkers) all.emplace_back(m.name);
  EXPECT_EQ(not_an_os_repo_error(all).message,
            "That folder is not a tarnwick-os clone \u2014 several things are missing: .git, README.md, "
            "docs/00-start-here.md, templates/brief.md, docs, skills, lessons.");
  const OsLibError one = not_an_os_repo_error({"lessons"});
  EXPECT_EQ(one.message, "That folder is not a tarnwick-os clone \u2014 one thing is missing: lessons.");
  EXPECT_EQ(to_json(one).dump(),
            R"({"code":"NOT_AN_OS_REPO","message":")" + one.message + R"(","missing":["lessons"]})");
  EXPECT_EQ(to_json(path_empty_error()).dump(),
            R"({"code":"PATH_EMPTY","message":"No OS repo path is configured. Set it in Settings.","missing":[]})");
  EXPECT_EQ(scope_denied_error("denied").message,
            "The filesystem read scope could not be granted for that folder: denied");
}

// Outer blanks are trimmed and one matching pair of quotes is removed, keeping any inner padding.
// A lone quote or mismatched quotes stay as they are, and only the outermost pair goes, so ""x""
// becomes "x" with quotes.
TEST(UnquoteFrontMatterValue, OnePairOfQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {" 'Review' ", "Review"}, {"\"Review\"", "Review"}, {"\" padded \"", " padded "}, {"'", "'"},
      {"\"", "\""},             {"\"a'", "\"a'"},         {"''", ""},                 {"\"\"x\"\"", "\"x\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unquote_front_matter_value(in), out) << in;
}

// A level-one heading wins wherever it appears in the list. Next comes a non-blank name, kept
// verbatim with its blanks. Last, the title is derived from the path.
TEST(LibraryTitle, FallbacksFromHeadingNameAndPath) {
  const std::vector<LibraryHeading> none;
  const std::vector<LibraryHeading> only_h2 = {{2, "Sub"}};
  const std::vector<LibraryHeading> with_h1 = {{2, "Sub"}, {1, "Main"}};
  EXPECT_EQ(library_title(with_h1, "Name", "docs/x.md"), "Main");
  EXPECT_EQ(library_title(only_h2, " Name ", "docs/x.md"), " Name ");
  EXPECT_EQ(library_title(only_h2, "  ", "docs/x.md"), "X");
  // Only a .md extension is dropped, in any case. A SKILL file takes its folder's name, except at
  // the root. A numeric prefix goes only when a separator follows it, so "123" stays. Hyphens and
  // underscores become spaces, and the first letter is upper-cased.
  const std::pair<const char*, const char*> paths[] = {
      {"docs/00-start-here.md", "Start here"},
      {"skills/03-code_review/SKILL.md", "Code review"},
      {"skills/review/skill.MD", "Review"},
      {"SKILL.md", "SKILL"},
      {"lessons/2024-retro.md", "Retro"},
      {"docs/123.md", "123"},
      {"docs/12a-x.md", "12a x"},
      {"docs/.hidden", ".hidden"},
      {"docs/a.b.md", "A.b"},
      {"docs/-.md", " "},
      {"docs/\xC3\x9F" "tra\xC3\x9F" "e.md", "SStra\xC3\x9F" "e"},  // full mapping: one letter becomes two
      {"docs/\xC3\xA9t\xC3\xA9.md", "\xC3\x89t\xC3\xA9"},
  };
  for (const auto& [path, title] : paths) EXPECT_EQ(library_title(none, std::nullopt, path), title) << path;
}

// Front matter must open with a "---" line at the very start, after an optional byte-order mark,
// and close with "---" or "..."; CRLF and extra CRs on the closing line are accepted. The body
// starts after the closing line. Keys match exactly and the last one wins, and a blank or empty
// quoted description becomes null.
TEST(LibraryEntry, FrontMatterForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string body;
    std::optional<std::string> description;
    std::string title;
  };
  const Case cases[] = {
      {"closed by ---", "---\nname: 'Review'\ndescription: How we review\n---\nBody\n", "Body\n", "How we review",
       "Review"},
      {"closed by ...", "---\r\nname: \"Dots\"\r\n...\r\nBody", "Body", std::nullopt, "Dots"},
      {"closing line with extra line ends", "---\nname: N\n---\r\r\nB", "B", std::nullopt, "N"},
      {"closed at the end of the text", "---\nname: N\n---", "", std::nullopt, "N"},
      {"unclosed: the whole text is the body", "---\nname: N\nBody\n", "---\nname: N\nBody\n", std::nullopt, "X"},
      {"not at the very start", " ---\nname: N\n---\n", " ---\nname: N\n---\n", std::nullopt, "X"},
      {"--- must end its line", "---x\nname: N\n---\n", "---x\nname: N\n---\n", std::nullopt, "X"},
      {"blank description is null", "---\ndescription:    \n---\n", "", std::nullopt, "X"},
      {"empty quoted description is null", "---\ndescription: \"\"\n---\n", "", std::nullopt, "X"},
      {"later key wins, keys are exact", "---\nname: A\nName: B\n name: C\nname: D\n---\n", "", std::nullopt, "D"},
      {"byte-order mark removed", "\xEF\xBB\xBF---\nname: N\n---\nB", "B", std::nullopt, "N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LibraryEntry e = library_entry("docs/x.md", c.text, 99);
    EXPECT_EQ(e.text, c.body);
    EXPECT_EQ(e.description, c.description);
    EXPECT_EQ(e.title, c.title);
    EXPECT_EQ(e.bytes, 99u);
    EXPECT_EQ(e.section, "docs");
  }
  // The section is the first path segment when it is a known one; any other path, or none, gives
  // "root".
  EXPECT_EQ(library_entry("README.md", "", 0).section, "root");
  EXPECT_EQ(library_entry("other/x.md", "", 0).section, "root");
}

std::vector<std::pair<int, std::string>> headings(std::string_view body) {
  std::vector<std::pair<int, std::string>> out;
  for (const LibraryHeading& h : library_entry("docs/x.md", std::string(body), 0).headings) out.emplace_back(h.depth, h.text);
  return out;
}

TEST(LibraryEntry, HeadingsAndFences) {
  using H = std::pair<int, std::string>;
  // A heading needs one to six "#" followed by a space; indentation before it is allowed. Closing
  // "#" runs are stripped, and headings with empty text are dropped.
  EXPECT_THAT(headings("# Title\n## C#\n#Title\n####### Deep\n###### Six ##\n  \t### Indented\n# \n# ##\n"),
              ElementsAre(H{1, "Title"}, H{2, "C"}, H{6, "Six"}, H{3, "Indented"}));
  // A fence closes only with the same character, repeated at least as many times. Fences of the
  // other kind and shorter runs inside it are ignored, and an unclosed fence hides the rest of the
  // text.
  EXPECT_THAT(headings("~~~~\n# hidden\n~~~\n# still hidden\n~~~~~ closes\n# shown\n"), ElementsAre(H{1, "shown"}));
  EXPECT_THAT(headings("```\n~~~\n# hidden\n```\n# shown\n"), ElementsAre(H{1, "shown"}));
  EXPECT_THAT(headings("``\n# shown\n"), ElementsAre(H{1, "shown"}));
  EXPECT_THAT(headings("```js\n# hidden"), ElementsAre());
  // Only a plain space counts after the "#" run; a tab or other blank character does not make a
  // heading.
  EXPECT_THAT(headings("#\tTab\n#\xC2\xA0NoBreak\n"), ElementsAre());
  EXPECT_THAT(headings("# A\r\n## B\r\n"), ElementsAre(H{1, "A"}, H{2, "B"}));
}

TEST(LibraryNames, IgnoredAndMarkdown) {
  // Every name starting with "." is ignored, along with a fixed list of folder names matched
  // case-sensitively, so "Build" is still walked.
  for (const char* n : {".drafts", ".md", "node_modules", "build", "target", "dist", ".git"})
    EXPECT_TRUE(library_name_ignored(n)) << n;
  for (const char* n : {"Build", "docs", "a.md"}) EXPECT_FALSE(library_name_ignored(n)) << n;
  for (const char* n : {"notes.md", "notes.MD", "a.b.Md"}) EXPECT_TRUE(is_markdown_name(n)) << n;
  for (const char* n : {"notes.markdown", "notes.md.bak", "md", "notes."}) EXPECT_FALSE(is_markdown_name(n)) << n;
}

// The hand-written JSON string escaper must match nlohmann's dump byte for byte, including control
// characters, DEL, "/" and multibyte text. The index writer keeps a fixed key order and writes
// skipped in the order given, without sorting.
TEST(RepoIndexJson, MatchesTheJsonWriterAndKeyOrder) {
  const std::string tricky = "q\"b\\s/ \b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xF0\x9F\x98\x80";
  std::string out;
  base::append_json_string(out, tricky);
  EXPECT_EQ(out, nlohmann::json(tricky).dump());

  LibraryEntry e = library_entry("docs/a.md", "---\ndescription: d\n---\n# T\n" + tricky, 7);
  const std::string text = to_json("/r", RepoHead{}, {e}, {"docs/z", "docs/y"});
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("root", "head", "entries", "skipped"));
  const auto& entry = parsed["entries"][0];
  keys.clear();
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("path", "section", "title", "description", "headings", "text", "bytes"));
  EXPECT_EQ(entry["text"], "# T\n" + tricky);
  EXPECT_EQ(entry["description"], "d");
  EXPECT_EQ(entry["headings"].dump(), R"([{"depth":1,"text":"T"}])");
  EXPECT_EQ(entry["bytes"], 7);
  EXPECT_EQ(parsed["skipped"].dump(), R"(["docs/z","docs/y"])");
}

}  // namespace
}  // namespace tw::commands::oslib
