#include "e2e/dialog_driver.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <thread>

namespace tw::test {
namespace {

std::string window_title(Display* display, Window w) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, w, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

Window find_window(Display* display, Window under, const std::string& title) {
  if (window_title(display, under) == title) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(display, under, &attrs) && attrs.map_state == IsViewable) return under;
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = find_window(display, children[i], title);
  if (children) XFree(children);
  return found;
}

void tap(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  if (code == 0) return;
  const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (shifted) XTestFakeKeyEvent(display, shift, True, 0);
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  if (shifted) XTestFakeKeyEvent(display, shift, False, 0);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

// Waits for the dialog, gives it the keyboard and runs `keys` against it.
template <typename Keys>
bool with_dialog(const std::string& title, std::chrono::milliseconds timeout, Keys keys) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  Window dialog = 0;
  while (dialog == 0 && std::chrono::steady_clock::now() < until) {
    dialog = find_window(display, DefaultRootWindow(display), title);
    if (dialog == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (dialog != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the chooser settle before typing
    XSetInputFocus(display, dialog, RevertToParent, CurrentTime);
    XSync(display, False);
    keys(display);
  }
  XCloseDisplay(display);
  return dialog != 0;
}

}  // namespace

bool type_into_dialog(const std::string& title, const std::string& path, std::chrono::milliseconds timeout) {
  return with_dialog(title, timeout, [&path](Display* display) {
    // The chooser opens its location field when a path starts with "/".
    for (char c : path) {
      const KeySym sym = c == '/'   ? XK_slash
                         : c == '.' ? XK_period
                         : c == '-' ? XK_minus
                         : c == '_' ? XK_underscore
                                    : XStringToKeysym(std::string(1, c).c_str());
      tap(display, sym);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tap(display, XK_Return);
  });
}

bool dismiss_dialog(const std::string& title, std::chrono::milliseconds timeout) {
  return with_dialog(title, timeout, [](Display* display) { tap(display, XK_Escape); });
}

}  // namespace tw::test
