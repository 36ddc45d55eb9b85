// Incoming calls: the message handler, the routing of a call to the commands or a plug-in, and the event
// facility.
#include "shell/application_impl.h"

#include "base/format.h"
#include "base/json_text.h"

namespace tw::shell {

using json = nlohmann::json;

// Each message gets a reply state holding its own references to the WebKit reply and the script
// context, plus a call id from an atomic counter, so the Reply can still answer after this handler
// returns. Every exit below answers through that one Reply.
void Application::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply, WindowImpl* window) {
  auto state = std::make_shared<Reply::State>();
  state->impl = this;
  state->id = next_call.fetch_add(1);
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Reply answer(state);

  // Only text messages are parsed; any other value is rejected before the envelope is read.
  if (!jsc_value_is_string(value)) {
    answer.reject(base::json_quote("The IPC message is not text."));
    return;
  }
  char* text = jsc_value_to_string(value);
  auto envelope = read_envelope(text);
  g_free(text);
  if (!envelope) {
    answer.reject(base::json_quote(envelope.error()));
    return;
  }
  const std::string not_the_bridge = "The IPC message did not come from the shell's bridge.";
  if (envelope->hello) {
    // A document announces its token once, under the shell's token, which only the application's documents
    // carry; a second announcement would let another document take over.
    if (envelope->token != token || !window->doc_token.empty() || !is_document_token(*envelope->hello))
      return answer.reject(base::json_quote(not_the_bridge));
    window->doc_token = std::move(*envelope->hello);
    return answer.resolve("null");
  }
  // A message with no token is refused with the bridge sentence rather than the ACL sentence used
  // for a wrong token below.
  if (envelope->token.empty()) return answer.reject(base::json_quote(not_the_bridge));
  if (!envelope->call) return answer.reject(base::json_quote("The IPC message names no command."));
  IncomingCall& parsed = *envelope->call;
  // Judged by the document that sent it: only the document shown, and only one of the application's, has this
  // token. The view's address can already name the next document while the old one still runs.
  if (window->doc_token.empty() || envelope->token != window->doc_token)
    return answer.reject(base::json_quote(base::format("Command {} not allowed by ACL", parsed.command)));
  // The source comes from the window's current document state, not from the message, and window
  // and webview both carry the window's label.
  Call call;
  call.command = std::move(parsed.command);
  call.args_json = std::move(parsed.args_json);
  call.raw_bytes = parsed.raw_bytes;
  call.source.url = window->doc_url;
  call.source.local_page = window->doc_local;
  call.source.window = window->config.label;
  call.source.webview = window->config.label;
  call.source.document = window->doc;
  call.reply = answer;

  // Access is judged on the command name and that source before any routing, and a refusal's text
  // is sent back as a JSON string.
  if (auto allowed = context.check_access(call.command, call.source); !allowed) {
    answer.reject(base::json_quote(allowed.error()));
    return;
  }
  route(std::move(call));
}

// Commands starting with "plugin:" are split at the first '|' into name and operation:
// "plugin:event|listen" gives name "event" and op "listen", while "plugin:fs" gives name "fs" and
// an empty op. Only plug-in calls have their arguments decoded here; other commands reach the
// commands callback with args_json still as text.
void Application::Impl::route(Call call) {
  constexpr std::string_view kPrefix = "plugin:";
  // The command and reply are copied because call is moved into a handler below, and the not-found
  // sentences still need them.
  const std::string command = call.command;
  Reply reply = call.reply;
  if (std::string_view(command).substr(0, kPrefix.size()) == kPrefix) {
    const std::string_view rest = std::string_view(command).substr(kPrefix.size());
    const auto bar = rest.find('|');
    const std::string_view name = rest.substr(0, bar);
    const std::string_view op = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    auto args = decode_call_args(call.args_json);
    if (!args)
      return reply.reject(base::json_quote(invalid_args_text(args.error().key.value_or("args"), op, args.error().reason)));
    call.args = std::move(*args);
    // The built-in event facility is matched before the registered plug-ins, so a plug-in named
    // "event" is never reached.
    if (name == "event") return event_plugin(op, std::move(call));
    // The first plug-in with that name and a handler takes the call; one with an empty handle is
    // passed over.
    for (Plugin& p : plugins)
      if (p.name == name && p.handle) return p.handle(*self, op, std::move(call));
    reply.reject(base::json_quote(base::format("plugin {} not found", name)));
    return;
  }
  // An empty commands callback counts the same as one that returns false: the command is reported
  // as not found.
  if (!commands || !commands(std::move(call)))
    reply.reject(base::json_quote(base::format("Command {} not found", command)));
}

