/*
 * Drags files onto a window at a root-window point by playing the XDND source on a connection of
 * its own. drop_files turns the paths into a text/uri-list; Source finds the top-most XDND-aware
 * window under the point, takes XdndSelection, and sends Enter then Position. It then waits on
 * events: it serves selection requests with the list, answers each Status by dropping on
 * acceptance or moving again after a pause, and stops at Finished, at the twentieth refusal or at
 * the timeout. The DropOutcome records how far the exchange got and, when it failed, why.
 */
#include "e2e/drop_driver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <ctime>
#include <utility>

namespace tw::test {
namespace {

using clock_type = std::chrono::steady_clock;

// Sent in the top byte of Enter's second word (kXdndVersion << 24).
constexpr long kXdndVersion = 5;

std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class Source {
 public:
  Source() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    // Returning 0 discards X errors, so a window that disappears while it is being queried does
    // not end the process through Xlib's default handler.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    root_ = DefaultRootWindow(display_);
    own_ = XCreateSimpleWindow(display_, root_, 0, 0, 1, 1, 0, 0, 0);
    // Pairs each atom member with its name so that one loop interns them all.
    const std::pair<Atom*, const char*> names[] = {
        {&aware_, "XdndAware"},   {&enter_, "XdndEnter"},         {&position_, "XdndPosition"},
        {&status_, "XdndStatus"}, {&drop_, "XdndDrop"},           {&finished_, "XdndFinished"},
        {&leave_, "XdndLeave"},   {&selection_, "XdndSelection"}, {&copy_, "XdndActionCopy"},
        {&uri_list_, "text/uri-list"}, {&targets_, "TARGETS"}};
    for (const auto& [atom, name] : names) *atom = XInternAtom(display_, name, False);
  }
  ~Source() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, own_);
    XCloseDisplay(display_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  DropOutcome drop(int x, int y, const std::string& uri_list, std::chrono::milliseconds timeout) {
    DropOutcome out;
    if (display_ == nullptr) {
      out.error = "no display";
      return out;
    }
    data_ = uri_list;
    const Window target = aware_window_at(x, y);
    if (target == 0) {
      out.error = "no window at the point takes drops";
      return out;
    }
    out.target_found = true;
    // Owning XdndSelection routes the target's requests for the data to own_, where answer serves
    // them.
    XSetSelectionOwner(display_, selection_, own_, CurrentTime);
    send(target, enter_, {static_cast<long>(own_), kXdndVersion << 24, static_cast<long>(uri_list_), 0, 0});
    const auto move = [&] {
      // Position packs the point as x << 16 | y; (300, 200) gives 19660800 + 200 = 19661000.
      send(target, position_, {static_cast<long>(own_), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
                               static_cast<long>(copy_)});
    };
    move();
    const auto until = clock_type::now() + timeout;
    bool dropped = false;
    int refusals = 0;
    while (clock_type::now() < until) {
      XEvent e;
      if (!next_event(e, until)) break;
      if (e.type == SelectionRequest) {
        // Once any request has asked for the uri-list, data_sent stays true.
        out.data_sent = answer(e.xselectionrequest) || out.data_sent;
      } else if (e.type == ClientMessage && e.xclient.message_type == status_) {
        // Bit 0 of the second word is the target's accept flag.
        out.accepted = (e.xclient.data.l[1] & 1) != 0;
        // After the drop, further statuses only update accepted while the loop waits for Finished.
        if (dropped) continue;
        if (out.accepted) {
          dropped = true;
          send(target, drop_, {static_cast<long>(own_), 0, CurrentTime, 0, 0});
        } else if (++refusals < 20) {
          // A target may refuse until it has looked at the data; a hand held still keeps moving a little.
          struct timespec pause {0, 100'000'000};
          nanosleep(&pause, nullptr);
          move();
        } else {
          send(target, leave_, {static_cast<long>(own_), 0, 0, 0, 0});
          out.error = "the target refused the files";
          return out;
        }
      } else if (e.type == ClientMessage && e.xclient.message_type == finished_) {
        out.finished = true;
        return out;
      }
    }
    // The message depends on whether Drop was sent before time ran out.
    out.error = dropped ? "the target did not finish the drop in time" : "the target never answered the position";
    return out;
  }

 private:
  // The top-most window at the point that declares XDND support, searched from the root down.
  Window aware_window_at(int x, int y) {
    // Descends one child at a time from the root; the root itself is never tested, and a point
    // over no child, or a failed translation, gives 0.
    Window w = root_;
    for (;;) {
      int cx = 0, cy = 0;
      Window child = 0;
      if (!XTranslateCoordinates(display_, root_, w, x, y, &cx, &cy, &child) || child == 0) return 0;
      if (is_aware(child)) return child;
      w = child;
    }
  }

  bool is_aware(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A window counts as aware only when its XdndAware property holds exactly one atom.
    const bool aware = XGetWindowProperty(display_, w, aware_, 0, 1, False, XA_ATOM, &type, &format, &count, &after,
                                          &data) == Success &&
                       type == XA_ATOM && count == 1;
    if (data) XFree(data);
    return aware;
  }

  void send(Window target, Atom type, std::initializer_list<long> values) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = display_;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    int i = 0;
    // Fills data.l in order; words not given stay zero from the value-initialised event.
    for (long v : values) e.xclient.data.l[i++] = v;
    XSendEvent(display_, target, False, NoEventMask, &e);
    XFlush(display_);
  }

  bool next_event(XEvent& e, clock_type::time_point until) {
    // Polls every 10 ms so the deadline is still checked while no event is queued.
    while (XPending(display_) == 0) {
      if (clock_type::now() >= until) return false;
      struct timespec pause {0, 10'000'000};
      nanosleep(&pause, nullptr);
    }
    XNextEvent(display_, &e);
    return true;
  }

  // Serves the files to the target; true when it asked for them.
  bool answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // A requestor that names no property gets the data in a property named after the target.
    reply.property = request.property == 0 ? request.target : request.property;
    bool files = false;
    if (request.target == uri_list_) {
      XChangeProperty(display_, request.requestor, reply.property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
      files = true;
    } else if (request.target == targets_) {
      const Atom offered[] = {targets_, uri_list_};
      XChangeProperty(display_, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
    } else {
      // Property 0 in the reply tells the requestor that the target could not be converted.
      reply.property = 0;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
    return files;
  }

  Display* display_;
  Window root_ = 0, own_ = 0;
  Atom aware_ = 0, enter_ = 0, position_ = 0, status_ = 0, drop_ = 0, finished_ = 0, leave_ = 0, selection_ = 0,
       copy_ = 0, uri_list_ = 0, targets_ = 0;
  std::string data_;
};

}  // namespace

DropOutcome drop_files(int x, int y, const std::vector<std::string>& paths, std::chrono::milliseconds timeout) {
  std::string uri_list;
  // Each URI is ended by CRLF, the line ending a text/uri-list uses.
  for (const std::string& p : paths) uri_list += file_uri(p) + "\r\n";
  Source source;
  return source.drop(x, y, uri_list, timeout);
}

}  // namespace tw::test
