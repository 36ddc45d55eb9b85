/*
 * Pure checks and conversions for the brief-pack export; none of them touches the disk.
 * validate_export_rel_path turns a manifest path into a NormalisedPath or an ExportError, and
 * drive_folder_text and duplicate_key derive comparison text from a path. decode_base64_lenient
 * turns entry contents into bytes and uses char_literal to name a bad character in its detail
 * text. Errors carry an ExportErrorCode whose wire name comes from kCodeNames, and to_json adds
 * "relPath" only for errors built by export_file_error.
 */
#include "commands/export/export_rules.h"

#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/error.h"
#include "base/code_names.h"
#include "base/format.h"
#include "base/text.h"

namespace tw::commands::brief_export {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for a letter and a colon in the first two places, whatever follows: "C:" and "c:notes"
// match, "1:" and "C" do not.
bool has_drive_prefix(std::string_view s) { return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':'; }

// The value of a Base64 symbol, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr auto kCodeNames = std::to_array<base::CodeName<ExportErrorCode>>({
    {ExportErrorCode::DestEmpty, "DEST_EMPTY"},
    {ExportErrorCode::DestNotFound, "DEST_NOT_FOUND"},
    {ExportErrorCode::DestNotADirectory, "DEST_NOT_A_DIRECTORY"},
    {ExportErrorCode::DestInsideOsRepo, "DEST_INSIDE_OS_REPO"},
    {ExportErrorCode::RelPathEmpty, "REL_PATH_EMPTY"},
    {ExportErrorCode::RelPathAbsolute, "REL_PATH_ABSOLUTE"},
    {ExportErrorCode::RelPathParentEscape, "REL_PATH_PARENT_ESCAPE"},
    {ExportErrorCode::RelPathBackslash, "REL_PATH_BACKSLASH"},
    {ExportErrorCode::RelPathDuplicate, "REL_PATH_DUPLICATE"},
    {ExportErrorCode::RelPathNotAFile, "REL_PATH_NOT_A_FILE"},
    {ExportErrorCode::SymlinkRefused, "SYMLINK_REFUSED"},
    {ExportErrorCode::EscapesDestination, "ESCAPES_DESTINATION"},
    {ExportErrorCode::BadBase64, "BAD_BASE64"},
    {ExportErrorCode::IoFailed, "IO_FAILED"},
    {ExportErrorCode::StoreUnreadable, "STORE_UNREADABLE"},
});
static_assert(base::lists_every_code(kCodeNames, ExportErrorCode::StoreUnreadable));

}  // namespace

std::string_view code_name(ExportErrorCode code) { return base::name_of(kCodeNames, code, ExportErrorCode::IoFailed); }

ExportError export_error(ExportErrorCode code, std::string message) { return {code, std::move(message), std::nullopt}; }

ExportError export_file_error(ExportErrorCode code, std::string_view rel_path, std::string message) {
  return {code, std::move(message), std::string(rel_path)};
}

nlohmann::json to_json(const ExportError& error) {
  nlohmann::json record = app::error_object(code_name(error.code), error.message);
  if (error.rel_path) record["relPath"] = *error.rel_path;
  return record;
}

