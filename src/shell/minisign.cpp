/*
 * Reads minisign public-key and signature files and checks a signature with libsodium. Both
 * parsers split the text with lines_of, Base64-decode the key or signature lines and copy fixed
 * byte ranges into the header's arrays, refusing any length or algorithm tag they do not expect.
 * verify then takes both parsed values: it compares key identifiers, checks the Ed25519 signature
 * over the data or its digest, and last checks the global signature that binds the trusted
 * comment.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"

namespace tw::shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n' and drops a '\r' before it, so CRLF files read alike; trailing empty lines are
// removed, so "a\nb\n\n" gives two lines and empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Trailing spaces and tabs are trimmed before the Base64 decode, whose missing value marks a line
// that cannot be read.
std::optional<std::string> decode(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return base::base64_decode(line);
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t offset) {
  std::memcpy(out.data(), bytes.data() + offset, N);
}

bool ensure_sodium() {
  // sodium_init runs once, on the first call, through the function-local static; later calls reuse
  // its result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // The bytes are reversed so that the little-endian number reads most significant first: bytes 01
  // 02 … 08 give "0807060504030201".
  std::array<std::uint8_t, 8> reversed{};
  for (std::size_t i = 0; i < 8; ++i) reversed[i] = id[7 - i];
  std::string hex = base::to_hex(reversed.data(), reversed.size());
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

Result<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  std::vector<std::string_view> lines = lines_of(file_text);
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  // After an optional untrusted-comment line, exactly one line must remain.
  if (lines.size() != 1) return Err{std::string("The update public key is not a minisign public key.")};
  const std::optional<std::string> raw = decode(lines.front());
  // 42 bytes: a two-byte algorithm tag, the eight-byte key id at offset 2 and the 32-byte Ed25519
  // key at offset 10.
  if (!raw || raw->size() != 42) return Err{std::string("The update public key is not a minisign public key.")};
  if (raw->compare(0, 2, "Ed") != 0)
    return Err{std::string("The update public key is not an Ed25519 minisign key.")};
  PublicKey key;
  copy_to(key.key_id, *raw, 2);
  copy_to(key.key, *raw, 10);
  return key;
}

Result<Signature, std::string> parse_signature(std::string_view file_text) {
  const std::vector<std::string_view> lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Err{std::string("The update signature is not a minisign signature file.")};
  const std::optional<std::string> sig = decode(lines[1]);
  const std::optional<std::string> global = decode(lines[3]);
  // 74 bytes = 2-byte tag + 8-byte key id + 64-byte signature; the global line is a bare 64-byte
  // signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return Err{std::string("The update signature is not a minisign signature file.")};
  Signature s;
  if (sig->compare(0, 2, "Ed") == 0) {
    s.prehashed = false;
  } else if (sig->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else {
    return Err{std::string("The update signature uses an algorithm this program does not know.")};
  }
  copy_to(s.key_id, *sig, 2);
  copy_to(s.signature, *sig, 10);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(s.global_signature, *global, 0);
  return s;
}

Result<Unit, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!ensure_sodium()) return Err{std::string("The signature library could not be started.")};
  // Comparing identifiers first gives a message naming both keys instead of a bare mismatch.
  if (signature.key_id != key.key_id)
    return Err{base::format("The update was signed with another key ({}) than this program trusts ({}).",
                            key_id_text(signature.key_id), key_id_text(key.key_id))};

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (signature.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so this is the unkeyed BLAKE2b-512 digest that "ED"
    // signatures cover.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (rc != 0) return Err{std::string("The update's signature does not match the downloaded package.")};

  // The global signature covers the 64 signature bytes followed by the trusted comment; it is
  // checked only after the data signature holds, so an altered comment gets its own message.
  std::string bound(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  bound += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(bound.data()), bound.size(),
                                  key.key.data()) != 0)
    return Err{std::string("The update signature's trusted comment has been altered.")};
  return Unit{};
}

}  // namespace tw::shell::minisign
