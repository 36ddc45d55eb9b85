#pragma once
// The permission table: the shell's manifests, and the capabilities of the configuration resolved against them.
#include "generator_support.h"
#include "host/permissions.h"

namespace tw::context_gen {

struct Permission {
  std::vector<std::string> allow, deny;  // command names
  std::vector<ojson> scope_allow, scope_deny;
};

struct Manifest {
  std::string key, plugin, text;
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;
};

struct Table {
  std::map<std::string, std::vector<tw::host::PermissionEntry>> allowed, denied;
  std::map<std::string, std::pair<std::vector<ojson>, std::vector<ojson>>> global_scopes;
};

std::map<std::string, Manifest> load_manifests(const fs::path& dir);
Table resolve_capabilities(const fs::path& config_dir, const std::vector<std::string>& wanted,
                           const std::map<std::string, Manifest>& manifests);

}  // namespace tw::context_gen
