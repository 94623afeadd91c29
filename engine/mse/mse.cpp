/*
 * Runs the responder's side of the encrypted stream handshake and wraps the connection that
 * results. Accept exchanges Diffie-Hellman keys, finds the peer's sync hash, works out which
 * infohash it wants, and derives one RC4 stream for each direction. It then returns a Conn that
 * owns the stream, the ciphers and any initial payload already decrypted. RC4 objects carry
 * running state, so bytes must pass through them once and in wire order. The debug callback is the
 * one piece of state shared between connections, guarded by a mutex.
 */
#include "mse/mse.h"

#include <cstring>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"

namespace vexil::mse {

const std::array<unsigned char, kKeyLen> kPrime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x05, 0x63,
};

namespace {

constexpr size_t kDiscard = 1024;
constexpr size_t kVCLen = 8;
constexpr size_t kPrivateBits = 160;

std::mutex debug_mu;
// A function-local static is built on first use, so it is ready even if SetDebug runs during
// static initialisation. Callers must hold debug_mu.
std::function<void(std::string_view)>& DebugFn() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

// The callback runs with the lock held, so its calls never overlap. It must not call SetDebug or
// cause another debug line, as std::mutex cannot be locked twice by one thread.
void Debugf(const std::string& line) {
  std::lock_guard lock(debug_mu);
  if (DebugFn()) DebugFn()(line);
}

// The clearing form of free wipes the number's memory first, which matters for the private
// exponent and the shared secret.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn NewBn() { return Bn(BN_new()); }

base::Status CryptoError(const char* what) { return base::Errorf("mse: {} failed", what); }

// 96 bytes, big-endian, left-padded with zeros.
std::string ToKeyBytes(const BIGNUM* v) {
  // The fixed width matters because the secret is hashed in this form: the value 5 becomes 95 zero
  // bytes and then 0x05, and both peers must hash the same bytes.
  std::string out(kKeyLen, '\0');
  BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), kKeyLen);
  return out;
}

uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t GetU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A random length from 0 to kMaxPad inclusive, filled with random bytes.
std::string RandPad() {
  std::string n = base::RandomBytes(2);
  // Two random bytes reduced modulo kMaxPad + 1, so that kMaxPad itself can come up.
  size_t len = GetU16(reinterpret_cast<const unsigned char*>(n.data())) % (kMaxPad + 1);
  return base::RandomBytes(len);
}

// Reads one byte at a time until the last needle.size() bytes equal needle; returns how many
// bytes came before it. Fails after limit bytes without a match.
base::Result<size_t> ScanForAt(base::Conn& r, std::string_view needle, size_t limit) {
  // Holds only the last needle.size() bytes. Reading singly means nothing after the match is
  // consumed, so the caller can go on from the next byte. The limit counts the needle too: with 5
  // bytes of padding before a 20-byte needle, the match comes at read = 25 and 5 is returned.
  std::string window;
  window.reserve(needle.size() + 1);
  for (size_t read = 0; read < limit;) {
    char c;
    RETURN_IF_ERROR(base::ReadFull(r, &c, 1));
    ++read;
    window.push_back(c);
    if (window.size() > needle.size()) window.erase(0, 1);
    if (window == needle) return read - needle.size();
  }
  return base::Errorf("not found within {} bytes", limit);
}

}  // namespace

void SetDebug(std::function<void(std::string_view line)> fn) {
  std::lock_guard lock(debug_mu);
  // Passing an empty function turns debug output off, because Debugf tests it before calling.
  DebugFn() = std::move(fn);
}

// Parts are joined with no separator or length, so their order and exact bytes decide the digest.
std::string Hash(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (auto p : parts) all.append(p);
  return base::Sha1(all);
}

// ---- RC4 -----------------------------------------------------------------------------------

base::Result<std::unique_ptr<RC4>> RC4::New(std::string_view key) {
  RETURN_IF_ERROR(base::InitCrypto());
  // OpenSSL 3 keeps RC4 in its legacy provider, so the fetch returns null when that provider is
  // not loaded.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  if (cipher == nullptr) return base::Error("mse: rc4 is not available (legacy provider missing)");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The order is needed: choose the cipher without a key, set the key length, then load the key.
  // RC4 defaults to 16-byte keys, while the SHA-1 digests used here are 20 bytes, so loading the
  // key first would use only part of it.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
            EVP_EncryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                nullptr, nullptr) == 1;
  // The context holds its own reference to the cipher, so this one can be released on success and
  // on failure alike.
  EVP_CIPHER_free(cipher);
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return CryptoError("rc4 setup");
  }
  std::unique_ptr<RC4> rc4(new RC4(ctx));
  unsigned char drop[kDiscard] = {};
  // Moves the keystream past its first 1024 bytes before the object is handed out; the peer must
  // skip the same number.
  rc4->Apply(drop, sizeof drop);
  return rc4;
}

