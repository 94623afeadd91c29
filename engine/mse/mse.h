// The answering side of BitTorrent Message Stream Encryption: the obfuscation handshake (768-bit
// Diffie-Hellman, SHA-1 synchronisation hashes, RC4 with the first 1024 keystream bytes dropped)
// that BitTorrent clients insisting on encryption open with. The engine never initiates it.
//
// After Accept the connection is an ordinary byte stream: the peer's initial payload (normally
// its BitTorrent handshake) is read first, then the rest of the stream, decrypted when RC4 was
// selected. Deadlines, addresses and closing act on the underlying stream.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "base/status.h"

namespace vexil::mse {

// Protocol limits.
inline constexpr size_t kKeyLen = 96;         // Diffie-Hellman public values and the secret
inline constexpr size_t kMaxPad = 512;        // PadB, PadC, PadD
inline constexpr size_t kMaxIA = 2048;        // the initial payload we accept
inline constexpr size_t kReq1ScanLimit = 4096;
inline constexpr uint32_t kCryptoPlaintext = 0x01;
inline constexpr uint32_t kCryptoRC4 = 0x02;

// The 768-bit prime of the handshake, big-endian.
extern const std::array<unsigned char, kKeyLen> kPrime;

// An RC4 keystream with the first 1024 bytes discarded, as the handshake uses it.
class RC4 {
 public:
  // Needs the legacy OpenSSL provider (base::InitCrypto loads it).
  static base::Result<std::unique_ptr<RC4>> New(std::string_view key);
  ~RC4();
  RC4(const RC4&) = delete;
  RC4& operator=(const RC4&) = delete;
  // XORs the next len keystream bytes into data.
  void Apply(void* data, size_t len);

 private:
  explicit RC4(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // EVP_CIPHER_CTX
};

// SHA-1 over the concatenation of parts.
std::string Hash(std::initializer_list<std::string_view> parts);

// The connection after the handshake.
class Conn : public base::ConnWrapper {
 public:
  Conn(std::unique_ptr<base::Conn> stream, std::unique_ptr<RC4> in, std::unique_ptr<RC4> out,
       std::string pre);
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Status Write(const void* buf, size_t n) override;
  using base::Conn::Write;
  // Whether RC4 encrypts the stream after the handshake (false: plaintext was selected).
  bool Encrypted() const { return out_ != nullptr; }

 private:
  std::unique_ptr<RC4> in_, out_;
  std::string pre_;
  size_t pre_pos_ = 0;
};

struct Accepted {
  std::unique_ptr<Conn> conn;
  std::string infohash;  // the served infohash the peer asked for
};

// Answers the handshake on stream. already_read holds bytes the caller has taken from the stream
// (the listener's sniff); they are read before the stream. candidates lists the infohashes this
// node serves and is called once, after the peer's request hash arrived. On failure the stream is
// dropped (closed) with the error.
base::Result<Accepted> Accept(std::unique_ptr<base::Conn> stream, std::string already_read,
                              const std::function<std::vector<std::string>()>& candidates);

// An optional diagnostics hook (none by default); set at start-up, before any Accept.
void SetDebug(std::function<void(std::string_view line)> fn);

}  // namespace vexil::mse
