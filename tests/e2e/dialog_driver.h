#pragma once
// Answers a native dialog of the e2e window as a person at the keyboard would: it finds the dialog by its title
// on the virtual display, gives it the keyboard, enters a path and confirms it.
//
// Keystrokes typed one by one into GTK's chooser get lost while it builds its location field, so the path goes
// in as one paste from the CLIPBOARD selection, which the driver owns for that moment. Before confirming, the
// driver copies the field back and compares it with the path; on a mismatch it enters the path again.
#include <chrono>
#include <string>
#include <vector>

namespace tw::test {

// Enters `path` in the chooser's location field (or the save dialog's name field) and confirms it. False when
// no window with that title appeared in time, or when it was still open after every attempt.
bool type_into_dialog(const std::string& title, const std::string& path,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Selects every entry the chooser lists (its initial folder, after its filter) and opens them.
bool pick_all_in_dialog(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Closes the dialog with Escape; false when it did not appear, or did not close, in time.
bool dismiss_dialog(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Confirms a message box with Enter; false when it did not appear, or did not close, in time.
bool confirm_dialog(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The application's own window, by its title, driven as the person would: resized (no window manager runs on
// the virtual display), keys pressed in it ("Alt+4", "Tab", "Return"), a primary click at a point of its content.
bool resize_window(const std::string& title, int width, int height,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool press_keys_in_window(const std::string& title, const std::vector<std::string>& keys,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool click_in_window(const std::string& title, int x, int y, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tw::test
