// Hex, Base64 and random identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace base {

std::string HexEncode(std::string_view bytes);            // lower-case
Result<std::string> HexDecode(std::string_view hex);       // either case; odd length is an error
int HexDigit(char c);                                      // 0 to 15 for a hex digit of either case, else -1
bool IsLowerHex(std::string_view s);                       // non-empty, only 0-9 a-f

std::string Base64Encode(std::string_view bytes);          // standard alphabet, padded
Result<std::string> Base64Decode(std::string_view text);   // standard alphabet, padded
std::string Base64UrlEncode(std::string_view bytes);       // URL-safe alphabet, no padding
Result<std::string> Base64UrlDecode(std::string_view text);// URL-safe alphabet, no padding

// Cryptographically random bytes and lower-case hex of n_digits digits.
std::string RandomBytes(size_t n);
std::string RandomHex(size_t n_digits);

// Overwrites a buffer with zeros in a way the compiler will not elide.
void Wipe(std::string& s);
void Wipe(void* p, size_t n);

}  // namespace base
