#include "shell/plugin_set.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "runtime/runtime.h"
#include "shell/chooser_request.h"
#include "shell/fs_reads.h"
#include "shell/ipc_protocol.h"
#include "shell/path_ops.h"
#include "shell/store_ops.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string text_of(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void answer(const Reply& reply, const Result<Json, std::string>& r) {
  if (r) reply.resolve(text_of(r.value()));
  else reply.reject(json_quote(r.error()));
}
void answer(const Reply& reply, const Result<Unit, std::string>& r) {
  if (r) reply.resolve("null");
  else reply.reject(json_quote(r.error()));
}

void refuse(const Call& call, const std::string& text) { call.reply.reject(json_quote(text)); }

std::string not_found(std::string_view plugin, std::string_view op) {
  return base::format("Command plugin:{}|{} not found", plugin, op);
}

const Json& args_of(const Call& call) {
  static const Json empty = Json::object();
  return call.args.is_object() ? call.args : empty;
}

// ------------------------------------------------------------------------------------------------------------
// Dialogs (main thread).

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct ChooserJob {
  GtkFileChooserNative* native = nullptr;
  std::function<void(std::optional<std::vector<fs::path>>)> done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(data));
  std::optional<std::vector<fs::path>> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    picked.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      picked->emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  g_object_unref(job->native);
  job->done(std::move(picked));
}

