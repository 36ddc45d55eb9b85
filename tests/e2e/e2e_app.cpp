// The real application with a test driver: reads one JSON request per line on standard input, acts on the
// running window and page, and writes one JSON answer per line on standard output.
//   {"op":"js","body":"..."}            runs a function body in the page (promises awaited) -> {"ok","value"|"error"}
//   {"op":"window"}                     the main window's label, title, size, minimum size, position, resizable
//   {"op":"ground"}                     the window's and the webview's background colours
//   {"op":"emit","event":e,"count":n}   emits n run-output events from a worker thread
//   {"op":"close"}                      closes the window as the user does
//   {"op":"os_repo_path"}               the host's read of the stored OS repository folder -> {"ok","value"}
//   {"op":"opened"}                     the URLs the opener handed to the desktop so far -> {"ok","urls"}
//   {"op":"key","name":n}               a press of the key named n (a GDK key name) on the main window
//   {"op":"shell_token"}                the token the shell's bridge announced the first document under
//   {"op":"at_document_start","source":s}  runs s at the start of every later document of the main webview
//   {"op":"context_menu","x":x,"y":y,"pick":i}  a right-click at (x, y) of the webview; once its menu shows,
//                                       activates its item i (none when i < 0) and closes it -> {"ok","items"}
//                                       (the labels of the menu's items; empty when no menu showed)
//   {"op":"click","x":x,"y":y}          a primary click at (x, y) of the webview, as the person's
//   {"op":"engine"}                     what the engine did so far -> {"ok","downloads_begun","web_processes_ended"}
//   {"op":"view_dialog"}                the texts of the script dialog the engine shows in the webview for the
//                                       person -> {"ok","texts"} (empty when none shows)
//   {"op":"dialogs"}                    the titles of the windows on screen other than the main one and menus
//   {"op":"responsive"}                 whether the engine finds the main webview's web process answering, and
//                                       whether it found it not answering since the first such request
// Arguments: --store-fails makes opening the settings store fail; --github=<scheme>://<host>:<port> puts
// GitHub's web and API hosts on one (loopback) server, with --github-client-id=<id>; --fx-latest-url=<url>
// moves the rates endpoint; --update-feed=<url> with --update-pubkey=<Base64 key file> is the update feed (plain
// HTTP allowed) and --program-file=<path> the file an update replaces; --app-host=<host> configures the shell
// with the application's host spelled so. Without them the program reaches the
// build's own services and replaces its own file. With TW_ASKPASS in its environment it is git's credential
// prompt, as the program is.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/os_repo_path.h"

#include "host/askpass.h"
#include "host/run.h"
#include "host/shell_app.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace {

using json = nlohmann::json;

// The opener's launches, recorded instead of reaching the desktop.
std::mutex opened_mu;
std::vector<std::string> opened_urls;

// The shell's own token, read off the first announcement the page's bridge posts (main thread), so that a test
// can play a second script that holds it.
std::string shell_token;
gboolean note_shell_token(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  if (!shell_token.empty() || count < 2) return TRUE;
  auto* value = static_cast<JSCValue*>(g_value_get_object(&params[1]));
  if (value == nullptr || !jsc_value_is_string(value)) return TRUE;
  char* text = jsc_value_to_string(value);
  const json message = json::parse(text, nullptr, false);
  g_free(text);
  if (message.is_object() && message.contains("h") && message.value("t", json()).is_string())
    shell_token = message["t"].get<std::string>();
  return TRUE;
}

void answer(const json& value) {
  const std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string hex(tw::shell::Rgba c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return buf;
}

// The js requests still waiting for their answer (main thread). The engine can drop a script's answer when the
// document it runs in is replaced (under load, a look at a remote page as F5 left it was now and then never
// answered, and the test waited out its time-out), so a request still open when another document commits is
// answered then, as failed; its own completion, should it come after all, is not sent.
std::vector<std::shared_ptr<bool>> open_scripts;

void fail_open_scripts() {
  for (const auto& answered : open_scripts)
    if (!*answered) {
      *answered = true;
      answer({{"ok", false}, {"error", "another document was shown before the script answered"}});
    }
  open_scripts.clear();
}

// The context menu on screen, if any: the popup window's menu.
GtkMenuShell* shown_menu() {
  GtkMenuShell* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_POPUP || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w)); child != nullptr && GTK_IS_MENU(child))
      found = GTK_MENU_SHELL(child);
  }
  g_list_free(all);
  return found;
}

