// Test helper: wraps a data key the way a key-holding node does for an encryption marker.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "keys/labels.h"

namespace vexil::lake::testkeys {

// Standard Base64 of nonce(12) || AES-256-GCM(SHA-256(label || master), plain, aad) || tag.
inline std::string Wrap(std::string_view master, std::string_view plain, std::string_view aad) {
  std::string kek = base::Sha256(std::string(keys::kUnwrapKeyLabel) + std::string(master));
  std::string nonce = base::RandomBytes(12);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(kek), u(nonce));
  int n = 0;
  if (!aad.empty()) EVP_EncryptUpdate(ctx.get(), nullptr, &n, u(aad), int(aad.size()));
  std::string ct(plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(ct.data());
  if (!plain.empty()) EVP_EncryptUpdate(ctx.get(), out, &n, u(plain), int(plain.size()));
  int tail = 0;
  EVP_EncryptFinal_ex(ctx.get(), out + plain.size(), &tail);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + plain.size());
  return base::Base64Encode(nonce + ct);
}

}  // namespace vexil::lake::testkeys
