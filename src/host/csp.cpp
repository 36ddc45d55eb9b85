/*
 * Builds a content-security-policy header. The configured directives are copied, and each script
 * or style digest is appended to the matching source list, creating that directive when it is
 * absent. The directives are then joined with "; ". For example, a policy of only default-src
 * 'self' plus one script digest D gives "default-src 'self'; script-src 'self' D".
 */
#include "host/csp.h"

#include <vector>

namespace tw::host {
namespace {

// Splits on single spaces and compares whole tokens, so 'self' never matches a longer source that
// merely contains it; an empty list yields a single empty token.
bool has_source(std::string_view sources, std::string_view wanted) {
  std::size_t pos = 0;
  while (pos <= sources.size()) {
    std::size_t end = sources.find(' ', pos);
    if (end == std::string_view::npos) end = sources.size();
    if (sources.substr(pos, end - pos) == wanted) return true;
    pos = end + 1;
  }
  return false;
}

void add_digests(std::string& sources, std::span<const CspDigest> digests, CspKind kind) {
  bool any = false;
  for (const auto& d : digests) any = any || d.kind == kind;
  if (!any) return;
  auto append = [&](std::string_view source) {
    if (!sources.empty()) sources += ' ';
    sources += source;
  };
  // 'self' is added once, before the digests, and an existing 'self' keeps its place.
  if (!has_source(sources, "'self'")) append("'self'");
  for (const auto& d : digests)
    if (d.kind == kind) append(d.source);
}

}  // namespace

std::string csp_header_text(std::span<const CspDirective> policy, std::span<const CspDigest> digests) {
  if (policy.empty()) return {};
  std::vector<CspDirective> directives(policy.begin(), policy.end());
  auto directive = [&](std::string_view name) -> std::string& {
    for (auto& d : directives)
      if (d.name == name) return d.sources;
    return directives.emplace_back(CspDirective{std::string(name), {}}).sources;
  };
  for (const auto kind : {CspKind::Script, CspKind::Style}) {
    bool any = false;
    for (const auto& d : digests) any = any || d.kind == kind;
    if (any) add_digests(directive(kind == CspKind::Script ? "script-src" : "style-src"), digests, kind);
  }
  std::string text;
  for (const auto& d : directives) {
    if (!text.empty()) text += "; ";
    text += d.name;
    if (!d.sources.empty()) {
      text += ' ';
      text += d.sources;
    }
  }
  return text;
}

}  // namespace tw::host
