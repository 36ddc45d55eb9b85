// The context menu the window hands back to the engine: what is left of each menu the engine offers has no
// separator first, last or after another, and a menu with nothing left is not shown. The toolkit hides such
// separators and the engine an empty menu on their own today, so only the menu itself shows the rule.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/page_limits.h"

namespace tw::shell {
namespace {

constexpr WebKitContextMenuAction kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

struct MenuCase {
  const char* what;
  std::vector<WebKitContextMenuAction> offered;  // kSeparator for a separator, CUSTOM for an item of the engine's own
  std::vector<WebKitContextMenuAction> kept;     // empty: no menu shows
};

// The entries of `menu`, a separator as kSeparator.
std::vector<WebKitContextMenuAction> menu_actions(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? kSeparator
                                                              : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

TEST(PageLimitsMenu, WhatIsLeftHasNoStraySeparatorAndNothingLeftShowsNoMenu) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const std::vector<MenuCase> cases = {
      // The engine's own menus for these places.
      {"an image link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD}},
      {"selected text",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"a text field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_UNICODE},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"the page's background",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {}},
      {"a video",
       {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE,
        WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP,
        WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK},
       {}},
      // What removing items can leave around a separator in any menu.
      {"every item before the first separator removed",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"every item between two separators removed",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"separators only", {kSeparator, kSeparator}, {}},
  };
  GtkWidget* view = webkit_web_view_new();
  g_object_ref_sink(view);
  limit_context_menu(WEBKIT_WEB_VIEW(view));
  for (const MenuCase& c : cases) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    GSimpleAction* own = g_simple_action_new("engines-own", nullptr);
    for (WebKitContextMenuAction action : c.offered)
      webkit_context_menu_append(menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                       : action == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM
                                           ? webkit_context_menu_item_new_from_gaction(G_ACTION(own), "Its own", nullptr)
                                           : webkit_context_menu_item_new_from_stock_action(action));
    g_object_unref(own);
    gboolean not_shown = FALSE;
    g_signal_emit_by_name(view, "context-menu", menu, nullptr, nullptr, &not_shown);
    EXPECT_EQ(menu_actions(menu), c.kept) << c.what << " (0 is a separator)";
    EXPECT_EQ(not_shown == TRUE, c.kept.empty()) << c.what << (not_shown ? ": no menu shows" : ": a menu shows");
    g_object_unref(menu);
  }
  gtk_widget_destroy(view);
  g_object_unref(view);
}

}  // namespace
}  // namespace tw::shell