// Shows the native chooser; done gets the local paths picked, or none when it was dismissed.
void show_chooser(Application& shell, const ChooserRequest& r,
                  std::function<void(std::optional<std::vector<fs::path>>)> done) {
  Window* main = shell.window("main");
  GtkWindow* parent = main ? static_cast<GtkWindow*>(main->native_window()) : nullptr;
  const GtkFileChooserAction action = r.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = !r.title.empty() ? r.title : r.save ? "Save" : r.directory ? "Choose a folder" : "Open";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, action, r.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, r.multiple ? TRUE : FALSE);
  if (r.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const app::FileFilter& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_filter_add_pattern(filter, ("*." + upper(ext)).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (r.default_path && !r.default_path->empty()) {
    const fs::path p(*r.default_path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (r.save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  auto* job = new ChooserJob{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void dialog_open(Application& shell, Call call, bool save) {
  const Json& args = args_of(call);
  const Json options = args.contains("options") ? args["options"] : args;
  const ChooserRequest request = chooser_request(options, save);
  const bool recursive = options.is_object() && options.value("recursive", false) == true;
  Reply reply = call.reply;
  show_chooser(shell, request, [&shell, request, recursive, reply](std::optional<std::vector<fs::path>> picked) {
    if (!picked || picked->empty()) return reply.resolve("null");
    Json paths = Json::array();
    for (const fs::path& p : *picked) {
      paths.push_back(p.string());
      if (request.save) continue;
      // The scope compares canonical paths, so the pick joins it in that form.
      std::error_code ec;
      fs::path canonical = fs::canonical(p, ec);
      if (ec) canonical = p;
      if (request.directory) (void)shell.read_scope().allow_directory(canonical, recursive);
      else (void)shell.read_scope().allow_file(canonical);
    }
    reply.resolve(text_of(request.multiple ? paths : paths[0]));
  });
}

void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  reply->resolve("null");
}

void dialog_message(Application& shell, Call call) {
  const Json& args = args_of(call);
  auto m = args.find("message");
  if (m == args.end() || !m->is_string()) return refuse(call, "The message dialog needs a \"message\" text.");
  const std::string kind = args.value("kind", std::string("info"));
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  Window* main = shell.window("main");
  GtkWindow* parent = main ? static_cast<GtkWindow*>(main->native_window()) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", m->get_ref<const std::string&>().c_str());
  const std::string title = args.value("title", std::string());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const std::string ok = args.value("okLabel", std::string("OK"));
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new Reply(call.reply));
  gtk_widget_show(dialog);
}

// ------------------------------------------------------------------------------------------------------------
// Window and webview facilities (main thread).

GtkWindow* gtk_window_of(Window* w) { return w ? static_cast<GtkWindow*>(w->native_window()) : nullptr; }

Json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
Json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

Json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", size_json(geo.width * s, geo.height * s)},
          {"position", position_json(geo.x * s, geo.y * s)},
          {"workArea", {{"position", position_json(work.x * s, work.y * s)}, {"size", size_json(work.width * s, work.height * s)}}},
          {"scaleFactor", s}};
}

GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

Result<Json, std::string> window_query(Application& shell, std::string_view op, const Json& args) {
  const std::string label = args.value("label", std::string("main"));
  Window* window = shell.window(label);
  GtkWindow* w = gtk_window_of(window);
  if (w == nullptr) return Err{base::format("There is no window {}.", base::quoted(label))};
  GtkWidget* widget = GTK_WIDGET(w);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const GdkWindowState state = state_of(w);

  if (op == "title") return Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (op == "scale_factor") return Json(scale);
  if (op == "inner_size" || op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    if (op == "outer_size")
      if (GdkWindow* g = gtk_widget_get_window(widget)) {
        GdkRectangle r{};
        gdk_window_get_frame_extents(g, &r);
        width = r.width, height = r.height;
      }
    return size_json(width * scale, height * scale);
  }
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    if (GdkWindow* g = gtk_widget_get_window(widget)) {
      if (op == "outer_position") {
        GdkRectangle r{};
        gdk_window_get_frame_extents(g, &r);
        x = r.x, y = r.y;
      } else {
        gdk_window_get_origin(g, &x, &y);
      }
    }
    return position_json(x * scale, y * scale);
  }
  if (op == "is_maximized") return Json(gtk_window_is_maximized(w) == TRUE);
  if (op == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (op == "is_focused") return Json(gtk_window_is_active(w) == TRUE);
  if (op == "is_decorated") return Json(gtk_window_get_decorated(w) == TRUE);
  if (op == "is_resizable" || op == "is_maximizable") return Json(gtk_window_get_resizable(w) == TRUE);
  if (op == "is_minimizable") return Json(true);
  if (op == "is_closable") return Json(gtk_window_get_deletable(w) == TRUE);
  if (op == "is_visible") return Json(gtk_widget_get_visible(widget) == TRUE);
  if (op == "is_enabled") return Json(gtk_widget_get_sensitive(widget) == TRUE);
  if (op == "theme") {
    const std::optional<Theme> t = window->theme();
    if (!t) return Json(nullptr);
    return Json(*t == Theme::Dark ? "dark" : "light");
  }
  if (op == "get_all_windows") return Json::array({"main"});
  if (op == "activity_name" || op == "scene_identifier") return Json(nullptr);  // mobile systems only
  if (op == "current_monitor") {
    GdkWindow* g = gtk_widget_get_window(widget);
    return monitor_json(g ? gdk_display_get_monitor_at_window(display, g) : nullptr);
  }
  if (op == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    return monitor_json(m ? m : gdk_display_get_monitor(display, 0));
  }
  if (op == "available_monitors") {
    Json all = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return all;
  }
  if (op == "monitor_from_point") {
    const double x = args.value("x", 0.0), y = args.value("y", 0.0);
    return monitor_json(gdk_display_get_monitor_at_point(display, static_cast<int>(x / scale), static_cast<int>(y / scale)));
  }
  if (op == "cursor_position") {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * scale, y * scale);
  }
  if (op == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(w)) {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    }
    return Json(nullptr);
  }
  return Err{not_found("window", op)};
}

