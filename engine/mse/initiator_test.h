// A stream-encryption initiator for tests, written from the protocol's message table and sharing
// no code with the responder: its own RC4, its own copy of the prime, SHA-1 from base.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net.h"
#include "mse/mse.h"

namespace vexil::mse::testing {

// RC4 with running state: each Apply continues the keystream where the last one stopped, so a
// direction needs its own object and its bytes must be passed in wire order.
class TestRC4 {
 public:
  // The key must not be empty, because the key schedule takes an index modulo its size.
  explicit TestRC4(std::string_view key) {
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
      j = static_cast<uint8_t>(j + s_[k] + static_cast<uint8_t>(key[k % key.size()]));
      std::swap(s_[k], s_[j]);
    }
    // Throws away the first 1024 keystream bytes, as RC4::New does on the responder's side. Any
    // other count would leave the two ends out of step.
    std::string drop(1024, '\0');
    Apply(drop);
  }
  void Apply(std::string& data) {
    for (char& c : data) {
      i_ = static_cast<uint8_t>(i_ + 1);
      j_ = static_cast<uint8_t>(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      c = static_cast<char>(c ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])]);
    }
  }

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

// Must stay equal to kPrime in mse.cpp, or the two sides derive different secrets and the
// handshake never synchronises.
inline const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404"
    "DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3621000000000009"
    "0563";

inline std::string Sha1Cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  return base::Sha1(std::string(a) + std::string(b) + std::string(c));
}

// High byte first: 300 becomes 0x01 0x2C.
inline std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
inline std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// One key pair for one handshake. p starts null so that BN_hex2bn allocates it; the destructor
// frees all three.
struct DH {
  BIGNUM* p = nullptr;
  BIGNUM* x = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  DH() {
    BN_hex2bn(&p, kPrimeHex);
    BN_rand(x, 160, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  }
  ~DH() {
    BN_free(p);
    BN_free(x);
    BN_CTX_free(ctx);
  }
  // Padded on the left to 96 bytes, since the responder reads exactly that many and the secret is
  // hashed in this form. Dropping a leading zero byte would change the digests.
  std::string Bytes(const BIGNUM* v) {
    std::string out(96, '\0');
    BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), 96);
    return out;
  }
  std::string Public() {
    BIGNUM* g = BN_new();
    BIGNUM* y = BN_new();
    BN_set_word(g, 2);
    BN_mod_exp(y, g, x, p, ctx);
    std::string out = Bytes(y);
    BN_free(g);
    BN_free(y);
    return out;
  }
  // The argument must hold at least 96 bytes, which are read without a length check; RunInitiator
  // passes exactly 96.
  std::string Secret(const std::string& their) {
    BIGNUM* y = BN_bin2bn(reinterpret_cast<const unsigned char*>(their.data()), 96, nullptr);
    BIGNUM* s = BN_new();
    BN_mod_exp(s, y, x, p, ctx);
    std::string out = Bytes(s);
    BN_free(y);
    BN_free(s);
    return out;
  }
};

struct Options {
  size_t pad_a = 0;
  uint32_t provide = 0x03;
  size_t pad_c = 0;
  std::string ia;             // initial payload
  std::string skey;           // infohash asked for
  bool corrupt_vc = false;    // flip a bit of the encrypted VC
  std::string after;          // sent after the handshake
};

// Shows how far the handshake got: RunInitiator returns early on any failure and leaves the later
// fields at their defaults.
struct Outcome {
  bool got_yb = false;
  std::optional<uint32_t> select;  // set when the responder's answer was found
  std::string reply;               // what came back after the handshake, decrypted
};

// Runs the initiator over fd; reads `reply_len` bytes after the handshake when it succeeds.
inline Outcome RunInitiator(std::unique_ptr<base::Conn> c, const Options& o, size_t reply_len) {
  Outcome out;
  DH dh;
  std::string msg1 = dh.Public() + base::RandomBytes(o.pad_a);
  if (!c->Write(msg1.data(), msg1.size()).ok()) return out;
  auto yb = base::ReadFull(*c, 96);
  if (!yb.ok()) return out;
  out.got_yb = true;
  std::string s = dh.Secret(*yb);

  // a encrypts what this side sends and b decrypts what it receives, the mirror of dec and enc in
  // Accept.
  TestRC4 a(Sha1Cat("keyA", s, o.skey));
  TestRC4 b(Sha1Cat("keyB", s, o.skey));
  std::string req2 = Sha1Cat("req2", o.skey), req3 = Sha1Cat("req3", s);
  for (int k = 0; k < 20; ++k) req2[k] ^= req3[k];
  // VC, provide, the PadC length, PadC, the payload length and the payload are encrypted in one
  // pass, so the keystream runs on across all of them.
  std::string enc = std::string(8, '\0') + U32(o.provide) + U16(o.pad_c) +
                    base::RandomBytes(o.pad_c) + U16(o.ia.size()) + o.ia;
  a.Apply(enc);
  // Index 3 lies within the 8-byte VC. Flipping the bit after encryption flips the same bit of the
  // decrypted VC, which is then no longer zero.
  if (o.corrupt_vc) enc[3] ^= 0x40;
  std::string msg3 = Sha1Cat("req1", s) + req2 + enc;
  if (!c->Write(msg3.data(), msg3.size()).ok()) return out;

  // Find the responder's encrypted VC after PadB, then read crypto_select and PadD.
  std::string vc(8, '\0');
  // Encrypting eight zeros gives the exact bytes to search for. It also moves b past the VC, so
  // the next bytes read decrypt in step.
  b.Apply(vc);
  std::string window;
  // Allows up to 512 bytes of PadB plus the 8 of the VC itself.
  for (size_t n = 0; n < 512 + 8; ++n) {
    char ch;
    if (!base::ReadFull(*c, &ch, 1).ok()) return out;
    window.push_back(ch);
    if (window.size() > 8) window.erase(0, 1);
    if (window == vc) break;
  }
  // The loop also ends when its limit is used up, so the match is tested again here.
  if (window != vc) return out;
  auto sel = base::ReadFull(*c, 6);
  if (!sel.ok()) return out;
  b.Apply(*sel);
  const auto* u = reinterpret_cast<const unsigned char*>(sel->data());
  out.select = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  size_t pad_d = (size_t{u[4]} << 8) | u[5];
  auto padd = base::ReadFull(*c, pad_d);
  if (!padd.ok()) return out;
  b.Apply(*padd);

  // The answer up to PadD is encrypted whatever was selected; only the bytes after it depend on
  // the choice.
  bool rc4 = *out.select == kCryptoRC4;
  std::string after = o.after;
  if (rc4) a.Apply(after);
  if (!after.empty() && !c->Write(after.data(), after.size()).ok()) return out;
  if (reply_len > 0) {
    auto reply = base::ReadFull(*c, reply_len);
    if (!reply.ok()) return out;
    out.reply = *reply;
    if (rc4) b.Apply(out.reply);
  }
  return out;
}

inline Outcome RunInitiator(int fd, const Options& o, size_t reply_len) {
  return RunInitiator(base::ConnFromFd(fd), o, reply_len);
}

}  // namespace vexil::mse::testing
