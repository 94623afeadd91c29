/*
 * Signs and verifies with libsodium's Ed25519 and opens wrapped data keys with OpenSSL's
 * AES-256-GCM. Callers hold a node's private key as its seed; it is expanded to libsodium's secret
 * key on the stack for each call and that copy is wiped before returning. A master key is used
 * through labelled hashes, one label giving the key that unwraps and another the name of the
 * master key.
 */
#include "keys/keys.h"

#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "keys/labels.h"

namespace vexil::keys {

namespace {

// A blob is nonce, ciphertext and tag, so 12 + 16 = 28 bytes is the smallest one, with an empty
// plaintext.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string Kek(std::string_view master) {
  std::string in;
  // Reserving the full length keeps the appends from reallocating, which would leave a copy of the
  // master key in freed memory where the Wipe below does not reach.
  in.reserve(kUnwrapKeyLabel.size() + master.size());
  in.append(kUnwrapKeyLabel);
  in.append(master);
  std::string kek = base::Sha256(in);
  base::Wipe(in);
  return kek;
}

// One shared error for a failure at whichever cipher step, so a wrong master key, wrong aad and a
// changed blob look alike to the caller.
const base::Status& ErrAuth() {
  static const base::Status& err = base::Sentinel("cipher: message authentication failed");
  return err;
}

}  // namespace

std::string Fingerprint(std::string_view pub) { return base::Sha256Hex(pub); }

std::string GenerateSeed() { return base::RandomBytes(kSeedSize); }

std::pair<std::string, std::string> KeypairFromSeed(std::string_view seed32) {
  // libsodium gets a bare pointer and reads 32 bytes from it, so a shorter seed would be read past
  // its end.
  if (seed32.size() != kSeedSize) return {};
  (void)base::InitCrypto();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed32.data()));
  sodium_memzero(sk, sizeof sk);
  // The seed is enough to keep: libsodium's secret key can be derived from it again, as SignOp
  // does.
  return {std::string(reinterpret_cast<const char*>(pk), sizeof pk), std::string(seed32)};
}

std::string SignOp(std::string_view seed32, std::string_view payload) {
  if (seed32.size() != kSeedSize) return {};
  (void)base::InitCrypto();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed32.data()));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

bool VerifyOp(std::string_view pub, std::string_view payload, std::string_view sig) {
  // Both lengths must be checked first, because the call below takes no length for the signature
  // or the key.
  if (pub.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  (void)base::InitCrypto();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(payload.data()),
                                     payload.size(),
                                     reinterpret_cast<const unsigned char*>(pub.data())) == 0;
}

base::Result<std::string> UnwrapKey(std::string_view master, std::string_view wrapped_b64,
                                    std::string_view aad) {
  ASSIGN_OR_RETURN(std::string blob, base::Base64Decode(wrapped_b64));
  // Also guards the subtraction for ct_len: 27 bytes would wrap around to a huge size, while 28
  // give 0.
  if (blob.size() < kNonceSize + kTagSize) return base::Error("wrapped blob too short");
  (void)base::InitCrypto();

  std::string kek = Kek(master);
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  const auto* ct = nonce + kNonceSize;
  const size_t ct_len = blob.size() - kNonceSize - kTagSize;
  const auto* tag = ct + ct_len;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(ct_len, '\0');
  int aad_len = 0;
  int len = 0;
  int tail = 0;
  // The order matters: nonce length before key and nonce, aad before ciphertext, and the tag
  // before the final call, which compares it. The chain stops at the first failing step.
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(kek.data()), nonce) == 1 &&
            (aad.empty() ||
             EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len,
                               reinterpret_cast<const unsigned char*>(aad.data()),
                               static_cast<int>(aad.size())) == 1) &&
            (ct_len == 0 ||
             EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                               static_cast<int>(ct_len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<unsigned char*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                &tail) == 1;
  base::Wipe(kek);
  if (!ok) {
    // GCM writes plaintext before the tag has been compared, so after a failure the buffer may
    // hold unauthenticated bytes. They are wiped and not returned.
    base::Wipe(plain);
    return ErrAuth();
  }
  return plain;
}

std::string KeyID(std::string_view master) {
  std::string in;
  in.reserve(kKeyIDLabel.size() + master.size());
  in.append(kKeyIDLabel);
  in.append(master);
  // 16 hex digits are the first 8 bytes of the hash. The label differs from the one in Kek, so the
  // id shows no part of the wrapping key.
  std::string id = base::Sha256Hex(in).substr(0, 16);
  base::Wipe(in);
  return id;
}

}  // namespace vexil::keys
