#include "shell/shell.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "base/format.h"
#include "runtime/runtime.h"
#include "shell/bridge_script.h"
#include "shell/ipc_protocol.h"
#include "shell/out_queue.h"
#include "shell/window_drops.h"

namespace tw::shell {
namespace {

using json = nlohmann::json;

// Callbacks queued beyond what is in flight; past this a producer off the main thread waits.
constexpr std::size_t kOutQueueBytes = 4 << 20;

std::string random_token() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(kHex[rd() & 15]);
  return s;
}

std::string json_text_of(const std::string& s) { return json_quote(s); }

// Runs a heap function once on the default main context.
void invoke_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GdkRGBA to_gdk(Rgba c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }
Rgba from_gdk(const GdkRGBA& c) {
  auto ch = [](double v) { return static_cast<std::uint8_t>(v * 255.0 + 0.5); };
  return {ch(c.red), ch(c.green), ch(c.blue), ch(c.alpha)};
}

// The process-wide dark preference: GTK 3 has one request per application, which WebKit follows for
// prefers-color-scheme.
void request_dark(bool dark) {
  if (GtkSettings* s = gtk_settings_get_default()) g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// The session bus when one is running. Unlike g_bus_get_sync, this never autolaunches a bus through X11,
// which can hold start-up for seconds on a machine without one.
GDBusConnection* session_bus() {
  std::string address;
  if (const gchar* env = g_getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
    address = env;
  } else {
    gchar* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
    if (g_file_test(socket, G_FILE_TEST_EXISTS)) address = std::string("unix:path=") + socket;
    g_free(socket);
  }
  if (address.empty()) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

std::optional<Theme> desktop_theme() {
  // The desktop portal's appearance setting: 1 prefers dark, 0 and 2 light.
  if (GDBusConnection* bus = session_bus()) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "ReadOne", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      std::optional<Theme> out;
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
        out = g_variant_get_uint32(inner) == 1 ? Theme::Dark : Theme::Light;
      g_variant_unref(inner);
      g_variant_unref(reply);
      if (out) return out;
    }
  }
  // The desktop's own setting, where its schema is installed.
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
      std::optional<Theme> out;
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        GSettings* settings = g_settings_new("org.gnome.desktop.interface");
        gchar* value = g_settings_get_string(settings, "color-scheme");
        out = std::string_view(value) == "prefer-dark" ? Theme::Dark : Theme::Light;
        g_free(value);
        g_object_unref(settings);
      }
      g_settings_schema_unref(schema);
      return out;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Outgoing traffic (the queue's rules are in out_queue.h): the main thread hands answers and batches to the
// page.

struct Answer {
  WebKitScriptMessageReply* reply;  // owned reference
  JSCContext* context;              // owned reference
  std::string encoded;              // the bridge's answer form, made on the answering thread
};

struct Reply::State {
  Application::Impl* impl = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  CallId id = kNoCall;
  std::atomic<bool> answered{false};
  void answer(bool ok, std::string json_text);
  ~State() {
    if (!answered.load()) answer(false, json_text_of("The call ended without an answer."));
  }
};

struct WindowImpl;

struct Application::Impl {
  ShellContext context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler commands;
  std::function<void(Application&)> on_ready;
  Application* self = nullptr;

  ReadScope scope;
  EventHub hub;
  const std::string token = random_token();
  std::string origin;  // <scheme>://<host>
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<WindowImpl>> windows;
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  std::atomic<CallId> next_call{1};

  OutQueue<Answer> out{kOutQueueBytes};
  // One source for the whole queue, woken from other threads by a flag its prepare and check look at and
  // the loop's own wake-up: no allocation, no source of its own and no file of its own per wake.
  GSource* out_source = nullptr;
  std::atomic<bool> wake_flag{false};
  const std::thread::id main_thread = std::this_thread::get_id();

  ~Impl() {
    if (out_source) {
      g_source_destroy(out_source);
      g_source_unref(out_source);
    }
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  // What the main thread itself queues goes out at once, without a trip through the loop.
  void deliver(bool wake) {
    if (on_main()) drain();
    else if (wake) wake_main();
  }
  void push_callback(CallbackItem item);
  void push_answer(Answer answer, CallId call);
  void close_out();
  Result<Unit, std::string> attach_out_source();
  void wake_main();

  void drain();
  void send_answer(Answer& a);
  WebKitWebView* view_of(std::string_view label);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply, WindowImpl* window);
  void route(Call call);
  void event_plugin(std::string_view op, Call call);
  void serve(WebKitURISchemeRequest* request);
};

void Reply::State::answer(bool ok, std::string json_text) {
  if (answered.exchange(true)) return;
  impl->push_answer(Answer{reply, context, encode_answer(ok, json_text)}, id);
  reply = nullptr;
  context = nullptr;
}

void Reply::resolve(std::string json_text) const {
  if (state_) state_->answer(true, std::move(json_text));
}
void Reply::reject(std::string json_text) const {
  if (state_) state_->answer(false, std::move(json_text));
}
bool Reply::answered() const { return state_ && state_->answered.load(); }
CallId Reply::id() const { return state_ ? state_->id : kNoCall; }

void Application::Impl::push_callback(CallbackItem item) {
  // The main thread never waits.
  deliver(out.push_callback(std::move(item), !on_main()));
}

void Application::Impl::push_answer(Answer answer, CallId call) { deliver(out.push_answer(std::move(answer), call)); }

// The last window is gone: what is queued for it has nowhere to go, and no producer may wait for it.
void Application::Impl::close_out() { out.close(); }

void Application::Impl::send_answer(Answer& a) {
  JSCValue* value = jsc_value_new_string(a.context, a.encoded.c_str());
  webkit_script_message_reply_return_value(a.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(a.reply);
  g_object_unref(a.context);
}

Result<Unit, std::string> Application::Impl::attach_out_source() {
  struct OutSource {
    GSource source;
    Impl* impl;
  };
  static GSourceFuncs funcs = {
      [](GSource* source, gint* timeout) -> gboolean {
        *timeout = -1;
        return reinterpret_cast<OutSource*>(source)->impl->wake_flag.load(std::memory_order_acquire);
      },
      [](GSource* source) -> gboolean {
        return reinterpret_cast<OutSource*>(source)->impl->wake_flag.load(std::memory_order_acquire);
      },
      [](GSource* source, GSourceFunc, gpointer) -> gboolean {
        Impl* impl = reinterpret_cast<OutSource*>(source)->impl;
        // Cleared before the drain, and ordered before it: a wake that comes during the drain dispatches again.
        impl->wake_flag.exchange(false, std::memory_order_acquire);
        impl->drain();
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr, nullptr};
  out_source = g_source_new(&funcs, sizeof(OutSource));
  reinterpret_cast<OutSource*>(out_source)->impl = this;
  g_source_set_name(out_source, "tw-ipc-out");
  g_source_attach(out_source, nullptr);
  return Unit{};
}

// The flag first: the loop, once woken, finds it in the source's check.
void Application::Impl::wake_main() {
  wake_flag.store(true, std::memory_order_release);
  g_main_context_wakeup(nullptr);
}

// Sends what is queued: every ready answer first, then callbacks in batches, at most kBatchesInFlight of them
// with the page.
// While the page is busy, later callbacks gather into the next batch instead of queueing scripts inside the
// webview. An answer held for its call's own callbacks goes out right after the batch that carries the last
// of them.
void Application::Impl::drain() {
  for (;;) {
    auto work = out.take(kBatchBytes);
    for (Answer& a : work.answers) send_answer(a);
    if (work.batch.empty()) {
      if (work.answers.empty()) return;  // nothing to send, or a batch's completion drains again
      continue;
    }
    WebKitWebView* view = view_of(work.webview);
    if (view == nullptr) {  // its window is gone, and its page with it
      out.batch_done();
      continue;
    }
    const std::string script = work.batch.take();
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* impl = static_cast<Impl*>(data);
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
            g_object_unref(v);
          impl->out.batch_done();
          impl->drain();
        },
        this);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Windows.

struct WindowImpl final : Window {
  Application::Impl* impl;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkCssProvider* css = gtk_css_provider_new();
  std::optional<Theme> requested;
  std::optional<Theme> desktop;
  Rgba background;
  bool loaded = false;
  std::vector<std::function<void()>> load_waiters;

  WindowImpl(Application::Impl* i, WindowConfig c) : impl(i), config(std::move(c)) {}
  ~WindowImpl() override { g_object_unref(css); }

  const std::string& label() const override { return config.label; }
  std::string title() const override {
    const char* t = gtk_window_get_title(GTK_WINDOW(window));
    return t ? t : "";
  }
  std::pair<int, int> size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return {w, h};
  }
  std::pair<int, int> min_size() const override {
    int w = 0, h = 0;
    gtk_widget_get_size_request(window, &w, &h);
    return {w, h};
  }
  std::pair<int, int> position() const override {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    return {x, y};
  }
  bool resizable() const override { return gtk_window_get_resizable(GTK_WINDOW(window)); }

  void set_theme(std::optional<Theme> theme) override {
    requested = theme;
    if (!theme) desktop = desktop_theme();
    request_dark(theme ? *theme == Theme::Dark : desktop == Theme::Dark);
  }
  // Following the desktop, the theme is what the desktop said when the request was made.
  std::optional<Theme> theme() const override { return requested ? requested : desktop; }

  Result<Unit, std::string> set_background_color(Rgba c) override {
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }", c.r, c.g, c.b, c.a / 255.0);
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(css, rule, -1, &error)) {
      std::string text = error ? error->message : "the colour was refused";
      g_clear_error(&error);
      return Err{text};
    }
    background = c;
    return Unit{};
  }
  Result<Unit, std::string> set_webview_background_color(Rgba c) override {
    const GdkRGBA rgba = to_gdk(c);
    webkit_web_view_set_background_color(view, &rgba);
    return Unit{};
  }
  Rgba background_color() const override { return background; }
  Rgba webview_background_color() const override {
    GdkRGBA rgba;
    webkit_web_view_get_background_color(view, &rgba);
    return from_gdk(rgba);
  }

  void call_js(std::string body, std::function<void(Result<std::string, std::string>)> done) override {
    auto* heap = new std::function<void(Result<std::string, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string, std::string>)>> fn(
              static_cast<std::function<void(Result<std::string, std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string text = error ? error->message : "the script failed";
            g_clear_error(&error);
            (*fn)(Err{text});
            return;
          }
          std::string out = "null";
          if (!jsc_value_is_undefined(value)) {
            if (char* j = jsc_value_to_json(value, 0)) {
              out = j;
              g_free(j);
            }
          }
          g_object_unref(value);
          (*fn)(out);
        },
        heap);
  }

