// The generated context of this build: identity, window, updater, policy and the resolved permission table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "host/app_context.h"

namespace tw::host {
namespace {

const AppContext& context() {
  static const AppContext c = build_app_context(embedded_assets());
  return c;
}

TEST(AppContext, IdentityAndPackage) {
  const auto& c = context();
  EXPECT_EQ(c.config.product_name, "Tarnwick OS");
  EXPECT_EQ(c.config.version, "0.8.0");
  EXPECT_EQ(c.config.identifier, "io.tarnwick.os");
  EXPECT_EQ(c.config.version, build::kAppVersion);
  EXPECT_EQ(c.package.name, "Tarnwick OS");
  EXPECT_EQ(c.package.version, (base::SemVer{0, 8, 0, {}, ""}));
  EXPECT_EQ(c.package.authors, "Tarnwick");
  EXPECT_EQ(c.package.description, "Tarnwick OS \u2014 internal pipeline command center");
  EXPECT_EQ(c.package.description.size(), 48u);
  EXPECT_EQ(c.package.package_name, "tarnwick-os");
  EXPECT_EQ(c.window_icon.width, 32);
  EXPECT_EQ(c.window_icon.height, 32);
  EXPECT_EQ(c.window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
  EXPECT_EQ(c.config.build.dev_url, "http://localhost:1420");
  EXPECT_EQ(c.config.build.frontend_dist, "../dist");
}

TEST(AppContext, TheOneWindowRecord) {
  const auto& windows = context().config.windows;
  ASSERT_EQ(windows.size(), 1u);
  const WindowConfig& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tarnwick OS");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.create && w.center && w.resizable);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_EQ(w.theme, shell::Theme::Light);
  EXPECT_EQ(w.background_color, (shell::Rgba{250, 247, 242, 255}));
  EXPECT_EQ(context().config.window("main"), &w);
  EXPECT_EQ(context().config.window("other"), nullptr);
}

TEST(AppContext, SecuritySettings) {
  const auto& s = context().config.security;
  EXPECT_EQ(s.capabilities, std::vector<std::string>{"default"});
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_TRUE(s.shell_may_modify_csp);
  EXPECT_FALSE(s.asset_protocol_enabled);
  EXPECT_FALSE(s.isolated_ipc);
  EXPECT_FALSE(s.global_api);
  EXPECT_FALSE(s.dev_csp);
  EXPECT_TRUE(s.extra_headers.empty());

  const std::string domain = build::kBackendDomain;
  const std::string ipc = std::string("http://") + build::kIpcHost;
  const std::string asset = std::string("http://") + build::kAssetHost;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"base-uri", "'self'"},
      {"connect-src", "'self' ipc: " + ipc + " https://*." + domain + " wss://*." + domain},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob: asset: " + asset + " https://*." + domain},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  ASSERT_EQ(s.csp.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(s.csp[i].name, expected[i].first);
    EXPECT_EQ(s.csp[i].sources, expected[i].second) << expected[i].first;
  }
}

TEST(AppContext, UpdaterIsTheOnlyPluginConfiguration) {
  const auto& c = context().config;
  const auto plugins = c.plugins();
  ASSERT_EQ(plugins.size(), 1u);
  const auto& updater = plugins.at("updater");
  const std::string endpoint =
      std::string("https://") + build::kBackendProjectHost + "/storage/v1/object/public/releases/latest.json";
  EXPECT_EQ(updater.dump(), nlohmann::ordered_json({{"endpoints", {endpoint}},
                                                    {"pubkey", build::kUpdatePubkey},
                                                    {"windows", {{"installMode", "passive"}}}})
                                .dump());
  EXPECT_EQ(c.updater.endpoints, std::vector<std::string>{endpoint});
  EXPECT_EQ(c.updater.configured(), std::string(build::kUpdatePubkey) != "");
  EXPECT_TRUE(std::string(build::kBackendProjectHost).ends_with(std::string(".") + build::kBackendDomain));
}

// The 120 keys the capability "default" resolves to.
const std::vector<std::string>& expected_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
          "supports_multiple_windows", "version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs", {"exists", "read_dir", "read_file", "read_text_file", "stat"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"process", {"restart"}},
        {"resources", {"close"}},
        {"store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
          "save", "set", "values"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"updater", {"check", "download", "install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    };
    for (const auto& [plugin, commands] : groups)
      for (const auto& c : commands) out.push_back("plugin:" + plugin + "|" + c);
    return out;
  }();
  return keys;
}

TEST(PermissionTable, HoldsExactlyTheDefaultCapability) {
  const PermissionTable& t = context().permissions;
  std::vector<std::string> keys;
  for (const auto& [key, entries] : t.allowed) {
    keys.push_back(key);
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0], (PermissionEntry{EntryOrigin::Local, "", {"main"}, {}, std::nullopt})) << key;
  }
  ASSERT_EQ(keys.size(), 120u);
  EXPECT_EQ(keys, expected_keys());  // also in byte order
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_FALSE(t.checks_app_commands);

  ASSERT_EQ(t.global_scopes.size(), 1u);
  const ScopeSet& opener = t.global_scopes.at("opener");
  EXPECT_EQ(nlohmann::json(opener.allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(opener.deny.empty());

  std::set<std::string> manifest_keys;
  for (const auto& [key, text] : t.manifests) {
    manifest_keys.insert(key);
    EXPECT_TRUE(nlohmann::json::accept(text)) << key;
  }
  EXPECT_EQ(manifest_keys, (std::set<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                                  "core:path", "core:resources", "core:tray", "core:webview",
                                                  "core:window", "dialog", "fs", "opener", "process", "store",
                                                  "updater"}));
}

