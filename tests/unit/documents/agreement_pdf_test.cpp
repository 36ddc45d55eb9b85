#include "commands/documents/agreement_pdf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "commands/documents/documents_commands.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::commands::documents {
namespace {

using Code = AgreementPdfErrorCode;
using test::TempDir;
using test::write_file;

// The size limit is 10 MiB, and a file of exactly this many bytes is accepted.
constexpr std::size_t kLimit = 10 * 1024 * 1024;

// Starts with a valid PDF header and pads with 'x' up to n bytes. For n below nine the header
// itself would be cut short, so callers only pass larger sizes.
std::string pdf_of_size(std::size_t n) {
  std::string bytes = "%PDF-1.7\n";
  bytes.resize(n, 'x');
  return bytes;
}

// Runs a shell command and gives its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  // The command goes through the shell. Output is read until fread returns 0, and an empty string
  // comes back if the pipe cannot be opened.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Refusal messages name a file by its resolved path, with links and relative parts removed, so
// expected texts are built the same way. This throws when the path does not exist.
std::string canonical_text(const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); }

TEST(PdfSizeText, TruncatesToOneDecimal) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0 MB"},          {1, "0.0 MB"},           {1048575, "0.9 MB"},   {1048576, "1.0 MB"},
      {10485760, "10.0 MB"},  {10485761, "10.0 MB"},   {11010048, "10.5 MB"}, {11534335, "10.9 MB"},
      {5ull << 40, "5242880.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(pdf_size_text(bytes), text) << bytes;
}

// Only the last path component is used. Control bytes, tabs, newlines and backslashes are removed.
// White space is trimmed at the ends only, and an invalid byte becomes the replacement character.
// A name with nothing left, or no last component as for "/", gives nullopt.
TEST(CleanPdfFileName, DropsControlsAndSlashesAndTrims) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/Signed.pdf", "Signed.pdf"},
      {"/a/  Signed agreement.pdf \t", "Signed agreement.pdf"},
      {"/a/Si\tgn\ned\x01.pdf", "Signed.pdf"},
      {"/a/x\x7f" "y\xc2\x80z\xc2\x9f.pdf", "xyz.pdf"},   // U+007F, U+0080, U+009F
      {"/a/\xc2\xa0 \xe3\x80\x80name.pdf\xe2\x80\x83", "name.pdf"},  // Unicode white space at both ends
      {"/a/caf\xc3\xa9 \xc2\xa0 v2.pdf", "caf\xc3\xa9 \xc2\xa0 v2.pdf"},  // inner blanks stay
      {"/a/bad\xff.pdf", "bad\xef\xbf\xbd.pdf"},  // invalid byte becomes U+FFFD
      {"/a/back\\slash.pdf", "backslash.pdf"},
      {"/a/\x01\x02\x1f", std::nullopt},
      {"/a/ \t \xc2\x85", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(clean_pdf_file_name(path), expected) << path;
}

TEST(CleanPdfFileName, KeepsTheLast255Characters) {
  // 255 characters of mixed one- and two-byte scalars, after 40 that must go.
  std::string tail;
  // Even i adds 'a' and odd i adds a two-byte é, so the tail is 255 characters but 380 bytes. The
  // cut is counted in characters, not bytes.
  for (int i = 0; i < 251; ++i) tail += (i % 2 ? "\xc3\xa9" : "a");
  tail += ".pdf";
  EXPECT_EQ(clean_pdf_file_name("/docs/" + std::string(40, 'z') + tail), tail);

  const std::string exact(255, 'n');
  // A name of exactly 255 characters is left whole.
  EXPECT_EQ(clean_pdf_file_name("/docs/" + exact), exact);
}

TEST(RequirePdfFileName, NamesThePathWhenNothingIsLeft) {
  // The message quotes the path as given, control byte and all.
  auto refused = require_pdf_file_name(std::nullopt, "/docs/\x01");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, Code::NoFilename);
  EXPECT_EQ(refused.error().message, "/docs/\x01 has no usable file name.");
}

class ReadAgreementPdf : public ::testing::Test {
 protected:
  // If the read unexpectedly succeeds, the failed EXPECT is recorded and a dummy error with
  // message "accepted" is returned. The caller's checks then fail on values instead of calling
  // error() on a success.
  AgreementPdfError refusal(const std::filesystem::path& path) {
    auto result = read_agreement_pdf(path);
    EXPECT_FALSE(result.ok());
    return result.ok() ? AgreementPdfError{Code::PickerUnavailable, "accepted"} : result.error();
  }
  TempDir dir;
};

TEST_F(ReadAgreementPdf, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
  write_file(dir / "max.pdf", pdf_of_size(kLimit));
  auto accepted = read_agreement_pdf(dir / "max.pdf");
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_EQ(accepted->byte_size, kLimit);
  EXPECT_EQ(accepted->filename, "max.pdf");

  write_file(dir / "over.pdf", pdf_of_size(kLimit + 1));
  const auto over = refusal(dir / "over.pdf");
  EXPECT_EQ(over.code, Code::FileTooLarge);
  // Both sizes print as 10.0 MB because pdf_size_text truncates, and 10485761 bytes is only just
  // above 10.0 units.
  EXPECT_EQ(over.message,
            "That PDF is 10.0 MB and the limit is 10.0 MB. Export it again with the images compressed, or split it.");

  write_file(dir / "big.pdf", pdf_of_size(11010048));
  // 11010048 bytes is exactly 10.5 units.
  EXPECT_EQ(refusal(dir / "big.pdf").message,
            "That PDF is 10.5 MB and the limit is 10.0 MB. Export it again with the images compressed, or split it.");
}

