#pragma once
// What no document of a window can have the engine do on its own defaults: write files (downloads), hold the
// window with modal questions, or load, open or save anything from the context menu.
#include <webkit2/webkit2.h>

#include <functional>

namespace tw::shell {

// Every download of the context, whatever started it, ends before it has a destination: no file is created,
// replaced or removed.
void refuse_downloads(WebKitWebContext* context);

// Script dialogs (alert, confirm, prompt, beforeunload) of a document for which `is_own` is false are answered
// at once, as dismissed; a page's beforeunload never keeps the window from leaving it. Such a document gets no
// print dialog and no file chooser either: its print does nothing, its chooser is cancelled.
void answer_foreign_dialogs(WebKitWebView* view, std::function<bool()> is_own);

// Ends every service worker and forgets its registration (the application's own documents register none): a
// page's worker runs in a process of its own, which ending the page's process leaves going.
void end_service_workers(WebKitWebView* view);

// The context menu keeps only editing and copying: cut, copy, paste, delete, select all, spelling guesses, and
// copying a link's or an image's address.
void limit_context_menu(WebKitWebView* view);

}  // namespace tw::shell
