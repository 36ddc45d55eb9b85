// The update key and signature files in the minisign format: any text gives a key, a signature or a sentence;
// what is read back writes out to the same file and reads again to the same thing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "shell/minisign.h"

namespace ms = tw::shell::minisign;

namespace {

template <class Bytes>
std::string bytes_of(const Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void check_key(std::string_view text) {
  const auto key = ms::parse_public_key(text);
  if (!key.ok()) {
    FUZZ_CHECK(tw::base::is_valid_utf8(key.error()) && !key.error().empty());
    return;
  }
  const std::string id = ms::key_id_text(key->key_id);
  FUZZ_CHECK(id.size() == 16 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos);
  const std::string line = tw::base::base64_encode("Ed" + bytes_of(key->key_id) + bytes_of(key->key));
  for (const std::string& file : {"untrusted comment: minisign public key " + id + "\n" + line + "\n", line}) {
    const auto again = ms::parse_public_key(file);
    FUZZ_CHECK(again.ok() && again->key_id == key->key_id && again->key == key->key);
  }
}

void check_signature(std::string_view text) {
  const auto sig = ms::parse_signature(text);
  if (!sig.ok()) {
    FUZZ_CHECK(tw::base::is_valid_utf8(sig.error()) && !sig.error().empty());
    return;
  }
  // The trusted comment is one line of the file: the verified text can never reach into the next one.
  FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos);
  FUZZ_CHECK(text.find(sig->trusted_comment) != std::string_view::npos);
  const std::string file = "untrusted comment: signature\n" +
                           tw::base::base64_encode((sig->prehashed ? "ED" : "Ed") + bytes_of(sig->key_id) +
                                                   bytes_of(sig->signature)) +
                           "\ntrusted comment: " + sig->trusted_comment + "\n" +
                           tw::base::base64_encode(bytes_of(sig->global_signature)) + "\n";
  const auto again = ms::parse_signature(file);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->prehashed == sig->prehashed && again->key_id == sig->key_id &&
             again->signature == sig->signature && again->global_signature == sig->global_signature);
  // A trailing carriage return is the line's end, not the comment's.
  FUZZ_CHECK(again->trusted_comment == sig->trusted_comment || sig->trusted_comment.ends_with('\r'));

  // Whatever was read, a key of another id never accepts it, and a matching id alone is not enough.
  ms::PublicKey key;
  key.key_id = sig->key_id;
  key.key_id[0] ^= 1;
  FUZZ_CHECK(!ms::verify(key, *sig, text).ok());
  key.key_id = sig->key_id;
  FUZZ_CHECK(!ms::verify(key, *sig, text).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_key(text);
  check_signature(text);
  return 0;
}
