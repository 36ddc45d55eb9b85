#include "host/dispatcher.h"

#include <array>

#include "base/format.h"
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

// How a JSON value is named in a type mismatch.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string mismatch(const json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The reason one ExportContents cannot be read, or empty: {"kind", "<kind>": text} or [kind, text].
std::string check_export_contents(const json& contents) {
  auto known = [](const json& kind) -> std::string {
    if (!kind.is_string()) return mismatch(kind, "a string");
    const std::string k = kind.get<std::string>();
    if (k != "text" && k != "base64")
      return "unknown variant " + kind.dump(-1, ' ', false, json::error_handler_t::replace) +
             ", expected `text` or `base64`";
    return {};
  };
  if (contents.is_array()) {
    if (contents.size() != 2) return "invalid length " + std::to_string(contents.size()) + ", expected tuple variant";
    if (auto bad = known(contents[0]); !bad.empty()) return bad;
    return contents[1].is_string() ? std::string() : mismatch(contents[1], "a string");
  }
  if (!contents.is_object()) return mismatch(contents, "internally tagged enum ExportContents");
  auto kind = contents.find("kind");
  if (kind == contents.end()) return "missing field `kind`";
  if (auto bad = known(*kind); !bad.empty()) return bad;
  const std::string k = kind->get<std::string>();
  auto body = contents.find(k);
  if (body == contents.end()) return "missing field `" + k + "`";
  return body->is_string() ? std::string() : mismatch(*body, "a string");
}

// The reason an export file list cannot be read, or empty. An entry is {"relPath", "contents"} or
// [relPath, contents].
std::string check_export_files(const json& files) {
  if (!files.is_array()) return mismatch(files, "a sequence");
  for (const json& f : files) {
    if (f.is_array()) {
      if (f.size() != 2) return "invalid length " + std::to_string(f.size()) + ", expected struct ExportFile with 2 elements";
      if (!f[0].is_string()) return mismatch(f[0], "a string");
      if (auto bad = check_export_contents(f[1]); !bad.empty()) return bad;
      continue;
    }
    if (!f.is_object()) return mismatch(f, "struct ExportFile");
    auto rel = f.find("relPath");
    if (rel == f.end()) return "missing field `relPath`";
    if (!rel->is_string()) return mismatch(*rel, "a string");
    auto contents = f.find("contents");
    if (contents == f.end()) return "missing field `contents`";
    if (auto bad = check_export_contents(*contents); !bad.empty()) return bad;
  }
  return {};
}

// The one ExportFile key that appears twice in an entry of the "files" list, read from the text as sent (the
// decoded object keeps only the last of duplicates), or empty.
std::string duplicate_export_file_key(std::string_view args_json) {
  struct Frame {
    bool object = false;
    bool files = false;  // the "files" list of the arguments
    bool entry = false;  // one ExportFile in it
    std::string key;
    bool rel_path = false, contents = false;
  };
  struct Reader {
    std::vector<Frame> stack;
    std::string duplicate;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) {
      Frame f;
      f.object = true;
      f.entry = stack.size() == 2 && stack[1].files;
      stack.push_back(std::move(f));
      return true;
    }
    bool key(std::string& k) {
      Frame& f = stack.back();
      f.key = k;
      if (f.entry && (k == "relPath" || k == "contents")) {
        bool& seen = k == "relPath" ? f.rel_path : f.contents;
        if (seen) {
          duplicate = k;
          return false;
        }
        seen = true;
      }
      return true;
    }
    bool end_object() {
      stack.pop_back();
      return true;
    }
    bool start_array(std::size_t) {
      Frame f;
      f.files = stack.size() == 1 && stack[0].object && stack[0].key == "files";
      stack.push_back(std::move(f));
      return true;
    }
    bool end_array() {
      stack.pop_back();
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  } reader;
  json::sax_parse(args_json, &reader, json::input_format_t::json, /*strict=*/true);
  return reader.duplicate;
}

std::string check_value(const json& v, ArgType type) {
  switch (type) {
    case Text: return v.is_string() ? std::string() : mismatch(v, "a string");
    case OptionalText: return v.is_string() || v.is_null() ? std::string() : mismatch(v, "a string");
    case Bool: return v.is_boolean() ? std::string() : mismatch(v, "a boolean");
    case TextList:
      if (!v.is_array()) return mismatch(v, "a sequence");
      for (const json& item : v)
        if (!item.is_string()) return mismatch(item, "a string");
      return {};
    case ExportFiles: return check_export_files(v);
  }
  return {};
}

// The task of one call: decoding and checking the arguments, then the command. Answering is its last step, so
// the worker is free the moment the answer is on its way.
asio::awaitable<void> run_task(const CommandSpec* spec, CommandCall call) {
  app::Outcome outcome;
  json args = json::object();
  std::optional<std::string> refusal;
  // A command that reads no key ignores whatever text arrives; a bytes payload is refused as such.
  if (!spec->answer_channel_only && !spec->args.empty() && !call.raw_bytes) {
    auto decoded = shell::decode_call_args(call.args_json);
    if (decoded) args = std::move(*decoded);
    // Text that cannot be read fails the first argument read, or the one under which the fault lies.
    else refusal = shell::invalid_args_text(decoded.error().key.value_or(std::string(spec->args.front().key)),
                                            spec->name, decoded.error().reason);
  }
  if (!refusal) refusal = check_args(*spec, args, call.raw_bytes);
  // Each entry of an export names its keys once; the decoded tree keeps only the last of a repeated key.
  if (!refusal && !call.raw_bytes)
    for (const ArgSpec& arg : spec->args)
      if (arg.type == ExportFiles)
        if (const std::string key = duplicate_export_file_key(call.args_json); !key.empty())
          refusal = shell::invalid_args_text(arg.key, spec->name, base::format("duplicate field `{}`", key));
  if (refusal) {
    outcome = app::Outcome::rejected(json(*refusal));
  } else {
    try {
      app::CommandInput input;
      input.services = std::move(call.services);
      if (!spec->answer_channel_only) {
        input.app = std::move(call.app);
        input.args = std::move(args);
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

std::optional<std::string> check_args(const CommandSpec& spec, const json& args, bool raw_bytes) {
  if (spec.answer_channel_only) return std::nullopt;
  for (const ArgSpec& arg : spec.args) {
    std::string reason;
    if (raw_bytes) {
      reason = base::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
                            arg.key);
    } else if (!args.is_object() || !args.contains(arg.key)) {
      if (arg.type == OptionalText && args.is_object()) continue;
      reason = base::format("command {} missing required key {}", spec.name, arg.key);
    } else {
      reason = check_value(args.at(arg.key), arg.type);
    }
    if (!reason.empty()) return shell::invalid_args_text(arg.key, spec.name, reason);
  }
  return std::nullopt;
}

bool dispatch_command(CommandCall call) {
  const CommandSpec* spec = find_command(call.command);
  if (spec == nullptr) return false;
  // The arguments are checked inside the task, after the dispatcher has returned.
  runtime::spawn(run_task(spec, std::move(call)));
  return true;
}

}  // namespace tw::host
