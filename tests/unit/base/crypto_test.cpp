/*
 * Checks the known SHA-256 digests of the empty string and of "abc", the latter fed in two updates
 * to show the streaming hasher joins its pieces. It also checks standard Base64 with '=' padding,
 * whose decoder refuses unpadded text, trailing text and the URL-safe alphabet.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace tw::base {
namespace {

TEST(Sha256, KnownDigests) {
  const auto empty = sha256("");
  EXPECT_EQ(to_hex(empty.data(), empty.size()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("a");
  h.update("bc");
  const auto abc = h.finish();
  EXPECT_EQ(to_hex(abc.data(), abc.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
  EXPECT_EQ(base64_decode("Zm8="), "fo");
  EXPECT_EQ(base64_decode("+/8="), "\xFB\xFF");
  EXPECT_FALSE(base64_decode("Zm8"));
  EXPECT_FALSE(base64_decode("Zm8=x"));
  EXPECT_FALSE(base64_decode("-_8="));
}

}  // namespace
}  // namespace tw::base