TEST_F(ReadAgreementPdf, RefusesContentsThatAreNotAPdf) {
  // The header check is byte-exact and case-sensitive over the first five bytes. The four bytes
  // "%PDF" alone fail, and so do a missing dash and lower case.
  const std::pair<const char*, std::string> cases[] = {
      {"four.pdf", "%PDF"}, {"nodash.pdf", "%PDF1.7 rest"}, {"lower.pdf", "%pdf-1.7"}, {"text.pdf", "hello world"},
  };
  for (const auto& [name, bytes] : cases) {
    write_file(dir / name, bytes);
    const auto e = refusal(dir / name);
    EXPECT_EQ(e.code, Code::NotAPdf) << name;
    EXPECT_EQ(e.message, canonical_text(dir / name) +
                             " does not begin with %PDF-, so it is not a PDF whatever it is named. Export the "
                             "agreement as a PDF and choose that file.");
  }
  // An empty file gets its own FileEmpty code rather than NotAPdf.
  write_file(dir / "empty.pdf", "");
  const auto empty = refusal(dir / "empty.pdf");
  EXPECT_EQ(empty.code, Code::FileEmpty);
  EXPECT_EQ(empty.message, canonical_text(dir / "empty.pdf") + " is empty. That is a file that failed to copy, not a contract.");
}

TEST_F(ReadAgreementPdf, TheExtensionIsNeverConsulted) {
  // The five bytes "%PDF-" are the whole minimum, and the .txt name plays no part.
  write_file(dir / "agreement.txt", "%PDF-");
  auto accepted = read_agreement_pdf(dir / "agreement.txt");
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->filename, "agreement.txt");
  EXPECT_EQ(accepted->byte_size, 5u);
}

TEST_F(ReadAgreementPdf, RefusesWhatIsNotARegularFile) {
  std::filesystem::create_directory(dir / "folder.pdf");
  // A directory, a FIFO and a character device all end in PathNotAFile.
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  for (const std::filesystem::path& path : {dir / "folder.pdf", dir / "pipe.pdf", std::filesystem::path("/dev/zero")}) {
    const auto e = refusal(path);  // a FIFO or /dev/zero would block or never end if read
    EXPECT_EQ(e.code, Code::PathNotAFile) << path;
    EXPECT_EQ(e.message, canonical_text(path) + " is not a file. Choose the exported PDF.");
  }
}

TEST_F(ReadAgreementPdf, MissingPathsAndLinks) {
  const auto missing = refusal(dir / "gone.pdf");
  EXPECT_EQ(missing.code, Code::PathNotFound);
  // A missing path has no canonical form, so the message shows it as given. The OS error text
  // follows with its errno in the "(os error N)" form.
  EXPECT_EQ(missing.message, "Nothing exists at " + (dir / "gone.pdf").string() +
                                 " (No such file or directory (os error 2)).");

  // A link is followed, and the file's own name is what comes back.
  write_file(dir / "real name.pdf", "%PDF-1.4 body");
  std::filesystem::create_symlink(dir / "real name.pdf", dir / "link.pdf");
  auto via_link = read_agreement_pdf(dir / "link.pdf");
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(via_link->filename, "real name.pdf");

  // A dangling link counts as missing, not as something that is not a file.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.pdf");
  EXPECT_EQ(refusal(dir / "dangling.pdf").code, Code::PathNotFound);
}

TEST_F(ReadAgreementPdf, FileNamesAreCleanedOrRefused) {
  // The leading blank and tab and the trailing blanks are trimmed, the control byte and DEL are
  // removed, and the inner space is kept, which gives "Signed v2.pdf".
  write_file(dir / " \tSigned\x01 v2\x7f.pdf  ", "%PDF-1.4");
  auto cleaned = read_agreement_pdf(dir / " \tSigned\x01 v2\x7f.pdf  ");
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(cleaned->filename, "Signed v2.pdf");

  write_file(dir / "\x01\x02\x03", "%PDF-1.4");
  // A name made only of control bytes leaves nothing, so the file is refused even though its bytes
  // are a valid PDF.
  const auto unnamed = refusal(dir / "\x01\x02\x03");
  EXPECT_EQ(unnamed.code, Code::NoFilename);
  EXPECT_EQ(unnamed.message, canonical_text(dir / "\x01\x02\x03") + " has no usable file name.");
}

