// Build-time generator of the application context: reads config/ and the interface folder and writes one C++
// source with the configuration, the resolved permission table and every interface file as a Brotli stream.
//
// tw_context_gen --config DIR --ui DIR --out FILE [--namespace NS] --app-origin O --ipc-origin O
//                --asset-origin O --backend-domain D --backend-project-host H [--update-pubkey K]
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "host/app_context.h"

namespace fs = std::filesystem;
namespace base = tw::base;
using ojson = nlohmann::ordered_json;

namespace {

// The generator's single error type. main catches it, prints its text and exits with status 1
// without writing the output.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a whole file in binary mode. A missing file or a read error throws, so callers never get
// partial contents.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw Failure("cannot read " + file.string());
  return std::move(out).str();
}

// Parses as ordered JSON so object members keep their file order, which the emitted CSP directives
// and window settings follow. Parse errors are reported with the file name.
ojson read_json(const fs::path& file) {
  try {
    return ojson::parse(read_bytes(file));
  } catch (const nlohmann::json::exception& e) {
    throw Failure(file.string() + " is not valid JSON: " + e.what());
  }
}

// ---------------------------------------------------------------------------------------------------------------
// C++ text

// A string literal for any bytes: printable ASCII as is, everything else as three-digit octal escapes, split into
// lines so that the compiler never sees one huge token line.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t on_line = 0;
  for (const unsigned char c : bytes) {
    // Once 120 counted characters are on a line, the literal is closed and reopened on the next
    // line. Adjacent literals join into one, so the bytes are unchanged.
    if (on_line >= 120) {
      out += "\"\n    \"";
      on_line = 0;
    }
    // The question mark is escaped so that no trigraph can form from two of them. Quote and
    // backslash are escaped because they would end the literal or start an escape.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      on_line += 1;
    } else {
      // Always exactly three octal digits, the most an octal escape takes, so a printable digit
      // that follows can never extend it. 0xFF becomes \377.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      on_line += 4;
    }
  }
  return out + "\"";
}

// Writes a double as a C++ floating literal with 17 significant digits, enough to read back the
// same value. Integral values get ".0", so 800 becomes 800.0, while 1e+20 already counts as
// floating.
std::string number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  std::string t = s.str();
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

// ---------------------------------------------------------------------------------------------------------------
// Deployment values

struct Settings {
  // Filled from the command line. The origins, backend values and update key reach the output
  // mostly through ${NAME} substitution in app.json.
  fs::path config_dir, ui_dir, out;
  std::string ns = "tw::host";
  std::string app_origin, ipc_origin, asset_origin, backend_domain, backend_project_host, update_pubkey;
};

std::string substitute(const std::string& text, const Settings& s) {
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
    if (close == std::string::npos) throw Failure("unclosed ${ in configuration text " + base::quoted(text));
    const std::string name = text.substr(open + 2, close - open - 2);
    const auto it = kNames.find(name);
    if (it == kNames.end()) throw Failure("unknown build setting ${" + name + "} in the configuration");
    out += text.substr(pos, open - pos);
    out += s.*(it->second);
    pos = close + 1;
  }
  return out + text.substr(pos);
}

// Applies substitute to every string value at any depth. Iterating an object visits only its
// values, so member names stay as written.
void substitute_all(ojson& j, const Settings& s) {
  if (j.is_string())
    j = substitute(j.get<std::string>(), s);
  else if (j.is_structured())
    for (auto& v : j) substitute_all(v, s);
}

// Accepts lowercase letters, digits, hyphens and dots, up to 253 characters, with no leading,
// trailing or doubled dot. Uppercase is refused, not folded.
bool is_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.') return false;
  for (const char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return h.find("..") == std::string_view::npos;
}

// The update key: Base64 of a two-line public-key file (a comment line, then the Base64 of the two-byte Ed25519
// tag "Ed", an 8-byte key id and the 32-byte key).
void check_update_pubkey(const std::string& key) {
  // An empty key is allowed and means that no key was given.
  if (key.empty()) return;
  const auto file = base::base64_decode(key);
  if (!file) throw Failure("TW_UPDATE_PUBKEY is not Base64 of a public-key file");
  std::string_view text = *file;
  // Only one trailing newline is dropped, so the text must have exactly two lines.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos || !text.substr(0, nl).starts_with("untrusted comment:"))
    throw Failure("TW_UPDATE_PUBKEY does not hold a comment line followed by a key line");
  std::string_view line = text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto raw = base::base64_decode(line);
  // 42 bytes is the 2-byte tag plus the 8-byte id and the 32-byte key. Only the size and the tag
  // are checked, not the key itself.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    throw Failure("TW_UPDATE_PUBKEY's key line is not an Ed25519 public key (42 bytes starting with \"Ed\")");
}

// ---------------------------------------------------------------------------------------------------------------
// Permissions

struct Permission {
  // Command names this permission allows or denies, and scope values that are merged into its
  // plug-in's global scope.
  std::vector<std::string> allow, deny;  // command names
  std::vector<ojson> scope_allow, scope_deny;
};

// text keeps the raw file so it can be embedded unchanged. sets maps each set identifier to its
// member references.
struct Manifest {
  std::string key, plugin, text;
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;
};

