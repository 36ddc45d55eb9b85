#pragma once
// The shell's inside, shared by its own files only: the application's state, the answer record of a call and
// the window with its webview.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "base/json_text.h"
#include "shell/ipc_protocol.h"
#include "shell/out_queue.h"
#include "shell/shell.h"

namespace tw::shell {

// Callbacks queued beyond what is in flight; past this a producer off the main thread waits.
inline constexpr std::size_t kOutQueueBytes = 4 << 20;
// How long an F5 waits for its load to commit before it ends the web process.
inline constexpr guint kReloadCommitMs = 3000;

std::string random_token();
// Runs a heap function once on the default main context.
void invoke_on_main(std::function<void()> fn);
// The process-wide dark preference: GTK 3 has one request per application, which WebKit follows for
// prefers-color-scheme.
void request_dark(bool dark);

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
    if (!answered.load()) answer(false, base::json_quote("The call ended without an answer."));
  }
};

struct WindowImpl;

struct Application::Impl {
  ShellContext context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CallHandler commands;
  std::function<void(Application&)> on_ready;
  Application* self = nullptr;

  ReadScope scope;
  EventHub hub;
  const std::string token = random_token();
  std::string origin;  // <scheme>://<host>, in lower case
  DocumentId next_document = 1;  // main thread
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<WindowImpl>> windows;
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  std::atomic<bool> loop_ended{false};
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
  // False when the item's document is no longer shown.
  bool push_callback(CallbackItem item);
  void push_answer(Answer answer, CallId call);
  void close_out();
  Result<Unit, std::string> attach_out_source();
  void wake_main();

  void drain();
  void send_answer(Answer& a);
  WindowImpl* window_of(std::string_view label);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply, WindowImpl* window);
  void route(Call call);
  void event_plugin(std::string_view op, Call call);
  void serve(WebKitURISchemeRequest* request);
  // An ending signal: every window goes, with whatever dialog is open over it.
  void end_on_signal();
};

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
  // The document shown: its number, its address when it was committed, whether that is of the application's
  // origin, and its own token once it announced one. Only the application's documents announce; a new document
  // clears the token.
  DocumentId doc = kNoDocument;
  std::string doc_url;
  bool doc_local = false;
  std::string doc_token;
  std::string start_url;
  // An F5 whose load has not committed yet, and the watch that ends the web process when it does not in time.
  bool reload_pending = false;
  guint reload_watch = 0;

  WindowImpl(Application::Impl* i, WindowConfig c) : impl(i), config(std::move(c)) {}
  ~WindowImpl() override {
    if (reload_watch != 0) g_source_remove(reload_watch);
    g_object_unref(css);
  }

  const std::string& label() const override { return config.label; }
  std::string title() const override;
  std::pair<int, int> size() const override;
  std::pair<int, int> min_size() const override;
  std::pair<int, int> position() const override;
  bool resizable() const override;
  void set_theme(std::optional<Theme> theme) override;
  // Following the desktop, the theme is what the desktop said when the request was made.
  std::optional<Theme> theme() const override { return requested ? requested : desktop; }
  Result<Unit, std::string> set_background_color(Rgba c) override;
  Result<Unit, std::string> set_webview_background_color(Rgba c) override;
  Rgba background_color() const override { return background; }
  Rgba webview_background_color() const override;
  void call_js(std::string body, std::function<void(Result<std::string, std::string>)> done) override;
  void when_loaded(std::function<void()> fn) override;
  void close() override { gtk_window_close(GTK_WINDOW(window)); }
  void* native_window() const override { return window; }
  void* native_webview() const override { return view; }

  Result<Unit, std::string> create();
  void open();
  // F5: the application's document again (in its process, or in a new one when that does not answer, or the
  // reload does not commit in time); any other document is left with its process, for the start page in a
  // new one.
  void reload();
  void restart_web_process();
};

}  // namespace tw::shell