TEST_F(ReadAgreementPdf, DigestAndBase64MatchTheSystemTools) {
  std::string bytes = "%PDF-1.7\n";
  // (i * 7919) % 256 gives every byte value, NUL and bytes above 0x7f included. With the header
  // and the two trailing bytes the total is 9 + 200000 + 2 = 200011 bytes.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 7919) % 256);
  bytes += "ab";  // a length that is not a multiple of three, so the Base64 ends with padding
  const auto file = dir / "digest.pdf";
  write_file(file, bytes);
  auto picked = read_agreement_pdf(file);
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(picked->byte_size, bytes.size());

  // The path is wrapped in single quotes for the shell. sha256sum prints 64 lowercase hex digits
  // before the file name.
  const std::string sum = output_of("sha256sum '" + file.string() + "'");
  ASSERT_GE(sum.size(), 64u);
  EXPECT_EQ(picked->sha256, sum.substr(0, 64));
  // base64 -w0 prints no line breaks, so the reader's Base64 must be a single line too.
  EXPECT_EQ(picked->bytes, output_of("base64 -w0 '" + file.string() + "'"));
  EXPECT_EQ(picked->bytes.size() % 4, 0u);
  EXPECT_TRUE(picked->bytes.ends_with("="));
}

// The command as the dispatcher runs it, with a scripted dialog.
class PickAgreementDocument : public ::testing::Test {
 protected:
  // block_on waits on the runtime for the command's result, as the dispatcher would.
  app::Outcome run() {
    return runtime::block_on(pick_agreement_document(app::CommandInput{fake}));
  }
  // Records that the outcome failed, then parses its refusal JSON.
  static nlohmann::json rejection(const app::Outcome& o) {
    EXPECT_FALSE(o.ok) << o.json_text;
    return nlohmann::json::parse(o.json_text);
  }
  TempDir dir;
  // The FakeApp rooted in the temporary folder hands out the scripted dialog answers and records
  // each dialog request.
  std::shared_ptr<test::FakeApp> fake = std::make_shared<test::FakeApp>(dir.path());
};

TEST_F(PickAgreementDocument, ResolvesWithThePickedPdfInKeyOrder) {
  write_file(dir / "deal.pdf", "%PDF-1.4\n");
  fake->dialog_answers.push_back({app::DialogPick::Kind::Picked, dir / "deal.pdf", {}});
  const app::Outcome o = run();
  ASSERT_TRUE(o.ok) << o.json_text;
  // ordered_json keeps keys in the order they appear in the text, so the loop below sees the order
  // the command wrote.
  const auto parsed = nlohmann::ordered_json::parse(o.json_text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "mime", "byteSize", "sha256", "bytes"}));
  EXPECT_EQ(parsed["filename"], "deal.pdf");
  EXPECT_EQ(parsed["mime"], "application/pdf");
  EXPECT_EQ(parsed["byteSize"], 9);
  EXPECT_EQ(parsed["sha256"], sha256_hex("%PDF-1.4\n"));
  // byteSize 9 counts "%PDF-1.4\n". bytes is its Base64, which is 12 characters with no padding
  // because 9 is a multiple of three.
  EXPECT_EQ(parsed["bytes"], "JVBERi0xLjQK");

  // The command asks for exactly one dialog: a file picker, not a folder picker, filtered to the
  // pdf extension.
  const auto requests = fake->dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].title, "Choose the signed agreement PDF");
  EXPECT_FALSE(requests[0].folder);
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "PDF");
  EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"pdf"});
}

// With no answer queued, the fake dialog answers as dismissed.
TEST_F(PickAgreementDocument, DialogAnswersThatPickNoFile) {
  // Dismissed twice in a row, each time the same refusal.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(rejection(run()), (nlohmann::json{{"code", "PICKER_DISMISSED"}, {"message", "No file was chosen."}}));

  // A pick that carries no path is reported as PATH_NOT_FOUND, not as a dismissal.
  fake->dialog_answers.push_back({app::DialogPick::Kind::Picked, std::nullopt, {}});
  EXPECT_EQ(rejection(run()),
            (nlohmann::json{{"code", "PATH_NOT_FOUND"},
                            {"message", "That selection is not a path on this machine (URL is not a valid path)."}}));

  // The reason given with the unavailable answer is put in parentheses in the message.
  fake->dialog_answers.push_back({app::DialogPick::Kind::Unavailable, std::nullopt, "no display"});
  EXPECT_EQ(rejection(run()), (nlohmann::json{{"code", "PICKER_UNAVAILABLE"},
                                              {"message", "The file dialog could not be shown (no display)."}}));
}

TEST_F(PickAgreementDocument, RefusalsAreCodeAndMessageOnly) {
  write_file(dir / "empty.pdf", "");
  fake->dialog_answers.push_back({app::DialogPick::Kind::Picked, dir / "empty.pdf", {}});
  const app::Outcome o = run();
  EXPECT_FALSE(o.ok);
  // nlohmann::json sorts keys and dumps compactly. Matching the whole text therefore shows that
  // the refusal holds code and message and no other field.
  const std::string expected = nlohmann::json{
      {"code", "FILE_EMPTY"},
      {"message", canonical_text(dir / "empty.pdf") + " is empty. That is a file that failed to copy, not a contract."}}
                                   .dump();
  EXPECT_EQ(o.json_text, expected);
}

}  // namespace
}  // namespace tw::commands::documents
