#pragma once
// Picking a signed agreement PDF: the checks on the chosen file, its cleaned name, digest and Base64 form.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/error.h"
#include "base/result.h"

namespace tw::commands::documents {

inline constexpr std::uint64_t kAgreementPdfMaxBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kPdfMagic = "%PDF-";
inline constexpr std::string_view kPdfMime = "application/pdf";
inline constexpr std::size_t kPdfFileNameMaxChars = 255;
inline constexpr std::string_view kPdfDialogTitle = "Choose the signed agreement PDF";

enum class AgreementPdfErrorCode {
  PickerUnavailable,
  PickerDismissed,
  PathNotFound,
  PathNotAFile,
  FileEmpty,
  FileTooLarge,
  NotAPdf,
  NoFilename,
  ReadFailed,
};
std::string_view code_name(AgreementPdfErrorCode code);

using AgreementPdfError = app::CommandError<AgreementPdfErrorCode>;
nlohmann::json to_json(const AgreementPdfError& error);

struct PickedPdf {
  std::string filename;
  std::uint64_t byte_size = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string bytes;   // Base64
};
// Consumes the result: the Base64 text (up to about 14 MB) moves into the JSON value instead of being copied.
nlohmann::ordered_json to_json(PickedPdf&& pdf);

// "10.0 MB": whole mebibytes and the tenths of the rest, both truncated.
std::string pdf_size_text(std::uint64_t bytes);
AgreementPdfError pdf_too_large_error(std::uint64_t bytes);

// The last path component without control characters, slashes and surrounding white space, at most its
// last 255 characters; none when nothing is left.
std::optional<std::string> clean_pdf_file_name(const std::filesystem::path& path);
Result<std::string, AgreementPdfError> require_pdf_file_name(std::optional<std::string> name,
                                                            const std::filesystem::path& path);

std::string sha256_hex(std::string_view bytes);

// The dialog this command shows.
app::DialogRequest agreement_pdf_dialog();

// Checks and reads the chosen file (as the dialog gave it) into the result.
Result<PickedPdf, AgreementPdfError> read_agreement_pdf(const std::filesystem::path& chosen);

// Shows the dialog, waits for it, then reads the choice.
Result<PickedPdf, AgreementPdfError> pick_agreement_pdf(app::App& app);

}  // namespace tw::commands::documents
