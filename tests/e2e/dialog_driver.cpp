#include "e2e/dialog_driver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

namespace tw::test {
namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kAttempts = 6;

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

bool viewable(Display* display, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable;
}

Window find_window(Display* display, Window under, const std::string& title) {
  if (window_title(display, under) == title && viewable(display, under)) return under;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = find_window(display, children[i], title);
  if (children) XFree(children);
  return found;
}

bool is_within(Display* display, Window w, Window top) {
  while (w != 0 && w != PointerRoot) {
    if (w == top) return true;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    w = parent;
  }
  return false;
}

// One connection to the display for one dialog: keystrokes through XTest, and a window of its own that owns
// and reads the CLIPBOARD selection. Single-threaded: selection requests are served while it waits.
class Session {
 public:
  Session() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    // A window can go away between finding and asking about it; the default handler would end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    own_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    text_plain_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
    property_ = XInternAtom(display_, "TW_DIALOG_DRIVER", False);
  }
  ~Session() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, own_);
    XCloseDisplay(display_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool open() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  Window wait_for(const std::string& title, milliseconds timeout) {
    const auto until = clock_type::now() + timeout;
    for (;;) {
      if (Window w = find_window(display_, DefaultRootWindow(display_), title)) return w;
      if (clock_type::now() >= until) return 0;
      pump(milliseconds(100));
    }
  }

  bool gone(const std::string& title, milliseconds within) {
    const auto until = clock_type::now() + within;
    for (;;) {
      if (find_window(display_, DefaultRootWindow(display_), title) == 0) return true;
      if (clock_type::now() >= until) return false;
      pump(milliseconds(50));
    }
  }

  // Gives the dialog the keyboard and waits until the server reports the focus inside it.
  bool focus(Window dialog) {
    const auto until = clock_type::now() + milliseconds(3000);
    while (clock_type::now() < until) {
      if (!viewable(display_, dialog)) return false;
      XSetInputFocus(display_, dialog, RevertToParent, CurrentTime);
      XSync(display_, False);
      Window focused = 0;
      int revert = 0;
      XGetInputFocus(display_, &focused, &revert);
      if (is_within(display_, focused, dialog)) return true;
      pump(milliseconds(50));
    }
    return false;
  }

  // Presses the key with the modifiers held, then releases all.
  void chord(std::initializer_list<KeySym> modifiers, KeySym key) {
    for (KeySym m : modifiers) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), True, 0);
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    for (KeySym m : modifiers) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), False, 0);
    XSync(display_, False);
    pump(milliseconds(60));
  }
  void tap(KeySym key) { chord({}, key); }

  // Offers `text` as the CLIPBOARD and pastes it into the focused field, serving the field's request for it.
  void paste(const std::string& text) {
    offered_ = text;
    served_ = false;
    XSetSelectionOwner(display_, clipboard_, own_, CurrentTime);
    XSync(display_, False);
    chord({XK_Control_L}, XK_v);
    const auto until = clock_type::now() + milliseconds(3000);
    while (!served_ && clock_type::now() < until) pump(milliseconds(20));
    pump(milliseconds(150));  // the entry inserts the text after it arrives
  }

  // Selects the focused field's text, copies it and reads the CLIPBOARD back; none when nothing was copied.
  std::optional<std::string> copy_field() {
    chord({XK_Control_L}, XK_a);
    chord({XK_Control_L}, XK_c);
    const auto until = clock_type::now() + milliseconds(2000);
    while (XGetSelectionOwner(display_, clipboard_) == own_) {
      if (clock_type::now() >= until) return std::nullopt;
      pump(milliseconds(20));
    }
    received_.reset();
    answered_ = false;
    XConvertSelection(display_, clipboard_, utf8_, property_, own_, CurrentTime);
    XFlush(display_);
    while (!answered_ && clock_type::now() < until + milliseconds(2000)) pump(milliseconds(20));
    return received_;
  }

  // Handles the events that arrive within `span`.
  void pump(milliseconds span) {
    const auto until = clock_type::now() + span;
    do {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) serve(event.xselectionrequest);
        else if (event.type == SelectionNotify && event.xselection.requestor == own_) take(event.xselection);
      }
      std::this_thread::sleep_for(milliseconds(5));
    } while (clock_type::now() < until);
  }

 private:
  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == targets_) {
      const Atom offered[] = {targets_, utf8_, text_plain_, XA_STRING};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 4);
      reply.property = property;
    } else if (request.target == utf8_ || request.target == text_plain_ || request.target == XA_STRING) {
      XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered_.data()), static_cast<int>(offered_.size()));
      reply.property = property;
      served_ = true;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  void take(const XSelectionEvent& event) {
    answered_ = true;
    if (event.property == None) return;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, own_, event.property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      received_ = std::string(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
  }

  Display* display_;
  Window own_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, text_plain_ = 0, property_ = 0;
  std::string offered_;
  bool served_ = false;
  bool answered_ = false;
  std::optional<std::string> received_;
};

