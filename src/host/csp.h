#pragma once
// The content-security policy: the configured directives and the script digests that join "script-src".
#include <span>
#include <string>
#include <string_view>

namespace tw::host {

struct CspDirective {
  std::string name;     // "script-src"
  std::string sources;  // sources separated by single spaces
};

enum class CspKind { Script, Style };

// One hash source: "'sha256-" + Base64 of the SHA-256 of the served bytes + "'".
struct CspDigest {
  CspKind kind;
  std::string_view source;
};

// The header text for one served document: the policy with every script digest added to "script-src" and every
// style digest to "style-src" (with "'self'" added first when the directive lacks it), directives joined by "; ".
// An empty policy gives an empty text.
std::string csp_header_text(std::span<const CspDirective> policy, std::span<const CspDigest> digests);

}  // namespace tw::host
