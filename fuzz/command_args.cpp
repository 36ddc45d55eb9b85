// A command's argument text decoded into its arguments: the text is taken exactly when the shell's JSON reader
// takes it, a fault is worded as that reader words it, and every value decoded is the one the reader read
// (the last of a repeated key).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "commands/export/export_args.h"
#include "host/dispatcher.h"
#include "shell/ipc_protocol.h"

namespace {

using json = nlohmann::json;
using tw::commands::brief_export::ExportFileArg;

// One export entry as the reader's tree holds it: {"relPath", "contents"} or [relPath, contents].
bool same_file(const json& entry, const ExportFileArg& file) {
  const json& rel = entry.is_array() ? entry.at(0) : entry.at("relPath");
  const json& contents = entry.is_array() ? entry.at(1) : entry.at("contents");
  const std::string kind = contents.is_array() ? contents.at(0).get<std::string>() : contents.at("kind").get<std::string>();
  const json& body = contents.is_array() ? contents.at(1) : contents.at(kind);
  return rel.get<std::string>() == file.rel_path && body.get<std::string>() == file.body &&
         (kind == "base64") == (file.kind == ExportFileArg::Kind::Base64);
}

void check(std::string_view command, std::string_view text) {
  const tw::host::CommandSpec& spec = *tw::host::find_command(command);
  const auto decoded = tw::host::decode_args(spec, text, false);
  const auto read = tw::shell::decode_call_args(text);
  if (!read) {
    FUZZ_CHECK(!decoded);
    FUZZ_CHECK(decoded.error() == tw::shell::invalid_args_text(read.error().key.value_or(std::string(spec.args[0].key)),
                                                                spec.name, read.error().reason));
    return;
  }
  if (!decoded) {
    // Refused for what the text holds, never for a fault the reader did not find. (The tree reader stops at a
    // NUL byte and takes what came before it; such text is refused as unreadable.)
    const std::string prefix = tw::shell::invalid_args_text(spec.args[0].key, spec.name, "");
    FUZZ_CHECK(text.find('\0') != std::string_view::npos || decoded.error() != prefix + "the arguments could not be read");
    return;
  }
  FUZZ_CHECK(read->is_object());
  for (const tw::host::ArgSpec& arg : spec.args) {
    const std::string key(arg.key);
    switch (arg.type) {
      case tw::host::ArgType::Text: FUZZ_CHECK(read->at(key) == decoded->text(key)); break;
      case tw::host::ArgType::OptionalText: {
        const std::string* url = decoded->optional_text(key);
        FUZZ_CHECK(url ? read->at(key) == *url : !read->contains(key) || read->at(key).is_null());
        break;
      }
      case tw::host::ArgType::Bool: FUZZ_CHECK(read->at(key) == decoded->flag(key)); break;
      case tw::host::ArgType::TextList: FUZZ_CHECK(read->at(key) == json(decoded->texts(key))); break;
      case tw::host::ArgType::Shaped: {  // the export's files
        const json& entries = read->at(key);
        const auto& files = tw::commands::brief_export::export_files(*decoded, key);
        FUZZ_CHECK(entries.size() == files.size());
        for (std::size_t i = 0; i < files.size(); ++i) FUZZ_CHECK(same_file(entries[i], files[i]));
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Between them these read every argument type: text, optional text, boolean, list of text, export files.
  for (std::string_view command : {"git_commit", "git_bind_check", "git_diff", "export_brief_pack"}) check(command, text);
  return 0;
}
