#pragma once
// The wire forms between the page's bridge script and the shell: pure text, no window needed.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::shell {

// One call as the bridge posts it: the envelope {"t": token, "c": command, "r": raw-bytes flag}, a line break,
// and the arguments' JSON text, which is left undecoded here.
struct IncomingCall {
  std::string command;
  std::string args_json = "{}";
  bool raw_bytes = false;  // the arguments are then the bytes as an array of numbers
};

// A message as the shell reads it before trusting it: the token it bears, and either a document's own token,
// announced once as the document starts ({"t": shell token, "h": document token}), or a call.
struct Envelope {
  std::string token;                 // empty when the message bears none
  std::optional<std::string> hello;  // the announced document token
  std::optional<IncomingCall> call;  // when the message names a command
};

Result<Envelope, std::string> read_envelope(std::string_view text);

// A document token as the bridge makes it: at least 32 lower-case hex digits, so that it can name the runner.
bool is_document_token(std::string_view token);

// A call bearing exactly this token.
Result<IncomingCall, std::string> parse_call_message(std::string_view text, std::string_view token);

// Why an argument text cannot be decoded: the JSON reader's description, and the top-level key under whose value
// the fault lies (none when it lies outside every member).
struct ArgsFault {
  std::string reason;
  std::optional<std::string> key;
};

// The arguments of a call decoded, without recursion and at most base::kMaxArgsDepth deep.
Result<nlohmann::json, ArgsFault> decode_call_args(std::string_view args_json);

// The refusal of arguments that cannot be read: "invalid args `key` for command `command`: reason".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// The bridge's answer form: "1" + JSON for a resolved call, "0" + JSON for a rejected one.
std::string encode_answer(bool ok, std::string_view json_text);

// The argument a page event listener receives: {"event": name, "id": registration, "payload": value}.
std::string event_argument(std::string_view event, std::uint64_t event_id, std::string_view payload_json);

// A channel as the bridge serialises it into arguments: "__tw_channel__:<callback id>".
std::optional<std::uint64_t> parse_channel(const nlohmann::json& value);

// Callback invocations gathered into one script for one document: __TW_IPC_<token>([[id,arg],...]), a call of
// the runner the bridge keeps under a name made of that document's own token, which no other document has.
class ScriptBatch {
 public:
  void add(std::uint64_t callback_id, std::string_view arg_json);
  bool empty() const { return count_ == 0; }
  std::size_t size_bytes() const { return text_.size(); }
  std::size_t count() const { return count_; }
  // The script for the document with this token, leaving the batch empty.
  std::string take(std::string_view document_token);

 private:
  std::string text_;
  std::size_t count_ = 0;
};

// "scheme://host[:port]" of an absolute URL, scheme and host in lower case as the web compares them, or empty
// when it has none.
std::string origin_of(std::string_view url);

// The URL with its origin spelt as `origin` (a result of origin_of) when it is of that origin, such as
// "tw://LocalHost/a?b" for "tw://localhost"; none when it is of another.
std::optional<std::string> url_in_origin(std::string_view url, std::string_view origin);

}  // namespace tw::shell
