#pragma once
// The deployment values the build passes in: checked, and put in place of their ${NAME}s in the configuration.
#include "generator_support.h"

namespace tw::context_gen {

struct Settings {
  fs::path config_dir, ui_dir, out;
  std::string ns = "tw::host";
  std::string app_origin, ipc_origin, asset_origin, backend_domain, backend_project_host, update_pubkey;
};

// Every ${NAME} in the configuration's texts becomes its value.
void substitute_all(ojson& j, const Settings& s);
bool is_host_name(std::string_view h);
// The update key: Base64 of a two-line public-key file (a comment line, then the Base64 of the two-byte Ed25519
// tag "Ed", an 8-byte key id and the 32-byte key).
void check_update_pubkey(const std::string& key);

}  // namespace tw::context_gen
