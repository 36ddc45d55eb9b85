// The shell with two windows and a real event loop: a window that closes while the program goes on takes its
// document with it, so nothing more is queued for that document while the other window's still takes traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include <gtk/gtk.h>

#include "shell/shell.h"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;

// Each window's page calls "hello" once on load and ignores any failure; that call is how the test
// learns each document's CallSource.
constexpr char kPage[] =
    "<!DOCTYPE html><title>page</title><script>window.__TW_IPC__.invoke('hello', {}).catch(() => {});</script>";

TEST(ShellWindows, AWindowClosedWhileTheProgramGoesOnTakesItsDocumentWithIt) {
  ShellContext context;
  for (const char* label : {"main", "second"}) {
    WindowConfig w;
    w.label = label;
    w.title = label;
    w.url = "index.html";
    context.windows.push_back(w);
  }
  context.serve_asset = [](const std::string&, const std::string&) {
    return AssetResponse{200, {{"Content-Type", "text/html"}}, kPage, {}};
  };
  context.check_access = [](std::string_view, const CallSource&) -> Result<Unit, std::string> { return Unit{}; };

  // The two results stay empty until the second window's destroy handler runs, which is how 600
  // tells that it ran.
  std::optional<CallSource> main_page, second_page;
  std::optional<bool> second_after_close, main_after_close;
  Application* running = nullptr;
  auto built = Builder()
                   .invoke_handler([&](Call call) {
                     (call.source.webview == "main" ? main_page : second_page) = call.source;
                     call.reply.resolve("null");
                     // Once both documents have called, the second window is closed; the guard is
                     // cleared only by the destroy handler.
                     if (main_page && second_page && !second_after_close) {
                       Window* second = running->window("second");
                       // Connected after the default handlers, so it runs once the window is being
                       // destroyed; the heap std::function runs once and is deleted there.
                       g_signal_connect_after(second->native_window(), "destroy",
                                              G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                                auto* after = static_cast<std::function<void()>*>(data);
                                                (*after)();
                                                delete after;
                                              }),
                                              new std::function<void()>([&] {
                                                // Both sends happen after the close, so the second
                                                // document must refuse while the open one still
                                                // accepts; exit(0) then ends run.
                                                second_after_close = running->send_to_callback(*second_page, 1, "1");
                                                main_after_close = running->send_to_callback(*main_page, 1, "1");
                                                running->exit(0);
                                              }));
                       second->close();
                     }
                     return true;
                   })
                   .on_ready([&](Application& shell) {
                     running = &shell;
                     // If the pages never call, the loop exits with 1 after a minute instead of
                     // waiting forever, and the run assertion reports it.
                     g_timeout_add_seconds(60, +[](gpointer data) -> gboolean {
                       static_cast<Application*>(data)->exit(1);
                       return G_SOURCE_REMOVE;
                     }, &shell);
                   })
                   .build(std::move(context));
  ASSERT_TRUE(built.ok()) << built.error();
  ASSERT_EQ((*built)->run(), 0) << "the pages did not call within a minute";
  ASSERT_TRUE(second_after_close.has_value());
  EXPECT_FALSE(*second_after_close) << "the closed window's document still takes callbacks";
  EXPECT_TRUE(*main_after_close) << "the open window's document no longer takes callbacks";
}

}  // namespace
}  // namespace tw::shell
