/*
 * Answers requests for a fixed set of three in-memory files and builds a shell context around
 * them. Any unknown path gets the main page, and only that page carries the policy header. The
 * access check allows every non-plugin command from a local page. Plugin commands pass only from a
 * local page in the "main" window and only when they begin with one of a few listed prefixes.
 */
#pragma once
// TEMPORARY STAND-IN for the generated application context (window record, policy, permission table and
// embedded assets). It serves a minimal page and allows the few plug-in keys the shell's own tests call.
// The generated context replaces this whole file; nothing else depends on its contents.
#include <array>
#include <string>
#include <string_view>

#include "base/build_settings.h"
#include "base/format.h"
#include "shell/ipc_protocol.h"
#include "shell/shell.h"

namespace tw::host::stand_in {

// This header value is sent only with "/index.html".
inline constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

struct StandInAsset {
  std::string_view key, type, body;
};

inline constexpr std::array<StandInAsset, 3> kAssets{{
    {"/index.html", "text/html",
     "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
     "<meta name=\"color-scheme\" content=\"light dark\">\n<title>Tarnwick OS</title>\n"
     "<link rel=\"stylesheet\" href=\"./assets/style.css\">\n"
     "<script type=\"module\" crossorigin src=\"./assets/main.js\"></script>\n</head>\n"
     "<body><div id=\"root\"></div></body>\n</html>\n"},
    {"/assets/main.js", "text/javascript",
     "document.documentElement.dataset.module = 'ran';\n"
     "document.getElementById('root').textContent = 'Tarnwick OS';\n"},
    {"/assets/style.css", "text/css",
     ":root { color-scheme: light dark; } body { margin: 0; font-family: sans-serif; }\n"},
}};

inline shell::AssetResponse serve(const std::string& url, const std::string& requesting_origin,
                                  const std::string& origin) {
  // Without "?" or "#", find_first_of gives npos and substr keeps the whole URL.
  std::string path = url.substr(0, url.find_first_of("?#"));
  // `rfind(origin, 0) == 0` is a prefix test. A URL from another origin clears the path and so
  // gets the main page.
  if (path.rfind(origin, 0) == 0) path.erase(0, origin.size());
  else path.clear();
  // Only an empty path or a bare "/" is mapped. "/assets/" matches no key and gets index.html.
  if (path.empty() || path == "/") path = "/index.html";
  // The main page is the default, so an unknown path is answered with its HTML body and text/html
  // type and status 200. The loop has no break, but the keys are distinct, so at most one entry
  // matches.
  const StandInAsset* hit = &kAssets[0];
  for (const StandInAsset& a : kAssets)
    if (a.key == path) hit = &a;
  shell::AssetResponse r;
  r.status = 200;
  r.body = std::string(hit->body);
  r.headers = {{"Content-Type", std::string(hit->type)}, {"Access-Control-Allow-Origin", requesting_origin}};
  if (hit->key == "/index.html") r.headers.push_back({"Content-Security-Policy", kPolicy});
  return r;
}

inline bool allowed_plugin_key(std::string_view key) {
  // These are prefix matches, so "plugin:fs|read" also admits any key that begins with it.
  constexpr std::string_view prefixes[] = {"plugin:event|", "plugin:fs|read", "plugin:store|", "plugin:dialog|open",
                                           "plugin:opener|open_url"};
  for (std::string_view p : prefixes)
    if (key.substr(0, p.size()) == p) return true;
  return false;
}

inline shell::ShellContext make_shell_context() {
  shell::ShellContext c;
  shell::WindowConfig w;
  w.label = "main";
  w.title = build::kProductName;
  c.windows.push_back(w);
  c.scheme = "tw";
  c.host = "localhost";
  const std::string origin = c.scheme + "://" + c.host;
  c.serve_asset = [origin](const std::string& url, const std::string& requesting) {
    return serve(url, requesting, origin);
  };
  c.check_access = [](std::string_view key, const shell::CallSource& source) -> Result<Unit, std::string> {
    // The comparison covers the seven characters of "plugin:".
    const bool plugin = key.substr(0, 7) == "plugin:";
    // Non-plugin commands are allowed from a local page in any window.
    if (!plugin && source.local_page) return Unit{};
    // A plugin key needs all three conditions: a local page, the "main" window and a listed
    // prefix.
    if (plugin && source.local_page && source.window == "main" && allowed_plugin_key(key)) return Unit{};
    // Every other call is refused with a message naming the key.
    return Err{base::format("Command {} not allowed by ACL", key)};
  };
  return c;
}

}  // namespace tw::host::stand_in
