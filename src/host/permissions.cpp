/*
 * Decides whether an IPC call may run and whether the opener may open a URL, using byte-wise
 * globs. check_access lets the channel-data command and ungoverned calls through. Otherwise any
 * matching deny entry wins before allow entries are consulted. An entry matches only when its
 * origin kind agrees with the page and a window or webview label matches.
 */
#include "host/permissions.h"

#include "base/format.h"

namespace tw::host {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, never exponential.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  // For pattern "a*c" and text "abc": "a" matches, then "*" records star=1 and resume=1. "c" fails
  // against "b", so the star absorbs "b" and "c" then matches, ending at p=3, which is a match.
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Only the latest star is retried, absorbing one more byte of text each time.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing, so "a*" matches "a".
  return p == pattern.size();
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (glob_match(p, label)) return true;
  return false;
}

bool entry_matches(const PermissionEntry& e, bool is_local_page, std::string_view window_label,
                   std::string_view webview_label, std::string_view page_url) {
  const bool origin_ok = is_local_page ? e.origin == EntryOrigin::Local
                                       : e.origin == EntryOrigin::Remote && glob_match(e.remote_url, page_url);
  if (!origin_ok) return false;
  return any_match(e.webviews, webview_label) || any_match(e.windows, window_label);
}

std::vector<PermissionEntry> matching(const std::map<std::string, std::vector<PermissionEntry>>& map,
                                      std::string_view key, bool is_local_page, std::string_view window_label,
                                      std::string_view webview_label, std::string_view page_url) {
  std::vector<PermissionEntry> out;
  const auto it = map.find(std::string(key));
  if (it == map.end()) return out;
  for (const auto& e : it->second)
    if (entry_matches(e, is_local_page, window_label, webview_label, page_url)) out.push_back(e);
  return out;
}

}  // namespace

AccessDecision check_access(const PermissionTable& table, std::string_view key, bool is_local_page,
                            std::string_view window_label, std::string_view webview_label,
                            std::string_view page_url) {
  if (key == kChannelDataCommand) return {.allowed = true};
  // Plug-in keys are always checked. An application command is checked only when the table asks
  // for it or the page is remote, so a local page's "git_status" passes with no entries when
  // checks_app_commands is false.
  const bool governed = key.starts_with("plugin:") || table.checks_app_commands || !is_local_page;
  if (!governed) return {.allowed = true};
  const auto refused = [&] {
    return AccessDecision{.refusal = base::format("Command {} not allowed by ACL", key)};
  };
  if (!matching(table.denied, key, is_local_page, window_label, webview_label, page_url).empty()) return refused();
  auto entries = matching(table.allowed, key, is_local_page, window_label, webview_label, page_url);
  if (entries.empty()) return refused();
  return {.allowed = true, .entries = std::move(entries)};
}

Result<Unit, std::string> check_opener_url(const PermissionTable& table, std::string_view url) {
  const auto matches = [&](const std::vector<nlohmann::json>& values) {
    for (const auto& v : values) {
      if (!v.is_object()) continue;
      const auto it = v.find("url");
      if (it != v.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), url)) return true;
    }
    return false;
  };
  const auto scope = table.global_scopes.find("opener");
  // A missing opener scope refuses every URL. Allow and deny values that are not objects with a
  // string "url" are skipped.
  if (scope != table.global_scopes.end() && !matches(scope->second.deny) && matches(scope->second.allow))
    return Unit{};
  return Err{base::format("Not allowed to open url {}", url)};
}

}  // namespace tw::host
