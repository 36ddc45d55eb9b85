/*
 * Reads the export's "files" argument from simdjson on-demand values into ExportFileArg entries,
 * accepting each entry, and its contents, either as an object or as a positional array. The
 * readers nest read_export_files, read_file, read_contents and read_kind, each passing depth + 1
 * and refusing nesting beyond kMaxArgsDepth. A parse failure returns as an error_code and stops
 * the walk. A wrong shape is written into a reason string and returns SUCCESS, so the rest of the
 * input is still walked. The first refused entry's reason is the one reported, and a key repeated
 * in any entry becomes the late reason.
 */
#include "commands/export/export_args.h"

#include "base/format.h"

namespace tw::commands::brief_export {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;
using base::kMaxArgsDepth;
using base::mismatch;
using base::read_string;
using base::skip_arg;

// simdjson's own depth error is reused for arguments nested deeper than kMaxArgsDepth.
constexpr error_code kTooDeep = simdjson::DEPTH_ERROR;

// A tuple's array [first, second]: its two elements by their readers, each giving its own reason, any further
// ones read through. The reason is a wrong length first, then the first element's, then the second's.
template <class First, class Second>
error_code read_pair(od::value v, std::size_t depth, std::string_view expected, First&& first, Second&& second,
                     std::string& reason) {
  if (depth > kMaxArgsDepth) return kTooDeep;
  std::string first_reason, second_reason;
  std::size_t count = 0;
  od::array arr;
  if (auto e = v.get_array().get(arr)) return e;
  const error_code walked = base::each_element(arr, [&](od::value item) {
    // Elements after the second are skipped at depth + 1, so the whole array is consumed and its
    // true length counted.
    const error_code e = count == 0   ? first(item, first_reason)
                         : count == 1 ? second(item, second_reason)
                                      : skip_arg(item, depth + 1);
    ++count;
    return e;
  });
  if (walked) return walked;
  // Example: [a, b, c] counts 3 and gives "invalid length 3, expected …", and the elements' own
  // reasons are dropped.
  if (count != 2) reason = base::format("invalid length {}, expected {}", count, expected);
  else reason = !first_reason.empty() ? std::move(first_reason) : std::move(second_reason);
  return SUCCESS;
}

// The kind of ExportContents: the text "text" or "base64".
error_code read_kind(od::value v, std::size_t depth, ExportFileArg::Kind& kind, std::string& reason) {
  std::string text;
  if (auto e = read_string(v, depth, text, reason)) return e;
  // A non-string leaves the reason from read_string and leaves kind unchanged.
  if (!reason.empty()) return SUCCESS;
  if (text == "text") kind = ExportFileArg::Kind::Text;
  else if (text == "base64") kind = ExportFileArg::Kind::Base64;
  else reason = "unknown variant " + base::json_quote(text) + ", expected `text` or `base64`";
  return SUCCESS;
}

// ExportContents: {"kind", and the kind's own key "text" or "base64"} or [kind, text].
error_code read_contents(od::value v, std::size_t depth, ExportFileArg& out, std::string& reason) {
  // Cleared because the object form's accepting branch below assigns no reason, and a reason left
  // from an earlier call would otherwise read as a refusal.
  reason.clear();
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type == od::json_type::array)
    return read_pair(
        v, depth, "tuple variant",
        [&](od::value item, std::string& why) { return read_kind(item, depth + 1, out.kind, why); },
        [&](od::value item, std::string& why) { return read_string(item, depth + 1, out.body, why); }, reason);
  if (type != od::json_type::object) return mismatch(v, type, depth, "internally tagged enum ExportContents", reason);
  if (depth > kMaxArgsDepth) return kTooDeep;
  // Each body key keeps its own slot because it may come before "kind" decides which one counts.
  // Example: {"text":"a","kind":"base64","base64":"QQ=="} keeps "QQ==" and drops "a".
  struct Body {
    bool seen = false;
    std::string text, reason;
  } text_body, base64_body;
  bool has_kind = false;
  std::string kind_reason;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  const error_code walked = base::each_member(obj, [&](std::string_view key, od::value child) {
    if (key == "kind") {
      has_kind = true;
      return read_kind(child, depth + 1, out.kind, kind_reason);
    }
    if (key == "text" || key == "base64") {
      Body& body = key == "text" ? text_body : base64_body;
      body.seen = true;
      return read_string(child, depth + 1, body.text, body.reason);
    }
    return skip_arg(child, depth + 1);
  });
  if (walked) return walked;
  // Faults are reported in this order: missing kind, bad kind, missing body, bad body.
  if (!has_kind) {
    reason = "missing field `kind`";
  } else if (!kind_reason.empty()) {
    reason = std::move(kind_reason);
  } else {
    const bool base64 = out.kind == ExportFileArg::Kind::Base64;
    Body& body = base64 ? base64_body : text_body;
    // A body given only under the other kind's key still counts as missing, as in
    // {"kind":"text","base64":"…"}.
    if (!body.seen) reason = base::format("missing field `{}`", base64 ? "base64" : "text");
    else if (!body.reason.empty()) reason = std::move(body.reason);
    else out.body = std::move(body.text);
  }
  return SUCCESS;
}