Result<Json, std::string> webview_query(Application& shell, std::string_view op, const Json& args) {
  if (op == "get_all_webviews") return Json::array({{{"label", "main"}, {"windowLabel", "main"}}});
  const std::string label = args.value("label", std::string("main"));
  Window* window = shell.window(label);
  if (window == nullptr) return Err{base::format("There is no webview {}.", base::quoted(label))};
  auto* view = static_cast<WebKitWebView*>(window->native_webview());
  GtkWidget* widget = GTK_WIDGET(view);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (op == "webview_size")
    return size_json(gtk_widget_get_allocated_width(widget) * scale, gtk_widget_get_allocated_height(widget) * scale);
  if (op == "webview_position") {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
    return position_json(x * scale, y * scale);
  }
  if (op == "internal_toggle_devtools") {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!webkit_settings_get_enable_developer_extras(settings))
      return Err{std::string("The developer tools are not available in this build.")};
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return Json(nullptr);
  }
  return Err{not_found("webview", op)};
}

// ------------------------------------------------------------------------------------------------------------
// Updates.

struct UpdateResource final : Resource {
  explicit UpdateResource(updater::Update u) : update(std::move(u)) {}
  const updater::Update update;
  std::mutex mu;
  bool busy = false;                    // a download or an install is running
  std::optional<std::string> package;   // the downloaded bytes
};

Json update_json(std::uint32_t rid, const updater::Update& u) {
  nlohmann::ordered_json j;
  j["rid"] = rid;
  j["currentVersion"] = u.current_version;
  j["version"] = u.version;
  j["date"] = u.pub_date ? nlohmann::ordered_json(*u.pub_date) : nlohmann::ordered_json(nullptr);
  j["body"] = u.notes;
  return Json::parse(j.dump());
}

std::optional<std::uint32_t> rid_of(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return it->get<std::uint32_t>();
}

// Marks the update busy for the life of the object.
struct BusyGuard {
  std::shared_ptr<UpdateResource> r;
  ~BusyGuard() {
    std::lock_guard lock(r->mu);
    r->busy = false;
  }
};

}  // namespace

PluginSet::PluginSet(PluginEnvironment env) : env_(std::move(env)) {}

std::vector<Plugin> PluginSet::startup_plugins() {
  auto self = shared_from_this();
  std::vector<Plugin> out;

  Plugin fs_plugin;
  fs_plugin.name = "fs";
  fs_plugin.handle = [](Application& shell, std::string_view op, Call call) {
    using Op = Result<Json, std::string> (*)(const fs_reads::ScopeCheck&, const Json&);
    Op fn = op == "exists"           ? fs_reads::exists
            : op == "read_dir"       ? fs_reads::read_dir
            : op == "read_file"      ? fs_reads::read_file
            : op == "read_text_file" ? fs_reads::read_text_file
            : op == "stat"           ? fs_reads::stat
                                     : nullptr;
    if (fn == nullptr) return refuse(call, not_found("fs", op));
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
    if (route == store_ops::Route::Memory) asio::post(runtime::Runtime::get().executor(), std::move(served));
    else runtime::spawn_blocking(std::move(served));
  };
  out.push_back(std::move(store));

  Plugin opener_plugin;
  opener_plugin.name = "opener";
  opener_plugin.handle = [self](Application&, std::string_view op, Call call) {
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
    call.reply.resolve("null");
    shell.exit(0);
  };
  out.push_back(std::move(process));
  return out;
}

