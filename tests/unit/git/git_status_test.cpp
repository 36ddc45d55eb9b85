/*
 * Checks parse_porcelain_status, which turns a NUL-terminated git porcelain v2 status listing into
 * a GitStatus holding branch headers, entries and a clean flag. It also checks
 * change_kind_from_letter, to_json and status_json_text. The helpers parsed and entries_of reduce
 * each result to a value or a flat string, so a whole listing is compared in one expectation. The
 * cases cover headers, each record kind, unknown records, malformed records that fail with
 * ParseFailed, and a listing cut short under ListingEnd::Cut, where only whole records count.
 */
#include "commands/git/git_status.h"

#include <gtest/gtest.h>

namespace tw::commands::git {
namespace {

using namespace std::string_literals;

// Parses a listing that is expected to succeed. On failure the test is marked failed with the
// parser's message and an empty GitStatus is returned, so later expectations fail instead of
// dereferencing an error result.
GitStatus parsed(std::string_view listing) {
  auto got = parse_porcelain_status(listing);
  EXPECT_TRUE(got.ok()) << got.error().message;
  return got.ok() ? *got : GitStatus{};
}

// Flattens entries, in parsing order, into "path[<-orig] staged|work KIND;" so one string
// comparison checks paths, rename origins, side and kind together. For example, a staged rename
// from old name to new name gives "new name<-old name staged RENAMED;".
std::string entries_of(const GitStatus& s) {
  std::string out;
  for (const StatusEntry& e : s.entries) {
    out += e.path;
    if (e.orig_path) out += "<-" + *e.orig_path;
    out += e.staged ? " staged " : " work ";
    out += change_kind_name(e.kind);
    out += ";";
  }
  return out;
}

TEST(PorcelainStatus, AnEmptyListingIsClean) {
  const GitStatus s = parsed("");
  // The empty listing gives a null branch and upstream, zero counts, an empty entries array and
  // clean true.
  EXPECT_EQ(to_json(s).dump(),
            R"({"branch":null,"upstream":null,"ahead":0,"behind":0,"entries":[],"clean":true})");
  // The s suffix keeps the embedded NULs; a plain literal would stop at the first one. Two empty
  // records add nothing, so the status stays clean.
  EXPECT_TRUE(parsed("\0\0"s).clean);
}

TEST(PorcelainStatus, ReadsTheBranchHeaders) {
  struct Case {
    std::string listing;
    std::optional<std::string> branch, upstream;
    std::uint32_t ahead, behind;
  };
  // A head of exactly "(detached)" means no branch, while other text that contains it is a name,
  // and an empty head gives "". A count that is not a valid unsigned 32-bit number leaves that
  // side at 0 (4294967296 is one past the maximum) while the other side is still read. A later
  // branch.ab replaces only the side it carries: +7 after +1 -2 gives 7 and 2.
  const Case cases[] = {
      {"# branch.oid abc\0# branch.head main\0"s, "main", std::nullopt, 0, 0},
      {"# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -1\0"s, "main", "origin/main", 3, 1},
      {"# branch.head (detached)\0"s, std::nullopt, std::nullopt, 0, 0},
      {"# branch.head x(detached)\0"s, "x(detached)", std::nullopt, 0, 0},
      {"# branch.head \0"s, "", std::nullopt, 0, 0},
      {"# branch.ab +x -1\0"s, std::nullopt, std::nullopt, 0, 1},
      {"# branch.ab +4294967295 -4294967296\0"s, std::nullopt, std::nullopt, 4294967295u, 0},
      {"# branch.ab +1 -2\0# branch.ab +7\0"s, std::nullopt, std::nullopt, 7, 2},
      {"# branch.ab ++3 -\0"s, std::nullopt, std::nullopt, 0, 0},
      {"# branch.head\0"s, "", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    const GitStatus s = parsed(c.listing);
    EXPECT_EQ(s.branch, c.branch);
    EXPECT_EQ(s.upstream, c.upstream);
    EXPECT_EQ(s.ahead, c.ahead);
    EXPECT_EQ(s.behind, c.behind);
    // Header lines never make an entry, so every case stays clean.
    EXPECT_TRUE(s.clean);
  }
}

TEST(PorcelainStatus, ReadsEachRecordKind) {
  // Fills the mode and object-name fields that precede the path in "1" and "2" records. These
  // short values show the parser does not depend on what those fields hold.
  const std::string hashes = "100644 100644 100644 aaaa bbbb ";
  // A two-letter state gives up to two entries: the first letter for the staged side, the second
  // for the work tree, and "." for neither, so "MM" yields two. A "2" record's origin path is the
  // next NUL-separated field. A "u" record is a work-side UNMERGED entry whatever its letters. "?"
  // keeps its path as written, double blank included, and "!" ignored files give no entry. The
  // newline inside a path survives because records end at NUL.
  const std::string listing = "1 MM N... " + hashes + "both sides.txt\0"s +  //
                              "1 .M N... " + hashes + "work.txt\0"s +         //
                              "1 A. N... " + hashes + "new file\0"s +          //
                              "1 .T N... " + hashes + "type\0"s +             //
                              "2 R. N... " + hashes + "R100 new name\0old name\0"s +  //
                              "2 C. N... " + hashes + "C75 copy\0orig\0"s +          //
                              "u UU N... 100644 100644 100644 100644 a b c conflict\0"s +  //
                              "u AA N... 100644 100644 100644 100644 a b c added twice\0"s +  //
                              "? untracked with  blanks\0"s +                               //
                              "! ignored.log\0"s +                                         //
                              "1 D. N... " + hashes + "line\nbreak\0"s;
  const GitStatus s = parsed(listing);
  EXPECT_EQ(entries_of(s),
            "both sides.txt staged MODIFIED;both sides.txt work MODIFIED;work.txt work MODIFIED;"
            "new file staged ADDED;type work TYPE_CHANGED;new name<-old name staged RENAMED;copy<-orig staged COPIED;"
            "conflict work UNMERGED;added twice work UNMERGED;untracked with  blanks work UNTRACKED;"
            "line\nbreak staged DELETED;");
  EXPECT_FALSE(s.clean);
  // Index 5 is the rename because "both sides.txt" took indexes 0 and 1.
  EXPECT_EQ(to_json(s)["entries"][5].dump(),
            R"({"path":"new name","origPath":"old name","staged":true,"kind":"RENAMED"})");
}

// An untracked entry alone makes the status unclean, even though no tracked file changed.
TEST(PorcelainStatus, OnlyUntrackedFilesAreNotClean) {
  const GitStatus s = parsed("# branch.head main\0? a\0"s);
  EXPECT_FALSE(s.clean);
  EXPECT_EQ(s.entries.size(), 1u);
}

TEST(PorcelainStatus, ARenameAtTheEndHasNoOriginalPath) {
  // The rename has no terminator and no origin field; read as a whole listing, it is kept and
  // orig_path stays empty.
  const GitStatus s = parsed("2 R. N... 1 2 3 a b R100 moved"s);
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_FALSE(s.entries[0].orig_path.has_value());
}

TEST(PorcelainStatus, SkipsRecordsItDoesNotKnow) {
  // Unknown record types are dropped without failing the parse, unlike known records with missing
  // fields.
  const GitStatus s = parsed("12 MM whatever\0x\0? \0Z y\0"s);
  // "? " with an empty path is still an untracked record; the others are skipped.
  EXPECT_EQ(entries_of(s), " work UNTRACKED;");
}

TEST(PorcelainStatus, FailsOnCraftedRecords) {
  struct Case {
    std::string record;
    std::string message;
  };
  // Each bad record follows a valid head and untracked record, so one broken record fails the
  // whole listing rather than being skipped. Records with too few fields give the "cannot read"
  // message: the rename runs out before its path, and the "u" record lacks a path. A state of one
  // or three characters gives the "state field" message. Each message quotes the whole record.
  const Case cases[] = {
      {"1 M.", "git status wrote a record this app cannot read: \"1 M.\""},
      {"1 ", "git status wrote a record this app cannot read: \"1 \""},
      {"2 R. N... 1 2 3 a b path-without-score", "git status wrote a record this app cannot read: \"2 R. N... 1 2 3 a b path-without-score\""},
      {"u UU N... 1 2 3 4 a b c", "git status wrote a record this app cannot read: \"u UU N... 1 2 3 4 a b c\""},
      {"1 MMM N... 1 2 3 a b p", "git status wrote an unreadable state field: \"1 MMM N... 1 2 3 a b p\""},
      {"1 M N... 1 2 3 a b p", "git status wrote an unreadable state field: \"1 M N... 1 2 3 a b p\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto got = parse_porcelain_status("# branch.head main\0? a\0"s + c.record + "\0"s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, GitErrorCode::ParseFailed);
    EXPECT_EQ(got.error().message, c.message);
    // A parse failure carries no process exit code, which sets it apart from a failed git run.
    EXPECT_FALSE(got.error().exit_code.has_value());
  }
}

TEST(PorcelainStatus, AcceptsATwoCharacterStateOfAnyLetters) {
  // Multi-byte characters count as one each; only the seven letters make entries.
  const GitStatus s = parsed("1 \xC3\xA9M N... 1 2 3 a b p\0"s);
  EXPECT_EQ(entries_of(s), "p work MODIFIED;");
}

TEST(PorcelainStatus, WritesTheSameJsonTextAsTheJsonLibrary) {
  GitStatus s;
  s.branch = "feat/\"q\"";
  s.ahead = 4294967295u;
  // The path mixes a backslash, each short control escape, raw control bytes at both ends of the
  // low range, DEL and multi-byte UTF-8 text. The hand-written serializer must therefore escape
  // exactly as the JSON library's dump does, and the maximal uint32 ahead count checks number
  // formatting.
  s.entries.push_back({"a\\b\n\t\r\b\f\x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80", "old", true, ChangeKind::RENAMED});
  s.entries.push_back({"plain", std::nullopt, false, ChangeKind::UNTRACKED});
  s.clean = false;
  EXPECT_EQ(status_json_text(s), to_json(s).dump());
  // A default GitStatus checks the null branch, null upstream and empty-array form.
  const GitStatus empty;
  EXPECT_EQ(status_json_text(empty), to_json(empty).dump());
}

TEST(ChangeKindLetters, MapsTheSevenLettersExactly) {
  const std::string letters = "MADRCTU";
  // Sweeps every printable ASCII character; only the seven letters in letters map to a kind, so
  // "." and lower-case letters give nothing.
  for (char c = 0x20; c < 0x7f; ++c) {
    const auto kind = change_kind_from_letter(static_cast<char32_t>(c));
    EXPECT_EQ(kind.has_value(), letters.find(c) != std::string::npos) << c;
  }
  EXPECT_EQ(change_kind_from_letter('T'), ChangeKind::TYPE_CHANGED);
  EXPECT_EQ(change_kind_from_letter('U'), ChangeKind::UNMERGED);
}

// A listing the capture cut keeps its whole records; the one the cut went through gives no entry.
TEST(PorcelainStatus, ACutListingEndsWithItsLastWholeRecord) {
  const std::string head = "# branch.head main\0? kept one\0"s;
  // A complete "2" record, with both its path and its origin terminated by NUL.
  const std::string rename = "2 R. N... 100644 100644 100644 1111111 1111111 R100 new.txt\0old.txt\0"s;
  struct Case {
    std::string listing;
    std::string entries;
  };
  // Under ListingEnd::Cut, whatever follows the last NUL is dropped, and a "2" record also needs a
  // whole origin field. A rename cut right after its path is lost, a trailing partial UTF-8 byte
  // after a whole rename is dropped, and a listing with no NUL at all yields nothing.
  const Case cases[] = {
      {head + "? cut-of", "kept one work UNTRACKED;"},
      // Read as it stands, the cut record would be too short and fail the whole status.
      {head + "1 .M N... 100644", "kept one work UNTRACKED;"},
      {head + rename.substr(0, rename.find('\0') + 1), "kept one work UNTRACKED;"},  // the old path was cut off
      {head + rename, "kept one work UNTRACKED;new.txt<-old.txt staged RENAMED;"},
      {head + rename + "? x\xc3", "kept one work UNTRACKED;new.txt<-old.txt staged RENAMED;"},
      {"? only-par", ""},
  };
  for (const Case& c : cases) {
    auto got = parse_porcelain_status(c.listing, ListingEnd::Cut);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(entries_of(*got), c.entries) << c.listing;
    // clean tracks the entries: an empty expected string means no entry survived.
    EXPECT_EQ(got->clean, c.entries.empty());
  }
  // A whole listing keeps a last rename without its old path, as git wrote it.
  EXPECT_EQ(entries_of(parsed(head + rename.substr(0, rename.find('\0') + 1))),
            "kept one work UNTRACKED;new.txt staged RENAMED;");
}

}  // namespace
}  // namespace tw::commands::git
