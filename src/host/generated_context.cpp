/*
 * Builds the shared application context from the embedded assets and adapts it to what the shell
 * consumes. That means window records for the windows marked to be created, the origin split into
 * scheme and host, and callbacks for serving assets and checking access. Both callbacks capture
 * the shared pointer by value, so the context stays alive as long as either callback is held.
 */
#include "host/generated_context.h"

#include "host/app_context.h"

namespace tw::host {

std::shared_ptr<const AppContext> make_app_context() {
  return std::make_shared<const AppContext>(build_app_context(embedded_assets()));
}

// What the shell needs of the generated context; the context lives as long as the lambdas that read it.
shell::ShellContext shell_context_of(std::shared_ptr<const AppContext> ctx) {
  shell::ShellContext c;
  for (const WindowConfig& w : ctx->config.windows) {
    if (!w.create) continue;
    shell::WindowConfig sw;
    sw.label = w.label;
    sw.title = w.title;
    sw.url = w.url;
    sw.width = static_cast<int>(w.width);
    sw.height = static_cast<int>(w.height);
    // An absent minimum size becomes 0.
    sw.min_width = static_cast<int>(w.min_width.value_or(0));
    sw.min_height = static_cast<int>(w.min_height.value_or(0));
    sw.resizable = w.resizable;
    sw.center = w.center;
    sw.theme = w.theme;
    if (w.background_color) sw.background = *w.background_color;
    c.windows.push_back(std::move(sw));
  }
  const std::string& origin = ctx->app_origin;
  const std::size_t sep = origin.find("://");
  c.scheme = origin.substr(0, sep);
  c.host = sep == std::string::npos ? std::string() : origin.substr(sep + 3);
  c.serve_asset = [ctx](const std::string& url, const std::string& requesting) {
    AssetResponse a = serve_app_asset(*ctx, url, requesting);
    return shell::AssetResponse{a.status, std::move(a.headers), std::move(a.body), give_back_asset_body};
  };
  c.check_access = [ctx](std::string_view key, const shell::CallSource& source) -> Result<Unit, std::string> {
    AccessDecision d = check_access(*ctx, key, source.local_page, source.window, source.webview, source.url);
    // Only the refusal text reaches the shell; the decision's matching entries are dropped here.
    if (d.allowed) return Unit{};
    return Err{std::move(d.refusal)};
  };
  return c;
}

Result<Unit, std::string> opener_check(const AppContext& context, std::string_view url) {
  return check_opener_url(context, url);
}

AppIdentity identity_of(const AppContext& context) {
  return {context.package.name, context.config.version, context.config.identifier};
}

}  // namespace tw::host
