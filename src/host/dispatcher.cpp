#include "host/dispatcher.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/json_text.h"
#include "commands/brief_interview/brief_interview_commands.h"
#include "commands/documents/documents_commands.h"
#include "commands/export/export_commands.h"
#include "commands/fx/fx_commands.h"
#include "commands/git/git_commands.h"
#include "commands/github/github_commands.h"
#include "commands/notify/notify_commands.h"
#include "commands/oslib/oslib_commands.h"
#include "commands/qa/qa_commands.h"
#include "commands/sessions/sessions_commands.h"
#include "runtime/runtime.h"
#include "shell/ipc_protocol.h"

namespace tw::host {
namespace {

using json = nlohmann::json;
using enum ArgType;

constexpr ArgSpec kNone[] = {{"", Text}};
constexpr ArgSpec kPath[] = {{"path", Text}};
constexpr ArgSpec kBind[] = {{"path", Text}, {"expectedRemoteUrl", OptionalText}};
constexpr ArgSpec kDiff[] = {{"path", Text}, {"file", Text}, {"staged", Bool}};
constexpr ArgSpec kCommit[] = {{"path", Text}, {"message", Text}, {"paths", TextList}};
constexpr ArgSpec kSwitch[] = {{"path", Text}, {"branch", Text}, {"create", Bool}};
constexpr ArgSpec kPathRun[] = {{"path", Text}, {"runId", Text}};
constexpr ArgSpec kClone[] = {{"url", Text}, {"parentDir", Text}, {"dirName", Text}, {"runId", Text}};
constexpr ArgSpec kRunId[] = {{"runId", Text}};
constexpr ArgSpec kFlow[] = {{"flowId", Text}};
constexpr ArgSpec kProject[] = {{"projectPath", Text}};
constexpr ArgSpec kQaStart[] = {{"projectPath", Text}, {"runId", Text}};
constexpr ArgSpec kInterviewStart[] = {{"briefId", Text}, {"runId", Text}, {"kickoff", Text}};
constexpr ArgSpec kInterviewSend[] = {{"runId", Text}, {"text", Text}};
constexpr ArgSpec kDir[] = {{"dir", Text}};
constexpr ArgSpec kExport[] = {{"destDir", Text}, {"files", ExportFiles}};
constexpr ArgSpec kNotify[] = {{"origin", Text}, {"token", Text}};

constexpr std::span<const ArgSpec> none() { return std::span<const ArgSpec>(kNone, 0); }

namespace g = commands::git;
namespace gh = commands::github;
namespace qa = commands::qa;
namespace iv = commands::brief_interview;
namespace ss = commands::sessions;
namespace os = commands::oslib;
namespace ex = commands::brief_export;

const std::array<CommandSpec, 36> kCommands = {{
    {"git_env_check", true, none(), g::git_env_check},
    {"git_bind_check", false, kBind, g::git_bind_check},
    {"git_status", false, kPath, g::git_status},
    {"git_diff", false, kDiff, g::git_diff},
    {"git_commit", false, kCommit, g::git_commit},
    {"git_branches", false, kPath, g::git_branches},
    {"git_switch", false, kSwitch, g::git_switch},
    {"git_pr_url", false, kPath, g::git_pr_url},
    {"git_pull", false, kPathRun, g::git_pull},
    {"git_push", false, kPathRun, g::git_push},
    {"git_clone", false, kClone, g::git_clone},
    {"git_cancel", false, kRunId, g::git_cancel},
    {"github_device_start", true, none(), gh::github_device_start},
    {"github_device_poll", false, kFlow, gh::github_device_poll},
    {"github_identity", false, none(), gh::github_identity},
    {"github_identity_verify", false, none(), gh::github_identity_verify},
    {"github_disconnect", false, none(), gh::github_disconnect},
    {"qa_preflight", false, kProject, qa::qa_preflight},
    {"qa_start", false, kQaStart, qa::qa_start},
    {"qa_status", false, kRunId, qa::qa_status},
    {"qa_abort", false, kRunId, qa::qa_abort},
    {"qa_read_report", false, kProject, qa::qa_read_report},
    {"interview_preflight", true, none(), iv::interview_preflight},
    {"interview_start", false, kInterviewStart, iv::interview_start},
    {"interview_send", false, kInterviewSend, iv::interview_send},
    {"interview_status", false, kRunId, iv::interview_status},
    {"interview_abort", false, kRunId, iv::interview_abort},
    {"pick_claude_projects_dir", false, none(), ss::pick_claude_projects_dir},
    {"summarize_claude_sessions", false, kDir, ss::summarize_claude_sessions},
    {"validate_os_repo", false, kPath, os::validate_os_repo},
    {"index_os_repo", false, kPath, os::index_os_repo},
    {"grant_repo_scope", false, kPath, os::grant_repo_scope},
    {"export_brief_pack", false, kExport, ex::export_brief_pack},
    {"pick_agreement_document", false, none(), commands::documents::pick_agreement_document},
    {"notify_agreement", false, kNotify, commands::notify::notify_agreement},
    {"fetch_fx_rates", true, none(), commands::fx::fetch_fx_rates},
}};

// ---------------------------------------------------------------------------------------------------------
// Decoding the arguments: one pass of simdjson's on-demand reader over the text, straight into the types of
// the command's table. Every value is read through, those of keys no command reads included, so the text is
// refused exactly when a JSON reader refuses it; the refusal's own wording then comes from the shell's reader,
// whose texts the page has always been given.

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;
using Value = app::CommandArgs::Value;
using app::ExportFileArg;

constexpr error_code kTooDeep = simdjson::DEPTH_ERROR;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // the reader skips one before the text

// Whether a number's token reads: well-formed, and within a double (integers past 64 bits read as doubles
// too); a number too small for a double reads as zero.
bool number_reads(std::string_view token) {
  if (!base::is_json_number(token)) return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc() && std::isfinite(value)) return true;
  // Out of range one way or the other: the decimal place of its first significant digit tells which.
  const std::size_t sign = token.front() == '-' ? 1 : 0;
  const std::size_t e_at = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(sign, e_at == std::string_view::npos ? e_at : e_at - sign);
  const std::size_t whole = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  const long place = first < whole ? static_cast<long>(whole - first - 1) : -static_cast<long>(first - whole);
  long exponent = 0;
  if (e_at != std::string_view::npos) {
    std::size_t i = e_at + 1;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1000000L);
    if (negative) exponent = -exponent;
  }
  return place + exponent < 0;
}

