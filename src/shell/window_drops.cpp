#include "shell/window_drops.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "base/json_text.h"

namespace tw::shell {
namespace {

struct DropSite {
  std::function<void(std::string)> deliver;
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  int x = 0, y = 0;  // where the pending drop landed
  DropSite() { gtk_target_list_add_uri_targets(targets, 0); }
  ~DropSite() { gtk_target_list_unref(targets); }
};

GdkAtom file_target(GtkWidget* widget, GdkDragContext* context, const DropSite& site) {
  return gtk_drag_dest_find_target(widget, context, site.targets);
}

// The handlers run before the webview's own (the signals run their class handler last) and end each emission,
// so the page sees no drag at all: neither its events nor its default action, which navigates to the file.
gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  GdkDragAction action = GdkDragAction(0);
  if (file_target(widget, context, *static_cast<DropSite*>(data)) != GDK_NONE)
    action = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) ? GDK_ACTION_COPY
                                                                       : gdk_drag_context_get_suggested_action(context);
  gdk_drag_status(context, action, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* site = static_cast<DropSite*>(data);
  const GdkAtom target = file_target(widget, context, *site);
  if (target == GDK_NONE) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  site->x = x;
  site->y = y;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* site = static_cast<DropSite*>(data);
  nlohmann::json paths = nlohmann::json::array();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      // Only local files have a path; anything else dropped is passed over.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.push_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  const int scale = gtk_widget_get_scale_factor(widget);
  const nlohmann::json payload = {{"paths", std::move(paths)},
                                  {"position", {{"x", site->x * scale}, {"y", site->y * scale}}}};
  site->deliver(base::json_text(payload));
}

// A response the view would save instead of showing is refused before it becomes a download, and the page stays.
bool would_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  if (headers == nullptr || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  const bool attachment = g_ascii_strcasecmp(disposition, "inline") != 0;
  g_free(disposition);
  return attachment;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (!would_download(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || g_ascii_strncasecmp(uri, "file:", 5) != 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void take_drops(WebKitWebView* view, std::function<void(std::string)> deliver) {
  auto* site = new DropSite;
  site->deliver = std::move(deliver);
  g_object_set_data_full(G_OBJECT(view), "tw-drop-site", site, [](gpointer p) { delete static_cast<DropSite*>(p); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), site);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), site);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), site);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), site);
}

void refuse_file_navigation(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace tw::shell
