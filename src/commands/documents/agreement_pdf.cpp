/*
 * Checks and reads the PDF a user picked, giving its cleaned file name, size, SHA-256 digest and
 * Base64 body, or a coded error. pick_agreement_pdf shows the dialog and hands a picked path to
 * read_agreement_pdf. That function canonicalises the path, requires a regular file within 10 MiB,
 * reads it, checks it again for emptiness and size, requires the %PDF- prefix and cleans the name.
 * Each error code maps to a fixed upper-case name through one table, and the JSON forms use those
 * names.
 */
#include "commands/documents/agreement_pdf.h"

#include <array>
#include <cerrno>
#include <vector>

#include "base/code_names.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/path_text.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tw::commands::documents {
namespace {

using Code = AgreementPdfErrorCode;

AgreementPdfError error(Code code, std::string message) { return {code, std::move(message)}; }

bool is_dropped_from_name(char32_t c) {
  // Drops C0 controls, DEL and the C1 range, and both slash kinds, so the kept name cannot carry a
  // path separator of either style.
  return c <= 0x1F || c == U'/' || c == U'\\' || (c >= 0x7F && c <= 0x9F);
}

constexpr auto kCodeNames = std::to_array<base::CodeName<AgreementPdfErrorCode>>({
    {AgreementPdfErrorCode::PickerUnavailable, "PICKER_UNAVAILABLE"},
    {AgreementPdfErrorCode::PickerDismissed, "PICKER_DISMISSED"},
    {AgreementPdfErrorCode::PathNotFound, "PATH_NOT_FOUND"},
    {AgreementPdfErrorCode::PathNotAFile, "PATH_NOT_A_FILE"},
    {AgreementPdfErrorCode::FileEmpty, "FILE_EMPTY"},
    {AgreementPdfErrorCode::FileTooLarge, "FILE_TOO_LARGE"},
    {AgreementPdfErrorCode::NotAPdf, "NOT_A_PDF"},
    {AgreementPdfErrorCode::NoFilename, "NO_FILENAME"},
    {AgreementPdfErrorCode::ReadFailed, "READ_FAILED"},
});
static_assert(base::lists_every_code(kCodeNames, AgreementPdfErrorCode::ReadFailed));

}  // namespace

std::string_view code_name(AgreementPdfErrorCode code) { return base::name_of(kCodeNames, code, AgreementPdfErrorCode::ReadFailed); }

nlohmann::json to_json(const AgreementPdfError& e) {
  return app::error_object(code_name(e.code), e.message);
}

nlohmann::ordered_json to_json(PickedPdf&& pdf) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["filename"] = std::move(pdf.filename);
  out["mime"] = kPdfMime;
  out["byteSize"] = pdf.byte_size;
  out["sha256"] = std::move(pdf.sha256);
  out["bytes"] = std::move(pdf.bytes);
  return out;
}

std::string pdf_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Example: 10485760 bytes gives 10 and 0, "10.0 MB"; 1572864 bytes gives 1 and 524288 * 10 /
  // 1048576 = 5, "1.5 MB"; 1048575 bytes gives "0.9 MB", because both parts are truncated.
  return base::format("{}.{} MB", bytes / kMiB, (bytes % kMiB) * 10 / kMiB);
}

AgreementPdfError pdf_too_large_error(std::uint64_t bytes) {
  return error(Code::FileTooLarge,
               base::format("That PDF is {} and the limit is {}. Export it again with the images compressed, or split it.",
                            pdf_size_text(bytes), pdf_size_text(kAgreementPdfMaxBytes)));
}

std::optional<std::string> clean_pdf_file_name(const std::filesystem::path& path) {
  // A path that ends in a separator has an empty last component, and that gives no name.
  const std::string last = path.filename().native();
  if (last.empty()) return std::nullopt;
  // Invalid bytes are replaced first, so the decoding loop below always advances.
  const std::string text = base::lossy_utf8(last);
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = base::decode_utf8(text, i, c);  // never 0: the text is valid UTF-8
    // Appends all n bytes of the scalar, so a multi-byte character is copied whole or dropped
    // whole.
    if (!is_dropped_from_name(c)) kept.append(text, i, n);
    i += n;
  }
  const std::string_view trimmed = base::trim(kept);
  // A name made only of white space or dropped characters gives none, which require_pdf_file_name
  // turns into NoFilename.
  if (trimmed.empty()) return std::nullopt;

  // Keep the last 255 scalars: walk back over their starts.
  std::size_t start = trimmed.size();
  std::size_t chars = 0;
  // Walking backwards, each byte that is not a continuation byte (10xxxxxx) starts a scalar. The
  // loop stops on the lead byte of the 255th scalar from the end, so no character is split and the
  // extension at the end survives; a 300-character ASCII name keeps its last 255.
  while (start > 0 && chars < kPdfFileNameMaxChars) {
    --start;
    if ((static_cast<unsigned char>(trimmed[start]) & 0xC0) != 0x80) ++chars;
  }
  return std::string(trimmed.substr(start));
}