// Turns read_file into read-file, for use in generated permission identifiers.
std::string kebab(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// A missing member (null) is an empty list. Anything other than a list of strings throws, with
// what in the message.
std::vector<std::string> strings(const ojson& j, const std::string& what) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) throw Failure(what + " must be a list of texts");
  for (const auto& v : j) {
    if (!v.is_string()) throw Failure(what + " must be a list of texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<ojson> json_list(const ojson& j, const std::string& what) {
  if (j.is_null()) return {};
  if (!j.is_array()) throw Failure(what + " must be a list");
  return {j.begin(), j.end()};
}

// Loads every .json file in dir as a permission manifest, keyed by its "key" member. The result is
// a sorted map, so the folder's iteration order does not matter.
std::map<std::string, Manifest> load_manifests(const fs::path& dir) {
  std::map<std::string, Manifest> out;
  if (!fs::is_directory(dir)) throw Failure("no permission manifests in " + dir.string());
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    const std::string where = e.path().filename().string();
    Manifest m;
    m.text = read_bytes(e.path());
    const ojson j = read_json(e.path());
    if (!j.is_object() || !j.value("key", ojson()).is_string() || !j.value("plugin", ojson()).is_string())
      throw Failure(where + ": a manifest needs a \"key\" and a \"plugin\"");
    m.key = j["key"].get<std::string>();
    m.plugin = j["plugin"].get<std::string>();
    for (const auto& c : strings(j.value("commands", ojson()), where + ": \"commands\"")) {
      // Only lowercase snake_case names are accepted, since kebab turns them into parts of
      // identifiers.
      if (c.empty() || c.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        throw Failure(where + ": command name " + base::quoted(c) + " is not snake_case");
      // Each command gets a generated pair: command read_file yields allow-read-file, which allows
      // it, and deny-read-file, which denies it.
      m.permissions["allow-" + kebab(c)].allow.push_back(c);
      m.permissions["deny-" + kebab(c)].deny.push_back(c);
    }
    if (j.contains("permissions")) {
      if (!j["permissions"].is_object()) throw Failure(where + ": \"permissions\" must be an object");
      for (const auto& [id, p] : j["permissions"].items()) {
        const std::string what = where + ": permission " + id;
        // operator[] merges into any generated permission with the same identifier. Listed
        // commands are appended, while a scope replaces any earlier one.
        Permission& perm = m.permissions[id];
        if (p.contains("commands")) {
          for (auto& c : strings(p["commands"].value("allow", ojson()), what)) perm.allow.push_back(c);
          for (auto& c : strings(p["commands"].value("deny", ojson()), what)) perm.deny.push_back(c);
        }
        if (p.contains("scope")) {
          perm.scope_allow = json_list(p["scope"].value("allow", ojson()), what + " scope");
          perm.scope_deny = json_list(p["scope"].value("deny", ojson()), what + " scope");
        }
      }
    }
    if (j.contains("sets")) {
      if (!j["sets"].is_object()) throw Failure(where + ": \"sets\" must be an object");
      for (const auto& [id, members] : j["sets"].items()) {
        // Sets are checked after all permissions are in place, so a set may not reuse a generated
        // allow- or deny- identifier either.
        if (m.permissions.contains(id)) throw Failure(where + ": " + id + " is both a permission and a set");
        m.sets[id] = strings(members, where + ": set " + id);
      }
    }
    if (out.contains(m.key)) throw Failure("two permission manifests have the key " + m.key);
    // The key is copied before m is moved into the map, so it never refers into the object being
    // moved.
    const std::string key = m.key;
    out.emplace(key, std::move(m));
  }
  return out;
}

struct Leaf {
  // Both pointers point into the manifests map and stay valid only while that map lives unchanged.
  const Manifest* manifest;
  const Permission* permission;
};

// A reference "manifest:identifier" (split at the last ":"), or a bare identifier inside `context`.
void resolve(const std::map<std::string, Manifest>& manifests, const std::string& ref, const Manifest* context,
             std::vector<std::string>& stack, std::vector<Leaf>& out) {
  // Starts from context, which is the manifest of the enclosing set, or null at the top level.
  const Manifest* m = context;
  std::string id = ref;
  // The split is at the last colon so manifest keys may contain colons: a:b:allow-x means manifest
  // a:b, identifier allow-x.
  if (const auto colon = ref.rfind(':'); colon != std::string::npos) {
    const auto it = manifests.find(ref.substr(0, colon));
    m = it == manifests.end() ? nullptr : &it->second;
    id = ref.substr(colon + 1);
  } else if (m == nullptr) {
    // A bare name at the top level names a manifest's default set.
    const auto it = manifests.find(ref);
    m = it == manifests.end() ? nullptr : &it->second;
    id = "default";
  }
  // full is the qualified name used for the cycle check and for messages. Without a manifest it
  // stays as written.
  const std::string full = m ? m->key + ":" + id : ref;
  if (m == nullptr || (!m->sets.contains(id) && !m->permissions.contains(id)))
    throw Failure("unknown permission identifier " + base::quoted(ref));
  // stack holds only the sets on the current path. A set reached twice through different sets is
  // accepted, while a set that leads back to itself, even indirectly, throws.
  if (std::find(stack.begin(), stack.end(), full) != stack.end())
    throw Failure("permission set " + full + " includes itself");
  if (const auto set = m->sets.find(id); set != m->sets.end()) {
    stack.push_back(full);
    // Members are resolved with m as context, so bare names inside a set refer to identifiers of
    // the set's own manifest.
    for (const auto& member : set->second) resolve(manifests, member, m, stack, out);
    stack.pop_back();
  } else {
    // A plain permission is a leaf. The same leaf may be collected more than once; add_entry drops
    // the resulting duplicate entries.
    out.push_back({m, &m->permissions.at(id)});
  }
}

struct Table {
  // allowed and denied map plugin:<plugin>|<command> to the entries that grant or deny that
  // command. global_scopes holds allow and deny scope values per plug-in.
  std::map<std::string, std::vector<tw::host::PermissionEntry>> allowed, denied;
  std::map<std::string, std::pair<std::vector<ojson>, std::vector<ojson>>> global_scopes;
};

// Keeps the list free of equal entries, in first-seen order.
void add_entry(std::vector<tw::host::PermissionEntry>& list, const tw::host::PermissionEntry& e) {
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

void add_unique(std::vector<ojson>& list, const ojson& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Parses every capability file and requires identifiers to be present and unique. Only the
// capabilities named in wanted enter the table, in wanted's order, and an unknown name throws.
Table resolve_capabilities(const fs::path& config_dir, const std::vector<std::string>& wanted,
                           const std::map<std::string, Manifest>& manifests) {
  std::map<std::string, std::pair<ojson, std::string>> capabilities;
  const fs::path dir = config_dir / "capabilities";
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      ojson c = read_json(e.path());
      if (!c.is_object() || !c.value("identifier", ojson()).is_string())
        throw Failure(e.path().filename().string() + ": a capability needs an \"identifier\"");
      const std::string id = c["identifier"].get<std::string>();
      if (capabilities.contains(id)) throw Failure("two capabilities have the identifier " + id);
      capabilities[id] = {std::move(c), e.path().filename().string()};
    }

  Table table;
  for (const auto& name : wanted) {
    const auto it = capabilities.find(name);
    if (it == capabilities.end()) throw Failure("unknown capability " + base::quoted(name));
    const auto& [cap, where] = it->second;
    std::vector<tw::host::PermissionEntry> entries;
    tw::host::PermissionEntry base;
    base.windows = strings(cap.value("windows", ojson()), where + ": \"windows\"");
    base.webviews = strings(cap.value("webviews", ojson()), where + ": \"webviews\"");
    // local defaults to true. Each remote URL adds an entry that copies the windows and webviews
    // with a Remote origin. A capability with local false and no remote URLs gets no entries, so
    // its commands add nothing to the table, though scopes still count.
    if (cap.value("local", true)) entries.push_back(base);
    if (cap.contains("remote"))
      for (const auto& url : strings(cap["remote"].value("urls", ojson()), where + ": remote urls")) {
        tw::host::PermissionEntry remote = base;
        remote.origin = tw::host::EntryOrigin::Remote;
        remote.remote_url = url;
        entries.push_back(remote);
      }
    const ojson perms = cap.value("permissions", ojson::array());
    if (!perms.is_array()) throw Failure(where + ": \"permissions\" must be a list");
    for (const auto& p : perms) {
      if (!p.is_string()) throw Failure(where + ": each permission must be named by its identifier text");
      std::vector<Leaf> leaves;
      std::vector<std::string> stack;
      // Each identifier is resolved with a fresh stack and leaf list, starting at the top level,
      // where a bare name means its manifest's default set.
      resolve(manifests, p.get<std::string>(), nullptr, stack, leaves);
      for (const auto& leaf : leaves) {
        // Plug-in fs and command read_file give the key plugin:fs|read_file.
        const auto key = [&](const std::string& command) { return "plugin:" + leaf.manifest->plugin + "|" + command; };
        for (const auto& c : leaf.permission->allow)
          for (const auto& e : entries) add_entry(table.allowed[key(c)], e);
        for (const auto& c : leaf.permission->deny)
          for (const auto& e : entries) add_entry(table.denied[key(c)], e);
        // Scopes are global per plug-in and are not tied to the capability's windows or origins.
        if (!leaf.permission->scope_allow.empty() || !leaf.permission->scope_deny.empty()) {
          auto& scope = table.global_scopes[leaf.manifest->plugin];
          for (const auto& v : leaf.permission->scope_allow) add_unique(scope.first, v);
          for (const auto& v : leaf.permission->scope_deny) add_unique(scope.second, v);
        }
      }
    }
  }
  return table;
}

// ---------------------------------------------------------------------------------------------------------------
// Interface files

struct AssetFile {
  // bytes is the file as served and stored is its Brotli stream. key is the path from the
  // interface root, with a leading slash.
  std::string key, bytes, stored;
  bool script = false, page = false;
  std::vector<std::string> inline_digests;
};

// A CSP hash source: the SHA-256 of the bytes, Base64-encoded and wrapped as 'sha256-…', quotes
// included.
std::string digest_source(std::string_view bytes) {
  const auto d = base::sha256(bytes);
  return "'sha256-" + base::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

// The texts of the page's inline script elements (those without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  // Matching runs on a lowercased copy, while bodies are cut from html at the same positions, so
  // the two must line up byte for byte.
  const std::string lower = base::ascii_lower(html);
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    // A longer tag name such as <scripts is skipped. Only whitespace, / or > may follow <script.
    if (i < lower.size() && std::string_view(" \t\r\n\f/>").find(lower[i]) == std::string_view::npos) {
      pos = i;
      continue;
    }
    bool has_src = false;
    char quote = 0;
    std::string name;
    for (; i < lower.size(); ++i) {
      const char c = lower[i];
      // Inside a quoted value, everything up to the matching quote is ignored, so a > inside a
      // value does not end the tag.
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/') {
        // A name is complete at a delimiter. Only an attribute named exactly src counts, so
        // data-src does not.
        has_src = has_src || name == "src";
        name.clear();
        if (c == '>') break;
      } else {
        name += c;
      }
    }
    // A tag that never closes ends the scan, and nothing after it is collected.
    if (i >= lower.size()) break;
    const std::size_t body = i + 1;
    const std::size_t end = lower.find("</script", body);
    // A body with no </script runs to the end of the document.
    const std::size_t stop = end == std::string::npos ? lower.size() : end;
    if (!has_src) out.push_back(html.substr(body, stop - body));
    pos = stop;
  }
  return out;
}