// What the engine did, counted as its signals come (main thread).
int downloads_begun = 0;
int web_processes_ended = 0;

void watch_engine(WebKitWebView* view) {
  g_signal_connect(webkit_web_view_get_context(view), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload*, gpointer) { ++downloads_begun; }), nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
                     ++web_processes_ended;
                   }),
                   nullptr);
}

// The labels below `widget`, in order.
void label_texts(GtkWidget* widget, json& texts) {
  if (GTK_IS_LABEL(widget)) texts.push_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer data) {
      label_texts(child, *static_cast<json*>(data));
    }, &texts);
}

struct MenuRequest {
  int pick = -1;
  int polls = 0;
};

// Polls for the menu a right-click opens, answers with its items and does what the request asks of it.
gboolean settle_menu(gpointer data) {
  auto* request = static_cast<MenuRequest*>(data);
  GtkMenuShell* menu = shown_menu();
  if (menu == nullptr && ++request->polls < 60) return G_SOURCE_CONTINUE;
  json items = json::array();
  GtkWidget* picked = nullptr;
  if (menu != nullptr) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l != nullptr; l = l->next) {
      if (!GTK_IS_MENU_ITEM(l->data) || GTK_IS_SEPARATOR_MENU_ITEM(l->data)) continue;
      const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
      if (static_cast<int>(items.size()) == request->pick) picked = GTK_WIDGET(l->data);
      items.push_back(label ? label : "");
    }
    g_list_free(children);
    if (picked != nullptr) gtk_menu_shell_activate_item(menu, picked, TRUE);
    else gtk_menu_shell_deactivate(menu);
  }
  answer({{"ok", true}, {"items", items}});
  delete request;
  return G_SOURCE_REMOVE;
}

void click_at(GtkWidget* view, double x, double y, guint button) {
  GdkWindow* target = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(target, &origin_x, &origin_y);
  for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = button;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// The windows on screen besides the main one, menus and tooltips left out: what a page or the program opened
// over it (a message box, a chooser, a print dialog).
json shown_dialogs(GtkWidget* main_window) {
  json titles = json::array();
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (GTK_WIDGET(w) == main_window || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL ||
        !gtk_widget_get_visible(GTK_WIDGET(w)))
      continue;
    const gchar* title = gtk_window_get_title(w);
    titles.push_back(title ? title : "");
  }
  g_list_free(all);
  return titles;
}

// Whether the engine has reported the main webview's web process unresponsive since the first "responsive"
// request, whatever came after (a new process answers again).
bool unresponsive_seen = false;
void watch_unresponsive(WebKitWebView* view) {
  static bool watching = false;
  if (std::exchange(watching, true)) return;
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(+[](GObject* v, GParamSpec*, gpointer) {
                     if (!webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(v))) unresponsive_seen = true;
                   }),
                   nullptr);
}

struct Driver {
  tw::shell::Application& shell;
  std::shared_ptr<tw::host::ShellApp> app;

