#pragma once
// The interface folder as the program embeds it: every file Brotli-compressed, with the digests the policy
// needs; and the window icon.
#include "generator_support.h"

namespace tw::context_gen {

struct AssetFile {
  std::string key, bytes, stored;
  bool script = false, page = false;
  std::vector<std::string> inline_digests;
};

// The policy source of a script: 'sha256-<Base64>'.
std::string digest_source(std::string_view bytes);
std::vector<AssetFile> load_interface(const fs::path& dir);
// The 32x32 window icon as RGBA bytes.
std::string window_icon();

}  // namespace tw::context_gen