// The event facility: listen, unlisten, emit, emit_to.
void Application::Impl::event_plugin(std::string_view op, Call call) {
  const std::string cmd(op);
  // Every argument failure of the event facility is rejected in the same "invalid args" form as
  // invalid_args_text, naming the key and the operation.
  auto refuse = [&](std::string_view key, const std::string& reason) {
    call.reply.reject(base::json_quote(base::format("invalid args `{}` for command `{}`: {}", key, cmd, reason)));
  };
  // The returned pointer points into call.args and stays valid while call does. A null return
  // means the call was already rejected, so the caller only has to return.
  auto text_arg = [&](const char* key) -> const std::string* {
    auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
    if (!call.args.is_object() || it == call.args.end()) {
      refuse(key, base::format("command {} missing required key {}", cmd, key));
      return nullptr;
    }
    if (!it->is_string()) {
      refuse(key, "invalid type: expected a string");
      return nullptr;
    }
    return &it->get_ref<const std::string&>();
  };
  auto event_arg = [&]() -> const std::string* {
    const std::string* e = text_arg("event");
    if (e && !is_valid_event_name(*e)) {
      refuse("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
      return nullptr;
    }
    return e;
  };
  // Only JSON unsigned integers pass, so a negative number or a fraction is refused as the wrong
  // type.
  auto id_arg = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
    if (!call.args.is_object() || it == call.args.end()) {
      refuse(key, base::format("command {} missing required key {}", cmd, key));
      return std::nullopt;
    }
    if (!it->is_number_unsigned()) {
      refuse(key, "invalid type: expected an unsigned integer");
      return std::nullopt;
    }
    return it->get<std::uint64_t>();
  };
  // A missing payload is sent as null; a present one is written back out as JSON text.
  auto payload = [&]() {
    auto it = call.args.find("payload");
    return it == call.args.end() ? std::string("null") : base::json_text(*it);
  };

  if (cmd == "listen") {
    const std::string* event = event_arg();
    if (!event) return;
    auto handler = id_arg("handler");
    if (!handler) return;
    // The registration is tied to the calling webview's label and document, and the answer is the
    // new listener id as a JSON number.
    call.reply.resolve(std::to_string(hub.listen(*event, call.source.webview, call.source.document, *handler)));
  } else if (cmd == "unlisten") {
    const std::string* event = event_arg();
    if (!event) return;
    auto id = id_arg("eventId");
    if (!id) return;
    // The answer is null whether or not the id was registered, because hub.unlisten's result is
    // not looked at.
    hub.unlisten(*event, *id);
    call.reply.resolve("null");
  } else if (cmd == "emit") {
    const std::string* event = event_arg();
    if (!event) return;
    // emit receives the call's reply id together with the event name and the payload text.
    self->emit(*event, payload(), call.reply.id());
    call.reply.resolve("null");
  } else if (cmd == "emit_to") {
    // The target may be a label text or an object with a text "label", so both "main" and
    // {"label":"main"} select "main". The target is read before the event name, so a call with
    // both wrong reports the target.
    auto it = call.args.is_object() ? call.args.find("target") : call.args.end();
    std::string target;
    if (it != call.args.end() && it->is_string()) target = it->get<std::string>();
    else if (it != call.args.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string())
      target = (*it)["label"].get<std::string>();
    else return refuse("target", "expected a window or webview label");
    const std::string* event = event_arg();
    if (!event) return;
    self->emit_to(target, *event, payload(), call.reply.id());
    call.reply.resolve("null");
  } else {
    // An unknown operation is reported under its full command name.
    call.reply.reject(base::json_quote(base::format("Command plugin:event|{} not found", cmd)));
  }
}

}  // namespace tw::shell
