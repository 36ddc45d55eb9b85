#pragma once
// Drops on a window belong to the shell: files dropped on the webview never reach the page as a navigation
// (which would replace the application with the file and leave its origin), only as one event with their paths.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace tw::shell {

// The event the page gets for a drop, with {"paths": [local paths], "position": {"x", "y"}} (physical pixels
// from the webview's top left). A dropped path is only named, never made readable.
inline constexpr char kDragDropEvent[] = "tw://drag-drop";

// Takes every drag over the view from the page; `deliver` gets the payload of each drop that holds local files.
void take_drops(WebKitWebView* view, std::function<void(std::string payload_json)> deliver);

// Refuses every navigation of the view, in any frame or new window, to a file: address, and every response it
// would save as a file rather than show.
void refuse_file_navigation(WebKitWebView* view);

}  // namespace tw::shell
