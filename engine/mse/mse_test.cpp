#include "mse/mse.h"

#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <thread>

#include <openssl/bn.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"

namespace vexil::mse {
namespace {

// ---- An initiator ("A") written from the protocol's message table, sharing no code with the
// responder: its own RC4, its own copy of the prime, SHA-1 from base. ---------------------------

class TestRC4 {
 public:
  explicit TestRC4(std::string_view key) {
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
      j = static_cast<uint8_t>(j + s_[k] + static_cast<uint8_t>(key[k % key.size()]));
      std::swap(s_[k], s_[j]);
    }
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

const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404"
    "DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3621000000000009"
    "0563";

std::string Sha1Cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  return base::Sha1(std::string(a) + std::string(b) + std::string(c));
}

std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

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

struct Outcome {
  bool got_yb = false;
  std::optional<uint32_t> select;  // set when the responder's answer was found
  std::string reply;               // what came back after the handshake, decrypted
};

// Runs the initiator over fd; reads `reply_len` bytes after the handshake when it succeeds.
Outcome RunInitiator(int fd, const Options& o, size_t reply_len) {
  Outcome out;
  auto c = base::ConnFromFd(fd);
  DH dh;
  std::string msg1 = dh.Public() + base::RandomBytes(o.pad_a);
  if (!c->Write(msg1.data(), msg1.size()).ok()) return out;
  auto yb = base::ReadFull(*c, 96);
  if (!yb.ok()) return out;
  out.got_yb = true;
  std::string s = dh.Secret(*yb);

  TestRC4 a(Sha1Cat("keyA", s, o.skey));
  TestRC4 b(Sha1Cat("keyB", s, o.skey));
  std::string req2 = Sha1Cat("req2", o.skey), req3 = Sha1Cat("req3", s);
  for (int k = 0; k < 20; ++k) req2[k] ^= req3[k];
  std::string enc = std::string(8, '\0') + U32(o.provide) + U16(o.pad_c) +
                    base::RandomBytes(o.pad_c) + U16(o.ia.size()) + o.ia;
  a.Apply(enc);
  if (o.corrupt_vc) enc[3] ^= 0x40;
  std::string msg3 = Sha1Cat("req1", s) + req2 + enc;
  if (!c->Write(msg3.data(), msg3.size()).ok()) return out;

  // Find the responder's encrypted VC after PadB, then read crypto_select and PadD.
  std::string vc(8, '\0');
  b.Apply(vc);
  std::string window;
  for (size_t n = 0; n < 512 + 8; ++n) {
    char ch;
    if (!base::ReadFull(*c, &ch, 1).ok()) return out;
    window.push_back(ch);
    if (window.size() > 8) window.erase(0, 1);
    if (window == vc) break;
  }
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

const std::string kServed = "served-infohash-0001";
const std::string kOther = "another-infohash-002";
const std::string kHandshake =
    std::string("\x13" "BitTorrent protocol") + std::string("\0\0\0\0\0\x10\0\0", 8) + kServed +
    "-XX0000-abcdefghijkl";

struct Responder {
  base::Status err;
  std::string infohash;
  bool encrypted = false;
  std::string first_read;   // what the first Read of the connection returned
  std::string rest;         // what followed
  int candidate_calls = 0;
};

// Runs Accept the way the listener does (a 20-byte sniff first), and when it succeeds reads
// want_first + want_rest bytes and answers reply.
Responder RunResponder(int fd, size_t want_rest, const std::string& reply) {
  Responder r;
  auto c = base::ConnFromFd(fd);
  auto sniff = base::ReadFull(*c, 20);
  if (!sniff.ok()) {
    r.err = sniff.status();
    return r;
  }
  auto acc = Accept(std::move(c), *sniff, [&] {
    ++r.candidate_calls;
    return std::vector<std::string>{kOther, kServed};
  });
  if (!acc.ok()) {
    r.err = acc.status();
    return r;
  }
  r.infohash = acc->infohash;
  r.encrypted = acc->conn->Encrypted();
  char buf[4096];
  auto n = acc->conn->Read(buf, sizeof buf);
  if (!n.ok()) {
    r.err = n.status();
    return r;
  }
  r.first_read.assign(buf, *n);
  if (want_rest > 0) {
    auto rest = base::ReadFull(*acc->conn, want_rest);
    if (!rest.ok()) {
      r.err = rest.status();
      return r;
    }
    r.rest = *rest;
  }
  if (!reply.empty()) r.err = acc->conn->Write(reply);
  return r;
}

struct PairRun {
  Outcome a;
  Responder b;
};

PairRun RunPair(const Options& o, size_t want_rest, const std::string& reply) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PairRun run;
  std::thread responder([&] { run.b = RunResponder(fds[1], want_rest, reply); });
  run.a = RunInitiator(fds[0], o, reply.size());
  responder.join();
  return run;
}

class MSE : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::InitCrypto().ok()); }
};