Result<std::string, AgreementPdfError> require_pdf_file_name(std::optional<std::string> name,
                                                            const std::filesystem::path& path) {
  if (!name) return Err{error(Code::NoFilename, base::format("{} has no usable file name.", base::path_text(path)))};
  return std::move(*name);
}

std::string sha256_hex(std::string_view bytes) {
  const base::Sha256Digest digest = base::sha256(bytes);
  return base::to_hex(digest.data(), digest.size());
}

app::DialogRequest agreement_pdf_dialog() {
  return {std::string(kPdfDialogTitle), false, {app::FileFilter{"PDF", {"pdf"}}}};
}

Result<PickedPdf, AgreementPdfError> read_agreement_pdf(const std::filesystem::path& chosen) {
  int err = 0;
  // Canonicalising resolves links, so every check below looks at the file a link points to; err
  // receives the system error for the message.
  const auto canonical = platform::canonical_path(chosen, &err);
  if (!canonical)
    return Err{error(Code::PathNotFound,
                     base::format("Nothing exists at {} ({}).", base::path_text(chosen), base::os_error_text(err)))};
  const std::filesystem::path& path = *canonical;

  const auto st = platform::file_facts(path, platform::Links::Follow);
  if (!st)
    return Err{error(Code::ReadFailed, base::format("{} could not be inspected ({}).", base::path_text(path), st.error().text()))};
  // Folders, FIFOs, sockets and devices alike: only a regular file holds an exported PDF, and reading
  // anything else could block or never end.
  if (st->kind != platform::FileKind::Regular)
    return Err{error(Code::PathNotAFile, base::format("{} is not a file. Choose the exported PDF.", base::path_text(path)))};
  // Refuses an oversized file from its reported size, before any byte is read.
  if (st->size > kAgreementPdfMaxBytes) return Err{pdf_too_large_error(st->size)};

  auto read = platform::read_regular_file(path, kAgreementPdfMaxBytes);
  if (!read.ok())
    return Err{error(Code::ReadFailed, base::format("{} could not be read ({}).", base::path_text(path), read.error().text()))};
  std::string bytes = std::move(read).value();
  // A file reported as 0 bytes passes the size check, so emptiness is judged on the bytes actually
  // read.
  if (bytes.empty())
    return Err{error(Code::FileEmpty,
                     base::format("{} is empty. That is a file that failed to copy, not a contract.", base::path_text(path)))};
  if (bytes.size() > kAgreementPdfMaxBytes) return Err{pdf_too_large_error(bytes.size())};  // it grew meanwhile
  if (!std::string_view(bytes).starts_with(kPdfMagic))
    return Err{error(Code::NotAPdf, base::format("{} does not begin with %PDF-, so it is not a PDF whatever it is "
                                                 "named. Export the agreement as a PDF and choose that file.",
                                                 base::path_text(path)))};
  // The name comes from the canonical path, so for a picked link it is the name of the file the
  // link resolves to.
  auto name = require_pdf_file_name(clean_pdf_file_name(path), path);
  if (!name.ok()) return Err{std::move(name).error()};

  PickedPdf pdf;
  pdf.filename = std::move(name).value();
  pdf.byte_size = bytes.size();
  pdf.sha256 = sha256_hex(bytes);
  // Base64 grows the data by 4/3, so the 10 MiB limit gives about 14 MB of text.
  pdf.bytes = base::base64_encode(bytes);
  return pdf;
}

Result<PickedPdf, AgreementPdfError> pick_agreement_pdf(app::App& app) {
  const app::DialogPick pick = app.pick(agreement_pdf_dialog());
  switch (pick.kind) {
    case app::DialogPick::Kind::Dismissed: return Err{error(Code::PickerDismissed, "No file was chosen.")};
    case app::DialogPick::Kind::Unavailable:
      return Err{error(Code::PickerUnavailable, base::format("The file dialog could not be shown ({}).", pick.error))};
    case app::DialogPick::Kind::Picked: break;
  }
  // A pick that succeeded but has no local path is reported as not found rather than read.
  if (!pick.path)
    return Err{error(Code::PathNotFound, "That selection is not a path on this machine (URL is not a valid path).")};
  return read_agreement_pdf(*pick.path);
}

}  // namespace tw::commands::documents