std::string compress(const std::string& bytes, const std::string& key) {
  // Sizes the buffer from the encoder's bound. A bound of 0 means the input is too large for the
  // bound formula; a fallback size is used instead.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(std::max<std::size_t>(size, 64), '\0');
  size = out.size();
  // Highest quality with a 22-bit window in generic mode. size goes in as the buffer capacity and
  // comes back as the stream length.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw Failure("cannot compress " + key);
  out.resize(size);
  // Check the round trip now rather than at the first request.
  std::string back(bytes.size(), '\0');
  // The decode buffer is exactly the original size, so a stream that would decode to more data
  // also fails.
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<std::uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != bytes.size() || back != bytes)
    throw Failure("the compressed stream of " + key + " does not decode to the file");
  return out;
}

std::vector<AssetFile> load_interface(const fs::path& dir) {
  if (!fs::is_directory(dir)) throw Failure("the interface folder " + dir.string() + " does not exist");
  std::vector<AssetFile> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    AssetFile f;
    // Keys use forward slashes on every platform: assets/app.js becomes /assets/app.js.
    f.key = "/" + fs::relative(it->path(), dir).generic_string();
    if (!base::is_valid_utf8(f.key)) throw Failure("the file name " + it->path().string() + " is not UTF-8");
    f.bytes = read_bytes(it->path());
    f.script = f.key.ends_with(".js") || f.key.ends_with(".mjs");
    f.page = f.key.ends_with(".html");
    files.push_back(std::move(f));
  }
  // Sorting by key makes the generated file, and the array indices in its names, independent of
  // folder order.
  std::sort(files.begin(), files.end(), [](const AssetFile& a, const AssetFile& b) { return a.key < b.key; });
  if (std::none_of(files.begin(), files.end(), [](const AssetFile& f) { return f.key == "/index.html"; }))
    throw Failure("the interface folder " + dir.string() + " has no index.html");

  // Compressing at the highest quality is the slow part of the build; spread it over a few threads.
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(files.size());
  // hardware_concurrency may return 0, so the worker count is clamped to between 1 and 4.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      // The atomic counter hands each index to exactly one worker. Each worker writes only
      // files[i] and errors[i], so no locking is needed.
      for (std::size_t i; (i = next++) < files.size();) {
        try {
          files[i].stored = compress(files[i].bytes, files[i].key);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      }
    });
  for (auto& t : pool) t.join();
  // Errors are rethrown only after every thread has joined, the first one in key order.
  for (const auto& e : errors)
    if (!e.empty()) throw Failure(e);
  // Inline script digests are taken from the uncompressed page bytes.
  for (auto& f : files)
    if (f.page)
      for (const auto& s : inline_scripts(f.bytes)) f.inline_digests.push_back(digest_source(s));
  return files;
}

