#pragma once
// The brief-pack export's pure rules: the error record, the relative-path rules, the duplicate key,
// the lenient Base64 decoder and the temporary file name. Nothing here touches the disk.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::commands::brief_export {

enum class ExportErrorCode {
  DestEmpty,
  DestNotFound,
  DestNotADirectory,
  DestInsideOsRepo,
  RelPathEmpty,
  RelPathAbsolute,
  RelPathParentEscape,
  RelPathBackslash,
  RelPathDuplicate,
  RelPathNotAFile,
  SymlinkRefused,
  EscapesDestination,
  BadBase64,
  IoFailed,
  StoreUnreadable,
};
std::string_view code_name(ExportErrorCode code);

struct ExportError {
  ExportErrorCode code;
  std::string message;
  std::optional<std::string> rel_path;  // only when the entry's own text or contents are refused
};

ExportError export_error(ExportErrorCode code, std::string message);
ExportError export_file_error(ExportErrorCode code, std::string_view rel_path, std::string message);

// {"code", "message"} and "relPath" when there is one.
nlohmann::json to_json(const ExportError& error);

// A relative path after the rules: its names in order. A name that began with a drive letter and a colon
// after the first piece (as in "a/C:b") replaces what came before it, as the drive-path grammar joins it;
// such a path is kept with its drive so that the export refuses it alike on every platform.
struct NormalisedPath {
  std::string drive;               // "C:" or empty
  std::vector<std::string> names;  // at least one: the last is the file name
};

Result<NormalisedPath, ExportError> validate_export_rel_path(std::string_view rel_path);

// The folder text a drive-form path would be written into (for the "not inside" refusal).
std::string drive_folder_text(const NormalisedPath& path);

// The relPath lower-cased by the full Unicode mapping: two entries with the same key would collide.
std::string duplicate_key(std::string_view rel_path);

// RFC 4648 standard alphabet, padding optional, blanks and line ends skipped; a failure is a detail text.
Result<std::string, std::string> decode_base64_lenient(std::string_view text);

// A byte shown as the character of that code point in character-literal form: 'A', '\'', '\u{b}'.
std::string char_literal(unsigned char byte);

inline constexpr char kExportTempMarker[] = ".twexport-";
std::string export_temp_name(std::string_view file_name, long process_id, std::uint64_t counter);

}  // namespace tw::commands::brief_export