TEST_F(MSE, RC4IsPreferredAndCarriesTheStream) {
  Options o;
  o.provide = 0x03;
  o.skey = kServed;
  o.pad_a = 100;
  o.pad_c = 33;
  o.ia = kHandshake;
  o.after = "interested, please";
  PairRun run = RunPair(o, o.after.size(), "reply from the responder");
  ASSERT_TRUE(run.b.err.ok()) << run.b.err.message();
  EXPECT_EQ(run.a.select, kCryptoRC4);
  EXPECT_TRUE(run.b.encrypted);
  EXPECT_EQ(run.b.infohash, kServed);
  EXPECT_EQ(run.b.candidate_calls, 1);
  // The initial payload comes first and alone, then the decrypted stream.
  EXPECT_EQ(run.b.first_read, kHandshake);
  EXPECT_EQ(run.b.rest, o.after);
  EXPECT_EQ(run.a.reply, "reply from the responder");
}

TEST_F(MSE, PlaintextWhenOnlyPlaintextIsOffered) {
  Options o;
  o.provide = 0x01;
  o.skey = kServed;
  o.ia = kHandshake;
  o.after = "clear bytes";
  PairRun run = RunPair(o, o.after.size(), "clear reply");
  ASSERT_TRUE(run.b.err.ok()) << run.b.err.message();
  EXPECT_EQ(run.a.select, kCryptoPlaintext);
  EXPECT_FALSE(run.b.encrypted);
  EXPECT_EQ(run.b.first_read, kHandshake);  // IA is still decrypted with keyA
  EXPECT_EQ(run.b.rest, "clear bytes");
  EXPECT_EQ(run.a.reply, "clear reply");
}

TEST_F(MSE, EmptyInitialPayloadReadsTheStreamAtOnce) {
  Options o;
  o.skey = kServed;
  o.after = kHandshake;
  PairRun run = RunPair(o, 0, "");
  ASSERT_TRUE(run.b.err.ok()) << run.b.err.message();
  EXPECT_EQ(kHandshake.rfind(run.b.first_read, 0), 0u);
  EXPECT_FALSE(run.b.first_read.empty());
}

TEST_F(MSE, BoundariesAccepted) {
  struct Case {
    size_t pad_a, pad_c, ia;
  };
  const Case cases[] = {{4076, 0, 0}, {0, 512, 0}, {0, 0, 2048}};
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    SetDebug([&](std::string_view l) { lines.emplace_back(l); });
    Options o;
    o.skey = kServed;
    o.pad_a = c.pad_a;
    o.pad_c = c.pad_c;
    o.ia = std::string(c.ia, 'i');
    o.after = "x";  // something for the responder's first read when there is no IA
    PairRun run = RunPair(o, 0, "");
    SetDebug(nullptr);
    EXPECT_TRUE(run.b.err.ok()) << run.b.err.message();
    EXPECT_EQ(run.a.select, kCryptoRC4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "req1 found after " + std::to_string(c.pad_a) + " bytes of PadA");
  }
}

TEST_F(MSE, Refusals) {
  struct Case {
    std::string name;
    Options o;
    std::string want;
  };
  auto opts = [](auto edit) {
    Options o;
    o.skey = kServed;
    o.ia = kHandshake;
    edit(o);
    return o;
  };
  const Case cases[] = {
      {"neither method", opts([](Options& o) { o.provide = 0x04; }),
       "peer offered neither RC4 nor plaintext (provide=4)"},
      {"PadC too long", opts([](Options& o) { o.pad_c = 513; }),
       "PadC of 513 exceeds the 512 the protocol allows"},
      {"IA too long", opts([](Options& o) { o.ia = std::string(2049, 'i'); }),
       "IA of 2049 is implausible"},
      {"PadA too long", opts([](Options& o) { o.pad_a = 4077; }),
       "req1 never arrived: not found within 4096 bytes"},
      {"unknown infohash", opts([](Options& o) { o.skey = "not-served-infohash!"; }),
       "no infohash this node serves matches the encrypted request"},
      {"corrupted block", opts([](Options& o) { o.corrupt_vc = true; }),
       "VC did not decrypt to zero \u2014 wrong key or not MSE"},
  };
  for (const auto& c : cases) {
    PairRun run = RunPair(c.o, 0, "");
    ASSERT_FALSE(run.b.err.ok()) << c.name;
    EXPECT_EQ(run.b.err.message(), c.want) << c.name;
    // Yb and PadB go out before anything is checked; the answer never does on failure.
    EXPECT_TRUE(run.a.got_yb) << c.name;
    EXPECT_FALSE(run.a.select.has_value()) << c.name;
  }
}

TEST_F(MSE, StreamEndingEarly) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    auto a = base::ConnFromFd(fds[0]);
    ASSERT_TRUE(a->Write(std::string(50, 'x')).ok());
  }  // closed after 50 bytes of Ya
  auto b = base::ConnFromFd(fds[1]);
  auto r = Accept(std::move(b), std::string(20, 'y'), [] { return std::vector<std::string>{}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "reading their key: unexpected EOF");
  EXPECT_TRUE(r.status().Is(base::ErrUnexpectedEOF));
}

TEST_F(MSE, RC4DropsTheFirst1024Bytes) {
  auto ours = RC4::New("Key");
  ASSERT_TRUE(ours.ok()) << ours.status().message();
  std::string x = "Plaintext", y = x;
  (*ours)->Apply(x.data(), x.size());
  TestRC4("Key").Apply(y);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, base::HexDecode("bbf316e8d940af0ad3").value());  // the undropped stream
}

}  // namespace
}  // namespace vexil::mse
