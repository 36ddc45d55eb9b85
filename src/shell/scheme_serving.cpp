// The application's origin. Serving runs on the blocking pool (decompressing a large script takes a while);
// the answer is handed to WebKit on the main thread.
#include <libsoup/soup.h>

#include "runtime/runtime.h"
#include "shell/application_impl.h"

namespace tw::shell {

void Application::Impl::serve(WebKitURISchemeRequest* request) {
  // The scheme reaches every host; only the application's, in any case, is served, spelt as its origin is.
  std::optional<std::string> app_url = url_in_origin(webkit_uri_scheme_request_get_uri(request), origin);
  if (!app_url) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not of the application's origin %s.",
                                webkit_uri_scheme_request_get_uri(request), origin.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string url = std::move(*app_url);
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

}  // namespace tw::shell