  void handle(const json& request) {
    const std::string op = request.value("op", "");
    tw::shell::Window* w = shell.window("main");
    if (w == nullptr) return answer({{"ok", false}, {"error", "no window main"}});
    if (op == "js") {
      auto answered = open_scripts.emplace_back(std::make_shared<bool>(false));
      w->call_js(request.value("body", ""), [answered](tw::Result<std::string, std::string> r) {
        if (*answered) return;
        *answered = true;
        std::erase(open_scripts, answered);
        if (r) answer({{"ok", true}, {"value", json::parse(*r, nullptr, false)}});
        else answer({{"ok", false}, {"error", r.error()}});
      });
    } else if (op == "window") {
      auto [width, height] = w->size();
      auto [min_width, min_height] = w->min_size();
      auto [x, y] = w->position();
      answer({{"ok", true},
              {"label", w->label()},
              {"title", w->title()},
              {"width", width},
              {"height", height},
              {"min_width", min_width},
              {"min_height", min_height},
              {"x", x},
              {"y", y},
              {"resizable", w->resizable()}});
    } else if (op == "ground") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      answer({{"ok", true},
              {"window", hex(w->background_color())},
              {"webview", hex(w->webview_background_color())},
              {"prefer_dark", dark == TRUE}});
    } else if (op == "emit") {
      const std::string event = request.value("event", "");
      const std::size_t count = request.value("count", 0u);
      std::thread([app = app, event, count] {
        for (std::size_t i = 0; i < count; ++i)
          app->emit(event, json{{"seq", i}, {"stream", "stdout"}, {"text", "line " + std::to_string(i)}}.dump());
      }).detach();
      answer({{"ok", true}});
    } else if (op == "os_repo_path") {
      auto read = tw::app::read_os_repo_path(*app);
      if (!read) return answer({{"ok", false}, {"error", read.error()}});
      answer({{"ok", true}, {"value", read.value() ? json(*read.value()) : json(nullptr)}});
    } else if (op == "opened") {
      std::lock_guard lock(opened_mu);
      answer({{"ok", true}, {"urls", opened_urls}});
    } else if (op == "key") {
      GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
      press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(static_cast<GtkWidget*>(w->native_window()))));
      press->key.send_event = TRUE;
      press->key.time = GDK_CURRENT_TIME;
      press->key.keyval = gdk_keyval_from_name(request.value("name", "").c_str());
      gdk_event_set_device(press, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(press);
      gdk_event_free(press);
      answer({{"ok", true}});
    } else if (op == "shell_token") {
      answer({{"ok", !shell_token.empty()}, {"token", shell_token}});
    } else if (op == "at_document_start") {
      auto* view = static_cast<WebKitWebView*>(w->native_webview());
      WebKitUserScript* script =
          webkit_user_script_new(request.value("source", "").c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
      webkit_user_script_unref(script);
      answer({{"ok", true}});
    } else if (op == "context_menu") {
      click_at(static_cast<GtkWidget*>(w->native_webview()), request.value("x", 0.0), request.value("y", 0.0),
               GDK_BUTTON_SECONDARY);
      g_timeout_add(50, settle_menu, new MenuRequest{request.value("pick", -1)});
    } else if (op == "click") {
      click_at(static_cast<GtkWidget*>(w->native_webview()), request.value("x", 0.0), request.value("y", 0.0),
               GDK_BUTTON_PRIMARY);
      answer({{"ok", true}});
    } else if (op == "view_dialog") {
      // The engine puts the dialog it shows for the person into the webview itself, as a child of it.
      json texts = json::array();
      gtk_container_forall(GTK_CONTAINER(w->native_webview()), +[](GtkWidget* child, gpointer data) {
        if (gtk_widget_get_visible(child)) label_texts(child, *static_cast<json*>(data));
      }, &texts);
      answer({{"ok", true}, {"texts", texts}});
    } else if (op == "engine") {
      answer({{"ok", true}, {"downloads_begun", downloads_begun}, {"web_processes_ended", web_processes_ended}});
    } else if (op == "dialogs") {
      answer({{"ok", true}, {"titles", shown_dialogs(static_cast<GtkWidget*>(w->native_window()))}});
    } else if (op == "responsive") {
      auto* view = static_cast<WebKitWebView*>(w->native_webview());
      watch_unresponsive(view);
      answer({{"ok", true},
              {"responsive", webkit_web_view_get_is_web_process_responsive(view) == TRUE},
              {"was_unresponsive", unresponsive_seen}});
    } else if (op == "close") {
      w->close();
    } else {
      answer({{"ok", false}, {"error", "unknown op " + op}});
    }
  }
};

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  if (condition & G_IO_IN) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line) {
      json request = json::parse(std::string(line, length), nullptr, false);
      g_free(line);
      if (request.is_object()) driver->handle(request);
      else answer({{"ok", false}, {"error", "not a JSON object"}});
      return TRUE;
    }
    g_free(line);
    if (status == G_IO_STATUS_AGAIN) return TRUE;
  }
  return FALSE;  // input closed: the test is gone; the window stays until closed
}

}  // namespace