// The 32x32 window icon: an ink tile with rounded corners carrying a "T" in the window's ground colour.
std::string window_icon() {
  // Pixel centres are clamped into the inner area [6, n-6], so the distance to that area forms
  // corners of radius 6, and coverage blends the edge over one pixel. At (0,0) the centre 0.5,0.5
  // clamps to 6,6: the distance is about 7.78, d about -1.78, coverage 0 and alpha 0. At (16,16),
  // d is 6 and alpha is 255.
  constexpr int n = tw::host::kWindowIconSize;
  std::string rgba(n * n * 4, '\0');
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double cx = std::clamp(x + 0.5, 6.0, n - 6.0), cy = std::clamp(y + 0.5, 6.0, n - 6.0);
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double d = 6.0 - std::sqrt(dx * dx + dy * dy);  // > 0 inside the tile
      const double cover = std::clamp(d + 0.5, 0.0, 1.0);
      // Fixed pixel ranges: a 16-by-4 crossbar at rows 8 to 11, and a 4-wide stem from row 12
      // through row 24.
      const bool bar = y >= 8 && y < 12 && x >= 8 && x < 24;
      const bool stem = y >= 12 && y < 25 && x >= 14 && x < 18;
      const auto p = static_cast<std::size_t>((y * n + x) * 4);
      const bool mark = bar || stem;
      // Mark pixels take the light colour and the rest the dark one. The tile's outline comes from
      // alpha alone.
      rgba[p + 0] = static_cast<char>(mark ? 250 : 31);
      rgba[p + 1] = static_cast<char>(mark ? 247 : 42);
      rgba[p + 2] = static_cast<char>(mark ? 242 : 54);
      rgba[p + 3] = static_cast<char>(static_cast<int>(cover * 255.0 + 0.5));
    }
  return rgba;
}

// ---------------------------------------------------------------------------------------------------------------
// The window record

enum class Kind { Bool, Number, Text, Theme, TitleBar, Color, ScrollBar, Json, Pair };

// Maps an app.json window key to the WindowConfig member it sets. The kind selects how
// window_value checks the value and which C++ expression it writes.
struct WindowKey {
  const char* json;
  const char* member;
  Kind kind;
};

