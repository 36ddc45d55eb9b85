#pragma once
// SHA-256 and standard Base64 (RFC 4648 section 4), through libsodium.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  alignas(64) unsigned char state_[128];
};

Sha256Digest sha256(std::string_view bytes);
std::string to_hex(const std::uint8_t* bytes, std::size_t n);
std::string base64_encode(std::string_view bytes);
// Strict standard Base64 with padding; nullopt when the text is not that.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tw::base