TEST(AccessCheck, EveryTableKeyFromTheMainWindowOnly) {
  for (const auto& key : expected_keys()) {
    const auto ok = check_access(context(), key, true, "main", "main");
    EXPECT_TRUE(ok.allowed) << key;
    ASSERT_EQ(ok.entries.size(), 1u) << key;
    EXPECT_EQ(ok.entries[0].windows, std::vector<std::string>{"main"});
    // Inside "main" the webview's label does not matter.
    EXPECT_TRUE(check_access(context(), key, true, "main", "some-webview").allowed) << key;
    for (const char* window : {"other", "Main", "main2", "", "mai"}) {
      const auto refused = check_access(context(), key, true, window, "main");
      EXPECT_FALSE(refused.allowed) << key << " from " << window;
      EXPECT_EQ(refused.refusal, "Command " + key + " not allowed by ACL");
      EXPECT_TRUE(refused.entries.empty());
    }
  }
}

TEST(AccessCheck, RefusesWhatTheCapabilityLeavesOut) {
  for (const char* key :
       {"plugin:fs|write_file", "plugin:fs|write_text_file", "plugin:fs|mkdir", "plugin:fs|remove",
        "plugin:fs|rename", "plugin:fs|open", "plugin:fs|watch", "plugin:window|start_dragging",
        "plugin:window|set_size", "plugin:window|close", "plugin:window|set_title", "plugin:webview|set_webview_zoom",
        "plugin:dialog|confirm", "plugin:dialog|ask", "plugin:updater|download_and_install", "plugin:process|exit",
        "plugin:opener|open_path", "plugin:app|show", "plugin:nothing|here", "plugin:", "plugin:fs|read_file ",
        "plugin:FS|read_file"}) {
    const auto d = check_access(context(), key, true, "main", "main");
    EXPECT_FALSE(d.allowed) << key;
    EXPECT_EQ(d.refusal, std::string("Command ") + key + " not allowed by ACL");
  }
}

TEST(AccessCheck, ProgramCommandsPassOnlyFromTheLocalPage) {
  for (const char* command : {"git_status", "qa_start", "fetch_fx_rates", "not_a_command"}) {
    const auto local = check_access(context(), command, true, "main", "main");
    EXPECT_TRUE(local.allowed) << command;
    EXPECT_TRUE(local.entries.empty());
    // The table does not govern the program's commands for local pages, so even another window passes here;
    // the dispatcher decides what the name means.
    EXPECT_TRUE(check_access(context(), command, true, "other", "other").allowed);
    const auto remote = check_access(context(), command, false, "main", "main", "https://example.com/");
    EXPECT_FALSE(remote.allowed) << command;
    EXPECT_EQ(remote.refusal, std::string("Command ") + command + " not allowed by ACL");
  }
}

TEST(AccessCheck, RemotePagesReachOnlyTheChannelDataCommand) {
  for (const auto& key : expected_keys())
    EXPECT_FALSE(check_access(context(), key, false, "main", "main", "https://evil.example/").allowed) << key;
  const auto channel = check_access(context(), kChannelDataCommand, false, "other", "x", "https://evil.example/");
  EXPECT_TRUE(channel.allowed);
  EXPECT_TRUE(check_access(context(), kChannelDataCommand, true, "main", "main").allowed);
}

