/*
 * Compares signatures, key names and unwrapping with fixed answers, and then with inputs changed
 * in one place, which must be refused. The wrapping side is written here directly on OpenSSL, so
 * UnwrapKey is checked against a separate builder of the blob and not against its own code. Each
 * table of variations starts from values that are shown to work unchanged.
 */
#include "keys/keys.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "keys/labels.h"

namespace vexil::keys {
namespace {

std::string Hex(std::string_view s) { return base::HexEncode(s); }
std::string Unhex(std::string_view h) { return base::HexDecode(h).value(); }

// RFC 8032 section 7.1, test 1: pins that signing is plain Ed25519 from a 32-byte seed.
const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Keys and signatures are kept as hex here and compared in that form, so a mismatch prints
// readably.
const char* kRfcPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kRfcSigEmpty =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(KeysTest, LabelsArePinned) {
  // These bytes are shared with every other node; changing them splits the network.
  EXPECT_EQ(kOpPayloadTag, "vexilop1");
  // The labels enter the hashes of Kek and KeyID. With another label, keys wrapped earlier would
  // no longer open and master keys would get other names.
  EXPECT_EQ(kUnwrapKeyLabel, "vexil-kek1");
  EXPECT_EQ(kKeyIDLabel, "vexil-kid");
}

TEST(KeysTest, KeypairSignVerifyKnownAnswer) {
  auto [pub, seed] = KeypairFromSeed(Unhex(kRfcSeed));
  EXPECT_EQ(Hex(pub), kRfcPub);
  EXPECT_EQ(Hex(seed), kRfcSeed);
  // The hash is taken over the 32 raw bytes of the public key, not over its hex text.
  EXPECT_EQ(Fingerprint(pub), "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  std::string sig = SignOp(seed, "");
  // Ed25519 signatures are deterministic, so the same seed and payload can be compared byte for
  // byte with a known answer.
  EXPECT_EQ(Hex(sig), kRfcSigEmpty);
  EXPECT_TRUE(VerifyOp(pub, "", sig));
}

TEST(KeysTest, VerifyRejects) {
  std::string seed = GenerateSeed();
  ASSERT_EQ(seed.size(), 32u);
  auto [pub, s] = KeypairFromSeed(seed);
  std::string sig = SignOp(seed, "payload");
  ASSERT_EQ(sig.size(), 64u);
  // The untouched triple must verify first; otherwise the rejections below would prove nothing.
  ASSERT_TRUE(VerifyOp(pub, "payload", sig));

  std::string flipped = sig;
  // Flips a single bit and keeps the length at 64, so the refusal comes from the verification and
  // not from the size check.
  flipped[10] ^= 1;
  auto other = KeypairFromSeed(GenerateSeed()).first;
  // The length cases lie one byte to either side of 32 for the key and 64 for the signature.
  struct Case {
    const char* name;
    std::string pub, payload, sig;
  } cases[] = {
      {"other payload", pub, "payloaD", sig},
      {"flipped sig", pub, "payload", flipped},
      {"other key", other, "payload", sig},
      {"pub 31 bytes", pub.substr(0, 31), "payload", sig},
      {"pub 33 bytes", pub + "x", "payload", sig},
      {"sig 63 bytes", pub, "payload", sig.substr(0, 63)},
      {"sig 65 bytes", pub, "payload", sig + "x"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifyOp(c.pub, c.payload, c.sig)) << c.name;
}

TEST(KeysTest, BadSeedLengthSignsNothing) {
  // 31 and 33 are the neighbours of the one valid length, 32.
  for (size_t n : {0, 31, 33}) {
    std::string seed(n, 'a');
    EXPECT_EQ(SignOp(seed, "x"), "") << n;
    auto kp = KeypairFromSeed(seed);
    EXPECT_EQ(kp.first, "") << n;
    EXPECT_EQ(kp.second, "") << n;
  }
}

TEST(KeysTest, KeyIDKnownAnswer) {
  EXPECT_EQ(KeyID("correct horse battery staple"), "f105fe535e86a5cf");
  EXPECT_EQ(KeyID("correct horse battery staple"), KeyID("correct horse battery staple"));
  // Differs from the text above in its last letter, so the whole master key must enter the hash.
  EXPECT_NE(KeyID("correct horse battery staplf"), "f105fe535e86a5cf");
}

// Wraps like the side that creates table keys: AES-256-GCM under SHA-256("vexil-kek1" || master).
std::string Wrap(std::string_view master, std::string_view plain, std::string_view aad,
                 std::string_view nonce) {
  // The label is spelled out and not taken from kUnwrapKeyLabel, so a change to that constant
  // makes the unwrapping fail here.
  std::string kek = base::Sha256(std::string("vexil-kek1") + std::string(master));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // No nonce length is set, so OpenSSL's GCM default of 12 bytes applies and the nonce must have
  // that size.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(kek), u(nonce)), 1);
  int len = 0;
  // A null output buffer tells OpenSSL that the input is aad: authenticated, but not encrypted.
  if (!aad.empty()) EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), int(aad.size()));
  std::string out(nonce);
  // The 16 extra bytes take the tag, which is written right behind the ciphertext. GCM ciphertext
  // is as long as its plaintext.
  std::string ct(plain.size() + 16, '\0');
  int n = 0;
  if (!plain.empty())
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &n, u(plain),
                      int(plain.size()));
  int tail = 0;
  // The final call adds no bytes in GCM mode but completes the tag, so it must come before the tag
  // is fetched.
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + n, &tail);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain.size());
  out += ct;
  return base::Base64Encode(out);
}

