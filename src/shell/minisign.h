#pragma once
// Signature files in the minisign format: an Ed25519 signature over the file itself ("Ed") or over its
// BLAKE2b-512 digest ("ED"), plus a second signature that binds the trusted comment to the first.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the data
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// The key identifier as minisign shows it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const KeyId& id);

// The two-line public-key file ("untrusted comment: ..." and the Base64 key line); a bare key line also serves.
Result<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The four-line signature file.
Result<Signature, std::string> parse_signature(std::string_view file_text);

// Ok when the signature was made by this key over exactly these bytes; otherwise a sentence saying why not.
Result<Unit, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace tw::shell::minisign
