/*
 * Sets up libsodium and OpenSSL once per process and wraps OpenSSL's one-shot SHA functions. The
 * digests return raw bytes in a string, which may contain NULs, and Sha256Hex passes them through
 * HexEncode for text. They do not call InitCrypto themselves.
 */
#include "base/crypto.h"

#include <mutex>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "base/encoding.h"

namespace base {

Status InitCrypto() {
  // A function-local static is initialised by one thread while others wait, so every caller sees
  // the same finished result. A failure is kept as well: later calls return it without another
  // attempt.
  static Status result = [] {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0) return Error("crypto: libsodium failed to initialise");
    // The default provider must be loaded explicitly once another provider is loaded.
    // The providers stay loaded for the life of the process.
    static OSSL_PROVIDER* default_provider = OSSL_PROVIDER_load(nullptr, "default");
    static OSSL_PROVIDER* legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (default_provider == nullptr) {
      return Error("crypto: openssl default provider failed to load");
    }
    if (legacy_provider == nullptr) {
      return Error("crypto: openssl legacy provider failed to load (rc4 unavailable)");
    }
    return Status();
  }();
  return result;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

}  // namespace base
