/*
 * Pins Sha256Hex to known SHA-256 digests, whole and shortened.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

namespace vornami::base {
namespace {

TEST(Hash, Sha256HexOfKnownTexts) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc", 8), "ba7816bf8f01cfea");
  // 99 is clamped to the digest's 32 bytes, giving 64 hex digits.
  EXPECT_EQ(Sha256Hex("abc", 99).size(), 64u);
}

}  // namespace
}  // namespace vornami::base