// Any window key not listed here is an error. Lookup is a linear search in this order.
constexpr WindowKey kWindowKeys[] = {
    {"label", "label", Kind::Text},
    {"create", "create", Kind::Bool},
    {"url", "url", Kind::Text},
    {"userAgent", "user_agent", Kind::Text},
    {"dragDropEnabled", "drag_drop_enabled", Kind::Bool},
    {"center", "center", Kind::Bool},
    {"x", "x", Kind::Number},
    {"y", "y", Kind::Number},
    {"width", "width", Kind::Number},
    {"height", "height", Kind::Number},
    {"minWidth", "min_width", Kind::Number},
    {"minHeight", "min_height", Kind::Number},
    {"maxWidth", "max_width", Kind::Number},
    {"maxHeight", "max_height", Kind::Number},
    {"preventOverflow", "prevent_overflow", Kind::Bool},
    {"resizable", "resizable", Kind::Bool},
    {"maximizable", "maximizable", Kind::Bool},
    {"minimizable", "minimizable", Kind::Bool},
    {"closable", "closable", Kind::Bool},
    {"title", "title", Kind::Text},
    {"fullscreen", "fullscreen", Kind::Bool},
    {"focus", "focus", Kind::Bool},
    {"focusable", "focusable", Kind::Bool},
    {"transparent", "transparent", Kind::Bool},
    {"maximized", "maximized", Kind::Bool},
    {"visible", "visible", Kind::Bool},
    {"decorations", "decorations", Kind::Bool},
    {"alwaysOnBottom", "always_on_bottom", Kind::Bool},
    {"alwaysOnTop", "always_on_top", Kind::Bool},
    {"visibleOnAllWorkspaces", "visible_on_all_workspaces", Kind::Bool},
    {"contentProtected", "content_protected", Kind::Bool},
    {"skipTaskbar", "skip_taskbar", Kind::Bool},
    {"windowClassname", "window_classname", Kind::Text},
    {"theme", "theme", Kind::Theme},
    {"titleBarStyle", "title_bar_style", Kind::TitleBar},
    {"trafficLightPosition", "traffic_light_position", Kind::Pair},
    {"hiddenTitle", "hidden_title", Kind::Bool},
    {"acceptFirstMouse", "accept_first_mouse", Kind::Bool},
    {"tabbingIdentifier", "tabbing_identifier", Kind::Text},
    {"additionalBrowserArgs", "additional_browser_args", Kind::Text},
    {"shadow", "shadow", Kind::Bool},
    {"windowEffects", "window_effects", Kind::Json},
    {"incognito", "incognito", Kind::Bool},
    {"parent", "parent", Kind::Text},
    {"proxyUrl", "proxy_url", Kind::Text},
    {"zoomHotkeysEnabled", "zoom_hotkeys_enabled", Kind::Bool},
    {"browserExtensionsEnabled", "browser_extensions_enabled", Kind::Bool},
    {"useHttpsScheme", "use_https_scheme", Kind::Bool},
    {"devtools", "devtools", Kind::Bool},
    {"backgroundColor", "background_color", Kind::Color},
    {"backgroundThrottling", "background_throttling", Kind::Text},
    {"javascriptDisabled", "javascript_disabled", Kind::Bool},
    {"allowLinkPreview", "allow_link_preview", Kind::Bool},
    {"disableInputAccessoryView", "disable_input_accessory_view", Kind::Bool},
    {"dataDirectory", "data_directory", Kind::Text},
    {"dataStoreIdentifier", "data_store_identifier", Kind::Text},
    {"scrollBarStyle", "scroll_bar_style", Kind::ScrollBar},
    {"activityName", "activity_name", Kind::Text},
    {"createdByActivityName", "created_by_activity_name", Kind::Text},
    {"requestedBySceneIdentifier", "requested_by_scene_identifier", Kind::Text},
    {"generalAutofillEnabled", "general_autofill_enabled", Kind::Bool},
};

// Returns the C++ name for a listed string. Otherwise the error lists the allowed names in sorted
// order.
std::string enum_value(const ojson& v, const std::string& what, const std::map<std::string, std::string>& names) {
  if (!v.is_string() || !names.contains(v.get<std::string>())) {
    std::string allowed;
    for (const auto& [k, _] : names) allowed += (allowed.empty() ? "" : ", ") + base::quoted(k);
    throw Failure(what + " must be one of " + allowed);
  }
  return names.at(v.get<std::string>());
}

