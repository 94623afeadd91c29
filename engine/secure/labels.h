// Fixed protocol constants of the secure wire.
//
// Both ends of every connection must use exactly these bytes: they go into the signed transcript,
// the key derivation and the frame nonces. Changing any one of them makes new nodes unable to talk
// to old ones, so they are defined once, here, and pinned by known-answer tests.
#pragma once

#include <string_view>

namespace vexil::secure {

// Opens every secure-wire connection and starts the transcript.
inline constexpr std::string_view Magic = "VEXSEC01";
// Signed before the role letter and transcript hash.
inline constexpr std::string_view kContextTag = "vexil-sec";
inline constexpr char kClientRole = 'C';
inline constexpr char kServerRole = 'S';
// HKDF-SHA256 info strings of the two directions' keys.
inline constexpr std::string_view kClientToServerLabel = "vexilsec c2s";
inline constexpr std::string_view kServerToClientLabel = "vexilsec s2c";
// HKDF-SHA256 info string of the key under which a peer proves it holds a library key.
inline constexpr std::string_view kKeyHolderLabel = "vexil key holder proof";
// First four bytes of every frame nonce, per sending direction.
inline constexpr std::string_view kClientToServerNonce = "c->s";
inline constexpr std::string_view kServerToClientNonce = "s->c";

static_assert(Magic.size() == 8);
static_assert(kContextTag.size() == 9);
static_assert(kClientRole != kServerRole);
static_assert(kClientToServerLabel.size() == 12 && kServerToClientLabel.size() == 12);
static_assert(kClientToServerLabel != kServerToClientLabel);
static_assert(kClientToServerNonce.size() == 4 && kServerToClientNonce.size() == 4);
static_assert(kClientToServerNonce != kServerToClientNonce);

}  // namespace vexil::secure
