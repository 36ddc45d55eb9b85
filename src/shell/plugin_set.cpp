/*
 * Builds the plug-ins the page reaches and the helpers they share for answering calls. Each Plugin
 * pairs a name with a handler that takes the operation name and the call; unknown operations are
 * refused with a not-found text. File reads and the opener run on runtime::spawn_blocking, store
 * reads on the runtime executor or the blocking pool, and the other handlers answer on the calling
 * thread. Handlers capture self from shared_from_this to keep the set alive while jobs are queued,
 * so the set must already be owned by a shared_ptr before either list is built.
 */
#include "shell/plugin_set.h"

#include "base/format.h"
#include "base/json_text.h"
#include "runtime/runtime.h"
#include "shell/fs_reads.h"
#include "shell/ipc_protocol.h"
#include "shell/path_ops.h"
#include "shell/plugin_support.h"
#include "shell/store_ops.h"

namespace tw::shell {
namespace plugin_support {

// A success resolves with the value as JSON text; a failure rejects with the message as a JSON
// string.
void answer(const Reply& reply, const Result<Json, std::string>& r) {
  if (r) reply.resolve(base::json_text(r.value()));
  else reply.reject(base::json_quote(r.error()));
}
// A Unit carries nothing, so success resolves null.
void answer(const Reply& reply, const Result<Unit, std::string>& r) {
  if (r) reply.resolve("null");
  else reply.reject(base::json_quote(r.error()));
}

void refuse(const Call& call, const std::string& text) { call.reply.reject(base::json_quote(text)); }

std::string not_found(std::string_view plugin, std::string_view op) {
  return base::format("Command plugin:{}|{} not found", plugin, op);
}

// Non-object arguments, such as null or an array, read as an empty object, so handlers can use
// find and value without checking the type first.
const Json& args_of(const Call& call) {
  static const Json empty = Json::object();
  return call.args.is_object() ? call.args : empty;
}

// Only a non-negative integer up to UINT32_MAX counts as an id; a negative or fractional number, a
// text or a larger value gives none.
std::optional<std::uint32_t> rid_of(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return it->get<std::uint32_t>();
}

}  // namespace plugin_support

namespace {
namespace fs = std::filesystem;
}  // namespace

using namespace plugin_support;

PluginSet::PluginSet(PluginEnvironment env) : env_(std::move(env)) {}

std::vector<Plugin> PluginSet::startup_plugins() {
  auto self = shared_from_this();
  std::vector<Plugin> out;

  Plugin fs_plugin;
  fs_plugin.name = "fs";
  fs_plugin.handle = [](Application& shell, std::string_view op, Call call) {
    using Op = Result<Json, std::string> (*)(const fs_reads::ScopeCheck&, const Json&);
    // The read function is chosen before any work is queued, so an unknown operation is refused at
    // once.
    Op fn = op == "exists"           ? fs_reads::exists
            : op == "read_dir"       ? fs_reads::read_dir
            : op == "read_file"      ? fs_reads::read_file
            : op == "read_text_file" ? fs_reads::read_text_file
            : op == "stat"           ? fs_reads::stat
                                     : nullptr;
    if (fn == nullptr) return refuse(call, not_found("fs", op));
    // The call is moved into the job. The scope check asks the shell's read scope at each check,
    // so folders granted by the open dialog count.
    runtime::spawn_blocking([&shell, fn, call = std::move(call)] {
      const fs_reads::ScopeCheck scope = [&shell](const fs::path& p) { return shell.read_scope().is_allowed(p); };
      answer(call.reply, fn(scope, args_of(call)));
    });
  };
  out.push_back(std::move(fs_plugin));

  Plugin dialog;
  dialog.name = "dialog";
  dialog.handle = [](Application& shell, std::string_view op, Call call) {
    if (op == "open") return dialog_open(shell, std::move(call), false);
    if (op == "save") return dialog_open(shell, std::move(call), true);
    if (op == "message") return dialog_message(shell, std::move(call));
    refuse(call, not_found("dialog", op));
  };
  out.push_back(std::move(dialog));

  Plugin store;
  store.name = "store";
  // Reads and changes are served from memory on a runtime worker, never behind the blocking pool's work; only
  // a file read waits there, and a save goes to the store writer.
  store.handle = [self](Application&, std::string_view op, Call call) {
    // The route is chosen on the calling thread. Writer saves answer from save_async's callback.
    // Other routes build a fresh context inside the job, because this one lives only for this
    // call.
    store_ops::StoreContext ctx{*self->env_.stores, self->resources_};
    const store_ops::Route route = store_ops::route(ctx, op, args_of(call));
    if (route == store_ops::Route::Writer)
      return store_ops::save_async(ctx, args_of(call), [reply = call.reply](Result<Json, std::string> saved) {
        answer(reply, saved);
      });
    auto served = [self, op = std::string(op), call = std::move(call)] {
      store_ops::StoreContext ctx{*self->env_.stores, self->resources_};
      answer(call.reply, store_ops::call(ctx, op, args_of(call)));
    };
    // Memory routes run on the runtime's executor; any other route that is not Writer runs on the
    // blocking pool.
    if (route == store_ops::Route::Memory) asio::post(runtime::Runtime::get().executor(), std::move(served));
    else runtime::spawn_blocking(std::move(served));
  };
  out.push_back(std::move(store));

  Plugin opener_plugin;
  opener_plugin.name = "opener";
  opener_plugin.handle = [self](Application&, std::string_view op, Call call) {
    // Only these two operations exist. They run on the blocking pool with the environment's URL
    // check, launcher and revealer.
    if (op != "open_url" && op != "reveal_item_in_dir") return refuse(call, not_found("opener", op));
    runtime::spawn_blocking([self, op = std::string(op), call = std::move(call)] {
      const PluginEnvironment& env = self->env_;
      if (op == "open_url") answer(call.reply, opener::open_url(env.check_url, env.launch, args_of(call)));
      else answer(call.reply, opener::reveal_item_in_dir(env.reveal, env.launch, args_of(call)));
    });
  };
  out.push_back(std::move(opener_plugin));

  Plugin process;
  process.name = "process";
  process.handle = [self](Application& shell, std::string_view op, Call call) {
    if (op != "restart") return refuse(call, not_found("process", op));
    // The loop ends first so that the window, the page and the stores close as at a normal exit.
    self->restart_ = true;
    // restart_ is already set when the reply goes out, and the reply goes before exit so the page
    // receives its answer.
    call.reply.resolve("null");
    shell.exit(0);
  };
  out.push_back(std::move(process));
  return out;
}

std::vector<Plugin> PluginSet::facility_plugins() {
  auto self = shared_from_this();
  std::vector<Plugin> out;

  Plugin app_facility;
  app_facility.name = "app";
  app_facility.handle = [self](Application&, std::string_view op, Call call) {
    const PluginEnvironment& env = self->env_;
    // Text values are quoted as JSON strings; the constant answers below are JSON literals.
    if (op == "name") return call.reply.resolve(base::json_quote(env.app_name));
    if (op == "version") return call.reply.resolve(base::json_quote(env.app_version));
    if (op == "identifier") return call.reply.resolve(base::json_quote(env.app_identifier));
    if (op == "shell_version") return call.reply.resolve(base::json_quote(env.shell_version));
    if (op == "bundle_type") return call.reply.resolve("null");  // not run from an installer's package format
    if (op == "supports_multiple_windows") return call.reply.resolve("true");
    // Listeners for mobile systems' application events, which never fire here.
    if (op == "register_listener" || op == "remove_listener") return call.reply.resolve("null");
    refuse(call, not_found("app", op));
  };
  out.push_back(std::move(app_facility));

  Plugin path;
  path.name = "path";
  path.handle = [](Application&, std::string_view op, Call call) {
    // The real folder lookup is passed here; path_ops::call accepts any FolderLookup.
    answer(call.reply, path_ops::call(path_ops::well_known_folder, op, args_of(call)));
  };
  out.push_back(std::move(path));

  Plugin window;
  window.name = "window";
  window.handle = [](Application& shell, std::string_view op, Call call) {
    answer(call.reply, window_query(shell, op, args_of(call)));
  };
  out.push_back(std::move(window));

  Plugin webview;
  webview.name = "webview";
  webview.handle = [](Application& shell, std::string_view op, Call call) {
    answer(call.reply, webview_query(shell, op, args_of(call)));
  };
  out.push_back(std::move(webview));

  Plugin resources;
  resources.name = "resources";
  resources.handle = [self](Application&, std::string_view op, Call call) {
    if (op != "close") return refuse(call, not_found("resources", op));
    const std::optional<std::uint32_t> rid = rid_of(args_of(call));
    if (!rid) return refuse(call, "Closing a resource needs its id \"rid\".");
    // An id closed twice, or never opened, is refused with the id named.
    if (!self->resources_.close(*rid)) return refuse(call, base::format("The resource {} is not open.", *rid));
    call.reply.resolve("null");
  };
  out.push_back(std::move(resources));

  // These names are registered so that their calls get this explanation instead of the generic
  // not-found text; every one of their operations is refused.
  for (const char* name : {"image", "menu", "tray"}) {
    Plugin absent;
    absent.name = name;
    absent.handle = [name = std::string(name)](Application&, std::string_view op, Call call) {
      refuse(call, base::format("The operation plugin:{}|{} is not available in this shell.", name, op));
    };
    out.push_back(std::move(absent));
  }
  return out;
}

}  // namespace tw::shell
