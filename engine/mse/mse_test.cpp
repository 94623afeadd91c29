/*
 * Runs Accept against a test initiator over a local socket pair and checks what both ends saw, on
 * successful handshakes and on refused ones. RunPair puts the answering side on a second thread
 * and the initiator on the calling one, then joins, so a test compares two finished records. The
 * limits for PadA, PadC and the initial payload are tried at the last accepted value and one past
 * it. A stream that ends early and the RC4 keystream are tested without RunPair.
 */
#include "mse/mse.h"

#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "mse/initiator_test.h"

namespace vexil::mse {
namespace {

using namespace testing;

// Both infohashes are 20 bytes, the length of a SHA-1 digest.
const std::string kServed = "served-infohash-0001";
const std::string kOther = "another-infohash-002";
// 20 bytes of protocol header, 8 reserved, 20 of infohash and 20 of peer id make 68 bytes.
const std::string kHandshake =
    std::string("\x13" "BitTorrent protocol") + std::string("\0\0\0\0\0\x10\0\0", 8) + kServed +
    "-XX0000-abcdefghijkl";

struct Responder {
  // Status of the first step that failed, or of the final write; the fields after it keep their
  // defaults when an earlier step fails.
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
  // The sniffed 20 bytes have already left the socket, so they are passed along; without them
  // Accept would start in the middle of the peer's key.
  auto acc = Accept(std::move(c), *sniff, [&] {
    ++r.candidate_calls;
    // The served infohash comes second, so a match has to look past the first candidate.
    return std::vector<std::string>{kOther, kServed};
  });
  if (!acc.ok()) {
    r.err = acc.status();
    return r;
  }
  r.infohash = acc->infohash;
  r.encrypted = acc->conn->Encrypted();
  char buf[4096];
  // One Read into a buffer larger than any payload used here, so the returned length shows where
  // the connection itself ends its first read.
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
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
  // return one.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PairRun run;
  // The two ends wait for each other's bytes, so they must run at the same time. The thread writes
  // only run.b, and the join makes it readable here.
  std::thread responder([&] { run.b = RunResponder(fds[1], want_rest, reply); });
  run.a = RunInitiator(fds[0], o, reply.size());
  responder.join();
  return run;
}

class MSE : public ::testing::Test {
 protected:
  // RC4::New needs the legacy provider that InitCrypto loads; a fatal failure here keeps the test
  // body from running.
  void SetUp() override { ASSERT_TRUE(base::InitCrypto().ok()); }
};

TEST_F(MSE, RC4IsPreferredAndCarriesTheStream) {
  Options o;
  // Both method bits are set (0x01 | 0x02), so the choice is the responder's.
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
  // A single Read may return only part of the stream, so this asks for a prefix of the handshake;
  // an empty string would pass too, hence the next check.
  EXPECT_EQ(kHandshake.rfind(run.b.first_read, 0), 0u);
  EXPECT_FALSE(run.b.first_read.empty());
}

TEST_F(MSE, BoundariesAccepted) {
  struct Case {
    size_t pad_a, pad_c, ia;
  };
  // PadA may reach 4076 because the 20-byte hash after it then ends exactly at the 4096-byte scan
  // limit.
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
    // The hook refers to this iteration's lines, so it is removed before an ASSERT can return or
    // the vector goes away.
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
  // Starts from a served infohash and a normal payload, so a case differs only by its own edit.
  auto opts = [](auto edit) {
    Options o;
    o.skey = kServed;
    o.ia = kHandshake;
    edit(o);
    return o;
  };
  // The sizes are one past the limits: 513 over 512, 2049 over 2048, and 4077 + 20 = 4097 over the
  // 4096-byte scan. Provide 0x04 sets neither known bit, and the unknown infohash keeps the
  // 20-byte length.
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
  // The 20 bytes passed in and the 50 on the socket give 70 of the 96 key bytes, so the key read
  // hits the end of the stream before any candidate is needed.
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
  // Agreement alone would also hold if both ciphers skipped the drop; the comparison with the
  // undropped stream rules that out.
  TestRC4("Key").Apply(y);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, base::HexDecode("bbf316e8d940af0ad3").value());  // the undropped stream
}

}  // namespace
}  // namespace vexil::mse