  void when_loaded(std::function<void()> fn) override {
    if (loaded) {
      fn();
      return;
    }
    load_waiters.push_back(std::move(fn));
  }

  void close() override { gtk_window_close(GTK_WINDOW(window)); }
  void* native_window() const override { return window; }
  void* native_webview() const override { return view; }

  Result<Unit, std::string> create() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return Err{base::format("the window {} could not be created", config.label)};
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_widget_set_size_request(window, config.min_width, config.min_height);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // Each webview has its own content manager, so a message tells which webview sent it.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandlerName, nullptr);
    const std::string script = bridge_script(impl->token);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kIpcHandlerName)).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       auto* self = static_cast<WindowImpl*>(data);
                       self->impl->on_message(value, reply, self);
                       return TRUE;
                     }),
                     this);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context,
                                        "user-content-manager", content, nullptr));
    g_object_unref(content);
    refuse_file_navigation(view);
    take_drops(view, [impl = impl, label = config.label](std::string payload) {
      impl->self->emit_to(label, kDragDropEvent, std::move(payload));
    });
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    set_theme(config.theme);
    (void)set_background_color(config.background);
    (void)set_webview_background_color(config.background);

    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* self = static_cast<WindowImpl*>(data);
                       if (event == WEBKIT_LOAD_COMMITTED) {
                         // The old page's callbacks are gone with it.
                         self->impl->hub.forget_webview(self->config.label);
                         self->loaded = false;
                       } else if (event == WEBKIT_LOAD_FINISHED) {
                         self->loaded = true;
                         auto waiters = std::move(self->load_waiters);
                         self->load_waiters.clear();
                         for (auto& fn : waiters) fn();
                       }
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<WindowImpl*>(data);
                       self->view = nullptr;
                       self->window = nullptr;
                       bool any = false;
                       for (auto& w : self->impl->windows) any = any || w->window != nullptr;
                       if (!any) {
                         self->impl->close_out();
                         g_main_loop_quit(self->impl->loop);
                       }
                     }),
                     this);
    return Unit{};
  }

  void open() {
    std::string url = config.url;
    if (url.find("://") == std::string::npos) {
      while (!url.empty() && url.front() == '/') url.erase(0, 1);
      url = impl->origin + "/" + url;
    }
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
  }
};

