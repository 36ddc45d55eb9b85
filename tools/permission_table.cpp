#include "permission_table.h"

#include <algorithm>

#include "base/text.h"

namespace tw::context_gen {

// Turns a snake_case command name into the kebab form used in generated identifiers, e.g.
// "read_file" becomes "read-file".
std::string kebab(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// An absent (null) value yields an empty list; any other non-array fails with `what` in the
// message; the elements are copied out.
std::vector<ojson> json_list(const ojson& j, const std::string& what) {
  if (j.is_null()) return {};
  if (!j.is_array()) throw Failure(what + " must be a list");
  return {j.begin(), j.end()};
}

std::map<std::string, Manifest> load_manifests(const fs::path& dir) {
  std::map<std::string, Manifest> out;
  if (!fs::is_directory(dir)) throw Failure("no permission manifests in " + dir.string());
  for (const auto& e : fs::directory_iterator(dir)) {
    // Only regular .json files count and others are skipped; iteration order does not matter,
    // because the result is a map keyed by manifest key.
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    const std::string where = e.path().filename().string();
    Manifest m;
    m.text = read_bytes(e.path());
    const ojson j = read_json(e.path());
    if (!j.is_object() || !j.value("key", ojson()).is_string() || !j.value("plugin", ojson()).is_string())
      throw Failure(where + ": a manifest needs a \"key\" and a \"plugin\"");
    m.key = j["key"].get<std::string>();
    m.plugin = j["plugin"].get<std::string>();
    // Each command produces two permissions, e.g. "read_file" yields "allow-read-file" allowing it
    // and "deny-read-file" denying it; names must be non-empty and use only lowercase letters,
    // digits and underscores.
    for (const auto& c : strings(j.value("commands", ojson()), where + ": \"commands\"")) {
      if (c.empty() || c.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        throw Failure(where + ": command name " + base::quoted(c) + " is not snake_case");
      m.permissions["allow-" + kebab(c)].allow.push_back(c);
      m.permissions["deny-" + kebab(c)].deny.push_back(c);
    }
    if (j.contains("permissions")) {
      if (!j["permissions"].is_object()) throw Failure(where + ": \"permissions\" must be an object");
      for (const auto& [id, p] : j["permissions"].items()) {
        const std::string what = where + ": permission " + id;
        // operator[] reuses a generated permission with the same identifier, so its commands are
        // appended to it, while a "scope" block replaces any earlier scope lists.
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
        // Sets are read after all permissions, so this check also catches a set named like a
        // generated allow-/deny- permission.
        if (m.permissions.contains(id)) throw Failure(where + ": " + id + " is both a permission and a set");
        m.sets[id] = strings(members, where + ": set " + id);
      }
    }
    if (out.contains(m.key)) throw Failure("two permission manifests have the key " + m.key);
    // The key is copied first so that the map key does not depend on reading m while it is being
    // moved.
    const std::string key = m.key;
    out.emplace(key, std::move(m));
  }
  return out;
}

// One resolved permission and its manifest; both pointers point into the manifests map and stay
// valid only while that map is unchanged.
struct Leaf {
  const Manifest* manifest;
  const Permission* permission;
};

// A reference "manifest:identifier" (split at the last ":"), or a bare identifier inside `context`.
void resolve(const std::map<std::string, Manifest>& manifests, const std::string& ref, const Manifest* context,
             std::vector<std::string>& stack, std::vector<Leaf>& out) {
  // Example: at the top level "fs:read" names manifest "fs", permission "read", and a bare "fs"
  // becomes "fs:default"; inside a set, a bare member names an identifier in the same manifest.
  // Splitting at the last colon makes "a:b:c" mean manifest "a:b", identifier "c".
  const Manifest* m = context;
  std::string id = ref;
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
  // The qualified name is what the cycle check compares; when the manifest is unknown, the raw
  // reference is only used in the error.
  const std::string full = m ? m->key + ":" + id : ref;
  if (m == nullptr || (!m->sets.contains(id) && !m->permissions.contains(id)))
    throw Failure("unknown permission identifier " + base::quoted(ref));
  // The stack holds the chain of sets being expanded, so only true self-inclusion fails; a set
  // reached twice through different branches emits its leaves twice, and add_entry and add_unique
  // later drop the repeats.
  if (std::find(stack.begin(), stack.end(), full) != stack.end())
    throw Failure("permission set " + full + " includes itself");
  if (const auto set = m->sets.find(id); set != m->sets.end()) {
    stack.push_back(full);
    // Members are resolved with this manifest as context, so bare members stay local and
    // "other:id" members cross into another manifest.
    for (const auto& member : set->second) resolve(manifests, member, m, stack, out);
    stack.pop_back();
  } else {
    out.push_back({m, &m->permissions.at(id)});
  }
}

// Order-preserving deduplication by linear search, which relies on PermissionEntry's operator==.
void add_entry(std::vector<tw::host::PermissionEntry>& list, const tw::host::PermissionEntry& e) {
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

void add_unique(std::vector<ojson>& list, const ojson& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

Table resolve_capabilities(const fs::path& config_dir, const std::vector<std::string>& wanted,
                           const std::map<std::string, Manifest>& manifests) {
  // Identifier mapped to the capability JSON and its file name for messages; without a
  // capabilities folder this stays empty and every wanted name fails below.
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
  // Only the wanted capabilities are resolved, in the given order, but every capability file has
  // already been parsed and checked for duplicate identifiers.
  for (const auto& name : wanted) {
    const auto it = capabilities.find(name);
    if (it == capabilities.end()) throw Failure("unknown capability " + base::quoted(name));
    const auto& [cap, where] = it->second;
    std::vector<tw::host::PermissionEntry> entries;
    tw::host::PermissionEntry base;
    base.windows = strings(cap.value("windows", ojson()), where + ": \"windows\"");
    base.webviews = strings(cap.value("webviews", ojson()), where + ": \"webviews\"");
    // "local" defaults to true; with two remote URLs a capability gets three entries. With
    // "local": false and no remote URLs, entries is empty, so the table gets no keys for its
    // commands.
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
      resolve(manifests, p.get<std::string>(), nullptr, stack, leaves);
      for (const auto& leaf : leaves) {
        // Example: plugin "fs" and command "read_file" give "plugin:fs|read_file"; one command may
        // appear under both allowed and denied.
        const auto key = [&](const std::string& command) { return "plugin:" + leaf.manifest->plugin + "|" + command; };
        for (const auto& c : leaf.permission->allow)
          for (const auto& e : entries) add_entry(table.allowed[key(c)], e);
        for (const auto& c : leaf.permission->deny)
          for (const auto& e : entries) add_entry(table.denied[key(c)], e);
        // Scopes are keyed only by plugin, so the scopes of every leaf of a plugin, from any
        // capability, pool together; first holds allows, second holds denies, and JSON-equal
        // duplicates are dropped.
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

}  // namespace tw::context_gen
