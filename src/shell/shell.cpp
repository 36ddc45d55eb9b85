// The application and its builder, the answer channel of a call, and the outgoing traffic to the page.
#include "shell/shell.h"

#include <glib-unix.h>

#include <cstdio>
#include <random>

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/this_process.h"
#include "platform/threads.h"
#include "shell/application_impl.h"
#include "shell/page_limits.h"

namespace tw::shell {

std::string random_token() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(kHex[rd() & 15]);
  return s;
}

// Runs a heap function once on the default main context: at once on the main thread, else from the loop.
// Off the main thread it is always queued, never run on the calling thread while no loop owns the context
// (before the loop starts or after it ends, when it then never runs).
void invoke_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  const GSourceFunc run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  const GDestroyNotify free = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  if (platform::is_main_thread()) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, heap, free);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, heap, free);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// ---------------------------------------------------------------------------------------------------------
// Outgoing traffic (the queue's rules are in out_queue.h): the main thread hands answers and batches to the
// page.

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

bool Application::Impl::push_callback(CallbackItem item) {
  // The main thread never waits.
  const auto pushed = out.push_callback(std::move(item), !on_main());
  deliver(pushed.wake);
  return pushed.queued;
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
// A script may reach the web process after it has shown the next document: it names the runner of the
// document it was made for, which no other document has.
void Application::Impl::drain() {
  for (;;) {
    auto work = out.take(kBatchBytes);
    for (Answer& a : work.answers) send_answer(a);
    if (work.batch.empty()) {
      if (work.answers.empty()) return;  // nothing to send, or a batch's completion drains again
      continue;
    }
    WindowImpl* window = window_of(work.webview);
    if (window == nullptr || window->view == nullptr) {  // its window is gone, and its page with it
      out.batch_done();
      continue;
    }
    const std::string script = work.batch.take(window->doc_token);
    webkit_web_view_evaluate_javascript(
        window->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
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

namespace {

// The application an ending signal ends: the one whose loop runs (main thread only).
Application::Impl* ending_target = nullptr;

// Held from the first run until the process exits: a signal that comes while the program ends (its final save,
// its jobs' end) joins that end instead of cutting it short by the default action.
void hold_ending_signals() {
  static const bool held = [] {
    for (const int signal : platform::ending_signals())
      g_unix_signal_add(signal, +[](gpointer) -> gboolean {
        if (ending_target != nullptr) ending_target->end_on_signal();
        return G_SOURCE_CONTINUE;
      }, nullptr);
    return true;
  }();
  (void)held;
}

}  // namespace

// Asked to end, the program ends as when the person closes its windows, whatever is open over them: a dialog
// would keep a close from its window (GTK drops the delete event of a window a modal dialog holds), so every
// dialog over them goes first, then the windows; the last one's end quits the loop.
void Application::Impl::end_on_signal() {
  const auto ours = [this](GtkWindow* w) {
    for (auto& own : windows)
      if (own->window != nullptr && GTK_WINDOW(own->window) == w) return true;
    return false;
  };
  GList* all = gtk_window_list_toplevels();
  g_list_foreach(all, reinterpret_cast<GFunc>(g_object_ref), nullptr);
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    GtkWindow* root = w;
    while (gtk_window_get_transient_for(root) != nullptr) root = gtk_window_get_transient_for(root);
    // A dialog run in a loop of its own (the engine's print dialog) ends that loop as it goes.
    if (!ours(w) && ours(root)) gtk_widget_destroy(GTK_WIDGET(w));
  }
  g_list_free_full(all, g_object_unref);
  bool any = false;
  for (auto& w : windows)
    if (w->window != nullptr) {
      any = true;
      gtk_widget_destroy(w->window);
    }
  if (!any) g_main_loop_quit(loop);
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }
Application::~Application() = default;

int Application::run() {
  Impl& s = *impl_;
  for (const WindowConfig& config : s.context.windows) {
    auto w = std::make_unique<WindowImpl>(&s, config);
    if (auto made = w->create(); !made) {
      base::print_diagnostic(base::format("the window could not be set up: {}", made.error()));
      s.loop_ended = true;
      return 1;
    }
    s.windows.push_back(std::move(w));
  }
  // The hook runs before any page exists, so no call can be served before it returns.
  if (s.setup) {
    if (auto ok = s.setup(*this); !ok) {
      base::print_diagnostic(base::format("the application setup failed: {}", ok.error()));
      s.loop_ended = true;
      return 1;
    }
  }
  for (auto& w : s.windows) w->open();
  if (s.on_ready) s.on_ready(*this);
  hold_ending_signals();
  ending_target = &s;
  g_main_loop_run(s.loop);
  ending_target = nullptr;
  s.loop_ended = true;
  return s.exit_status;
}

void Application::emit(std::string_view event, std::string payload_json, CallId from) {
  for (const Listener& l : impl_->hub.listeners(event))
    impl_->push_callback(
        CallbackItem{l.webview, l.document, l.callback_id, event_argument(event, l.event_id, payload_json), from});
}

void Application::emit_to(std::string_view target, std::string_view event, std::string payload_json, CallId from) {
  for (const Listener& l : impl_->hub.listeners(event, target))
    impl_->push_callback(
        CallbackItem{l.webview, l.document, l.callback_id, event_argument(event, l.event_id, payload_json), from});
}

bool Application::send_to_callback(const CallSource& to, std::uint64_t callback_id, std::string arg_json, CallId from) {
  return impl_->push_callback(CallbackItem{to.webview, to.document, callback_id, std::move(arg_json), from});
}

void Application::wait_sent(CallId from) {
  if (from == kNoCall || impl_->on_main()) return;
  impl_->out.wait_sent(from);
}

void Application::post(std::function<void()> fn) { invoke_on_main(std::move(fn)); }
bool Application::loop_ended() const { return impl_->loop_ended.load(); }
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
Builder& Builder::invoke_handler(CallHandler handler) {
  commands_ = std::move(handler);
  return *this;
}
Builder& Builder::on_ready(std::function<void(Application&)> fn) {
  on_ready_ = std::move(fn);
  return *this;
}

Result<std::unique_ptr<Application>, std::string> Builder::build(ShellContext context) {
  if (!platform::is_main_thread())
    return Err{std::string("the event loop must be created on the main thread")};
  if (!gtk_init_check(nullptr, nullptr)) return Err{std::string("the display could not be opened")};
  if (!context.serve_asset || !context.check_access)
    return Err{std::string("the context has no asset server or access check")};

  auto impl = std::make_unique<Application::Impl>();
  // As the web reads an origin: scheme and host without regard to case.
  impl->origin = base::ascii_lower(context.scheme + "://" + context.host);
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
  refuse_downloads(impl->web_context);

  auto app = std::make_unique<Application>(std::move(impl));
  for (Plugin& p : app->impl_->plugins) {
    if (!p.init) continue;
    if (auto ok = p.init(*app); !ok) return Err{base::format("the plug-in {} failed to start: {}", p.name, ok.error())};
  }
  return app;
}

}  // namespace tw::shell
