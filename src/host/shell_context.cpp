/*
 * Translates the generated AppContext into the shell's configuration. Only windows marked for
 * creation become shell window records, and the application origin is split into a scheme and a
 * host. The asset and access callbacks each hold a shared pointer to the context, so the context
 * outlives make_shell_context for as long as the shell keeps those callbacks.
 */
#include "host/shell_context.h"

#include <string>

namespace tw::host {
namespace {

shell::WindowConfig shell_window(const WindowConfig& w) {
  shell::WindowConfig out;
  out.label = w.label;
  out.title = w.title;
  out.url = w.url;
  out.width = static_cast<int>(w.width);
  out.height = static_cast<int>(w.height);
  // An unset minimum becomes 0 in the shell record.
  out.min_width = static_cast<int>(w.min_width.value_or(0));
  out.min_height = static_cast<int>(w.min_height.value_or(0));
  out.resizable = w.resizable;
  out.center = w.center;
  if (w.theme)
    out.theme = *w.theme == WindowTheme::Dark ? shell::Theme::Dark : shell::Theme::Light;
  else
    out.theme.reset();
  if (w.background_color) {
    const Rgba& c = *w.background_color;
    out.background = {c.red, c.green, c.blue, c.alpha};
  }
  return out;
}

}  // namespace

shell::ShellContext make_shell_context(std::shared_ptr<const AppContext> context) {
  shell::ShellContext out;
  for (const WindowConfig& w : context->config.windows)
    if (w.create) out.windows.push_back(shell_window(w));
  const std::string& origin = context->app_origin;
  const std::size_t sep = origin.find("://");
  out.scheme = origin.substr(0, sep);
  out.host = sep == std::string::npos ? std::string() : origin.substr(sep + 3);
  out.serve_asset = [context](const std::string& url, const std::string& requesting_origin) {
    AssetResponse r = serve_app_asset(*context, url, requesting_origin);
    return shell::AssetResponse{r.status, std::move(r.headers), std::move(r.body)};
  };
  // A refusal carries the context's own refusal text back as the error.
  out.check_access = [context](std::string_view key, const shell::CallSource& source) -> Result<Unit, std::string> {
    AccessDecision d = check_access(*context, key, source.local_page, source.window, source.webview, source.url);
    if (d.allowed) return Unit{};
    return Err{std::move(d.refusal)};
  };
  return out;
}

}  // namespace tw::host