RC4::~RC4() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Xors the keystream into data in place, so the same call encrypts and decrypts, and each call
// moves the stream on by len bytes.
void RC4::Apply(void* data, size_t len) {
  auto* p = static_cast<unsigned char*>(data);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  while (len > 0) {
    // OpenSSL takes the length as an int, so larger buffers go through in steps of at most 1 GiB;
    // 3 GiB takes three.
    int n = static_cast<int>(std::min<size_t>(len, 1 << 30));
    int out = 0;
    // RC4 is a stream cipher: the output length always equals the input length, in place.
    EVP_EncryptUpdate(ctx, p, &out, p, n);
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// ---- Connection ----------------------------------------------------------------------------

Conn::Conn(std::unique_ptr<base::Conn> stream, std::unique_ptr<RC4> in, std::unique_ptr<RC4> out,
           std::string pre)
    : ConnWrapper(std::move(stream)), in_(std::move(in)), out_(std::move(out)),
      pre_(std::move(pre)) {}

base::Result<size_t> Conn::Read(void* buf, size_t n) {
  if (pre_pos_ < pre_.size()) {
    // Hands out the initial payload first. Accept has already decrypted it, so in_ must not touch
    // it. Reads may be short: with 10 bytes left and n = 4, calls return 4, 4 and 2 before the
    // stream itself is read.
    size_t k = std::min(n, pre_.size() - pre_pos_);
    std::memcpy(buf, pre_.data() + pre_pos_, k);
    pre_pos_ += k;
    if (pre_pos_ == pre_.size()) {
      pre_.clear();
      pre_.shrink_to_fit();
      pre_pos_ = 0;
    }
    return k;
  }
  ASSIGN_OR_RETURN(size_t got, inner_->Read(buf, n));
  // Only the bytes received are decrypted, which keeps the keystream in step after a short read. A
  // null cipher means plaintext was selected.
  if (in_ != nullptr) in_->Apply(buf, got);
  return got;
}

base::Status Conn::Write(const void* buf, size_t n) {
  if (out_ == nullptr) return inner_->Write(buf, n);
  // The caller's buffer is const, so encryption works on a copy. The keystream has moved on even
  // if the write then fails, so sending the same bytes again would not decrypt at the other end.
  std::string copy(static_cast<const char*>(buf), n);
  out_->Apply(copy.data(), copy.size());
  return inner_->Write(copy.data(), copy.size());
}

// ---- Handshake -----------------------------------------------------------------------------

base::Result<Accepted> Accept(std::unique_ptr<base::Conn> stream, std::string already_read,
                              const std::function<std::vector<std::string>()>& candidates) {
  RETURN_IF_ERROR(base::InitCrypto());
  // Everything is read from the sniffed bytes first, then from the stream.
  std::unique_ptr<base::Conn> in =
      std::make_unique<base::PrefixConn>(std::move(already_read), std::move(stream));

  // 1. Their public key.
  std::string ya(kKeyLen, '\0');
  if (auto st = base::ReadFull(*in, ya.data(), kKeyLen); !st.ok()) {
    return base::Wrap(st, "reading their key");
  }

  // 2. Our key pair; Yb and PadB go out before anything else is checked.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = NewBn(), g = NewBn(), xb = NewBn(), yb = NewBn(), ya_bn = NewBn(), s_bn = NewBn();
  if (!ctx || !p || !g || !xb || !yb || !ya_bn || !s_bn) return CryptoError("allocation");
  if (BN_bin2bn(kPrime.data(), kKeyLen, p.get()) == nullptr || BN_set_word(g.get(), 2) != 1 ||
      BN_priv_rand(xb.get(), kPrivateBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return CryptoError("key generation");
  }
  // Must be set before the exponentiation below: it makes BN_mod_exp take its constant-time path
  // for the private exponent.
  BN_set_flags(xb.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(yb.get(), g.get(), xb.get(), p.get(), ctx.get()) != 1) {
    return CryptoError("key generation");
  }
  {
    // The peer cannot compute the secret, and so cannot send req1, until it has our key. Waiting
    // for req1 before this write would stall both sides.
    std::string msg = ToKeyBytes(yb.get());
    msg += RandPad();
    RETURN_IF_ERROR(in->Write(msg.data(), msg.size()));
  }

  // 3. The shared secret.
  if (BN_bin2bn(reinterpret_cast<const unsigned char*>(ya.data()), kKeyLen, ya_bn.get()) ==
          nullptr ||
      BN_mod_exp(s_bn.get(), ya_bn.get(), xb.get(), p.get(), ctx.get()) != 1) {
    return CryptoError("key agreement");
  }
  std::string s = ToKeyBytes(s_bn.get());

  // 4. Synchronise on HASH('req1', S) after PadA.
  auto skipped = ScanForAt(*in, Hash({"req1", s}), kReq1ScanLimit);
  // PadA has no length field, so the hash is the only marker of where it ends. A peer that derived
  // another secret also ends up here, once the scan limit is reached.
  if (!skipped.ok()) return base::Wrap(skipped.status(), "req1 never arrived");
  Debugf(fmt::format("req1 found after {} bytes of PadA", *skipped));

  // 5. HASH('req2', SKEY) xor HASH('req3', S).
  std::string req2(20, '\0');
  RETURN_IF_ERROR(base::ReadFull(*in, req2.data(), req2.size()));
  std::string req3 = Hash({"req3", s});
  // Xor with the same value undoes itself: (req2 ^ req3) ^ req3 leaves HASH('req2', SKEY), which
  // can be compared with each candidate.
  for (size_t i = 0; i < req2.size(); ++i) req2[i] ^= req3[i];

  // 6. Which served infohash the peer wants.
  std::string skey;
  bool found = false;
  // Asked for only after the sync hash was found, so a stream that fails earlier never causes a
  // lookup. Infohashes are hashed one by one until the first match.
  for (const std::string& ih : candidates()) {
    if (Hash({"req2", ih}) == req2) {
      skey = ih;
      found = true;
      break;
    }
  }
  if (!found) return base::Error("no infohash this node serves matches the encrypted request");

  // 7. keyA decrypts what they send, keyB encrypts what we send.
  ASSIGN_OR_RETURN(std::unique_ptr<RC4> dec, RC4::New(Hash({"keyA", s, skey})));
  ASSIGN_OR_RETURN(std::unique_ptr<RC4> enc, RC4::New(Hash({"keyB", s, skey})));

  // 8. VC, crypto_provide, len(PadC).
  unsigned char head[14];
  RETURN_IF_ERROR(base::ReadFull(*in, head, sizeof head));
  dec->Apply(head, sizeof head);
  static const unsigned char kZeroVC[kVCLen] = {};
  // The VC is sent as zeros, so zeros after decryption show that both sides derived the same keyA.
  // The lengths behind it mean nothing otherwise.
  if (std::memcmp(head, kZeroVC, kVCLen) != 0) {
    return base::Error("VC did not decrypt to zero \u2014 wrong key or not MSE");
  }
  uint32_t provide = GetU32(head + 8);
  size_t pad_c = GetU16(head + 12);
  // 9.
  if (pad_c > kMaxPad) {
    return base::Errorf("PadC of {} exceeds the {} the protocol allows", pad_c, kMaxPad);
  }
  // 10. PadC and len(IA).
  std::string padc(pad_c + 2, '\0');
  RETURN_IF_ERROR(base::ReadFull(*in, padc.data(), padc.size()));
  dec->Apply(padc.data(), padc.size());
  size_t ia_len = GetU16(reinterpret_cast<const unsigned char*>(padc.data()) + pad_c);
  if (ia_len > kMaxIA) return base::Errorf("IA of {} is implausible", ia_len);

  // 11. RC4 when offered, else plaintext.
  uint32_t select;
  // RC4 wins when both bits are offered.
  if (provide & kCryptoRC4) {
    select = kCryptoRC4;
  } else if (provide & kCryptoPlaintext) {
    select = kCryptoPlaintext;
  } else {
    return base::Errorf("peer offered neither RC4 nor plaintext (provide={})", provide);
  }

  // 12. VC, crypto_select, len(PadD), PadD under keyB, in one write.
  {
    std::string padd = RandPad();
    std::string msg(kVCLen, '\0');
    // crypto_select is a 4-byte big-endian field. The three leading zeros need an explicit count,
    // as a plain literal would end at the first one, and the chosen value must fit in the last
    // byte.
    msg += std::string("\0\0\0", 3);
    msg.push_back(static_cast<char>(select));
    msg.push_back(static_cast<char>(padd.size() >> 8));
    msg.push_back(static_cast<char>(padd.size() & 0xff));
    msg += padd;
    // Encrypted whatever was selected, since the peer finds the end of PadB by looking for the
    // encrypted VC.
    enc->Apply(msg.data(), msg.size());
    RETURN_IF_ERROR(in->Write(msg.data(), msg.size()));
  }

  // 13. The initial payload, always under keyA.
  std::string ia(ia_len, '\0');
  // The payload continues the keystream right after its length field, so it must be decrypted
  // before dec is dropped below, even when plaintext was selected.
  if (ia_len > 0) {
    RETURN_IF_ERROR(base::ReadFull(*in, ia.data(), ia.size()));
    dec->Apply(ia.data(), ia.size());
  }

  // 14. With plaintext selected, later bytes pass as they are.
  if (select != kCryptoRC4) {
    // Null ciphers are how Conn knows to pass bytes through unchanged in both directions.
    dec.reset();
    enc.reset();
  }
  Accepted out;
  // The wrapper takes over the prefixed stream, not the bare one, so sniffed bytes that the
  // handshake did not use still come out of later reads.
  out.conn = std::make_unique<Conn>(std::move(in), std::move(dec), std::move(enc), std::move(ia));
  out.infohash = std::move(skey);
  return out;
}

}  // namespace vexil::mse