WebKitWebView* Application::Impl::view_of(std::string_view label) {
  for (auto& w : windows)
    if (w->config.label == label) return w->view;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Incoming calls.

void Application::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply, WindowImpl* window) {
  auto state = std::make_shared<Reply::State>();
  state->impl = this;
  state->id = next_call.fetch_add(1);
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Reply answer(state);

  if (!jsc_value_is_string(value)) {
    answer.reject(json_text_of("The IPC message is not text."));
    return;
  }
  char* text = jsc_value_to_string(value);
  auto parsed = parse_call_message(text, token);
  g_free(text);
  if (!parsed) {
    answer.reject(json_text_of(parsed.error()));
    return;
  }
  Call call;
  call.command = std::move(parsed->command);
  call.args_json = std::move(parsed->args_json);
  call.raw_bytes = parsed->raw_bytes;
  const char* uri = window->view ? webkit_web_view_get_uri(window->view) : nullptr;
  call.source.url = uri ? uri : "";
  call.source.local_page = origin_of(call.source.url) == origin;
  call.source.window = window->config.label;
  call.source.webview = window->config.label;
  call.reply = answer;

  if (auto allowed = context.check_access(call.command, call.source); !allowed) {
    answer.reject(json_text_of(allowed.error()));
    return;
  }
  route(std::move(call));
}