Result<NormalisedPath, ExportError> validate_export_rel_path(std::string_view rel_path) {
  using enum ExportErrorCode;
  // A path of only blanks counts as empty, and passing this check guarantees rel_path is
  // non-empty, which the front() call below relies on.
  if (base::trim(rel_path).empty())
    return Err{export_file_error(RelPathEmpty, rel_path, "An export entry has an empty path.")};
  if (rel_path.find('\\') != std::string_view::npos)
    return Err{export_file_error(
        RelPathBackslash, rel_path,
        base::format("Export paths are always written with forward slashes so one manifest means the same tree on "
                     "macOS, Windows and Linux; {} uses a backslash.",
                     rel_path))};
  // Only the text before the first slash is tested, or the whole string when there is none:
  // "C:x/y" is refused as absolute, while "a/C:b" passes and is handled in the loop.
  if (has_drive_prefix(rel_path.substr(0, rel_path.find('/'))))
    return Err{export_file_error(
        RelPathAbsolute, rel_path,
        base::format("{} starts with a Windows drive letter, which is not a relative path.", rel_path))};
  if (rel_path.front() == '/')  // a root, or a "//server/share" prefix
    return Err{export_file_error(
        RelPathAbsolute, rel_path,
        base::format("Export paths must be relative to the folder you chose; {} is absolute or names a drive.",
                     rel_path))};
  NormalisedPath out;
  std::size_t pos = 0;
  // The <= reads the last piece too, after which pos steps past the end and the loop stops; empty
  // and "." pieces are dropped, so "a//./b/" gives names a and b.
  while (pos <= rel_path.size()) {
    std::size_t end = rel_path.find('/', pos);
    if (end == std::string_view::npos) end = rel_path.size();
    const std::string_view piece = rel_path.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..")
      return Err{export_file_error(RelPathParentEscape, rel_path,
                                   base::format("Export paths may not contain `..`; {} does.", rel_path))};
    // A later drive-form piece restarts the name list: "a/C:b/c" gives drive "C:" and names b, c,
    // while "a/C:" leaves no names and is refused below as not a file.
    if (has_drive_prefix(piece)) {
      out.drive = std::string(piece.substr(0, 2));
      out.names.clear();
      if (piece.size() > 2) out.names.emplace_back(piece.substr(2));
      continue;
    }
    out.names.emplace_back(piece);
  }
  if (out.names.empty())
    return Err{export_file_error(RelPathNotAFile, rel_path, base::format("{} does not name a file.", rel_path))};
  return out;
}

std::string drive_folder_text(const NormalisedPath& path) {
  std::string out = path.drive;
  // Joins every name but the last, directly after the drive with no slash between: drive "C:" with
  // names b, c, f gives "C:b/c"; no drive with names a, f gives "a".
  for (std::size_t i = 0; i + 1 < path.names.size(); ++i) {
    if (i > 0) out += '/';
    out += path.names[i];
  }
  return out;
}

std::string duplicate_key(std::string_view rel_path) {
  std::string out;
  // The root locale keeps language-specific lowering out of the key, and ICU's UTF-8 conversion
  // turns ill-formed bytes into U+FFFD.
  icu::UnicodeString::fromUTF8(icu::StringPiece(rel_path.data(), static_cast<int32_t>(rel_path.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

Result<std::string, std::string> decode_base64_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int pending = 0;
  int padding = 0;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Digits, '+' and '/' also sort at or below '=', so they drop out of this block and are
    // decoded like any other symbol.
    if (c <= '=') {
      if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
      if (c == '=') {
        if (++padding > 2) return Err{std::string("more than two padding characters")};
        continue;
      }
    }
    // Any symbol after an '=' is refused, but the padding count is not matched against the symbols
    // before it, so "QQ", "QQ=" and "QQ==" all decode alike.
    if (padding > 0) return Err{std::string("data after the padding")};
    const int v = base64_value(c);
    if (v < 0) return Err{base::format("unexpected character {}", char_literal(c))};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++pending == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      pending = 0;
      acc = 0;
    }
  }
  // Leftover symbols give the whole bytes they hold and drop the low bits: "QQ" is 16 and 16, acc
  // 1040, and 1040 >> 4 is 65, one byte 'A'; three symbols (18 bits) give two bytes.
  switch (pending) {
    case 1: return Err{std::string("truncated base64: a lone trailing character is not a byte")};
    case 2: out.push_back(static_cast<char>(acc >> 4)); break;
    case 3:
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>(acc >> 2));
      break;
    default: break;
  }
  return out;
}

std::string char_literal(unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (byte) {
    case 0: out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\\': out += "\\\\"; break;
    case '\'': out += "\\'"; break;
    default:
      // Controls and the soft hyphen are not printable; every other Latin-1 character is shown as itself.
      if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F) || byte == 0xAD) {
        out += "\\u{";
        if (byte >= 0x10) out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
        out += "}";
      } else {
        base::append_utf8(out, byte);
      }
  }
  out += "'";
  return out;
}

std::string export_temp_name(std::string_view file_name, long process_id, std::uint64_t counter) {
  // "a.md" with process 42 and counter 3 gives ".a.md.twexport-42-3".
  return base::format(".{}{}{}-{}", file_name, kExportTempMarker, process_id, counter);
}

}  // namespace tw::commands::brief_export
