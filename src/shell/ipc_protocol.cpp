#include "shell/ipc_protocol.h"

#include <cctype>
#include <charconv>

#include "base/format.h"

namespace tw::shell {

using json = nlohmann::json;

std::string json_quote(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<IncomingCall, std::string> parse_call_message(std::string_view text, std::string_view token) {
  const std::size_t line_break = text.find('\n');
  const std::string_view envelope = text.substr(0, line_break);
  json message = json::parse(envelope, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return Err{std::string("The IPC message is not a JSON object.")};
  auto t = message.find("t");
  if (t == message.end() || !t->is_string() || t->get_ref<const std::string&>() != token)
    return Err{std::string("The IPC message did not come from the shell's bridge.")};
  auto c = message.find("c");
  if (c == message.end() || !c->is_string()) return Err{std::string("The IPC message names no command.")};
  IncomingCall call;
  call.command = std::move(c->get_ref<std::string&>());
  if (line_break != std::string_view::npos) call.args_json = std::string(text.substr(line_break + 1));
  if (auto r = message.find("r"); r != message.end() && r->is_boolean()) call.raw_bytes = r->get<bool>();
  return call;
}

Result<json, std::string> decode_call_args(std::string_view command, std::string_view args_json) {
  json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return Err{base::format("The arguments of {} are not valid JSON.", command)};
  return args;
}

std::string encode_answer(bool ok, std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size() + 1);
  out.push_back(ok ? '1' : '0');
  out.append(json_text);
  return out;
}

std::string event_argument(std::string_view event, std::uint64_t event_id, std::string_view payload_json) {
  std::string out = "{\"event\":";
  out += json_quote(event);
  out += ",\"id\":";
  out += std::to_string(event_id);
  out += ",\"payload\":";
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += '}';
  return out;
}

std::optional<std::uint64_t> parse_channel(const json& value) {
  constexpr std::string_view prefix = "__tw_channel__:";
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::uint64_t id = 0;
  const char* first = s.data() + prefix.size();
  const char* last = s.data() + s.size();
  auto [end, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || end != last) return std::nullopt;
  return id;
}

void ScriptBatch::add(std::uint64_t callback_id, std::string_view arg_json) {
  text_ += count_ == 0 ? "__TW_IPC__.run([[" : ",[";
  text_ += std::to_string(callback_id);
  text_ += ',';
  text_ += arg_json;
  text_ += ']';
  ++count_;
}

std::string ScriptBatch::take() {
  std::string out = std::move(text_);
  if (count_ > 0) out += "])";
  text_.clear();
  count_ = 0;
  return out;
}

std::string origin_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char ch : url.substr(0, colon))
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) return {};
  if (url.substr(colon, 3) != "://") return {};
  const auto host_start = colon + 3;
  const auto host_end = url.find_first_of("/?#", host_start);
  std::string_view authority = url.substr(host_start, host_end == std::string_view::npos ? url.npos : host_end - host_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  std::string out(url.substr(0, colon));
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  out += "://";
  out += authority;
  return out;
}

}  // namespace tw::shell