Plugin PluginSet::updater_plugin() {
  auto self = shared_from_this();
  runtime::spawn_blocking([self] {
    if (auto target = self->env_.program_file ? self->env_.program_file() : std::nullopt)
      updater::remove_install_leftovers(*target);
  });
  Plugin p;
  p.name = "updater";
  p.handle = [self](Application& shell, std::string_view op, Call call) {
    const Json& args = args_of(call);
    if (op == "check") {
      return runtime::spawn_blocking([self, call = std::move(call)] {
        auto checked = updater::check(self->env_.feed);
        if (!checked) return refuse(call, checked.error());
        if (!checked->has_value()) return call.reply.resolve("null");
        updater::Update u = std::move(**checked);
        const std::uint32_t rid = self->resources_.add(std::make_shared<UpdateResource>(u));
        call.reply.resolve(text_of(update_json(rid, u)));
      });
    }
    if (op != "download" && op != "install") return refuse(call, not_found("updater", op));
    const std::optional<std::uint32_t> rid = rid_of(args);
    if (!rid) return refuse(call, "The update operation needs the update's resource id \"rid\".");
    auto update = self->resources_.get<UpdateResource>(*rid);
    if (!update) return refuse(call, base::format("The update resource {} is not open.", *rid));
    {
      std::lock_guard lock(update->mu);
      if (update->busy) return refuse(call, base::format("The update {} is already being downloaded or installed.", update->update.version));
      if (op == "install" && !update->package)
        return refuse(call, base::format("The update {} has not been downloaded yet.", update->update.version));
      update->busy = true;
    }
    if (op == "download") {
      std::optional<std::uint64_t> channel;
      if (auto c = args.find("onEvent"); c != args.end()) channel = parse_channel(*c);
      const std::string webview = call.source.webview;
      return runtime::spawn_blocking([self, &shell, update, channel, webview, call = std::move(call)] {
        BusyGuard guard{update};
        auto send = [&](const Json& message) {
          if (channel) shell.send_to_callback(webview, *channel, text_of(message), call.reply.id());
        };
        updater::Progress progress{
            [&](std::optional<std::uint64_t> n) {
              send({{"event", "Started"}, {"data", {{"contentLength", n ? Json(*n) : Json(nullptr)}}}});
            },
            [&](std::size_t n) { send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); },
            [&] { send({{"event", "Finished"}}); }};
        auto bytes = updater::download(self->env_.feed, update->update, progress);
        if (!bytes) return refuse(call, bytes.error());
        std::lock_guard lock(update->mu);
        update->package = std::move(bytes.value());
        call.reply.resolve("null");
      });
    }
    runtime::spawn_blocking([self, update, call = std::move(call)] {
      BusyGuard guard{update};
      const std::optional<fs::path> target = self->env_.program_file ? self->env_.program_file() : std::nullopt;
      if (!target) return refuse(call, std::string("The update cannot be installed: the program's own file cannot be found."));
      std::string package;
      {
        std::lock_guard lock(update->mu);
        package = *update->package;
      }
      answer(call.reply, updater::install(self->env_.feed, update->update, package, *target));
    });
  };
  return p;
}

std::vector<Plugin> PluginSet::facility_plugins() {
  auto self = shared_from_this();
  std::vector<Plugin> out;

  Plugin app_facility;
  app_facility.name = "app";
  app_facility.handle = [self](Application&, std::string_view op, Call call) {
    const PluginEnvironment& env = self->env_;
    if (op == "name") return call.reply.resolve(text_of(Json(env.app_name)));
    if (op == "version") return call.reply.resolve(text_of(Json(env.app_version)));
    if (op == "identifier") return call.reply.resolve(text_of(Json(env.app_identifier)));
    if (op == "shell_version") return call.reply.resolve(text_of(Json(env.shell_version)));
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
    if (!self->resources_.close(*rid)) return refuse(call, base::format("The resource {} is not open.", *rid));
    call.reply.resolve("null");
  };
  out.push_back(std::move(resources));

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

app::DialogPick PluginSet::pick(Application& shell, const app::DialogRequest& request) {
  const ChooserRequest r = chooser_request(request);
  auto promise = std::make_shared<std::promise<std::optional<std::vector<fs::path>>>>();
  auto future = promise->get_future();
  shell.post([&shell, r, promise] {
    show_chooser(shell, r, [promise](std::optional<std::vector<fs::path>> picked) { promise->set_value(std::move(picked)); });
  });
  std::optional<std::vector<fs::path>> picked = future.get();
  if (!picked) return {app::DialogPick::Kind::Dismissed, std::nullopt, {}};
  if (picked->empty()) return {app::DialogPick::Kind::Picked, std::nullopt, {}};  // a place with no local path
  return {app::DialogPick::Kind::Picked, picked->front(), {}};
}

}  // namespace tw::shell