// Returns a C++ expression for the value, ready to assign to the member named in key.
std::string window_value(const WindowKey& key, const ojson& v) {
  const std::string what = std::string("window setting \"") + key.json + "\"";
  switch (key.kind) {
    case Kind::Bool:
      if (!v.is_boolean()) throw Failure(what + " must be true or false");
      return v.get<bool>() ? "true" : "false";
    case Kind::Number:
      if (!v.is_number()) throw Failure(what + " must be a number");
      return number(v.get<double>());
    case Kind::Text:
      if (!v.is_string()) throw Failure(what + " must be a text");
      return "std::string(" + literal(v.get<std::string>()) + ")";
    case Kind::Theme:
      return enum_value(v, what, {{"light", "tw::host::WindowTheme::Light"}, {"dark", "tw::host::WindowTheme::Dark"}});
    case Kind::TitleBar:
      return enum_value(v, what,
                        {{"visible", "tw::host::TitleBarStyle::Visible"},
                         {"transparent", "tw::host::TitleBarStyle::Transparent"},
                         {"overlay", "tw::host::TitleBarStyle::Overlay"}});
    case Kind::ScrollBar:
      return enum_value(v, what,
                        {{"default", "tw::host::ScrollBarStyle::Default"},
                         {"fluentOverlay", "tw::host::ScrollBarStyle::FluentOverlay"}});
    case Kind::Color: {
      const std::string t = v.is_string() ? v.get<std::string>() : "";
      if ((t.size() != 7 && t.size() != 9) || t[0] != '#' ||
          t.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        throw Failure(what + " must be \"#RRGGBB\" or \"#RRGGBBAA\"");
      // #ff000080 gives Rgba{255, 0, 0, 128}. The 7-character form gets alpha 255.
      const auto byte = [&](std::size_t at) { return std::to_string(std::stoi(t.substr(at, 2), nullptr, 16)); };
      return "tw::host::Rgba{" + byte(1) + ", " + byte(3) + ", " + byte(5) + ", " +
             (t.size() == 9 ? byte(7) : std::string("255")) + "}";
    }
    case Kind::Pair:
      if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number())
        throw Failure(what + " must be two numbers");
      return "std::array<double, 2>{" + number(v[0].get<double>()) + ", " + number(v[1].get<double>()) + "}";
    case Kind::Json:
      // Any JSON is carried over by embedding its serialized text and parsing it when the context
      // is built.
      return "nlohmann::json::parse(" + literal(v.dump()) + ")";
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Output

std::string text_field(const ojson& j, const char* key, const std::string& where) {
  // A missing member, or one that is not a string, throws with where in the message.
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw Failure(where + " needs the text \"" + key + "\"");
  return it->get<std::string>();
}

// A missing member gives fallback. A present one must be a boolean; null is refused too.
bool bool_field(const ojson& j, const char* key, bool fallback) {
  const auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_boolean()) throw Failure(std::string("security setting \"") + key + "\" must be true or false");
  return it->get<bool>();
}

// Writes a braced list of name and text pairs in the object's order. An empty object gives {}.
std::string emit_directives(const ojson& csp, const std::string& where) {
  if (!csp.is_object()) throw Failure(where + " must be an object of directive texts");
  std::string out = "{";
  for (const auto& [name, sources] : csp.items()) {
    if (!sources.is_string()) throw Failure(where + " directive " + name + " must be one text");
    out += "\n      {" + literal(name) + ", " + literal(sources.get<std::string>()) + "},";
  }
  return out + "}";
}

// Builds the whole generated source in memory, and any failed check throws before main writes
// anything. Substitution runs first, so the version and other fields are checked after ${…}
// expansion.
std::string generate(const Settings& s) {
  ojson app = read_json(s.config_dir / "app.json");
  if (!app.is_object()) throw Failure("app.json must hold an object");
  substitute_all(app, s);

  const std::string version = text_field(app, "version", "app.json");
  if (!tw::host::parse_semver(version)) throw Failure("the version " + base::quoted(version) + " is not MAJOR.MINOR.PATCH");
  if (!is_host_name(s.backend_domain)) throw Failure("TW_BACKEND_DOMAIN " + base::quoted(s.backend_domain) + " is not a host name");
  // The project host must sit below the backend domain. With domain b.example, p.b.example passes
  // but b.example itself does not.
  if (!is_host_name(s.backend_project_host) || !s.backend_project_host.ends_with("." + s.backend_domain))
    throw Failure("TW_BACKEND_PROJECT_HOST " + base::quoted(s.backend_project_host) + " is not a host below " +
                  s.backend_domain);
  check_update_pubkey(s.update_pubkey);

  const ojson security = app.value("security", ojson::object());
  const auto capabilities = strings(security.value("capabilities", ojson()), "security capabilities");
  const auto manifests = load_manifests(s.config_dir / "permissions");
  // Permissions and interface files are resolved before any text is written, so errors there stop
  // generation early.
  const Table table = resolve_capabilities(s.config_dir, capabilities, manifests);
  const auto files = load_interface(s.ui_dir);

  std::ostringstream o;
  o << "// Generated by tw_context_gen from config/ and the interface folder; every build of either regenerates it.\n"
       "#include \"host/app_context.h\"\n\n"
       "namespace " << s.ns << " {\nnamespace {\n\n"
       "using tw::host::AssetEntry;\nusing tw::host::CspDigest;\nusing tw::host::CspKind;\n"
       "using tw::host::DocumentDigests;\n\n";
  // Each file's Brotli stream becomes its own character array. The comment above it shows the
  // served size.
  for (std::size_t i = 0; i < files.size(); ++i)
    o << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes served\n"
      << "constexpr char kStored" << i << "[] =\n    " << literal(files[i].stored) << ";\n";
  o << "\nconstexpr AssetEntry kEntries[] = {\n";
  // Each entry holds the key, then the stream with its length from stored.size() rather than
  // sizeof (which would count the literal's added zero), then the served size.
  for (std::size_t i = 0; i < files.size(); ++i)
    o << "    {" << literal(files[i].key) << ", {kStored" << i << ", " << files[i].stored.size() << "}, "
      << files[i].bytes.size() << "},\n";
  o << "};\n\n";
  std::size_t scripts = 0;
  for (const auto& f : files) scripts += f.script;
  // A zero-length array is not valid C++, so the digest array is written only when a script
  // exists, and {} is passed in its place otherwise.
  if (scripts > 0) {
    o << "constexpr CspDigest kScriptDigests[] = {\n";
    for (const auto& f : files)
      if (f.script) o << "    {CspKind::Script, " << literal(digest_source(f.bytes)) << "},  // " << f.key << "\n";
    o << "};\n";
  }
  // Per-page digest arrays are named by the file's index and written only for pages that have
  // inline scripts.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].inline_digests.empty()) continue;
    o << "constexpr CspDigest kPageDigests" << i << "[] = {\n";
    for (const auto& d : files[i].inline_digests) o << "    {CspKind::Script, " << literal(d) << "},\n";
    o << "};\n";
  }
  // kDocuments is never empty, because index.html is required and counts as a page.
  o << "constexpr DocumentDigests kDocuments[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].page)
      o << "    {" << literal(files[i].key) << ", "
        << (files[i].inline_digests.empty() ? std::string("{}") : "kPageDigests" + std::to_string(i)) << "},\n";
  // The icon is embedded as raw RGBA bytes. Its length is later set as sizeof - 1 to drop the
  // literal's trailing zero.
  o << "};\n\nconstexpr char kWindowIcon[] =\n    " << literal(window_icon()) << ";\n\n}  // namespace\n\n";

  o << "const tw::host::AssetRecord& embedded_assets() {\n"
       "  static constexpr tw::host::AssetRecord record{kEntries, "
    << (scripts > 0 ? "kScriptDigests" : "{}") << ", kDocuments};\n  return record;\n}\n\n";

  o << "tw::host::AppContext build_app_context(const tw::host::AssetRecord& assets) {\n"
       "  tw::host::AppContext context;\n  tw::host::AppConfig& config = context.config;\n"
    << "  config.product_name = " << literal(text_field(app, "productName", "app.json")) << ";\n"
    << "  config.version = " << literal(version) << ";\n"
    << "  config.identifier = " << literal(text_field(app, "identifier", "app.json")) << ";\n";

  const ojson windows = app.value("windows", ojson::array());
  // At least one window record is required. A missing member becomes an empty array and fails
  // here.
  if (!windows.is_array() || windows.empty()) throw Failure("app.json needs at least one window record");
  for (const auto& w : windows) {
    if (!w.is_object()) throw Failure("a window record must be an object");
    o << "  {\n    tw::host::WindowConfig w;\n";
    for (const auto& [k, v] : w.items()) {
      const auto key = std::find_if(std::begin(kWindowKeys), std::end(kWindowKeys),
                                    [&name = k](const WindowKey& wk) { return name == wk.json; });
      if (key == std::end(kWindowKeys)) throw Failure("unknown window setting " + base::quoted(k));
      // A null value leaves the member at its WindowConfig default, but its key must still be a
      // known one.
      if (v.is_null()) continue;
      o << "    w." << key->member << " = " << window_value(*key, v) << ";\n";
    }
    o << "    config.windows.push_back(std::move(w));\n  }\n";
  }

  o << "  config.security.csp = " << emit_directives(security.value("csp", ojson::object()), "security csp") << ";\n";
  // devCsp is optional; a missing or null value leaves dev_csp unset.
  if (security.contains("devCsp") && !security["devCsp"].is_null())
    o << "  config.security.dev_csp = std::vector<tw::host::CspDirective>"
      << emit_directives(security["devCsp"], "security devCsp") << ";\n";
  const ojson asset_protocol = security.value("assetProtocol", ojson::object());
  // Defaults when absent: freezePrototype, assetProtocol.enable, isolatedIpc and globalApi are
  // false, and shellMayModifyCsp is true.
  o << "  config.security.freeze_prototype = " << (bool_field(security, "freezePrototype", false) ? "true" : "false")
    << ";\n  config.security.shell_may_modify_csp = "
    << (bool_field(security, "shellMayModifyCsp", true) ? "true" : "false")
    << ";\n  config.security.asset_protocol_enabled = "
    << (bool_field(asset_protocol, "enable", false) ? "true" : "false")
    << ";\n  config.security.isolated_ipc = " << (bool_field(security, "isolatedIpc", false) ? "true" : "false")
    << ";\n  config.security.global_api = " << (bool_field(security, "globalApi", false) ? "true" : "false")
    << ";\n";
  // The capability names are also kept in the configuration, in their app.json order.
  for (const auto& c : capabilities) o << "  config.security.capabilities.push_back(" << literal(c) << ");\n";

  const ojson build = app.value("build", ojson::object());
  // devUrl and frontendDist are required texts under build. Bundle icons are optional.
  o << "  config.build.dev_url = " << literal(text_field(build, "devUrl", "app.json build")) << ";\n"
    << "  config.build.frontend_dist = " << literal(text_field(build, "frontendDist", "app.json build")) << ";\n";
  for (const auto& icon : strings(app.value("bundle", ojson::object()).value("icons", ojson()), "bundle icons"))
    o << "  config.bundle_icons.push_back(" << literal(icon) << ");\n";

  const ojson plugins = app.value("plugins", ojson::object());
  // Only the updater plug-in may have a configuration block.
  for (const auto& [name, _] : plugins.items())
    if (name != "updater") throw Failure("plug-in " + base::quoted(name) + " takes no configuration");
  const ojson updater = plugins.value("updater", ojson::object());
  for (const auto& [name, _] : updater.items())
    if (name != "endpoints" && name != "pubkey" && name != "windows")
      throw Failure("updater setting " + base::quoted(name) + " is not supported");
  for (const auto& url : strings(updater.value("endpoints", ojson()), "updater endpoints")) {
    if (!url.starts_with("https://")) throw Failure("update endpoint " + base::quoted(url) + " is not HTTPS");
    o << "  config.updater.endpoints.push_back(" << literal(url) << ");\n";
  }
  // The key comes from app.json, so the --update-pubkey value reaches it only through
  // ${UPDATE_PUBKEY}. installMode defaults to passive.
  o << "  config.updater.pubkey = " << literal(updater.value("pubkey", std::string())) << ";\n"
    << "  config.updater.windows_install_mode = "
    << literal(updater.value("windows", ojson::object()).value("installMode", std::string("passive"))) << ";\n";

  const ojson package = app.value("package", ojson::object());
  // The emitted parse_semver dereference holds because the same version passed parse_semver in
  // generate. The package fields authors, description and name are required.
  o << "  context.package.name = config.product_name;\n"
       "  context.package.version = *tw::host::parse_semver(config.version);\n"
    << "  context.package.authors = " << literal(text_field(package, "authors", "app.json package")) << ";\n"
    << "  context.package.description = " << literal(text_field(package, "description", "app.json package"))
    << ";\n  context.package.package_name = " << literal(text_field(package, "name", "app.json package")) << ";\n"
    << "  context.window_icon.rgba = {kWindowIcon, sizeof kWindowIcon - 1};\n"
    << "  context.assets = assets;\n"
    << "  context.app_origin = " << literal(s.app_origin) << ";\n";

  o << "  tw::host::PermissionTable& table = context.permissions;\n";
  // Manifests are embedded as their raw text, in key order.
  for (const auto& [key, m] : manifests)
    o << "  table.manifests.emplace(" << literal(key) << ", " << literal(m.text) << ");\n";
  // Writes one assignment per command key. Each entry is written as its origin, remote URL, window
  // list, webview list and std::nullopt for its last member.
  const auto emit_entries = [&](const char* field, const auto& map) {
    for (const auto& [key, entries] : map) {
      o << "  table." << field << "[" << literal(key) << "] = {";
      for (const auto& e : entries) {
        o << "{" << (e.origin == tw::host::EntryOrigin::Local ? "tw::host::EntryOrigin::Local"
                                                              : "tw::host::EntryOrigin::Remote")
          << ", " << literal(e.remote_url) << ", {";
        for (const auto& w : e.windows) o << literal(w) << ", ";
        o << "}, {";
        for (const auto& w : e.webviews) o << literal(w) << ", ";
        o << "}, std::nullopt}, ";
      }
      o << "};\n";
    }
  };
  emit_entries("allowed", table.allowed);
  emit_entries("denied", table.denied);
  for (const auto& [plugin, scope] : table.global_scopes) {
    // Each plug-in's scope values are rebuilt at run time by parsing their serialized JSON.
    o << "  {\n    tw::host::ScopeSet& scope = table.global_scopes[" << literal(plugin) << "];\n";
    for (const auto& v : scope.first) o << "    scope.allow.push_back(nlohmann::json::parse(" << literal(v.dump()) << "));\n";
    for (const auto& v : scope.second) o << "    scope.deny.push_back(nlohmann::json::parse(" << literal(v.dump()) << "));\n";
    o << "  }\n";
  }
  o << "  table.checks_app_commands = false;\n  return context;\n}\n\n}  // namespace " << s.ns << "\n";
  return o.str();
}