error_code scalar_reads(od::value& v, od::json_type type) {
  const std::string_view token = base::trim_json_space(v.raw_json_token());
  switch (type) {
    case od::json_type::number: return number_reads(token) ? SUCCESS : simdjson::NUMBER_ERROR;
    case od::json_type::boolean: return token == "true" || token == "false" ? SUCCESS : simdjson::T_ATOM_ERROR;
    case od::json_type::null: return token == "null" ? SUCCESS : simdjson::N_ATOM_ERROR;
    default: return simdjson::TAPE_ERROR;
  }
}

error_code text_of(od::value& v, std::string& out) {
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  out.assign(s);
  return SUCCESS;
}

// Reads through a value that is not kept, proving it well-formed. A string is read, not stepped over: the
// reader's own skip takes a string followed by ':' for a key.
error_code skip(od::value v, std::size_t depth) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      if (depth > shell::kMaxArgsDepth) return kTooDeep;
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      for (auto field : obj) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        od::value child;
        if (auto e = field.value().get(child)) return e;
        if (auto e = skip(child, depth + 1)) return e;
      }
      return SUCCESS;
    }
    case od::json_type::array: {
      if (depth > shell::kMaxArgsDepth) return kTooDeep;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto element : arr) {
        od::value child;
        if (auto e = element.get(child)) return e;
        if (auto e = skip(child, depth + 1)) return e;
      }
      return SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    default: return scalar_reads(v, type);
  }
}

// The reason a value of another type than expected is refused, naming it as the shell's JSON reader writes
// it (a number as it prints the number it read, a string escaped); reads the value through.
error_code mismatch(od::value v, od::json_type type, std::size_t depth, std::string_view expected,
                    std::string& reason) {
  std::string shown;
  switch (type) {
    case od::json_type::object:
      shown = "map";
      if (auto e = skip(v, depth)) return e;
      break;
    case od::json_type::array:
      shown = "sequence";
      if (auto e = skip(v, depth)) return e;
      break;
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      shown = "string " + shell::json_quote(s);
      break;
    }
    case od::json_type::number: {
      if (auto e = scalar_reads(v, type)) return e;
      const json number = json::parse(base::trim_json_space(v.raw_json_token()));
      shown = (number.is_number_float() ? "floating point `" : "integer `") + number.dump() + "`";
      break;
    }
    case od::json_type::boolean:
      if (auto e = scalar_reads(v, type)) return e;
      shown = std::string("boolean `") + (base::trim_json_space(v.raw_json_token()) == "true" ? "true" : "false") + "`";
      break;
    case od::json_type::null:
      if (auto e = scalar_reads(v, type)) return e;
      shown = "null";
      break;
  }
  reason = "invalid type: " + shown + ", expected " + std::string(expected);
  return SUCCESS;
}

