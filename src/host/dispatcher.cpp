#include "host/dispatcher.h"

#include <simdjson.h>

#include <array>

#include "base/format.h"
#include "base/json_walk.h"
#include "commands/brief_interview/brief_interview_commands.h"
#include "commands/documents/documents_commands.h"
#include "commands/export/export_args.h"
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
constexpr ArgSpec kExport[] = {{"destDir", Text}, {"files", Shaped, commands::brief_export::read_export_files}};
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
// the command's table (a family's own shape through the family's reader). Every value is read through, those
// of keys no command reads included, so the text is refused exactly when a JSON reader refuses it; the
// refusal's own wording then comes from the shell's reader, whose texts the page has always been given.

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;
using Value = app::CommandArgs::Value;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // the reader skips one before the text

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
    const error_code walked = base::each_member(obj, [this](std::string_view key, od::value v) {
      std::size_t i = 0;
      while (i < spec_.args.size() && spec_.args[i].key != key) ++i;
      return i < slots_.size() ? read_slot(v, spec_.args[i], slots_[i]) : base::skip_arg(v, 1);
    });
    if (walked) return Read::Unreadable;
    // Anything after the object's closing brace makes the text more than one value.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == SUCCESS) return Read::Unreadable;
    return Read::Done;
  }

  // The arguments, or the refusal of the first one in the table's order that cannot be read; a late reason
  // (a family's shape) only once all of them read.
  Result<app::CommandArgs, std::string> take() && {
    app::CommandArgs args;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const ArgSpec& arg = spec_.args[i];
      Slot& slot = slots_[i];
      if (!slot.present) {
        if (arg.type == OptionalText) continue;
        return Err{shell::invalid_args_text(arg.key, spec_.name, missing_key(arg.key))};
      }
      if (!slot.shape.reason.empty()) return Err{shell::invalid_args_text(arg.key, spec_.name, slot.shape.reason)};
      if (arg.type == Shaped) args.set(arg.key, app::ShapedArg(std::move(slot.shape.value)));
      else args.set(arg.key, std::move(slot.value));
    }
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (!slots_[i].shape.late_reason.empty())
        return Err{shell::invalid_args_text(spec_.args[i].key, spec_.name, slots_[i].shape.late_reason)};
    return args;
  }

  std::string missing_key(std::string_view key) const {
    return base::format("command {} missing required key {}", spec_.name, key);
  }

 private:
  struct Slot {
    bool present = false;
    Value value;
    base::ShapeReading shape;  // its reason (why the value cannot be read) for every type; the rest for Shaped
  };

  static error_code read_slot(od::value v, const ArgSpec& arg, Slot& slot) {
    constexpr std::size_t depth = 1;  // a value's own first level: the arguments' object is not counted
    slot.present = true;
    slot.shape.reason.clear();
    slot.shape.value.reset();
    slot.value = nullptr;
    std::string& reason = slot.shape.reason;
    od::json_type json_type;
    if (auto e = v.type().get(json_type)) return e;
    switch (arg.type) {
      case Text:
      case OptionalText:
        if (json_type == od::json_type::string) {
          std::string s;
          if (auto e = base::read_text(v, s)) return e;
          slot.value = std::move(s);
          return SUCCESS;
        }
        if (json_type == od::json_type::null && arg.type == OptionalText) return base::read_arg_scalar(v, json_type);
        return base::mismatch(v, json_type, depth, "a string", reason);
      case Bool:
        if (json_type != od::json_type::boolean) return base::mismatch(v, json_type, depth, "a boolean", reason);
        if (auto e = base::read_arg_scalar(v, json_type)) return e;
        slot.value = base::trim_json_space(v.raw_json_token()) == "true";
        return SUCCESS;
      case TextList: return read_texts(v, json_type, depth, slot);
      case Shaped: return arg.read_shape(v, json_type, depth, slot.shape);
    }
    return base::skip_arg(v, depth);
  }

  // A list of text; the first item that is not one is the reason.
  static error_code read_texts(od::value v, od::json_type type, std::size_t depth, Slot& slot) {
    std::string& reason = slot.shape.reason;
    if (type != od::json_type::array) return base::mismatch(v, type, depth, "a sequence", reason);
    if (depth > base::kMaxArgsDepth) return simdjson::DEPTH_ERROR;
    std::vector<std::string> texts;
    od::array arr;
    if (auto e = v.get_array().get(arr)) return e;
    const error_code walked = base::each_element(arr, [&](od::value item) {
      if (!reason.empty()) return base::skip_arg(item, depth + 1);
      std::string text;
      if (auto e = base::read_string(item, depth + 1, text, reason)) return e;
      texts.push_back(std::move(text));
      return SUCCESS;
    });
    if (walked) return walked;
    if (reason.empty()) slot.value = std::move(texts);
    return SUCCESS;
  }

  const CommandSpec& spec_;
  std::vector<Slot> slots_;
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
