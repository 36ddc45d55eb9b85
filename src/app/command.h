#pragma once
// What a command's task receives and gives back.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <any>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/app.h"
#include "app/service_endpoints.h"
#include "base/json_text.h"
#include "runtime/runtime.h"

namespace tw::app {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// An argument of a family's own shape, decoded by the family's reader: held here without naming its type.
class ShapedArg {
 public:
  explicit ShapedArg(std::any value) : value_(std::move(value)) {}
  // The value as the family's type; another type (a fault of the handler) throws.
  template <class T>
  const T& as() const {
    const T* value = std::any_cast<T>(&value_);
    if (value == nullptr) throw std::logic_error("an argument was read as another shape than it was decoded into");
    return *value;
  }

 private:
  std::any value_;
};

// The call's arguments, decoded by the dispatcher into the types its table gives each key. A key the command
// reads is always there and of its type; reading another (a fault of the handler) throws.
class CommandArgs {
 public:
  // One argument's value; null stands for an optional text given as null, and a braced list of texts makes a
  // list of text.
  using Variant = std::variant<std::nullptr_t, std::string, bool, std::vector<std::string>, ShapedArg>;
  struct Value : Variant {
    using Variant::Variant;
    Value() = default;
    Value(std::initializer_list<std::string> texts) : Variant(std::vector<std::string>(texts)) {}
  };

  CommandArgs() = default;
  CommandArgs(std::initializer_list<std::pair<std::string, Value>> values) {
    for (const auto& [key, value] : values) set(key, value);
  }

  void set(std::string_view key, Value value) {
    for (auto& [k, v] : values_)
      if (k == key) {
        v = std::move(value);
        return;
      }
    values_.emplace_back(std::string(key), std::move(value));
  }

  const std::string& text(std::string_view key) const { return std::get<std::string>(at(key)); }
  // None when the key is absent or null.
  const std::string* optional_text(std::string_view key) const {
    for (const auto& [k, v] : values_)
      if (k == key) return std::get_if<std::string>(&v);
    return nullptr;
  }
  bool flag(std::string_view key) const { return std::get<bool>(at(key)); }
  const std::vector<std::string>& texts(std::string_view key) const {
    return std::get<std::vector<std::string>>(at(key));
  }
  template <class T>
  const T& shaped(std::string_view key) const {
    return std::get<ShapedArg>(at(key)).as<T>();
  }

 private:
  const Value& at(std::string_view key) const {
    for (const auto& [k, v] : values_)
      if (k == key) return v;
    throw std::out_of_range("the command read the argument " + std::string(key) + ", which it was not given");
  }

  std::vector<std::pair<std::string, Value>> values_;  // a command reads at most four
};

// What a command's task receives.
struct CommandInput {
  std::shared_ptr<App> app;  // null for the four commands that take only the answer channel
  CommandArgs args;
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

  static Outcome resolved(const ordered_json& value) { return {true, base::json_text(value)}; }
  static Outcome resolved(const json& value) { return {true, base::json_text(value)}; }
  static Outcome rejected(const json& value) { return {false, base::json_text(value)}; }
  static Outcome rejected(const ordered_json& value) { return {false, base::json_text(value)}; }
};

using CommandHandler = asio::awaitable<Outcome> (*)(CommandInput);

// Handing work to the blocking pool from a coroutine: g++ 12 destroys a temporary written into a co_await
// expression twice, so a lambda or step object built inside the awaited call's arguments (`co_await
// on_blocking_pool([x] {...})`) frees what it captured once too often. Name the body or step first and move it
// in (`auto step = [x] {...}; co_await answer_from_blocking_step<A>(std::move(step));`); the helpers below take
// it by value into their own frames.

// Runs a command's whole body (file reads and writes, a dialog) on the blocking pool and awaits it, so the
// runtime worker stays free for other calls. What the body throws reaches the dispatcher as it would have on
// the worker.
template <class Body>
asio::awaitable<Outcome> on_blocking_pool(Body body) {
  auto joined = co_await runtime::blocking(std::move(body));
  if (!joined) throw std::runtime_error(joined.error().description);
  co_return std::move(joined).value();
}

// Runs one step on the blocking pool, then answers from the Result<T, E> it gave back, in the family's own terms:
//   Answers::resolved(const T&) -> Outcome         the answer of the step's value
//   Answers::rejected(const E&) -> Outcome         the answer of its error
//   Answers::unfinished(std::string_view) -> E     the family's error for a step that threw, from what it threw
template <class Answers, class Step>
asio::awaitable<Outcome> answer_from_blocking_step(Step step) {
  auto joined = co_await runtime::blocking(std::move(step));
  if (!joined) co_return Answers::rejected(Answers::unfinished(joined.error().description));
  const auto& result = joined.value();
  if (!result) co_return Answers::rejected(result.error());
  co_return Answers::resolved(result.value());
}

}  // namespace tw::app