// Finds the dialog and runs `attempt` with the keyboard on it until the dialog closes; each attempt returns
// whether it sent the closing key.
template <typename Attempt>
bool drive(const std::string& title, milliseconds timeout, Attempt attempt) {
  Session session;
  if (!session.open()) return false;
  const Window dialog = session.wait_for(title, timeout);
  if (dialog == 0) return false;
  session.pump(milliseconds(300));  // the chooser lays itself out once mapped
  for (int i = 0; i < kAttempts; ++i) {
    if (!session.focus(dialog)) return session.gone(title, milliseconds(0));
    if (attempt(session) && session.gone(title, milliseconds(5000))) return true;
  }
  return session.gone(title, milliseconds(0));
}

}  // namespace

bool type_into_dialog(const std::string& title, const std::string& path, milliseconds timeout) {
  return drive(title, timeout, [&path](Session& s) {
    // "/" opens the chooser's location field with the keyboard in it (in a field, it is a character).
    s.tap(XK_slash);
    s.pump(milliseconds(200));
    s.chord({XK_Control_L}, XK_a);
    s.paste(path);
    // The chooser completes a folder name with "/", selected, once it has read the folder; that would make
    // Enter open the folder instead of choosing it. Delete drops such a completion and nothing else.
    s.pump(milliseconds(400));
    s.tap(XK_Delete);
    if (s.copy_field() != path) return false;
    s.tap(XK_Return);
    return true;
  });
}

bool pick_all_in_dialog(const std::string& title, milliseconds timeout) {
  return drive(title, timeout, [](Session& s) {
    // "/" shows the location field with the keyboard in it; Ctrl+L then hides it again and hands the keyboard
    // to the file list, whichever mode an earlier dialog left the chooser in.
    s.tap(XK_slash);
    s.pump(milliseconds(200));
    s.chord({XK_Control_L}, XK_l);
    s.pump(milliseconds(500));  // the list fills in from the folder
    s.chord({XK_Control_L}, XK_a);
    s.chord({XK_Alt_L}, XK_o);  // the Open button's mnemonic
    return true;
  });
}

bool dismiss_dialog(const std::string& title, milliseconds timeout) {
  return drive(title, timeout, [](Session& s) {
    s.tap(XK_Escape);
    return true;
  });
}

bool confirm_dialog(const std::string& title, milliseconds timeout) {
  return drive(title, timeout, [](Session& s) {
    s.tap(XK_Return);
    return true;
  });
}

bool resize_window(const std::string& title, int width, int height, milliseconds timeout) {
  Session session;
  if (!session.open()) return false;
  const Window w = session.wait_for(title, timeout);
  if (w == 0) return false;
  XResizeWindow(session.display(), w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(session.display(), False);
  session.pump(milliseconds(200));
  return true;
}

bool press_keys_in_window(const std::string& title, const std::vector<std::string>& keys, milliseconds timeout) {
  Session session;
  if (!session.open()) return false;
  const Window w = session.wait_for(title, timeout);
  if (w == 0 || !session.focus(w)) return false;
  for (const std::string& chord : keys) {
    std::vector<KeySym> modifiers;
    std::string rest = chord;
    for (std::size_t plus; (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
      const std::string name = rest.substr(0, plus);
      modifiers.push_back(name == "Alt" ? XK_Alt_L : name == "Shift" ? XK_Shift_L : XK_Control_L);
      rest = rest.substr(plus + 1);
    }
    const KeySym key = XStringToKeysym(rest.c_str());
    if (key == NoSymbol) return false;
    for (KeySym m : modifiers) XTestFakeKeyEvent(session.display(), XKeysymToKeycode(session.display(), m), True, 0);
    const KeyCode code = XKeysymToKeycode(session.display(), key);
    XTestFakeKeyEvent(session.display(), code, True, 0);
    XTestFakeKeyEvent(session.display(), code, False, 0);
    for (KeySym m : modifiers) XTestFakeKeyEvent(session.display(), XKeysymToKeycode(session.display(), m), False, 0);
    XSync(session.display(), False);
    session.pump(milliseconds(150));
  }
  return true;
}

bool click_in_window(const std::string& title, int x, int y, milliseconds timeout) {
  Session session;
  if (!session.open()) return false;
  const Window w = session.wait_for(title, timeout);
  if (w == 0) return false;
  Display* d = session.display();
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  return true;
}

}  // namespace tw::test
