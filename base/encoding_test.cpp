/*
 * Tests the hex and Base64 codecs against fixed vectors in both directions, then random hex,
 * wiping and the digests. Malformed inputs matter as much as good ones here, because the decoders
 * are meant to be strict, and the hex error texts are compared word for word.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace base {
namespace {

TEST(Hex, RoundTripAndErrors) {
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*HexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(HexDecode("abc").status().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").status().message(), "encoding/hex: invalid byte: U+007A");
  EXPECT_TRUE(IsLowerHex("0a9f"));
  EXPECT_FALSE(IsLowerHex("0A9F"));
  EXPECT_FALSE(IsLowerHex(""));
}

TEST(Base64, KnownVectors) {
  struct Case { std::string raw, std, url; };
  // Lengths 0 to 4 reach each remainder of the three-byte grouping. The last case yields indexes
  // 62, 63, 63, 62, the two places where the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64UrlEncode(c.raw), c.url);
    EXPECT_EQ(*Base64Decode(c.std), c.raw);
    EXPECT_EQ(*Base64UrlDecode(c.url), c.raw);
  }
  // The first two have a length that is not a multiple of four, "Z===" has one '=' too many,
  // "Zh==" has nonzero leftover bits, and '@' is in no alphabet.
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zh==", "@@@@"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  // The unpadded decoder treats '=' as an ordinary illegal character, even where the padded one
  // would accept it.
  EXPECT_FALSE(Base64UrlDecode("Zg==").ok());
  EXPECT_FALSE(Base64UrlDecode("Z").ok());
}

TEST(Random, HexLengthAndWipe) {
  std::string a = RandomHex(32), b = RandomHex(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(IsLowerHex(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomHex(5).size(), 5u);
  std::string secret = "hunter2";
  char* p = secret.data();
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(p[0], '\0');
}

TEST(Crypto, InitAndDigests) {
  ASSERT_TRUE(InitCrypto().ok());
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace base
