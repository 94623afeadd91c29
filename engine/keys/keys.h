// Node identity (Ed25519), operation signatures, and the unwrapping of table data keys.
//
// All functions are pure: no state, no files. Keys, seeds and signatures are raw bytes held in
// std::string.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace vexil::keys {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// Lower-case hex of the SHA-256 of the bytes (64 characters): the node id of a public key.
std::string Fingerprint(std::string_view pub);

// 32 fresh random bytes to use as a node's private seed.
std::string GenerateSeed();

// Derives the Ed25519 key from a 32-byte seed: (public key, seed). A seed of another length gives
// two empty strings.
std::pair<std::string, std::string> KeypairFromSeed(std::string_view seed32);

// Plain Ed25519 (RFC 8032, no pre-hash, no context) signature of payload: 64 raw bytes. A seed of
// another length than 32 bytes signs nothing and gives an empty string (which never verifies).
std::string SignOp(std::string_view seed32, std::string_view payload);

// False unless pub has 32 bytes and sig 64; otherwise plain Ed25519 verification.
bool VerifyOp(std::string_view pub, std::string_view payload, std::string_view sig);

// Opens a data key wrapped with AES-256-GCM under SHA-256(label || master): wrapped_b64 is standard
// padded Base64 of nonce(12) || ciphertext || tag(16); aad is authenticated alongside.
// Errors: the Base64 decoding error, "wrapped blob too short", or an authentication failure.
base::Result<std::string> UnwrapKey(std::string_view master, std::string_view wrapped_b64,
                                    std::string_view aad);

// First 16 lower-case hex digits of SHA-256(label || master): the name of a master key.
std::string KeyID(std::string_view master);

}  // namespace vexil::keys
