#pragma once
// What a command's task receives and gives back.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "app/app.h"
#include "app/service_endpoints.h"
#include "runtime/runtime.h"

namespace tw::app {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The call's arguments, already checked by the dispatcher against the command's keys and types.
struct CommandInput {
  std::shared_ptr<App> app;  // null for the four commands that take only the answer channel
  json args = json::object();
  // Where the outside services are, handed down from the start-up; none: no service is configured.
  std::shared_ptr<const ServiceEndpoints> services;
};

// The call's services; a call that carries none sees every service unconfigured.
inline const ServiceEndpoints& services_of(const CommandInput& input) {
  static const ServiceEndpoints kNone{};
  return input.services ? *input.services : kNone;
}

// One answer: resolved with a JSON value or rejected with one, as JSON text.
struct Outcome {
  bool ok = false;
  std::string json_text;

  // Text members are expected to be valid UTF-8 already (families decode lossily); replace is the safety net.
  template <class J>
  static std::string text_of(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
  }
  static Outcome resolved(const ordered_json& value) { return {true, text_of(value)}; }
  static Outcome resolved(const json& value) { return {true, text_of(value)}; }
  static Outcome rejected(const json& value) { return {false, text_of(value)}; }
  static Outcome rejected(const ordered_json& value) { return {false, text_of(value)}; }
};

using CommandHandler = asio::awaitable<Outcome> (*)(CommandInput);

// Runs a command's whole body (file reads and writes, a dialog) on the blocking pool and awaits it, so the
// runtime worker stays free for other calls. What the body throws reaches the dispatcher as it would have on
// the worker. Callers name the body before passing it: g++ 12 mis-copies a lambda written into the call.
template <class Body>
asio::awaitable<Outcome> on_blocking_pool(Body body) {
  auto joined = co_await runtime::blocking(std::move(body));
  if (!joined) throw std::runtime_error(joined.error().description);
  co_return std::move(joined).value();
}

}  // namespace tw::app

namespace tw::app {

// The answer of a command whose family has not landed yet.
inline Outcome not_built(std::string_view name) {
  return Outcome::rejected(json("The command " + std::string(name) + " is not built yet."));
}

}  // namespace tw::app
