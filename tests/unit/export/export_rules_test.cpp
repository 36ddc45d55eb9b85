/*
 * Checks the export-path rules through their public functions: which refusal
 * validate_export_rel_path reports and with what message, the names and drive it keeps for
 * accepted paths, how duplicate_key folds case, what the lenient base64 decoder accepts, the
 * temp-file name shape, and the JSON form of export errors. The table-driven tests run each case
 * under SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "commands/export/export_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tw::commands::brief_export {
namespace {

using ::testing::ElementsAreArray;

// Some inputs break more than one rule, and the table shows which refusal wins. For example,
// "C:\\b.md" reports REL_PATH_BACKSLASH rather than REL_PATH_ABSOLUTE because the backslash check
// comes first.
TEST(ValidateExportRelPath, RefusalsInTheirOrder) {
  const std::string must_be_relative = "Export paths must be relative to the folder you chose; {} is absolute or names a drive.";
  const std::string drive = "{} starts with a Windows drive letter, which is not a relative path.";
  const struct {
    std::string rel;
    const char* code;
    // An empty message means the message is not compared, and only the code and relPath are
    // checked.
    std::string message;  // {} stands for the relPath
  } cases[] = {
      {"", "REL_PATH_EMPTY", "An export entry has an empty path."},
      {"   ", "REL_PATH_EMPTY", "An export entry has an empty path."},
      {"\xE3\x80\x80\t", "REL_PATH_EMPTY", "An export entry has an empty path."},
      {"a\\b.md", "REL_PATH_BACKSLASH",
       "Export paths are always written with forward slashes so one manifest means the same tree on macOS, Windows "
       "and Linux; {} uses a backslash."},
      {"C:\\b.md", "REL_PATH_BACKSLASH", ""},  // the backslash is met first
      {"C:b.md", "REL_PATH_ABSOLUTE", drive},
      {"c:/b.md", "REL_PATH_ABSOLUTE", drive},
      {"C:", "REL_PATH_ABSOLUTE", drive},
      {"/b.md", "REL_PATH_ABSOLUTE", must_be_relative},
      {"//server/share/b.md", "REL_PATH_ABSOLUTE", must_be_relative},
      {"/../b.md", "REL_PATH_ABSOLUTE", must_be_relative},
      {"a/../b.md", "REL_PATH_PARENT_ESCAPE", "Export paths may not contain `..`; {} does."},
      {"..", "REL_PATH_PARENT_ESCAPE", "Export paths may not contain `..`; {} does."},
      {"./", "REL_PATH_NOT_A_FILE", "{} does not name a file."},
      {".", "REL_PATH_NOT_A_FILE", "{} does not name a file."},
      {"a/C:", "REL_PATH_NOT_A_FILE", "{} does not name a file."},
      {"1:x", "", ""},  // not a letter: a plain name
      {" a.md ", "", ""},
      {"a//./b/", "", ""},
      {"...", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto r = validate_export_rel_path(c.rel);
    // An empty code string marks a path that must be accepted. Only its first character is read to
    // detect this.
    if (*c.code == 0) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The refusal is checked through its JSON record, so the code, relPath and message keys are
    // exactly what a caller of to_json sees.
    const nlohmann::json record = to_json(r.error());
    EXPECT_EQ(record["code"], c.code);
    EXPECT_EQ(record["relPath"], c.rel);
    if (!c.message.empty()) {
      std::string expected = c.message;
      // Only the first "{}" is replaced, with the raw relPath as given, so each message template
      // holds at most one.
      if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, c.rel);
      EXPECT_EQ(record["message"], expected);
    }
  }
}

TEST(ValidateExportRelPath, NormalisedNamesAndDriveForms) {
  // The lambda dereferences the result without checking ok(), so only paths that validate may be
  // passed to it.
  auto names = [](std::string_view rel) { return validate_export_rel_path(rel)->names; };
  // "." pieces, empty pieces from "//" and a trailing slash are dropped. Surrounding spaces inside
  // a name are kept unchanged, as the next line shows.
  EXPECT_THAT(names("./a/./b//c.md/"), ElementsAreArray({"a", "b", "c.md"}));
  EXPECT_THAT(names(" a.md "), ElementsAreArray({" a.md "}));

  // A later piece with a drive letter replaces what came before it, as a drive path joins.
  const auto one = validate_export_rel_path("a/C:b");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->drive, "C:");
  // With the names ["b"], the folder text is the drive alone. For two it is "C:" followed by every
  // name but the last, with no separator after the drive.
  EXPECT_EQ(drive_folder_text(*one), "C:");
  const auto two = validate_export_rel_path("a/x/C:b/c.md");
  EXPECT_EQ(two->drive, "C:");
  EXPECT_THAT(two->names, ElementsAreArray({"b", "c.md"}));
  EXPECT_EQ(drive_folder_text(*two), "C:b");
  EXPECT_TRUE(validate_export_rel_path("a/b.md")->drive.empty());
}

TEST(DuplicateKey, FullUnicodeLowerCase) {
  EXPECT_EQ(duplicate_key("BRIEF.md"), duplicate_key("brief.md"));
  // duplicate_key works on the raw text and does not strip "./", so these two keys differ.
  EXPECT_NE(duplicate_key("a.md"), duplicate_key("./a.md"));
  EXPECT_EQ(duplicate_key("\xC3\x89T\xC3\x89.md"), "\xC3\xA9t\xC3\xA9.md");  // ÉTÉ
  // A capital sigma at a word's end becomes the final sigma: ΟΔΟΣ/ -> οδος/ with ς. Before ".md" the word
  // goes on (a full stop is case-ignorable), so there it is the medial σ.
  EXPECT_EQ(duplicate_key("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/x.md"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/x.md");
  EXPECT_EQ(duplicate_key("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.md"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.md");
  // The Kelvin sign folds to an ASCII k, so this key collides with the key for "k.md".
  EXPECT_EQ(duplicate_key("\xE2\x84\xAA.md"), "k.md");  // KELVIN SIGN
}

TEST(DecodeBase64Lenient, Table) {
  const struct {
    std::string text;
    bool ok;
    std::string result;  // the bytes, or the detail text
  } cases[] = {
      {"", true, ""},
      {" \t\r\n\f ", true, ""},
      {"QQ", true, "A"},
      {"QQ==", true, "A"},
      {"QUJD", true, "ABC"},
      {"QUJD=", true, "ABC"},
      {"QUI", true, "AB"},
      {"QU JD\r\n", true, "ABC"},
      {"QQ= \n", true, "A"},
      {"QR==", true, "A"},  // leftover low bits are dropped unchecked
      {"//8+", true, "\xFF\xFF\x3E"},
      {"QQ=A", false, "data after the padding"},
      {"QQ===", false, "more than two padding characters"},
      {"QQ==!", false, "data after the padding"},
      {"Q", false, "truncated base64: a lone trailing character is not a byte"},
      {"QUJDQ", false, "truncated base64: a lone trailing character is not a byte"},
      {"QQ!=", false, "unexpected character '!'"},
      {"QQ\x0B", false, "unexpected character '\\u{b}'"},
      {std::string("QQ\0", 3), false, "unexpected character '\\0'"},
      {"QQ\\", false, "unexpected character '\\\\'"},
      {"QQ'", false, "unexpected character '\\''"},
      {"QQ\"", false, "unexpected character '\"'"},
      {"QQ-", false, "unexpected character '-'"},
      {"QQ\x7F", false, "unexpected character '\\u{7f}'"},
      {"\xC3\xA9", false, "unexpected character '\xC3\x83'"},  // the first byte of é, shown as Ã
      {"QQ\xAD", false, "unexpected character '\\u{ad}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = decode_base64_lenient(c.text);
    // Asserting on ok() first ensures that value() or error() is only read on the side that holds
    // one.
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? r.value() : r.error(), c.result);
  }
}

TEST(ExportTempName, DotNameMarkerProcessAndCounter) {
  // Worked example: a leading dot, the name "BRIEF.md", ".twexport-", the process number 4242, a
  // dash, then the counter 7.
  EXPECT_EQ(export_temp_name("BRIEF.md", 4242, 7), ".BRIEF.md.twexport-4242-7");
}

TEST(ExportError, RelPathKeyOnlyWhenCarried) {
  // The relPath key appears only for errors built by export_file_error, and the dump orders the
  // keys as code, message, relPath.
  EXPECT_EQ(to_json(export_error(ExportErrorCode::IoFailed, "m")).dump(),
            R"({"code":"IO_FAILED","message":"m"})");
  EXPECT_EQ(to_json(export_file_error(ExportErrorCode::BadBase64, "a.png", "m")).dump(),
            R"({"code":"BAD_BASE64","message":"m","relPath":"a.png"})");
}

}  // namespace
}  // namespace tw::commands::brief_export