// A string value, or the reason another value is refused.
error_code read_string(od::value v, std::size_t depth, std::string& out, std::string& reason) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  reason.clear();
  if (type != od::json_type::string) return mismatch(v, type, depth, "a string", reason);
  return text_of(v, out);
}

// The arguments of one command as the text is read. A key given twice counts with its last value, as in a
// JSON object; the refusal is decided once the whole text has been read, since a fault of the text anywhere
// comes before any argument's.
class ArgsReader {
 public:
  enum class Read { Done, NotAnObject, Unreadable };

  explicit ArgsReader(const CommandSpec& spec) : spec_(spec), slots_(spec.args.size()) {}

  Read read(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    const simdjson::padded_string padded(text);
    od::parser parser;
    od::document doc;
    if (parser.iterate(padded).get(doc)) return Read::Unreadable;
    od::json_type type;
    if (doc.type().get(type)) return Read::Unreadable;
    if (type != od::json_type::object) return Read::NotAnObject;
    od::object obj;
    if (doc.get_object().get(obj)) return Read::Unreadable;
    for (auto field : obj) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return Read::Unreadable;
      od::value v;
      if (field.value().get(v)) return Read::Unreadable;
      std::size_t i = 0;
      while (i < spec_.args.size() && spec_.args[i].key != key) ++i;
      if (i < slots_.size() ? read_slot(v, spec_.args[i].type, slots_[i]) : skip(v, 1)) return Read::Unreadable;
    }
    // Anything after the object's closing brace makes the text more than one value.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == SUCCESS) return Read::Unreadable;
    return Read::Done;
  }

  // The arguments, or the refusal of the first one in the table's order that cannot be read.
  Result<app::CommandArgs, std::string> take() && {
    app::CommandArgs args;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const ArgSpec& arg = spec_.args[i];
      Slot& slot = slots_[i];
      if (!slot.present) {
        if (arg.type == OptionalText) continue;
        return Err{shell::invalid_args_text(arg.key, spec_.name, missing_key(arg.key))};
      }
      if (!slot.reason.empty()) return Err{shell::invalid_args_text(arg.key, spec_.name, slot.reason)};
      args.set(arg.key, std::move(slot.value));
    }
    // Each entry of an export names its keys once; only then are all the entries' checks through.
    if (!duplicate_.empty())
      for (const ArgSpec& arg : spec_.args)
        if (arg.type == ExportFiles)
          return Err{shell::invalid_args_text(arg.key, spec_.name, base::format("duplicate field `{}`", duplicate_))};
    return args;
  }

  std::string missing_key(std::string_view key) const {
    return base::format("command {} missing required key {}", spec_.name, key);
  }

 private:
  struct Slot {
    bool present = false;
    std::string reason;  // why its value cannot be read; empty when it can
    Value value;
  };

  error_code read_slot(od::value v, ArgType type, Slot& slot) {
    constexpr std::size_t depth = 1;  // a value's own first level: the arguments' object is not counted
    slot.present = true;
    slot.reason.clear();
    slot.value = nullptr;
    od::json_type json_type;
    if (auto e = v.type().get(json_type)) return e;
    switch (type) {
      case Text:
      case OptionalText:
        if (json_type == od::json_type::string) {
          std::string s;
          if (auto e = text_of(v, s)) return e;
          slot.value = std::move(s);
          return SUCCESS;
        }
        if (json_type == od::json_type::null && type == OptionalText) return scalar_reads(v, json_type);
        return mismatch(v, json_type, depth, "a string", slot.reason);
      case Bool:
        if (json_type != od::json_type::boolean) return mismatch(v, json_type, depth, "a boolean", slot.reason);
        if (auto e = scalar_reads(v, json_type)) return e;
        slot.value = base::trim_json_space(v.raw_json_token()) == "true";
        return SUCCESS;
      case TextList: return read_texts(v, json_type, depth, slot);
      case ExportFiles: return read_files(v, json_type, depth, slot);
    }
    return skip(v, depth);
  }

  // A list of text; the first item that is not one is the reason.
  static error_code read_texts(od::value v, od::json_type type, std::size_t depth, Slot& slot) {
    if (type != od::json_type::array) return mismatch(v, type, depth, "a sequence", slot.reason);
    if (depth > shell::kMaxArgsDepth) return kTooDeep;
    std::vector<std::string> texts;
    od::array arr;
    if (auto e = v.get_array().get(arr)) return e;
    for (auto element : arr) {
      od::value item;
      if (auto e = element.get(item)) return e;
      if (!slot.reason.empty()) {
        if (auto e = skip(item, depth + 1)) return e;
        continue;
      }
      std::string text;
      if (auto e = read_string(item, depth + 1, text, slot.reason)) return e;
      texts.push_back(std::move(text));
    }
    if (slot.reason.empty()) slot.value = std::move(texts);
    return SUCCESS;
  }

  // The export's list of files; the first entry that cannot be read gives the reason.
  error_code read_files(od::value v, od::json_type type, std::size_t depth, Slot& slot) {
    if (type != od::json_type::array) return mismatch(v, type, depth, "a sequence", slot.reason);
    if (depth > shell::kMaxArgsDepth) return kTooDeep;
    std::vector<ExportFileArg> files;
    od::array arr;
    if (auto e = v.get_array().get(arr)) return e;
    for (auto element : arr) {
      od::value entry;
      if (auto e = element.get(entry)) return e;
      ExportFileArg file;
      std::string reason;
      // Entries after a refused one are still read through: their duplicate keys and the text's faults count.
      if (auto e = read_file(entry, depth + 1, file, reason)) return e;
      if (!slot.reason.empty()) continue;
      if (!reason.empty()) {
        slot.reason = std::move(reason);
        files.clear();
        continue;
      }
      files.push_back(std::move(file));
    }
    if (slot.reason.empty()) slot.value = std::move(files);
    return SUCCESS;
  }

  // One ExportFile: {"relPath", "contents"} in any order, or [relPath, contents].
  error_code read_file(od::value v, std::size_t depth, ExportFileArg& out, std::string& reason) {
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    if (type == od::json_type::array) {
      if (depth > shell::kMaxArgsDepth) return kTooDeep;
      std::string path_reason, contents_reason;
      std::size_t count = 0;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto element : arr) {
        od::value item;
        if (auto e = element.get(item)) return e;
        error_code e = count == 0   ? read_string(item, depth + 1, out.rel_path, path_reason)
                       : count == 1 ? read_contents(item, depth + 1, out, contents_reason)
                                    : skip(item, depth + 1);
        if (e) return e;
        ++count;
      }
      if (count != 2) reason = base::format("invalid length {}, expected struct ExportFile with 2 elements", count);
      else reason = !path_reason.empty() ? path_reason : contents_reason;
      return SUCCESS;
    }
    if (type != od::json_type::object) return mismatch(v, type, depth, "struct ExportFile", reason);
    if (depth > shell::kMaxArgsDepth) return kTooDeep;
    bool has_path = false, has_contents = false;
    std::string path_reason, contents_reason;
    od::object obj;
    if (auto e = v.get_object().get(obj)) return e;
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      od::value child;
      if (auto e = field.value().get(child)) return e;
      const bool is_path = key == "relPath", is_contents = key == "contents";
      if (is_path || is_contents) {
        bool& seen = is_path ? has_path : has_contents;
        if (seen && duplicate_.empty()) duplicate_ = key;
        seen = true;
      }
      error_code e = is_path       ? read_string(child, depth + 1, out.rel_path, path_reason)
                     : is_contents ? read_contents(child, depth + 1, out, contents_reason)
                                   : skip(child, depth + 1);
      if (e) return e;
    }
    if (!has_path) reason = "missing field `relPath`";
    else if (!path_reason.empty()) reason = std::move(path_reason);
    else if (!has_contents) reason = "missing field `contents`";
    else reason = std::move(contents_reason);
    return SUCCESS;
  }

  // The kind of ExportContents: the text "text" or "base64".
  static error_code read_kind(od::value v, std::size_t depth, ExportFileArg::Kind& kind, std::string& reason) {
    std::string text;
    if (auto e = read_string(v, depth, text, reason)) return e;
    if (!reason.empty()) return SUCCESS;
    if (text == "text") kind = ExportFileArg::Kind::Text;
    else if (text == "base64") kind = ExportFileArg::Kind::Base64;
    else reason = "unknown variant " + shell::json_quote(text) + ", expected `text` or `base64`";
    return SUCCESS;
  }

  // ExportContents: {"kind", and the kind's own key "text" or "base64"} or [kind, text].
  static error_code read_contents(od::value v, std::size_t depth, ExportFileArg& out, std::string& reason) {
    reason.clear();
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    if (type == od::json_type::array) {
      if (depth > shell::kMaxArgsDepth) return kTooDeep;
      std::string kind_reason, body_reason;
      std::size_t count = 0;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto element : arr) {
        od::value item;
        if (auto e = element.get(item)) return e;
        error_code e = count == 0   ? read_kind(item, depth + 1, out.kind, kind_reason)
                       : count == 1 ? read_string(item, depth + 1, out.body, body_reason)
                                    : skip(item, depth + 1);
        if (e) return e;
        ++count;
      }
      if (count != 2) reason = base::format("invalid length {}, expected tuple variant", count);
      else reason = !kind_reason.empty() ? kind_reason : body_reason;
      return SUCCESS;
    }
    if (type != od::json_type::object) return mismatch(v, type, depth, "internally tagged enum ExportContents", reason);
    if (depth > shell::kMaxArgsDepth) return kTooDeep;
    struct Body {
      bool seen = false;
      std::string text, reason;
    } text_body, base64_body;
    bool has_kind = false;
    std::string kind_reason;
    od::object obj;
    if (auto e = v.get_object().get(obj)) return e;
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      od::value child;
      if (auto e = field.value().get(child)) return e;
      error_code e = SUCCESS;
      if (key == "kind") {
        has_kind = true;
        e = read_kind(child, depth + 1, out.kind, kind_reason);
      } else if (key == "text" || key == "base64") {
        Body& body = key == "text" ? text_body : base64_body;
        body.seen = true;
        e = read_string(child, depth + 1, body.text, body.reason);
      } else {
        e = skip(child, depth + 1);
      }
      if (e) return e;
    }
    if (!has_kind) {
      reason = "missing field `kind`";
    } else if (!kind_reason.empty()) {
      reason = std::move(kind_reason);
    } else {
      const bool base64 = out.kind == ExportFileArg::Kind::Base64;
      Body& body = base64 ? base64_body : text_body;
      if (!body.seen) reason = base::format("missing field `{}`", base64 ? "base64" : "text");
      else if (!body.reason.empty()) reason = std::move(body.reason);
      else out.body = std::move(body.text);
    }
    return SUCCESS;
  }

  const CommandSpec& spec_;
  std::vector<Slot> slots_;
  std::string duplicate_;  // the first ExportFile key an entry names twice
};

