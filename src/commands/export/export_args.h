#pragma once
// The export's own argument shape: the planned files as the page sent them, and their reader for the
// dispatcher's table.
#include <string>
#include <string_view>
#include <vector>

#include "app/command.h"
#include "base/json_walk.h"

namespace tw::commands::brief_export {

// One planned file of an export as the page sent it: its relative path and its contents' kind and text.
struct ExportFileArg {
  enum class Kind { Text, Base64 };
  std::string rel_path;
  Kind kind = Kind::Text;
  std::string body;  // the text, or the Base64 text still to decode
};

using ExportFiles = std::vector<ExportFileArg>;

// The list of files: each {"relPath", "contents"} in any order or [relPath, contents], the contents
// {"kind", and the kind's own key "text" or "base64"} or [kind, text]. The first entry that cannot be read
// gives the reason; a key an entry names twice is the late reason.
simdjson::error_code read_export_files(simdjson::ondemand::value v, simdjson::ondemand::json_type type,
                                       std::size_t depth, base::ShapeReading& out);

// The files of a call, as read_export_files decoded them.
inline const ExportFiles& export_files(const app::CommandArgs& args, std::string_view key) {
  return args.shaped<ExportFiles>(key);
}

}  // namespace tw::commands::brief_export
