// The baseline of the start-up benchmark: a bare GTK window with a WebKit view that loads the same page from
// the same custom scheme, with nothing of the shell. Prints {"ready":true} at the page's load, then follows the
// same driver protocol as the e2e application for "close".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "host/shell_context.h"

namespace {

tw::shell::ShellContext* g_context = nullptr;

// Each tw request is answered from the shell context's asset table. The body is moved into a heap
// string that the GBytes owns, so it stays alive while WebKit reads the stream and is deleted only
// when the last reference to the bytes is dropped.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string url = webkit_uri_scheme_request_get_uri(request);
  tw::shell::AssetResponse r = g_context->serve_asset(url, "tw://localhost");
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The Content-Type header is sent twice: once among the HTTP headers and once as the
    // response's own content type.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These unrefs drop only this function's references, after the request has been finished with
  // the response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Any line on standard input containing "close" closes the window. That fires "destroy", whose
// handler quits gtk_main. Returning TRUE keeps the watch for later lines, even after a failed
// read.
gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer window) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) == G_IO_STATUS_NORMAL && line &&
      std::string(line).find("close") != std::string::npos)
    gtk_window_close(GTK_WINDOW(window));
  g_free(line);
  return TRUE;
}

}  // namespace

int main() {
  // The context is static so that the pointer stored in g_context stays valid for as long as serve
  // can be called.
  static tw::shell::ShellContext context = tw::host::make_shell_context(
      std::make_shared<const tw::host::AppContext>(tw::host::build_app_context(tw::host::embedded_assets())));
  g_context = &context;
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, "tw", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tw");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tw");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The unary plus turns the captureless lambda into a function pointer for G_CALLBACK. Every
  // finished load prints the ready line and adds another stdin watch.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     std::puts("{\"ready\":true}");
                     std::fflush(stdout);
                     g_io_add_watch(g_io_channel_unix_new(0), G_IO_IN, on_stdin, w);
                   }),
                   window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tw://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