TEST(KeysTest, UnwrapKey) {
  ASSERT_TRUE(base::InitCrypto().ok());
  const std::string master = "master-key-text";
  const std::string nonce = "0123456789ab";
  const std::string data_key = Unhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  // 12 + 32 + 16 = 60 bytes encode to 80 characters without padding. The case that drops the last
  // one leaves 79, which is not a multiple of four.
  std::string good = Wrap(master, data_key, "orders", nonce);
  std::string empty = Wrap(master, "", "orders", nonce);  // exactly 28 bytes
  ASSERT_EQ(base::Base64Decode(empty).value().size(), 28u);
  // One byte below the minimum of 28, so the length check answers before the cipher is set up.
  std::string short27 = base::Base64Encode(std::string(27, 'x'));
  std::string tampered = base::Base64Decode(good).value();
  // The last byte belongs to the tag, so nonce and ciphertext stay as they were.
  tampered.back() ^= 1;
  tampered = base::Base64Encode(tampered);

  struct Case {
    const char* name;
    std::string master, wrapped, aad;
    bool ok;
    std::string want;  // plaintext, or a substring of the error
  } cases[] = {
      {"opens", master, good, "orders", true, data_key},
      {"empty plaintext", master, empty, "orders", true, ""},
      {"no aad", master, Wrap(master, "k", "", nonce), "", true, "k"},
      {"27 bytes", master, short27, "orders", false, "wrapped blob too short"},
      {"bad base64", master, "!!!!", "orders", false, ""},
      {"unpadded base64", master, good.substr(0, good.size() - 1), "orders", false, ""},
      {"wrong aad", master, good, "orderz", false, "authentication"},
      {"wrong master", "master-key-texT", good, "orders", false, "authentication"},
      {"tampered tag", master, tampered, "orders", false, "authentication"},
  };
  for (const auto& c : cases) {
    auto r = UnwrapKey(c.master, c.wrapped, c.aad);
    // A mismatch ends the test here, so the result is dereferenced below only when it holds a
    // value.
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << r.status().message();
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      EXPECT_NE(r.status().message().find(c.want), std::string::npos)
          << c.name << ": " << r.status().message();
    }
  }
}

}  // namespace
}  // namespace vexil::keys