// "<scheme>://<host>:<port>" as GitHub's web and API base; exits on anything else (a test's mistake).
void set_github_base(tw::app::GithubEndpoints& github, std::string_view base) {
  const auto scheme_end = base.find("://");
  const auto colon = base.rfind(':');
  int port = 0;
  if (scheme_end != std::string_view::npos && colon > scheme_end + 3) port = std::atoi(std::string(base.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "tw_e2e_app: --github wants <scheme>://<host>:<port>, not %.*s\n", int(base.size()), base.data());
    std::exit(2);
  }
  github.scheme = std::string(base.substr(0, scheme_end));
  github.web_host = github.api_host = std::string(base.substr(scheme_end + 3, colon - scheme_end - 3));
  github.port = static_cast<std::uint16_t>(port);
}

int main(int argc, char** argv) {
  // git runs the program it belongs to as its credential prompt: here that is this driver, which answers as the
  // program does, for the loopback server that stands for GitHub.
  if (std::getenv(tw::host::kAskpassEnv) != nullptr)
    return tw::host::askpass_main(argc, argv, {"http", "127.0.0.1", /*any_port=*/true});
  tw::host::StartHooks hooks;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value_of = [arg](std::string_view name) { return arg.substr(name.size()); };
    if (arg == "--store-fails")
      hooks.open_store = []() -> tw::Result<std::shared_ptr<tw::app::SettingsStore>, std::string> {
        return tw::Err{std::string("the settings store could not be opened (test fault)")};
      };
    else if (arg.starts_with("--github="))
      set_github_base(hooks.services.github, value_of("--github="));
    else if (arg.starts_with("--github-client-id="))
      hooks.services.github.client_id = value_of("--github-client-id=");
    else if (arg.starts_with("--fx-latest-url="))
      hooks.services.fx_latest_url = value_of("--fx-latest-url=");
    else if (arg.starts_with("--update-feed=")) {
      if (!hooks.update_feed) hooks.update_feed = tw::shell::updater::compiled_in_feed();
      hooks.update_feed->endpoint = value_of("--update-feed=");
      hooks.update_feed->https_only = false;
    } else if (arg.starts_with("--update-pubkey=")) {
      if (!hooks.update_feed) hooks.update_feed = tw::shell::updater::compiled_in_feed();
      hooks.update_feed->pubkey = value_of("--update-pubkey=");
    } else if (arg.starts_with("--app-host=")) {
      hooks.app_host = std::string(value_of("--app-host="));
    } else if (arg.starts_with("--program-file=")) {
      hooks.program_file = [file = std::filesystem::path(value_of("--program-file="))] {
        return std::optional<std::filesystem::path>(file);
      };
    }
  }
  hooks.launch = [](const std::string& uri) -> tw::Result<tw::Unit, std::string> {
    std::lock_guard lock(opened_mu);
    opened_urls.push_back(uri);
    return tw::Unit{};
  };
  hooks.on_ready = [](tw::shell::Application& shell, std::shared_ptr<tw::host::ShellApp> app) {
    g_signal_add_emission_hook(g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER),
                               0, note_shell_token, nullptr, nullptr);
    auto* driver = new Driver{shell, std::move(app)};  // lives until the process ends
    watch_engine(static_cast<WebKitWebView*>(shell.window("main")->native_webview()));
    g_signal_connect(shell.window("main")->native_webview(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_COMMITTED) fail_open_scripts();
                     }),
                     nullptr);
    shell.window("main")->when_loaded([driver] {
      GIOChannel* in = g_io_channel_unix_new(0);
      g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, driver);
      answer({{"ready", true}});
    });
  };
  tw::host::start(std::move(hooks));
}
