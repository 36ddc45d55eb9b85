#include "shell/ipc_protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "app/url.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/text.h"

namespace tw::shell {

using json = nlohmann::json;

namespace {

// A text of the envelope as JSON.stringify writes it, `"…"` after `key`, when it holds no escape and no control
// character; the rest of `in` follows it.
std::optional<std::string_view> plain_text_after(std::string_view key, std::string_view& in) {
  if (!in.starts_with(key)) return std::nullopt;
  const std::size_t end = in.find('"', key.size());
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = in.substr(key.size(), end - key.size());
  if (std::any_of(value.begin(), value.end(), [](char ch) { return ch == '\\' || static_cast<unsigned char>(ch) < 0x20; }) ||
      !base::is_valid_utf8(value))
    return std::nullopt;
  in.remove_prefix(end + 1);
  return value;
}

// The envelope of a call exactly as the bridge writes it, {"t":"…","c":"…","r":false}, read without building a
// JSON tree, which took most of the time of reading a call. Any other text is left to the JSON reader.
std::optional<Envelope> read_bridge_call(std::string_view head) {
  std::string_view in = head;
  const auto token = plain_text_after(R"({"t":")", in);
  const auto command = token ? plain_text_after(R"(,"c":")", in) : std::nullopt;
  if (!command) return std::nullopt;
  Envelope envelope;
  IncomingCall& call = envelope.call.emplace();
  if (in == R"(,"r":true})") call.raw_bytes = true;
  else if (in != R"(,"r":false})") return std::nullopt;
  envelope.token = *token;
  call.command = *command;
  return envelope;
}

}  // namespace

Result<Envelope, std::string> read_envelope(std::string_view text) {
  const std::size_t line_break = text.find('\n');
  if (auto plain = read_bridge_call(text.substr(0, line_break))) {
    if (line_break != std::string_view::npos) plain->call->args_json = std::string(text.substr(line_break + 1));
    return std::move(*plain);
  }
  json message = json::parse(text.substr(0, line_break), nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return Err{std::string("The IPC message is not a JSON object.")};
  Envelope envelope;
  if (auto t = message.find("t"); t != message.end() && t->is_string())
    envelope.token = std::move(t->get_ref<std::string&>());
  if (auto h = message.find("h"); h != message.end() && h->is_string())
    envelope.hello = std::move(h->get_ref<std::string&>());
  if (auto c = message.find("c"); c != message.end() && c->is_string()) {
    IncomingCall& call = envelope.call.emplace();
    call.command = std::move(c->get_ref<std::string&>());
    if (line_break != std::string_view::npos) call.args_json = std::string(text.substr(line_break + 1));
    if (auto r = message.find("r"); r != message.end() && r->is_boolean()) call.raw_bytes = r->get<bool>();
  }
  return envelope;
}

Result<IncomingCall, std::string> parse_call_message(std::string_view text, std::string_view token) {
  auto envelope = read_envelope(text);
  if (!envelope) return Err{std::move(envelope).error()};
  if (envelope->token.empty() || envelope->token != token)
    return Err{std::string("The IPC message did not come from the shell's bridge.")};
  if (!envelope->call) return Err{std::string("The IPC message names no command.")};
  return std::move(*envelope->call);
}

namespace {

// The reader's own events build the value as it would; this adds the depth bound and notes where a fault lies.
class BoundedArgsReader final : public nlohmann::json_sax<json> {
 public:
  explicit BoundedArgsReader(json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() override { return scalar(dom_.null()); }
  bool boolean(bool v) override { return scalar(dom_.boolean(v)); }
  bool number_integer(number_integer_t v) override { return scalar(dom_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(dom_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override { return scalar(dom_.number_float(v, s)); }
  bool string(string_t& v) override { return scalar(dom_.string(v)); }
  bool binary(binary_t& v) override { return scalar(dom_.binary(v)); }
  bool start_object(std::size_t n) override { return enter() && dom_.start_object(n); }
  bool end_object() override { return leave(dom_.end_object()); }
  bool start_array(std::size_t n) override { return enter() && dom_.start_array(n); }
  bool end_array() override { return leave(dom_.end_array()); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return dom_.key(k);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Without the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const std::size_t tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != what.npos)
      what.remove_prefix(tag_end + 2);
    fault_ = ArgsFault{std::string(what), key_};
    return false;
  }

  const std::optional<ArgsFault>& fault() const { return fault_; }

 private:
  bool enter() {
    if (++depth_ <= base::kMaxArgsDepth + 1) return true;  // the arguments' own object is the first level
    fault_ = ArgsFault{base::format("the value is nested deeper than {} levels", base::kMaxArgsDepth), key_};
    return false;
  }
  bool leave(bool ok) {
    --depth_;
    return scalar(ok);
  }
  // A value has ended: one directly under the top level ends its member.
  bool scalar(bool ok) {
    if (depth_ == 1) key_.reset();
    return ok;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::optional<std::string> key_;
  std::optional<ArgsFault> fault_;
};

}  // namespace

Result<json, ArgsFault> decode_call_args(std::string_view args_json) {
  json args;
  BoundedArgsReader reader(args);
  const bool read = json::sax_parse(args_json, &reader);
  if (reader.fault()) return Err{*reader.fault()};
  if (!read) return Err{ArgsFault{"the arguments could not be read", std::nullopt}};
  return args;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return base::format("invalid args `{}` for command `{}`: {}", key, command, reason);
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
  out += base::json_quote(event);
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
  text_ += count_ == 0 ? "[" : ",[";
  text_ += std::to_string(callback_id);
  text_ += ',';
  text_ += arg_json;
  text_ += ']';
  ++count_;
}

std::string ScriptBatch::take(std::string_view document_token) {
  std::string out;
  if (count_ > 0) {
    // One call of one JSON value, which the engine reads as data without compiling a script.
    out.reserve(text_.size() + document_token.size() + 16);
    out += "__TW_IPC_";
    out += document_token;
    out += "([";
    out += text_;
    out += "])";
  }
  text_.clear();
  count_ = 0;
  return out;
}

bool is_document_token(std::string_view token) {
  return token.size() >= 32 &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string origin_of(std::string_view url) {
  // As written, but for the case of letters: libcurl would refuse or rewrite hosts that the page's URL may carry,
  // and a host that differs in anything else (a percent escape, a trailing dot, a port) is another origin.
  const auto written = app::split_written_url(url);
  if (!written || written->scheme.empty() || written->server.empty()) return {};
  for (char ch : written->scheme)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) return {};
  return base::ascii_lower(std::string(written->scheme) + "://" + std::string(written->server));
}

std::optional<std::string> url_in_origin(std::string_view url, std::string_view origin) {
  if (origin.empty() || origin_of(url) != origin) return std::nullopt;
  return std::string(origin) + std::string(app::split_written_url(url)->rest);
}

}  // namespace tw::shell