void Application::Impl::route(Call call) {
  constexpr std::string_view kPrefix = "plugin:";
  const std::string command = call.command;
  Reply reply = call.reply;
  if (std::string_view(command).substr(0, kPrefix.size()) == kPrefix) {
    const std::string_view rest = std::string_view(command).substr(kPrefix.size());
    const auto bar = rest.find('|');
    const std::string_view name = rest.substr(0, bar);
    const std::string_view op = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    auto args = decode_call_args(call.args_json);
    if (!args)
      return reply.reject(json_text_of(invalid_args_text(args.error().key.value_or("args"), op, args.error().reason)));
    call.args = std::move(*args);
    if (name == "event") return event_plugin(op, std::move(call));
    for (Plugin& p : plugins)
      if (p.name == name && p.handle) return p.handle(*self, op, std::move(call));
    reply.reject(json_text_of(base::format("plugin {} not found", name)));
    return;
  }
  if (!commands || !commands(std::move(call)))
    reply.reject(json_text_of(base::format("Command {} not found", command)));
}

// The event facility: listen, unlisten, emit, emit_to.
void Application::Impl::event_plugin(std::string_view op, Call call) {
  const std::string cmd(op);
  auto refuse = [&](std::string_view key, const std::string& reason) {
    call.reply.reject(json_text_of(base::format("invalid args `{}` for command `{}`: {}", key, cmd, reason)));
  };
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
  auto payload = [&]() {
    auto it = call.args.find("payload");
    return it == call.args.end() ? std::string("null") : it->dump(-1, ' ', false, json::error_handler_t::replace);
  };

  if (cmd == "listen") {
    const std::string* event = event_arg();
    if (!event) return;
    auto handler = id_arg("handler");
    if (!handler) return;
    call.reply.resolve(std::to_string(hub.listen(*event, call.source.webview, *handler)));
  } else if (cmd == "unlisten") {
    const std::string* event = event_arg();
    if (!event) return;
    auto id = id_arg("eventId");
    if (!id) return;
    hub.unlisten(*event, *id);
    call.reply.resolve("null");
  } else if (cmd == "emit") {
    const std::string* event = event_arg();
    if (!event) return;
    self->emit(*event, payload(), call.reply.id());
    call.reply.resolve("null");
  } else if (cmd == "emit_to") {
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
    call.reply.reject(json_text_of(base::format("Command plugin:event|{} not found", cmd)));
  }
}

// ---------------------------------------------------------------------------------------------------------
// The application's origin. Serving runs on the blocking pool (decompressing a large script takes a while);
// the answer is handed to WebKit on the main thread.

