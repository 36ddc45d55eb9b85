// The dialog plug-in and the open dialog of the host's own commands.
#include <gtk/gtk.h>

#include <chrono>
#include <future>

#include "base/json_text.h"
#include "shell/plugin_set.h"
#include "shell/plugin_support.h"

namespace tw::shell {
namespace plugin_support {
namespace {

namespace fs = std::filesystem;

// Upper-cases ASCII letters only, byte by byte; every other byte, including those of multibyte
// UTF-8 text, passes unchanged.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Allocated by show_chooser and handed to the response handler, which takes ownership. The handler
// frees it together with the dialog reference it holds.
struct ChooserJob {
  GtkFileChooserNative* native = nullptr;
  std::function<void(std::optional<std::vector<fs::path>>)> done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The job is deleted when this handler returns, after done has run.
  std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(data));
  std::optional<std::vector<fs::path>> picked;
  // Any response but accept, including cancel and closing the dialog, reports none. An accepted
  // pick with no local filenames yields an empty list, which callers tell apart from none.
  if (response == GTK_RESPONSE_ACCEPT) {
    picked.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      // Each name is copied into a path before its GLib string is freed; the list itself is freed
      // afterwards.
      picked->emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  // Releases the reference taken by gtk_file_chooser_native_new; done then runs with only the
  // copied paths.
  g_object_unref(job->native);
  job->done(std::move(picked));
}

}  // namespace

void show_chooser(Application& shell, const ChooserRequest& r,
                  std::function<void(std::optional<std::vector<fs::path>>)> done) {
  Window* main = shell.window("main");
  // The chooser is parented to the window named "main" when there is one, and has no parent
  // otherwise.
  GtkWindow* parent = main ? static_cast<GtkWindow*>(main->native_window()) : nullptr;
  const GtkFileChooserAction action = r.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  // An empty title falls back by kind, with save checked before directory, as in the action.
  const std::string title = !r.title.empty() ? r.title : r.save ? "Save" : r.directory ? "Choose a folder" : "Open";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, action, r.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // Local files only, so an accepted pick has filenames to report.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, r.multiple ? TRUE : FALSE);
  if (r.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const app::FileFilter& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // "*" admits every file. Other extensions add a lower-case and an upper-case pattern, so
      // "png" matches "a.png" and "a.PNG" but not "a.Png".
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_filter_add_pattern(filter, ("*." + upper(ext)).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // An existing folder opens the chooser there. When saving, any other path is split: its parent
  // becomes the folder and its last name the proposed name. When opening, it is preselected as a
  // file. A failing is_directory check counts as not a folder.
  if (r.default_path && !r.default_path->empty()) {
    const fs::path p(*r.default_path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (r.save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  auto* job = new ChooserJob{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void dialog_open(Application& shell, Call call, bool save) {
  const Json& args = args_of(call);
  // Options may be nested under "options" or be the arguments themselves. The callback captures
  // the shell by reference, so the shell must outlive the dialog.
  const Json options = args.contains("options") ? args["options"] : args;
  const ChooserRequest request = chooser_request(options, save);
  // The object check comes first because nlohmann's value throws on a non-object.
  const bool recursive = options.is_object() && options.value("recursive", false) == true;
  Reply reply = call.reply;
  show_chooser(shell, request, [&shell, request, recursive, reply](std::optional<std::vector<fs::path>> picked) {
    // A dismissal and an accepted pick with no local paths both answer null.
    if (!picked || picked->empty()) return reply.resolve("null");
    Json paths = Json::array();
    for (const fs::path& p : *picked) {
      paths.push_back(p.string());
      // A save grants nothing; only opened files and folders join the read scope.
      if (request.save) continue;
      // The scope compares canonical paths, so the pick joins it in that form.
      std::error_code ec;
      fs::path canonical = fs::canonical(p, ec);
      // When canonicalization fails, the path as picked is granted instead.
      if (ec) canonical = p;
      if (request.directory) (void)shell.read_scope().allow_directory(canonical, recursive);
      else (void)shell.read_scope().allow_file(canonical);
    }
    // A single pick answers the first path as a text, a multiple pick the whole list.
    reply.resolve(base::json_text(request.multiple ? paths : paths[0]));
  });
}

namespace {

void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  // Whatever button or close caused the response, the call resolves null and the dialog is
  // destroyed.
  static_cast<Reply*>(data)->resolve("null");
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void dialog_message(Application& shell, Call call) {
  const Json& args = args_of(call);
  auto m = args.find("message");
  if (m == args.end() || !m->is_string()) return refuse(call, "The message dialog needs a \"message\" text.");
  const std::string kind = args.value("kind", std::string("info"));
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  Window* main = shell.window("main");
  GtkWindow* parent = main ? static_cast<GtkWindow*>(main->native_window()) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", m->get_ref<const std::string&>().c_str());
  const std::string title = args.value("title", std::string());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const std::string ok = args.value("okLabel", std::string("OK"));
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  // The reply goes with the dialog, also when the dialog goes unanswered (the program ends).
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), new Reply(call.reply),
                        [](gpointer data, GClosure*) { delete static_cast<Reply*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace plugin_support

using namespace plugin_support;

namespace {
// How often a waiting pick looks whether the main loop, which alone can answer it, has ended.
constexpr std::chrono::milliseconds kLoopCheckInterval{100};
}  // namespace

// Runs on a worker thread. It posts show_chooser to the main loop and waits on a promise that the
// chooser's callback fulfils. The promise is shared so it stays valid if this wait gives up first.
// None maps to Dismissed, an empty list to Picked with no path, and otherwise the first path is
// returned.
app::DialogPick PluginSet::pick(Application& shell, const app::DialogRequest& request) {
  const app::DialogPick closed{app::DialogPick::Kind::Unavailable, std::nullopt, "The window has closed."};
  if (shell.loop_ended()) return closed;
  const ChooserRequest r = chooser_request(request);
  auto promise = std::make_shared<std::promise<std::optional<std::vector<fs::path>>>>();
  auto future = promise->get_future();
  shell.post([&shell, r, promise] {
    show_chooser(shell, r, [promise](std::optional<std::vector<fs::path>> picked) { promise->set_value(std::move(picked)); });
  });
  // Once the loop has ended, neither the chooser nor the job that would show it runs again.
  while (future.wait_for(kLoopCheckInterval) != std::future_status::ready)
    if (shell.loop_ended() && future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      return closed;
  std::optional<std::vector<fs::path>> picked = future.get();
  if (!picked) return {app::DialogPick::Kind::Dismissed, std::nullopt, {}};
  if (picked->empty()) return {app::DialogPick::Kind::Picked, std::nullopt, {}};  // a place with no local path
  return {app::DialogPick::Kind::Picked, picked->front(), {}};
}

}  // namespace tw::shell
