// The window and its webview.
#include "shell/application_impl.h"

#include <cstdio>

#include "base/format.h"
#include "shell/bridge_script.h"
#include "shell/page_limits.h"
#include "shell/window_drops.h"

namespace tw::shell {
namespace {

GdkRGBA to_gdk(Rgba c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }
Rgba from_gdk(const GdkRGBA& c) {
  auto ch = [](double v) { return static_cast<std::uint8_t>(v * 255.0 + 0.5); };
  return {ch(c.red), ch(c.green), ch(c.blue), ch(c.alpha)};
}

}  // namespace

std::string WindowImpl::title() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(window));
  return t ? t : "";
}

std::pair<int, int> WindowImpl::size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  return {w, h};
}

std::pair<int, int> WindowImpl::min_size() const {
  int w = 0, h = 0;
  gtk_widget_get_size_request(window, &w, &h);
  return {w, h};
}

std::pair<int, int> WindowImpl::position() const {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  return {x, y};
}

bool WindowImpl::resizable() const { return gtk_window_get_resizable(GTK_WINDOW(window)); }

void WindowImpl::set_theme(std::optional<Theme> theme) {
  requested = theme;
  if (!theme) desktop = desktop_theme();
  request_dark(theme ? *theme == Theme::Dark : desktop == Theme::Dark);
}

Result<Unit, std::string> WindowImpl::set_background_color(Rgba c) {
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

Result<Unit, std::string> WindowImpl::set_webview_background_color(Rgba c) {
  const GdkRGBA rgba = to_gdk(c);
  webkit_web_view_set_background_color(view, &rgba);
  return Unit{};
}

Rgba WindowImpl::webview_background_color() const {
  GdkRGBA rgba;
  webkit_web_view_get_background_color(view, &rgba);
  return from_gdk(rgba);
}

void WindowImpl::call_js(std::string body, std::function<void(Result<std::string, std::string>)> done) {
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

void WindowImpl::when_loaded(std::function<void()> fn) {
  if (loaded) {
    fn();
    return;
  }
  load_waiters.push_back(std::move(fn));
}

Result<Unit, std::string> WindowImpl::create() {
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
  // Only documents of the application's origin get the bridge: a remote page, an error page, about:blank and
  // data: documents have no token to call with.
  const std::string app_documents = impl->origin + "/*";
  const char* const allowed[] = {app_documents.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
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
  limit_context_menu(view);
  answer_foreign_dialogs(view, [this] { return doc_local; });
  // An F5 waiting on a web process that the engine finds no longer answering ends that process.
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* self = static_cast<WindowImpl*>(data);
                     if (self->reload_pending && !webkit_web_view_get_is_web_process_responsive(self->view))
                       self->restart_web_process();
                   }),
                   this);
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
                       // The old page's listeners, token and queued traffic are gone with it.
                       const DocumentId gone = self->doc;
                       self->doc = self->impl->next_document++;
                       self->impl->out.document_shown(gone, self->doc);
                       self->impl->hub.forget_webview(self->config.label);
                       self->loaded = false;
                       self->doc_token.clear();
                       const char* uri = webkit_web_view_get_uri(self->view);
                       self->doc_url = uri ? uri : "";
                       self->doc_local = origin_of(self->doc_url) == self->impl->origin;
                       // Only a document of the application answers an F5: the page's own navigation elsewhere, which
                       // can win the race with the reload, does not.
                       if (self->doc_local) self->reload_pending = false;
                     } else if (event == WEBKIT_LOAD_FINISHED) {
                       self->loaded = true;
                       auto waiters = std::move(self->load_waiters);
                       self->load_waiters.clear();
                       for (auto& fn : waiters) fn();
                     }
                   }),
                   this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                     if (key->keyval != GDK_KEY_F5) return FALSE;
                     static_cast<WindowImpl*>(data)->reload();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<WindowImpl*>(data);
                     // A web process that no longer reads its messages would outlive the program.
                     webkit_web_view_terminate_web_process(self->view);
                     self->reload_pending = false;
                     if (self->reload_watch != 0) g_source_remove(self->reload_watch);
                     self->reload_watch = 0;
                     self->impl->out.document_shown(self->doc, kNoDocument);
                     self->doc = kNoDocument;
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

void WindowImpl::open() {
  start_url = config.url;
  if (start_url.find("://") == std::string::npos) {
    while (!start_url.empty() && start_url.front() == '/') start_url.erase(0, 1);
    start_url = impl->origin + "/" + start_url;
  }
  webkit_web_view_load_uri(view, start_url.c_str());
  gtk_widget_show_all(window);
}

void WindowImpl::reload() {
  // A document not of the application goes with its process, and whatever it started there with it (workers
  // that spin, a navigation of its own that would beat the reload).
  if (!doc_local) {
    end_service_workers(view);
    return restart_web_process();
  }
  if (!webkit_web_view_get_is_web_process_responsive(view)) return restart_web_process();
  // A process that runs a page's script without end may still answer the engine (a page asking questions in a
  // loop is answered between them), so an F5 whose load has not committed in a short time ends the process too.
  reload_pending = true;
  if (reload_watch != 0) g_source_remove(reload_watch);
  reload_watch = g_timeout_add(kReloadCommitMs, +[](gpointer data) -> gboolean {
    auto* self = static_cast<WindowImpl*>(data);
    self->reload_watch = 0;
    if (self->reload_pending) self->restart_web_process();
    return G_SOURCE_REMOVE;
  }, this);
  // A failed or refused load leaves a document that reloading would only show again.
  if (doc_token.empty()) webkit_web_view_load_uri(view, start_url.c_str());
  else webkit_web_view_reload(view);
}

// As after a crash of the web process: the start page in a new one, whose first document replaces the old.
void WindowImpl::restart_web_process() {
  reload_pending = false;
  if (reload_watch != 0) g_source_remove(reload_watch);
  reload_watch = 0;
  webkit_web_view_terminate_web_process(view);
  webkit_web_view_load_uri(view, start_url.c_str());
}

WindowImpl* Application::Impl::window_of(std::string_view label) {
  for (auto& w : windows)
    if (w->config.label == label) return w.get();
  return nullptr;
}

}  // namespace tw::shell
