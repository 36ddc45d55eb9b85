#pragma once
// The webview shell: one GTK window per configured record with a WebKit view, the application's own
// origin on a custom scheme, the IPC bridge, events and plug-ins. GTK and WebKit stay behind this header.
//
// The host assembles it: Builder().plugin(...).setup(hook).invoke_handler(dispatch).build(context), then run().
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/event_hub.h"
#include "shell/read_scope.h"
#include "shell/window_config.h"

namespace tw::shell {

// One answer of the application's origin.
struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // "Content-Type" among them
  std::string body;
  // Called with the body once the webview has let go of it, so that the server can reuse its memory; empty:
  // the body is freed.
  std::function<void(std::string)> give_back;
};
// Called on a worker thread for every request to the application's origin.
using AssetServer = std::function<AssetResponse(const std::string& url, const std::string& requesting_origin)>;

// A document shown in a window: a number given at each committed load, never given twice; none is 0.
using DocumentId = std::uint64_t;
inline constexpr DocumentId kNoDocument = 0;

// Where a call comes from.
struct CallSource {
  bool local_page = false;  // the page is served from the application's own origin
  std::string url;          // the page's URL
  std::string window;       // labels of the calling window and webview
  std::string webview;
  DocumentId document = kNoDocument;  // what it emits for the page goes to this document only
};
// Decides every IPC call: Ok to go on, or the refusal text ("Command {} not allowed by ACL").
using AccessCheck = std::function<Result<Unit, std::string>(std::string_view key, const CallSource& source)>;

// What the shell needs of the generated context.
struct ShellContext {
  std::vector<WindowConfig> windows;
  std::string scheme = "tw";         // the application's origin is <scheme>://<host>
  std::string host = "localhost";
  AssetServer serve_asset;
  AccessCheck check_access;
};

// Names one call of the page, so that what it emits reaches the page before its answer; kNoCall: none.
using CallId = std::uint64_t;
inline constexpr CallId kNoCall = 0;

// The answer channel of one call: resolved or rejected exactly once, from any thread. Copies share the call;
// a call whose last copy goes away unanswered is rejected, so the page never waits forever. The answer goes
// out ahead of queued events, except those emitted on behalf of this call.
class Reply {
 public:
  struct State;
  Reply() = default;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(std::string json_text) const;
  void reject(std::string json_text) const;
  bool answered() const;
  CallId id() const;

 private:
  std::shared_ptr<State> state_;
};

struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // decoded for the plug-ins, which run on the main thread
  std::string args_json = "{}";                    // as sent; a command decodes it in its own task
  bool raw_bytes = false;
  CallSource source;
  Reply reply;
};

class Application;

// A named call without the "plugin:" prefix; false hands the call back and the shell rejects it as not found.
using CallHandler = std::function<bool(Call call)>;
using SetupHook = std::function<Result<Unit, std::string>(Application& app)>;

// One plug-in: its calls are "plugin:<name>|<operation>".
struct Plugin {
  std::string name;
  std::function<Result<Unit, std::string>(Application&)> init;  // optional; runs when the application is built
  std::function<void(Application&, std::string_view operation, Call call)> handle;  // main thread
};

// A window with its webview. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::string title() const = 0;
  virtual std::pair<int, int> size() const = 0;
  virtual std::pair<int, int> min_size() const = 0;
  virtual std::pair<int, int> position() const = 0;
  virtual bool resizable() const = 0;
  // The theme request: light, dark, or none to follow the desktop.
  virtual void set_theme(std::optional<Theme> theme) = 0;
  // The window's current theme; none when it cannot be told.
  virtual std::optional<Theme> theme() const = 0;
  virtual Result<Unit, std::string> set_background_color(Rgba color) = 0;
  virtual Result<Unit, std::string> set_webview_background_color(Rgba color) = 0;
  virtual Rgba background_color() const = 0;
  virtual Rgba webview_background_color() const = 0;
  // Runs a function body in the page (promises are awaited); the result as JSON text, or the error.
  virtual void call_js(std::string body, std::function<void(Result<std::string, std::string>)> done) = 0;
  // Calls fn once the current page has loaded (at once when it has).
  virtual void when_loaded(std::function<void()> fn) = 0;
  // Closes the window as the user does.
  virtual void close() = 0;
  // The toolkit objects (GtkWindow*, WebKitWebView*), for the shell's own plug-ins and tests.
  virtual void* native_window() const = 0;
  virtual void* native_webview() const = 0;
};

// Lifetimes: a call's Reply (its State holds a raw Impl*), the blocking job serving an asset request (it
// captures the Impl) and the host's ShellApp (it holds a reference) point into the Application without owning
// it. That is safe only because start-up ends in std::exit once run() has returned, so the Application is
// never destroyed while they run; whoever destroys one must first let them all finish.
class Application {
 public:
  struct Impl;
  explicit Application(std::unique_ptr<Impl> impl);
  ~Application();
  Application(const Application&) = delete;

  // Creates the windows, runs the setup hook, loads the pages and runs the event loop until the application
  // ends. Returns the exit status: 0 when the window is closed, failure when a window or the hook failed.
  int run();

  // Any thread. Events reach the page's listeners in the order they were emitted, each listener only in the
  // document that listened; `from` names the call they are emitted for, whose answer then follows them. Off the
  // main thread these wait while the page is a few MiB behind, so a fast producer is slowed to the page's pace
  // and nothing is dropped.
  void emit(std::string_view event, std::string payload_json, CallId from = kNoCall);
  void emit_to(std::string_view target, std::string_view event, std::string payload_json, CallId from = kNoCall);
  // Calls a callback of the document a call came from (a channel's message), in order with events. False once
  // that document is no longer shown: nothing more reaches it.
  bool send_to_callback(const CallSource& to, std::uint64_t callback_id, std::string arg_json, CallId from = kNoCall);
  // Off the main thread: waits until every event emitted for that call so far has gone to the page.
  void wait_sent(CallId from);
  // Runs fn on the main thread.
  void post(std::function<void()> fn);
  // Whether the event loop has ended: what is posted then never runs.
  bool loop_ended() const;
  ReadScope& read_scope();
  EventHub& events();
  const ShellContext& context() const;

  // Main thread.
  Window* window(std::string_view label);
  // Ends the event loop; run() then returns this status.
  void exit(int status);
  // Registers a plug-in while the application runs (the setup hook's update plug-in); its init runs now.
  Result<Unit, std::string> add_plugin(Plugin plugin);

 private:
  friend class Builder;
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CallHandler handler);
  // Called after the setup hook, once the windows exist (tests and tools drive the page from here).
  Builder& on_ready(std::function<void(Application&)> fn);
  // Creates the event loop on the calling thread, which must be the process's main thread, and initialises
  // every plug-in.
  Result<std::unique_ptr<Application>, std::string> build(ShellContext context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  CallHandler commands_;
  std::function<void(Application&)> on_ready_;
};

// The desktop's colour-scheme preference, when it states one.
std::optional<Theme> desktop_theme();

}  // namespace tw::shell
