// The page's call envelope: only a message carrying the bridge's token names a command, and the arguments are
// the text after the first line break, untouched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fuzz_check.h"
#include "shell/ipc_protocol.h"

using tw::shell::parse_call_message;

namespace {

constexpr std::string_view kToken = "bridge-token-7f3a";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t line_break = text.find('\n');

  const auto call = parse_call_message(text, kToken);
  if (call.ok()) {
    const nlohmann::json envelope = nlohmann::json::parse(text.substr(0, line_break), nullptr, false);
    FUZZ_CHECK(envelope.is_object() && envelope.value("t", std::string()) == kToken);
    FUZZ_CHECK(envelope["c"].is_string() && envelope["c"].get<std::string>() == call->command);
    FUZZ_CHECK(call->args_json == (line_break == std::string_view::npos ? "{}" : text.substr(line_break + 1)));
    // The same envelope under any other token is refused.
    FUZZ_CHECK(!parse_call_message(text, "another-token").ok());
  } else {
    FUZZ_CHECK(!call.error().empty());
  }

  // The envelope as the shell reads it first: the announced document token only where "h" is text, and a call
  // only where "c" is.
  if (const auto envelope = tw::shell::read_envelope(text); envelope.ok()) {
    const nlohmann::json head = nlohmann::json::parse(text.substr(0, line_break), nullptr, false);
    FUZZ_CHECK(head.is_object());
    FUZZ_CHECK(envelope->hello.has_value() == (head.contains("h") && head["h"].is_string()));
    FUZZ_CHECK(envelope->call.has_value() == (head.contains("c") && head["c"].is_string()));
    FUZZ_CHECK(envelope->token == (head.contains("t") && head["t"].is_string() ? head["t"].get<std::string>() : ""));
  }

  // Any command name and arguments, sent the way the bridge sends them, come through exactly.
  const std::string command = tw::base::lossy_utf8(text.substr(0, line_break));
  const std::string args(line_break == std::string_view::npos ? std::string_view() : text.substr(line_break + 1));
  const std::string sent = nlohmann::json{{"t", kToken}, {"c", command}, {"r", true}}.dump() + "\n" + args;
  const auto echoed = parse_call_message(sent, kToken);
  FUZZ_CHECK(echoed.ok() && echoed->command == command && echoed->args_json == args && echoed->raw_bytes);
  return 0;
}