TEST(AccessCheck, RemoteEntriesAndDenials) {
  // A table of our own: a remote grant matched by its URL pattern, a webview-only grant and a denial that wins.
  PermissionTable t;
  t.allowed["plugin:x|remote"] = {{EntryOrigin::Remote, "https://*.example.com/*", {"main"}, {}, std::nullopt}};
  t.allowed["plugin:x|webview"] = {{EntryOrigin::Local, "", {}, {"panel-*"}, std::nullopt}};
  t.allowed["plugin:x|both"] = {{EntryOrigin::Local, "", {"main"}, {}, std::nullopt}};
  t.denied["plugin:x|both"] = {{EntryOrigin::Local, "", {"main"}, {}, std::nullopt}};
  EXPECT_TRUE(check_access(t, "plugin:x|remote", false, "main", "", "https://app.example.com/page").allowed);
  EXPECT_FALSE(check_access(t, "plugin:x|remote", false, "main", "", "https://example.org/").allowed);
  EXPECT_FALSE(check_access(t, "plugin:x|remote", true, "main", "").allowed);
  EXPECT_TRUE(check_access(t, "plugin:x|webview", true, "any", "panel-1").allowed);
  EXPECT_FALSE(check_access(t, "plugin:x|webview", true, "any", "main").allowed);
  EXPECT_FALSE(check_access(t, "plugin:x|both", true, "main", "main").allowed);
  t.checks_app_commands = true;
  EXPECT_FALSE(check_access(t, "git_status", true, "main", "main").allowed);
}

TEST(OpenerScope, AdmitsWebMailAndPhoneOnly) {
  for (const char* url : {"https://example.com/a?b#c", "http://localhost:8080/", "mailto:team@example.com",
                          "tel:+441234567890", "https://"})
    EXPECT_TRUE(check_opener_url(context(), url).ok()) << url;
  for (const char* url : {"file:///etc/passwd", "ftp://example.com/", "javascript:alert(1)", "", "mailto",
                          "HTTPS://example.com/", " https://example.com/", "smb://server/share", "/usr/bin/xterm"}) {
    const auto r = check_opener_url(context(), url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
}

TEST(OpenerScope, DenyWinsAndMissingScopeRefuses) {
  PermissionTable t;
  EXPECT_FALSE(check_opener_url(t, "https://example.com/").ok());
  t.global_scopes["opener"].allow = {{{"url", "https://*"}}};
  t.global_scopes["opener"].deny = {{{"url", "https://blocked.example/*"}}};
  EXPECT_TRUE(check_opener_url(t, "https://example.com/").ok());
  EXPECT_FALSE(check_opener_url(t, "https://blocked.example/x").ok());
}

TEST(Glob, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const Case& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "main2", false},
                                         {"main", "mai", false},
                                         {"main", "", false},
                                         {"", "", true},
                                         {"*", "", true},
                                         {"*", "anything/at:all", true},
                                         {"https://*", "https://", true},
                                         {"https://*", "http://x", false},
                                         {"a*b*c", "a-b-b-c", true},
                                         {"a*b*c", "a-b-b-d", false},
                                         {"pan?l", "panel", true},
                                         {"pan?l", "pannel", false}})
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  // Many stars against a long text stay fast (no exponential backtracking).
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(CspHeader, DigestsJoinScriptSrc) {
  const std::vector<CspDirective> policy = {{"default-src", "'self'"},
                                            {"script-src", "'none'"},
                                            {"style-src", "'self' 'unsafe-inline'"}};
  const std::vector<CspDigest> digests = {{CspKind::Script, "'sha256-A'"},
                                          {CspKind::Script, "'sha256-B'"},
                                          {CspKind::Style, "'sha256-S'"}};
  EXPECT_EQ(csp_header_text(policy, digests),
            "default-src 'self'; script-src 'none' 'self' 'sha256-A' 'sha256-B'; "
            "style-src 'self' 'unsafe-inline' 'sha256-S'");
  // Without digests nothing changes; a missing directive is created when digests need it.
  EXPECT_EQ(csp_header_text(policy, {}), "default-src 'self'; script-src 'none'; style-src 'self' 'unsafe-inline'");
  const std::vector<CspDirective> bare = {{"default-src", "'self'"}};
  EXPECT_EQ(csp_header_text(bare, std::vector<CspDigest>{{CspKind::Script, "'sha256-A'"}}),
            "default-src 'self'; script-src 'self' 'sha256-A'");
  EXPECT_EQ(csp_header_text({}, digests), "");
}

}  // namespace
}  // namespace tw::host