void Application::Impl::serve(WebKitURISchemeRequest* request) {
  std::string url = webkit_uri_scheme_request_get_uri(request);
  std::string requesting;
  if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request))
    if (const char* page = webkit_web_view_get_uri(v)) requesting = origin_of(page);
  if (requesting.empty()) requesting = origin;
  g_object_ref(request);
  runtime::spawn_blocking([this, request, url = std::move(url), requesting = std::move(requesting)]() {
    auto response = std::make_shared<AssetResponse>();
    try {
      *response = context.serve_asset(url, requesting);
    } catch (const std::exception& e) {
      *response = {500, {{"Content-Type", "text/plain"}}, std::string("the asset could not be served: ") + e.what()};
    }
    invoke_on_main([request, response]() {
      // The body is WebKit's until it frees the bytes (on any thread); only then may the server reuse it.
      struct HeldBody {
        std::string bytes;
        std::function<void(std::string)> give_back;
      };
      auto* held = new HeldBody{std::move(response->body), std::move(response->give_back)};
      GBytes* bytes = g_bytes_new_with_free_func(
          held->bytes.data(), held->bytes.size(),
          [](gpointer p) {
            std::unique_ptr<HeldBody> body(static_cast<HeldBody*>(p));
            if (body->give_back) body->give_back(std::move(body->bytes));
          },
          held);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
      webkit_uri_scheme_response_set_status(r, static_cast<guint>(response->status), nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : response->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
          webkit_uri_scheme_response_set_content_type(r, value.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(r, headers);
      webkit_uri_scheme_request_finish_with_response(request, r);
      g_object_unref(r);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  });
}

// ---------------------------------------------------------------------------------------------------------

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }
Application::~Application() = default;

int Application::run() {
  Impl& s = *impl_;
  for (const WindowConfig& config : s.context.windows) {
    auto w = std::make_unique<WindowImpl>(&s, config);
    if (auto made = w->create(); !made) {
      std::fprintf(stderr, "Tarnwick OS: the window could not be set up: %s\n", made.error().c_str());
      return 1;
    }
    s.windows.push_back(std::move(w));
  }
  // The hook runs before any page exists, so no call can be served before it returns.
  if (s.setup) {
    if (auto ok = s.setup(*this); !ok) {
      std::fprintf(stderr, "Tarnwick OS: the application setup failed: %s\n", ok.error().c_str());
      return 1;
    }
  }
  for (auto& w : s.windows) w->open();
  if (s.on_ready) s.on_ready(*this);
  g_main_loop_run(s.loop);
  return s.exit_status;
}

void Application::emit(std::string_view event, std::string payload_json, CallId from) {
  for (const Listener& l : impl_->hub.listeners(event))
    impl_->push_callback(CallbackItem{l.webview, l.callback_id, event_argument(event, l.event_id, payload_json), from});
}

void Application::emit_to(std::string_view target, std::string_view event, std::string payload_json, CallId from) {
  for (const Listener& l : impl_->hub.listeners(event, target))
    impl_->push_callback(CallbackItem{l.webview, l.callback_id, event_argument(event, l.event_id, payload_json), from});
}

void Application::send_to_callback(std::string_view webview, std::uint64_t callback_id, std::string arg_json,
                                   CallId from) {
  impl_->push_callback(CallbackItem{std::string(webview), callback_id, std::move(arg_json), from});
}

void Application::wait_sent(CallId from) {
  if (from == kNoCall || impl_->on_main()) return;
  impl_->out.wait_sent(from);
}

void Application::post(std::function<void()> fn) { invoke_on_main(std::move(fn)); }
ReadScope& Application::read_scope() { return impl_->scope; }
EventHub& Application::events() { return impl_->hub; }
const ShellContext& Application::context() const { return impl_->context; }

Window* Application::window(std::string_view label) {
  for (auto& w : impl_->windows)
    if (w->config.label == label && w->window) return w.get();
  return nullptr;
}

void Application::exit(int status) {
  impl_->exit_status = status;
  g_main_loop_quit(impl_->loop);
}

Result<Unit, std::string> Application::add_plugin(Plugin plugin) {
  if (plugin.init)
    if (auto ok = plugin.init(*this); !ok)
      return Err{base::format("the plug-in {} failed to start: {}", plugin.name, ok.error())};
  impl_->plugins.push_back(std::move(plugin));
  return Unit{};
}

// ---------------------------------------------------------------------------------------------------------

Builder::Builder() = default;
Builder::~Builder() = default;
Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}
Builder& Builder::on_ready(std::function<void(Application&)> fn) {
  on_ready_ = std::move(fn);
  return *this;
}

Result<std::unique_ptr<Application>, std::string> Builder::build(ShellContext context) {
  if (syscall(SYS_gettid) != getpid())
    return Err{std::string("the event loop must be created on the main thread")};
  if (!gtk_init_check(nullptr, nullptr)) return Err{std::string("the display could not be opened")};
  if (!context.serve_asset || !context.check_access)
    return Err{std::string("the context has no asset server or access check")};

  auto impl = std::make_unique<Application::Impl>();
  impl->origin = context.scheme + "://" + context.host;
  impl->context = std::move(context);
  impl->plugins = std::move(plugins_);
  impl->setup = std::move(setup_);
  impl->commands = std::move(commands_);
  impl->on_ready = std::move(on_ready_);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  if (auto ok = impl->attach_out_source(); !ok) return Err{ok.error()};

  impl->web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  const std::string& scheme = impl->context.scheme;
  webkit_web_context_register_uri_scheme(
      impl->web_context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Application::Impl*>(data)->serve(request); },
      impl.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  auto app = std::make_unique<Application>(std::move(impl));
  for (Plugin& p : app->impl_->plugins) {
    if (!p.init) continue;
    if (auto ok = p.init(*app); !ok) return Err{base::format("the plug-in {} failed to start: {}", p.name, ok.error())};
  }
  return app;
}

}  // namespace tw::shell