// One ExportFile: {"relPath", "contents"} in any order, or [relPath, contents]. `duplicate` gets the first key
// an entry names twice.
error_code read_file(od::value v, std::size_t depth, ExportFileArg& out, std::string& reason, std::string& duplicate) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type == od::json_type::array)
    return read_pair(
        v, depth, "struct ExportFile with 2 elements",
        [&](od::value item, std::string& why) { return read_string(item, depth + 1, out.rel_path, why); },
        [&](od::value item, std::string& why) { return read_contents(item, depth + 1, out, why); }, reason);
  if (type != od::json_type::object) return mismatch(v, type, depth, "struct ExportFile", reason);
  if (depth > kMaxArgsDepth) return kTooDeep;
  bool has_path = false, has_contents = false;
  std::string path_reason, contents_reason;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  const error_code walked = base::each_member(obj, [&](std::string_view key, od::value child) {
    const bool is_path = key == "relPath", is_contents = key == "contents";
    if (is_path || is_contents) {
      bool& seen = is_path ? has_path : has_contents;
      // The duplicate string is shared by all entries and filled only while empty, so only the
      // first repeated key of the whole export is recorded; a repeated key is still read again
      // into the same fields.
      if (seen && duplicate.empty()) duplicate = key;
      seen = true;
    }
    return is_path       ? read_string(child, depth + 1, out.rel_path, path_reason)
           : is_contents ? read_contents(child, depth + 1, out, contents_reason)
                         : skip_arg(child, depth + 1);
  });
  if (walked) return walked;
  // The first fault in this order wins; when contents gave no reason, reason ends up empty and the
  // entry is accepted.
  if (!has_path) reason = "missing field `relPath`";
  else if (!path_reason.empty()) reason = std::move(path_reason);
  else if (!has_contents) reason = "missing field `contents`";
  else reason = std::move(contents_reason);
  return SUCCESS;
}

}  // namespace

error_code read_export_files(od::value v, od::json_type type, std::size_t depth, base::ShapeReading& out) {
  // The top level must be an array; an empty array is accepted and gives an empty list.
  if (type != od::json_type::array) return mismatch(v, type, depth, "a sequence", out.reason);
  if (depth > kMaxArgsDepth) return kTooDeep;
  ExportFiles files;
  std::string duplicate;
  od::array arr;
  if (auto e = v.get_array().get(arr)) return e;
  const error_code walked = base::each_element(arr, [&](od::value entry) {
    ExportFileArg file;
    std::string reason;
    // Entries after a refused one are still read through: their duplicate keys and the text's faults count.
    if (auto e = read_file(entry, depth + 1, file, reason, duplicate)) return e;
    // Once an entry is refused, later entries are still read, but only their parse failures and
    // repeated keys count, and they are never kept.
    if (!out.reason.empty()) return SUCCESS;
    if (!reason.empty()) {
      out.reason = std::move(reason);
      // The entries gathered so far are discarded, since no value is set once a reason exists.
      files.clear();
      return SUCCESS;
    }
    files.push_back(std::move(file));
    return SUCCESS;
  });
  // Each entry of an export names its keys once; only then are all the entries' checks through.
  if (!duplicate.empty() && out.late_reason.empty()) out.late_reason = base::format("duplicate field `{}`", duplicate);
  // The late reason for a repeated key is recorded before this check, so it is set even when a
  // parse failure ends the walk.
  if (walked) return walked;
  // The list becomes the value only when no entry was refused.
  if (out.reason.empty()) out.value = std::move(files);
  return SUCCESS;
}

}  // namespace tw::commands::brief_export
