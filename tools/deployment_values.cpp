/*
 * Fills the configuration's ${NAME} placeholders from the build settings and checks the format of
 * two of those settings. substitute_all walks a JSON tree and rewrites every string through
 * substitute, which maps each recognised name to a Settings member. is_host_name and
 * check_update_pubkey are standalone checks: the first answers false on a bad name, the second
 * throws a Failure.
 */
#include "deployment_values.h"

#include "base/crypto.h"
#include "base/text.h"

namespace tw::context_gen {

std::string substitute(const std::string& text, const Settings& s) {
  // Only these six names are recognised, and each maps to a pointer-to-member, so one lookup picks
  // the field to read from s.
  static const std::map<std::string, std::string Settings::*> kNames = {
      {"APP_ORIGIN", &Settings::app_origin},
      {"IPC_ORIGIN", &Settings::ipc_origin},
      {"ASSET_ORIGIN", &Settings::asset_origin},
      {"BACKEND_DOMAIN", &Settings::backend_domain},
      {"BACKEND_PROJECT_HOST", &Settings::backend_project_host},
      {"UPDATE_PUBKEY", &Settings::update_pubkey},
  };
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find("${", pos);
    if (open == std::string::npos) break;
    const auto close = text.find('}', open);
    // Text is scanned left to right and inserted values are never rescanned, so a value that
    // itself contains ${X} is copied as it stands. A ${ with no later } aborts instead of passing
    // through.
    if (close == std::string::npos) throw Failure("unclosed ${ in configuration text " + base::quoted(text));
    // The name is everything up to the first }, so "${A${B}" looks up the name "A${B" and fails.
    const std::string name = text.substr(open + 2, close - open - 2);
    const auto it = kNames.find(name);
    if (it == kNames.end()) throw Failure("unknown build setting ${" + name + "} in the configuration");
    out += text.substr(pos, open - pos);
    out += s.*(it->second);
    pos = close + 1;
  }
  return out + text.substr(pos);
}

void substitute_all(ojson& j, const Settings& s) {
  if (j.is_string())
    j = substitute(j.get<std::string>(), s);
  else if (j.is_structured())
    for (auto& v : j) substitute_all(v, s);
}

bool is_host_name(std::string_view h) {
  // Accepts only lowercase ASCII letters, digits, hyphens and dots, at most 253 characters, with
  // no leading, trailing or doubled dot, so uppercase names are rejected.
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.') return false;
  for (const char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return h.find("..") == std::string_view::npos;
}

// The update key: Base64 of a two-line public-key file (a comment line, then the Base64 of the two-byte Ed25519
// tag "Ed", an 8-byte key id and the 32-byte key).
void check_update_pubkey(const std::string& key) {
  // An empty key skips the check entirely.
  if (key.empty()) return;
  const auto file = base::base64_decode(key);
  if (!file) throw Failure("TW_UPDATE_PUBKEY is not Base64 of a public-key file");
  std::string_view text = *file;
  // One trailing newline after the key line is tolerated, and a CR before it is stripped further
  // down, so files with CRLF line ends pass.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos || !text.substr(0, nl).starts_with("untrusted comment:"))
    throw Failure("TW_UPDATE_PUBKEY does not hold a comment line followed by a key line");
  std::string_view line = text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto raw = base::base64_decode(line);
  // 42 is 2 tag bytes + 8 id bytes + 32 key bytes; only the length and the tag are checked, not
  // the key itself.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    throw Failure("TW_UPDATE_PUBKEY's key line is not an Ed25519 public key (42 bytes starting with \"Ed\")");
}

}  // namespace tw::context_gen
