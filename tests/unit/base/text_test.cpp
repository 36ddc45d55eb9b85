/*
 * Checks the base text helpers: UTF-8 repair and validation, path display, JSON and quoted
 * escaping, trimming of Unicode white space, brace formatting, OS error text, and ASCII-only case
 * and digit checks. Several tests pad the input with 0 to 8 filler bytes, so each awkward byte is
 * met at every offset within an eight-byte word.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_text.h"
#include "base/path_text.h"

namespace tw::base {
namespace {

// The UTF-8 form of U+FFFD, the replacement character that each invalid part becomes.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string in, out;
  };
  // Each maximal invalid subpart becomes one replacement. A sequence that begins correctly but is
  // cut short counts once, while bytes that can never start or continue a valid sequence at that
  // point each count alone.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80", kFffd},                                  // lone continuation byte
      {"\x80\x80", kFffd + kFffd},                      // each continuation byte on its own
      {"\xC3", kFffd},                                  // truncated two-byte sequence at the end
      {"\xC3x", kFffd + "x"},
      {"\xE2\x82", kFffd},                              // truncated three-byte sequence: one replacement
      {"\xE2\x82x", kFffd + "x"},
      {"\xF0\x9F\x98", kFffd},                          // truncated four-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", kFffd + kFffd},                      // overlong lead bytes are never valid
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},          // E0 needs A0..BF next
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},          // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF5", kFffd},
      {"\xFF\xFE", kFffd + kFffd},
      {"a\xF1\x80\x80z", "a" + kFffd + "z"},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << tw::base::quoted(c.in);
    // Input is valid exactly when lossy_utf8 leaves it unchanged, so one table drives both checks.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << tw::base::quoted(c.in);
    // Plain text around it, at every offset within a word of eight bytes.
    for (std::size_t pad = 0; pad < 9; ++pad) {
      // The two paddings always total 17 bytes, while pad running from 0 to 8 moves the case
      // through every offset of an eight-byte word.
      const std::string before(pad, 'a'), after(17 - pad, 'z');
      EXPECT_EQ(is_valid_utf8(before + c.in + after), c.in == c.out) << pad << " " << tw::base::quoted(c.in);
    }
  }
}

// Every ASCII byte, and a multi-byte character, at every offset within a word of eight bytes.
TEST(PathText, ShowsThePathAsWrittenWithInvalidBytesReplaced) {
  // Doubled slashes, "." and a trailing slash are kept, so the path is shown without being
  // normalised.
  EXPECT_EQ(path_text("/srv//r\xc3\xa9po/./x/"), "/srv//r\xc3\xa9po/./x/");
  EXPECT_EQ(path_text("/tmp/a\xff" "b"), "/tmp/a\xEF\xBF\xBD" "b");
}

TEST(JsonText, WritesWhatTheJsonLibraryWrites) {
  std::vector<std::string> specials;
  for (int c = 0; c < 0x80; ++c) specials.emplace_back(1, static_cast<char>(c));
  specials.emplace_back("\xC3\xA9");
  specials.emplace_back("\xF0\x9F\x98\x80");
  for (const std::string& special : specials)
    for (std::size_t pad = 0; pad < 9; ++pad) {
      // The special text appears at offset pad and again after 16 - pad filler bytes. The output
      // must equal what nlohmann::json's dump writes, including how it escapes each control
      // character.
      const std::string text = std::string(pad, 'a') + special + std::string(16 - pad, 'b') + special;
      std::string out = "[";
      append_json_string(out, text);
      std::string want = "[";
      want += nlohmann::json(text).dump();
      EXPECT_EQ(out, want) << pad << " " << quoted(special);
    }
  std::string empty;
  append_json_string(empty, "");
  EXPECT_EQ(empty, "\"\"");
}

TEST(Trim, RemovesEveryWhiteSpaceCharacterAndNothingElse) {
  // The 25 code points with the Unicode White_Space property. Each is written as UTF-8 around "x
  // y" and must be removed from both ends, while the inner space stays.
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002,
                            0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                            0x202F, 0x205F, 0x3000};
  for (char32_t c : white) {
    std::string w;
    append_utf8(w, c);
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim(w + "x y" + w + w), "x y") << std::hex << static_cast<unsigned>(c);
  }
  // Look-alikes that are not White_Space: zero-width space, word joiner, BOM, Mongolian vowel separator.
  for (char32_t c : {0x200B, 0x2060, 0xFEFF, 0x180E, 0x1C}) {
    std::string s;
    append_utf8(s, c);
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim(s), s);
  }
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \t\r\n "), "");
  // Trimming works on decoded characters. A lone lead byte or continuation byte does not decode to
  // a white space character, so it is kept.
  EXPECT_EQ(trim(" \xC2"), "\xC2");  // an invalid byte at an end stays
  EXPECT_EQ(trim("\xA0 "), "\xA0");  // a bare continuation byte is not U+00A0
}

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},   // C1 control
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"it's", "\"it's\""},
      {"\xFF", "\"" + kFffd + "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(tw::base::quoted(c.in), c.out);
}

TEST(Format, PlainAndQuotedPlaceholders) {
  // {} inserts a value as it stands and {:?} inserts it quoted with quoted's escaping. Numbers
  // come out the same either way.
  EXPECT_EQ(format("{} is not usable: {:?}.", "Branch", "a\"b"), "Branch is not usable: \"a\\\"b\".");
  EXPECT_EQ(format("exit {} and {:?}", 128, -1), "exit 128 and -1");
  // A placeholder with no value left for it, or an unknown one such as {x}, stays in the text
  // unchanged.
  EXPECT_EQ(format("no values {}"), "no values {}");
  EXPECT_EQ(format("{}{}", std::string("a")), "a{}");
  EXPECT_EQ(format("{x} {}", "v"), "{x} v");
}

TEST(OsErrorText, SystemTextWithTheNumber) {
  // The system message is followed by the error number in parentheses. These expectations take
  // ENOENT as 2 and EACCES as 13.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(AsciiCase, OnlyAToZChange) {
  // Only the bytes A to Z change, so multi-byte letters keep their case and are not matched
  // case-blind.
  EXPECT_EQ(ascii_lower("PassWord \xC3\x89"), "password \xC3\x89");
  EXPECT_TRUE(ascii_iequals("GitHub.COM", "github.com"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(AllAsciiDigits, OneOrMoreOfZeroToNineAndNothingElse) {
  // No sign, space or length limit applies, so a number too large for 64 bits still counts as
  // digits, while non-ASCII digits and the empty string do not.
  for (const std::string_view digits : {"0", "007", "18446744073709551616"})
    EXPECT_TRUE(all_ascii_digits(digits)) << digits;
  for (const std::string_view other : {"", " 1", "1 ", "-1", "+1", "1.0", "12a", "\xD9\xA3"})
    EXPECT_FALSE(all_ascii_digits(other)) << other;
}

}  // namespace
}  // namespace tw::base
