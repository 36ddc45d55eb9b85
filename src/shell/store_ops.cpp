/*
 * Serves the settings-store plug-in's operations on JSON arguments. "load" and "get_store" turn a
 * plain store name into a file through ctx.resolve, take the store from the shared registry and
 * give the page a new resource id. Every other operation finds its store again through that "rid".
 * Arguments are checked before any store is touched, and each refusal comes back as a sentence.
 * route tells the caller whether an operation needs a file read or the writer, and save_async is
 * the form of "save" that does not wait.
 */
#include "shell/store_ops.h"

#include "base/format.h"
#include "base/json_text.h"
#include "base/text.h"

namespace tw::shell::store_ops {
namespace {

using Json = nlohmann::json;
using Value = app::SettingsStore::Value;

// The member must exist and be a JSON string; a number or null under the key is refused like an
// absent one.
Result<std::string, std::string> text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return Err{base::format("The store operation needs a {:?} text.", std::string_view(key))};
  return it->get<std::string>();
}

// Store names are plain file names in the application's data folder: a path could make the store write anywhere.
Result<std::string, std::string> store_name(const Json& args) {
  // Example: "settings.json" passes, while "../x" is refused for its slash, and "" or ".." because
  // they are no file name.
  auto name = text_arg(args, "path");
  if (!name) return name;
  const std::string& n = name.value();
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos ||
      n.find('\0') != std::string::npos || !base::is_valid_utf8(n))
    return Err{base::format("The store name {} is not usable: it must be a plain file name.", base::quoted(n))};
  return name;
}

Result<std::shared_ptr<app::SettingsStore>, std::string> handle(StoreContext& ctx, const Json& args) {
  auto it = args.find("rid");
  // Only an unsigned JSON integer is taken as an id, so a negative, fractional or text "rid" is
  // refused before the table is asked.
  if (it == args.end() || !it->is_number_unsigned())
    return Err{std::string("The store operation needs the store's resource id \"rid\".")};
  auto h = ctx.resources.get<StoreHandle>(it->get<std::uint64_t>());
  if (!h) return Err{base::format("The store resource {} is not open.", it->get<std::uint64_t>())};
  return h->store;
}

std::string saved_refusal(const std::string& why) { return base::format("The store could not be saved: {}", why); }

}  // namespace

Result<Json, std::string> call(StoreContext& ctx, std::string_view op, const Json& args) {
  // Every operation reads named members, so an array or null is refused before any branch runs.
  if (!args.is_object()) return Err{std::string("The store operation's arguments must be an object.")};

  // These two come before the rid lookup because they create the handle that the other operations
  // need.
  if (op == "load" || op == "get_store") {
    auto name = store_name(args);
    if (!name) return Err{name.error()};
    auto file = ctx.resolve(name.value());
    if (!file) return Err{base::format("The store {} could not be opened: {}", name.value(), file.error())};
    std::shared_ptr<app::SettingsStore> store;
    if (op == "get_store") {
      // Only an already open store; never opens one.
      store = ctx.registry.find(file.value());
      // null tells the page that no store is open for that file, and no resource is added.
      if (!store) return Json(nullptr);
    } else {
      // The page's own options apply only when it is the first to open the store, which the host never lets happen.
      app::StoreOptions options;
      // Only an object "options" is read: autoSave false turns automatic saving off, an unsigned
      // number sets its delay (500 gives 500 ms), and any other value keeps the default.
      if (auto o = args.find("options"); o != args.end() && o->is_object()) {
        if (auto a = o->find("autoSave"); a != o->end()) {
          if (a->is_boolean() && !a->get<bool>()) options.auto_save.reset();
          else if (a->is_number_unsigned()) options.auto_save = std::chrono::milliseconds(a->get<std::uint64_t>());
        }
      }
      store = ctx.registry.open(file.value(), options);
    }
    // Each call adds a fresh handle, so loading the same name twice gives two ids that share one
    // store.
    return Json(ctx.resources.add(std::make_shared<StoreHandle>(std::move(store))));
  }

  auto opened = handle(ctx, args);
  if (!opened) return Err{opened.error()};
  app::SettingsStore& store = *opened.value();

  if (op == "get") {
    auto key = text_arg(args, "key");
    if (!key) return Err{key.error()};
    const auto v = store.get(key.value());
    // The pair keeps a stored null apart from a missing key: a missing key gives [null, false], a
    // stored null gives [null, true].
    return Json::array({v ? base::convert_json<Json>(*v) : Json(nullptr), v.has_value()});
  }
  if (op == "set") {
    auto key = text_arg(args, "key");
    if (!key) return Err{key.error()};
    auto v = args.find("value");
    // Checked before the value is copied: a copy of an unbounded nesting would recurse without bound.
    if (v != args.end() && app::nested_deeper_than(*v, app::SettingsStore::kMaxValueDepth))
      return Err{app::SettingsStore::too_deep(key.value())};
    // A missing "value" member stores null.
    auto set = store.set(std::move(key.value()), v == args.end() ? Value(nullptr) : base::convert_json<Value>(*v));
    if (!set) return Err{std::move(set).error()};
    return Json(nullptr);
  }
  if (op == "has") {
    auto key = text_arg(args, "key");
    if (!key) return Err{key.error()};
    return Json(store.has(key.value()));
  }
  if (op == "delete") {
    auto key = text_arg(args, "key");
    if (!key) return Err{key.error()};
    return Json(store.remove(key.value()));
  }
  if (op == "clear" || op == "reset") {  // the store has no defaults, so a reset empties it
    store.clear();
    return Json(nullptr);
  }
  if (op == "keys") return Json(store.keys());
  if (op == "values") {
    Json out = Json::array();
    for (const Value& v : store.values()) out.push_back(base::convert_json<Json>(v));
    return out;
  }
  if (op == "entries") {
    Json out = Json::array();
    for (const auto& [k, v] : store.entries()) out.push_back(Json::array({k, base::convert_json<Json>(v)}));
    return out;
  }
  if (op == "length") return Json(store.length());
  if (op == "reload") {
    store.reload();
    return Json(nullptr);
  }
  if (op == "save") {
    if (auto ok = store.save(); !ok) return Err{saved_refusal(ok.error())};
    return Json(nullptr);
  }
  // Any other operation name is answered as an unknown command.
  return Err{base::format("Command plugin:store|{} not found", op)};
}

Route route(StoreContext& ctx, std::string_view op, const Json& args) {
  if (op == "save") return Route::Writer;
  if (op == "reload") return Route::File;
  // Apart from "save", "reload" and a "load" with object arguments, every operation is answered
  // from memory.
  if (op != "load" || !args.is_object()) return Route::Memory;
  auto name = store_name(args);
  if (!name) return Route::Memory;  // refused at once
  auto file = ctx.resolve(name.value());
  // A resolve failure also routes to File, where call then reports it; only a file the registry
  // already holds stays in memory.
  return file && ctx.registry.find(file.value()) ? Route::Memory : Route::File;
}

void save_async(StoreContext& ctx, const Json& args, Answer done) {
  // Refusals of the arguments call done at once; only a handle that checks out reaches the store's
  // writer.
  if (!args.is_object()) return done(Err{std::string("The store operation's arguments must be an object.")});
  auto opened = handle(ctx, args);
  if (!opened) return done(Err{opened.error()});
  opened.value()->save_async([done = std::move(done)](Result<Unit, std::string> saved) {
    if (!saved) return done(Err{saved_refusal(saved.error())});
    done(Json(nullptr));
  });
}

}  // namespace tw::shell::store_ops
