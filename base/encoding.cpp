/*
 * Converts bytes to and from hex and Base64, makes random strings and wipes buffers. The four
 * public Base64 functions share one encoder and one decoder, differing only in the alphabet and
 * whether padding is used. Decoders return an error instead of partial output, and the Base64 one
 * accepts only the canonical spelling of a value. Random hex is random bytes put through the hex
 * encoder.
 */
#include "base/encoding.h"

#include <sodium.h>

#include "base/crypto.h"

namespace base {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each; without padding this is
  // slightly more than needed.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte left gives 8 bits, spread over two characters with four zero bits at the end. For "f"
  // (0x66) the indexes are 25 and 32, so "Zg", plus "==" when padded.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Builds a reverse table from the alphabet, then shifts in six bits per character and emits a byte
// whenever eight are ready. Characters outside the alphabet, line breaks and spaces included, are
// errors.
Result<std::string> Decode64(std::string_view in, const char* alphabet, bool pad) {
  int rev[256];
  for (int& r : rev) r = -1;
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = k;
  size_t n = in.size();
  size_t padding = 0;
  if (pad) {
    if (n % 4 != 0) return Errorf("illegal base64 data at input byte {}", n - n % 4);
    // At most two '=' are stripped. In "Z===" the third stays in the input and fails the table
    // lookup, since '=' is in neither alphabet.
    while (padding < 2 && n > 0 && in[n - 1] == '=') {
      --n;
      ++padding;
    }
  } else if (n % 4 == 1) {
    // A single character left over holds six bits, too few for a byte, so no valid unpadded text
    // has this length.
    return Errorf("illegal base64 data at input byte {}", n - 1);
  }
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = rev[static_cast<unsigned char>(in[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    // Old bits simply fall off the top of the unsigned accumulator; no more than 12 pending bits
    // are ever needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero (canonical encoding), as strict decoders require.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "Zh==" ends here: its 12 bits yield one byte and leave 0001, whereas the canonical "Zg=="
    // leaves 0000.
    return Errorf("illegal base64 data at input byte {}", n - 1);
  }
  if (pad && padding > 0 && (n % 4) + padding != 4) {
    return Errorf("illegal base64 data at input byte {}", n);
  }
  return out;
}
}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(hex[2 * i]);
    int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the first bad digit of the pair by its byte value, not its position.
      char bad = hi < 0 ? hex[2 * i] : hex[2 * i + 1];
      return Errorf("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(bad));
    }
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool IsLowerHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode64(text, kStd, true); }
std::string Base64UrlEncode(std::string_view bytes) { return Encode64(bytes, kUrl, false); }
Result<std::string> Base64UrlDecode(std::string_view text) { return Decode64(text, kUrl, false); }

std::string RandomBytes(size_t n) {
  (void)InitCrypto();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string RandomHex(size_t n_digits) {
  // Rounds up to whole bytes, then drops the spare digit: 5 digits take 3 bytes, giving 6 digits
  // cut to 5.
  std::string h = HexEncode(RandomBytes((n_digits + 1) / 2));
  h.resize(n_digits);
  return h;
}

void Wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) sodium_memzero(p, n);
}

void Wipe(std::string& s) {
  // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
  Wipe(s.data(), s.size());
  s.clear();
}

}  // namespace base
