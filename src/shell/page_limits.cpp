/*
 * Narrows what a page in a webview may do beyond its own script: downloads are cancelled, the
 * context menu keeps only editing and copying actions, and dialogs, printing and file choosers are
 * refused whenever the caller's predicate says the page is not its own. Service worker
 * registrations can also be cleared. Each public function only connects signal handlers or sends
 * one request, so calling one twice on the same view or context connects its handlers twice.
 */
#include "shell/page_limits.h"

#include <memory>

namespace tw::shell {
namespace {

// Also when the download is refused before its destination is asked for: then nothing is asked at all.
gboolean no_destination(WebKitDownload* download, gchar*, gpointer) {
  // Returning TRUE marks the signal handled, so no other handler picks a destination.
  webkit_download_cancel(download);
  return TRUE;
}

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The handler is connected before the cancel, so a destination request that still arrives is
  // cancelled too and never gets a path.
  g_signal_connect(download, "decide-destination", G_CALLBACK(no_destination), nullptr);
  webkit_download_cancel(download);
}

bool kept_in_menu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
      return true;
    default:
      return false;  // loads, opens a window, downloads, saves, or leads to a menu of more
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The list is copied because removing items from the menu changes the list being walked.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool last_kept_is_separator = true;  // no separator leads the menu or follows another
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    // A separator stays only right after a kept item that is not a separator, so runs shrink to
    // one; any item with a submenu goes, whatever its action.
    const bool keep = separator ? !last_kept_is_separator
                                : webkit_context_menu_item_get_submenu(item) == nullptr &&
                                      kept_in_menu(webkit_context_menu_item_get_stock_action(item));
    if (!keep) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    last_kept_is_separator = separator;
  }
  g_list_free(items);
  // A trailing separator can survive the walk when every item after it was removed: Copy,
  // separator, Reload leaves Copy and the separator, which is removed here.
  if (const guint n = webkit_context_menu_get_n_items(menu); n > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // an empty menu is not shown
}

}  // namespace

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download), nullptr);
}

void answer_foreign_dialogs(WebKitWebView* view, std::function<bool()> is_own) {
  // One heap copy serves all three handlers; the view holds it as object data and deletes it when
  // the view is finalised.
  auto* own = new std::function<bool()>(std::move(is_own));
  g_object_set_data_full(G_OBJECT(view), "tw-dialog-owner", own,
                         [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                     // For the caller's own page FALSE lets the engine show its usual dialog;
                     // otherwise the dialog is answered here, and TRUE keeps it from being shown.
                     if ((*static_cast<std::function<bool()>*>(data))()) return FALSE;
                     switch (webkit_script_dialog_get_dialog_type(dialog)) {
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                         break;
                       case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);  // leaving goes ahead
                         break;
                       default:
                         break;  // an alert needs no answer; a prompt left unanswered gives null
                     }
                     return TRUE;
                   }),
                   own);
  // The engine's print dialog and file chooser are modal too, and may be asked for again as soon as they close.
  g_signal_connect(view, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer data) -> gboolean {
                     // For a foreign page TRUE stops the print dialog; the caller's own page
                     // prints as usual.
                     return !(*static_cast<std::function<bool()>*>(data))();
                   }),
                   own);
  g_signal_connect(view, "run-file-chooser",
                   G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
                     if ((*static_cast<std::function<bool()>*>(data))()) return FALSE;
                     // The request is cancelled, so the page is told that no file was chosen.
                     webkit_file_chooser_request_cancel(request);
                     return TRUE;
                   }),
                   own);
}

void end_service_workers(WebKitWebView* view) {
  // A timespan of 0 clears registrations of every age; no callback is passed, so completion is not
  // awaited.
  webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(view),
                                    WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, 0, nullptr, nullptr, nullptr);
}

void limit_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace tw::shell