// The task of one call: decoding the arguments, then the command. Answering is its last step, so the worker
// is free the moment the answer is on its way.
asio::awaitable<void> run_task(const CommandSpec* spec, CommandCall call) {
  app::Outcome outcome;
  auto args = decode_args(*spec, call.args_json, call.raw_bytes);
  std::string().swap(call.args_json);  // a large export's text is not held while it runs
  if (!args) {
    outcome = app::Outcome::rejected(json(std::move(args).error()));
  } else {
    try {
      app::CommandInput input;
      input.services = std::move(call.services);
      if (!spec->answer_channel_only) {
        input.app = std::move(call.app);
        input.args = std::move(*args);
      }
      outcome = co_await spec->handler(std::move(input));
    } catch (const std::exception& e) {
      outcome =
          app::Outcome::rejected(json(base::format("The command {} failed unexpectedly: {}", spec->name, e.what())));
    }
  }
  call.responder(std::move(outcome));
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : kCommands)
    if (spec.name == name) return &spec;
  return nullptr;
}

Result<app::CommandArgs, std::string> decode_args(const CommandSpec& spec, std::string_view args_json,
                                                   bool raw_bytes) {
  // A command that reads no key ignores whatever arrives.
  if (spec.answer_channel_only || spec.args.empty()) return app::CommandArgs{};
  const ArgSpec& first = spec.args.front();
  if (raw_bytes)
    return Err{shell::invalid_args_text(
        first.key, spec.name,
        base::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
                     first.key))};
  ArgsReader reader(spec);
  const ArgsReader::Read read = reader.read(args_json);
  if (read == ArgsReader::Read::Done) return std::move(reader).take();
  // Text that cannot be read fails the first argument, or the one under which the fault lies, worded as the
  // shell's reader words it; text that reads but is not an object lacks every key.
  auto decoded = shell::decode_call_args(args_json);
  if (!decoded)
    return Err{shell::invalid_args_text(decoded.error().key.value_or(std::string(first.key)), spec.name,
                                        decoded.error().reason)};
  if (read == ArgsReader::Read::NotAnObject)
    return Err{shell::invalid_args_text(first.key, spec.name, reader.missing_key(first.key))};
  return Err{shell::invalid_args_text(first.key, spec.name, "the arguments could not be read")};
}

bool dispatch_command(CommandCall call) {
  const CommandSpec* spec = find_command(call.command);
  if (spec == nullptr) return false;
  // The arguments are decoded inside the task, after the dispatcher has returned.
  runtime::spawn(run_task(spec, std::move(call)));
  return true;
}

}  // namespace tw::host
