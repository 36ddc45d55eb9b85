/*
 * Decides by text alone whether one path lies at or under another. components splits each path
 * into typed pieces (prefix, root, current dir, parent dir, name) by POSIX or Windows rules.
 * path_is_within then checks that the root's pieces begin the path's pieces, comparing texts
 * exactly or with ASCII case folded. ".." pieces are compared as they stand, not resolved.
 */
#include "app/path_within.h"

#include <vector>

namespace tw::app {
namespace {

enum class Kind { Prefix, Root, CurDir, ParentDir, Name };

struct Component {
  Kind kind;
  std::string_view text;
};

// In a verbatim path (\\?\) only a backslash separates; otherwise a slash does too.
bool win_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The next piece up to a separator, and where the text after that separator starts.
std::size_t next_piece_end(std::string_view s, std::size_t from, bool verbatim) {
  std::size_t i = from;
  while (i < s.size() && !win_sep(s[i], verbatim)) ++i;
  return i;
}

enum class PrefixKind { None, Disk, Unc, Device, Verbatim };

struct Prefix {
  PrefixKind kind = PrefixKind::None;
  std::size_t length = 0;
};

// Gives the prefix kind and its length in characters, or None. Example: \\server\share\x is Unc
// with length 14, which ends just before the separator after "share".
Prefix parse_windows_prefix(std::string_view s) {
  if (starts_with(s, "\\\\")) {
    if (starts_with(s, "\\\\?\\")) {
      if (starts_with(s.substr(4), "UNC\\")) {
        const std::size_t server_end = next_piece_end(s, 8, true);
        if (server_end >= s.size()) return {PrefixKind::Verbatim, server_end};
        const std::size_t share_end = next_piece_end(s, server_end + 1, true);
        // An empty share name (two separators after the server) leaves the prefix ending at the
        // server.
        return {PrefixKind::Verbatim, share_end == server_end + 1 ? server_end : share_end};
      }
      return {PrefixKind::Verbatim, next_piece_end(s, 4, true)};
    }
    if (starts_with(s, "\\\\.\\")) return {PrefixKind::Device, next_piece_end(s, 4, false)};
    const std::size_t server_end = next_piece_end(s, 2, false);
    // A UNC path needs a non-empty server and more text after it; otherwise there is no prefix.
    if (server_end == 2 || server_end >= s.size()) return {};
    const std::size_t share_end = next_piece_end(s, server_end + 1, false);
    if (share_end == server_end + 1) return {};
    return {PrefixKind::Unc, share_end};
  }
  // "C:" with no separator after it is a Disk prefix without a root.
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
    return {PrefixKind::Disk, 2};
  return {};
}

std::vector<Component> components(std::string_view s, PathGrammar grammar) {
  std::vector<Component> out;
  Prefix prefix;
  bool verbatim = false;
  if (grammar == PathGrammar::Windows) {
    prefix = parse_windows_prefix(s);
    verbatim = prefix.kind == PrefixKind::Verbatim;
  }
  auto is_sep = [&](char c) { return grammar == PathGrammar::Posix ? c == '/' : win_sep(c, verbatim); };
  std::size_t i = prefix.length;
  if (prefix.kind != PrefixKind::None) out.push_back({Kind::Prefix, s.substr(0, prefix.length)});
  bool has_root = false;
  if (i < s.size() && is_sep(s[i])) {
    has_root = true;
    ++i;
  }
  // A share, device or long-path prefix implies a root.
  if (prefix.kind != PrefixKind::None && prefix.kind != PrefixKind::Disk) has_root = true;
  if (has_root) out.push_back({Kind::Root, grammar == PathGrammar::Posix ? "/" : "\\"});
  // A leading "." is kept only in a path with neither prefix nor root; elsewhere "." pieces are
  // dropped, except in verbatim paths, where they are kept.
  const bool relative_start = prefix.kind == PrefixKind::None && !has_root;
  bool first = true;
  // Empty pieces from repeated or trailing separators are skipped. Example: "a//b/" gives Name a,
  // then Name b.
  while (i <= s.size()) {
    std::size_t end = i;
    while (end < s.size() && !is_sep(s[end])) ++end;
    const std::string_view piece = s.substr(i, end - i);
    if (piece == ".") {
      if (verbatim || (first && relative_start)) out.push_back({Kind::CurDir, piece});
    } else if (piece == "..") {
      out.push_back({Kind::ParentDir, piece});
    } else if (!piece.empty()) {
      out.push_back({Kind::Name, piece});
    }
    first = false;
    if (end >= s.size()) break;
    i = end + 1;
  }
  return out;
}

bool same_text(std::string_view a, std::string_view b, ComponentMatch match) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (match == ComponentMatch::AsciiFold) {
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool path_is_within(std::string_view path, std::string_view root, PathGrammar grammar, ComponentMatch match) {
  const std::vector<Component> p = components(path, grammar);
  const std::vector<Component> r = components(root, grammar);
  // Equal piece lists count as within, so a root is within itself.
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i].kind != r[i].kind || !same_text(p[i].text, r[i].text, match)) return false;
  return true;
}

}  // namespace tw::app