void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  // An unchanged output is left alone, so its timestamp stays and nothing that depends on it
  // rebuilds.
  if (fs::exists(out, ec) && read_bytes(out) == text) return;
  // Errors here are ignored; a folder that still does not exist then shows up as a failed write.
  fs::create_directories(out.parent_path(), ec);
  // The text is written to a sibling temporary file and renamed over the output, so a failed write
  // leaves the existing output untouched.
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) throw Failure("cannot write " + tmp.string());
  }
  // rename throws on failure, and main reports that like any other error.
  fs::rename(tmp, out);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Each option takes the next argument as its value. A repeated option keeps the last value
  // given.
  const std::map<std::string, std::function<void(std::string)>> options = {
      {"--config", [&](std::string v) { s.config_dir = v; }},
      {"--ui", [&](std::string v) { s.ui_dir = v; }},
      {"--out", [&](std::string v) { s.out = v; }},
      {"--namespace", [&](std::string v) { s.ns = v; }},
      {"--app-origin", [&](std::string v) { s.app_origin = v; }},
      {"--ipc-origin", [&](std::string v) { s.ipc_origin = v; }},
      {"--asset-origin", [&](std::string v) { s.asset_origin = v; }},
      {"--backend-domain", [&](std::string v) { s.backend_domain = v; }},
      {"--backend-project-host", [&](std::string v) { s.backend_project_host = v; }},
      {"--update-pubkey", [&](std::string v) { s.update_pubkey = v; }},
  };
  for (int i = 1; i < argc; ++i) {
    const auto it = options.find(argv[i]);
    // An unknown option, or one missing its value, exits with status 2 before anything is read.
    if (it == options.end() || i + 1 >= argc) {
      std::fprintf(stderr, "tw_context_gen: unknown or incomplete option %s\n", argv[i]);
      return 2;
    }
    it->second(argv[++i]);
  }
  // Only these three are checked here. An empty backend domain or project host fails later, in
  // generate.
  if (s.config_dir.empty() || s.ui_dir.empty() || s.out.empty()) {
    std::fprintf(stderr, "tw_context_gen: --config, --ui and --out are required\n");
    return 2;
  }
  // Generation errors exit with status 1 and leave the output file as it was.
  try {
    write_if_changed(s.out, generate(s));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tw_context_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
