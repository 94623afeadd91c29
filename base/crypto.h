// Crypto start-up and the digests used everywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace base {

// Initialises libsodium and loads OpenSSL's default and legacy providers (RC4 lives in the legacy
// one). Safe to call many times from any thread; the first call does the work.
Status InitCrypto();

std::string Sha256(std::string_view data);   // 32 raw bytes
std::string Sha1(std::string_view data);     // 20 raw bytes
std::string Sha256Hex(std::string_view data);

}  // namespace base
