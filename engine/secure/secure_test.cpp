#include "secure/secure.h"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "keys/keys.h"
#include "secure/test_conns.h"

namespace vexil::secure {
namespace {

using testing::FlipReadConn;
using testing::MemPair;
using testing::RecordConn;
using testing::ScriptConn;

std::string Hex(std::string_view s) { return base::HexEncode(s); }

struct Identity {
  std::string seed, pub, node;
};
Identity MakeIdentity(std::string seed) {
  auto [pub, s] = keys::KeypairFromSeed(seed);
  return {s, pub, keys::Fingerprint(pub)};
}
Identity RandomIdentity() { return MakeIdentity(keys::GenerateSeed()); }

// Reads plaintext until n bytes arrived or an error.
base::Result<std::string> ReadN(base::Conn& c, size_t n) {
  std::string out(n, '\0');
  RETURN_IF_ERROR(base::ReadFull(c, out.data(), n));
  return out;
}

// Reads until the connection fails; returns every byte delivered and the error.
std::pair<std::string, base::Status> Drain(base::Conn& c) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto r = c.Read(buf, sizeof buf);
    if (!r.ok()) return {got, r.status()};
    got.append(buf, *r);
  }
}

// ---------------------------------------------------------------------------------------------
// Known answers: fixed identities and ephemeral keys give these exact bytes. They pin every
// protocol constant; values were computed with an independent implementation.

struct Kat {
  std::string client_seed = base::Sha256("client identity");
  std::string server_seed = base::Sha256("server identity");
  std::string client_eph = base::Sha256("client ephemeral");
  std::string server_eph = base::Sha256("server ephemeral");
};
const char* kClientNode = "8188d4c0e983201e8ac7fe13693996efbf0186c3c25aef34f20ae67f248a03d8";
const char* kServerNode = "4711e1351701dce7ab81b47db69055fa34a9176b67410b07f65bcdcfab4ad44a";
const char* kTranscript = "62045a4ee9d0ad3e0d7b7e35a66a1f8e927b785c6488a71bf2ff1447e9548e53";
const char* kC2S = "a1d1aaf6ec48cb3250590e7afaad2cd0770093f1c6bd0958f77fca6f88e5b6a8";
const char* kS2C = "c35aee4f69f6a8ec6b331cbcd9cd79c8c4260dbe9a0d5a3e88afe5421c43a603";
const char* kM1 =
    "5645585345433031b470ad366b390120d4de0fb51689ba4be2f5afec4f3a069bb856f6afdec2d65c1a3067abc4fa64"
    "175d88c8868a02882999bdf83de12c8033ca47450f484b5c35";
const char* kM2 =
    "748664a459a892040b0936b4eb5b7156a6de62924b545a160a0e28479d0e0907d85041b5362d0998499028332e4759"
    "445977647a01843e70158819f862c4be6c2800960f1d0271bc7bfe1b5fb15201cf74ddc062c933fb2abe1cf1d0f5d7"
    "5a84a78b3b6d980f12d8f54f69af40d3d65a72d5683b9b156c40734fc02ac25d6303";
const char* kM3 =
    "a205b5fd8bbb17281be16ab74075727ac2550c49f060cd7f32ae0acc0003f50a7baa02629e76f3f406fcb1662c8c72"
    "e2766bca6123bdb3b324cb9b66f7026f01";
// "hello" then an empty frame, client to server; "world" server to client.
const char* kClientFrames =
    "000000153b398623d32075da7a7eba51361cf0943790d59ab600000010e6f8c193d6dedf70e9f05508d82e8b54";
const char* kServerFrame = "0000001504d1acf77ac6f9747813b6be3957c5b2026eca4fc0";

TEST(SecureTest, LabelsArePinned) {
  EXPECT_EQ(Magic, "VEXSEC01");
  EXPECT_EQ(kContextTag, "vexil-sec");
  EXPECT_EQ(kClientRole, 'C');
  EXPECT_EQ(kServerRole, 'S');
  EXPECT_EQ(kClientToServerLabel, "vexilsec c2s");
  EXPECT_EQ(kServerToClientLabel, "vexilsec s2c");
  EXPECT_EQ(kClientToServerNonce, "c->s");
  EXPECT_EQ(kServerToClientNonce, "s->c");
  EXPECT_EQ(kMaxWireMessage, 33554428u);
  EXPECT_EQ(kMaxSealed, 33554448u);
}

TEST(SecureTest, HandshakeKnownAnswer) {
  ASSERT_TRUE(base::InitCrypto().ok());
  Kat k;
  Identity cli = MakeIdentity(k.client_seed), srv = MakeIdentity(k.server_seed);
  EXPECT_EQ(cli.node, kClientNode);
  EXPECT_EQ(srv.node, kServerNode);
  std::string cep = internal::EphemeralPublic(k.client_eph);
  std::string sep = internal::EphemeralPublic(k.server_eph);
  std::string th = internal::transcriptHash(cep, cli.pub, sep, srv.pub);
  EXPECT_EQ(Hex(th), kTranscript);
  auto keys_c = internal::sessionKeys(k.client_eph, sep, th);
  auto keys_s = internal::sessionKeys(k.server_eph, cep, th);
  ASSERT_TRUE(keys_c.ok() && keys_s.ok());
  EXPECT_EQ(Hex(keys_c->ClientToServer), kC2S);
  EXPECT_EQ(Hex(keys_c->ServerToClient), kS2C);
  EXPECT_EQ(keys_s->ClientToServer, keys_c->ClientToServer);
  EXPECT_EQ(keys_s->ServerToClient, keys_c->ServerToClient);

  auto [a, b] = MemPair();
  std::string client_wrote, server_wrote;
  auto client_raw = std::make_unique<RecordConn>(std::move(a), &client_wrote);
  auto server_raw = std::make_unique<RecordConn>(std::move(b), &server_wrote);
  auto fut = std::async(std::launch::async, [&] {
    char first;
    EXPECT_TRUE(base::ReadFull(*server_raw, &first, 1).ok());
    return internal::ServerWithEphemeral(std::move(server_raw), srv.seed, srv.pub, k.server_eph);
  });
  auto cs = internal::ClientWithEphemeral(std::move(client_raw), cli.seed, cli.pub, kServerNode,
                                          k.client_eph);
  auto ss = fut.get();
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  ASSERT_TRUE(ss.ok()) << ss.status().message();
  EXPECT_EQ(cs->PeerNodeID, kServerNode);
  EXPECT_EQ(ss->PeerNodeID, kClientNode);
  EXPECT_EQ(Hex(client_wrote), std::string(kM1) + kM3);
  EXPECT_EQ(Hex(server_wrote), kM2);

  client_wrote.clear();
  server_wrote.clear();
  ASSERT_TRUE(cs->conn->Write("hello").ok());
  ASSERT_TRUE(cs->conn->Write("").ok());
  ASSERT_TRUE(ss->conn->Write("world").ok());
  EXPECT_EQ(Hex(client_wrote), kClientFrames);
  EXPECT_EQ(Hex(server_wrote), kServerFrame);
  ASSERT_TRUE(cs->conn->Write("again").ok());
  // The empty frame is skipped: "hello" then "again".
  EXPECT_EQ(ReadN(*ss->conn, 10).value_or("<error>"), "helloagain");
  EXPECT_EQ(ReadN(*cs->conn, 5).value_or("<error>"), "world");
}

// ---------------------------------------------------------------------------------------------
// Over loopback TCP

struct TcpPair {
  std::unique_ptr<base::Conn> client, server;
};
TcpPair DialLoopback() {
  auto ln = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.ok()) << ln.status().message();
  auto fut = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto c = base::DialTCP((*ln)->Addr(), std::chrono::seconds(10));
  auto s = fut.get();
  EXPECT_TRUE(c.ok() && s.ok());
  TcpPair p{std::move(*c), std::move(*s)};
  // Nothing in these tests should block for long; a stuck side fails instead of hanging.
  p.client->SetDeadline(base::DeadlineIn(std::chrono::seconds(20)));
  p.server->SetDeadline(base::DeadlineIn(std::chrono::seconds(20)));
  return p;
}

// The listener's part: the first byte of the magic has been read before Server runs.
base::Result<Session> ServeSniffed(std::unique_ptr<base::Conn> raw, const Identity& id) {
  char first;
  RETURN_IF_ERROR(base::ReadFull(*raw, &first, 1));
  return Server(std::move(raw), id.seed, id.pub);
}

TEST(SecureTest, LoopbackHandshakeAndStream) {
  Identity cli = RandomIdentity(), srv = RandomIdentity();
  for (std::string expected : {std::string(), srv.node}) {
    auto p = DialLoopback();
    auto fut = std::async(std::launch::async, [&] { return ServeSniffed(std::move(p.server), srv); });
    auto cs = Client(std::move(p.client), cli.seed, cli.pub, expected);
    auto ss = fut.get();
    ASSERT_TRUE(cs.ok()) << cs.status().message();
    ASSERT_TRUE(ss.ok()) << ss.status().message();
    EXPECT_EQ(cs->PeerNodeID, srv.node);
    EXPECT_EQ(ss->PeerNodeID, cli.node);

    // A stream of messages of many sizes both ways at once.
    std::string big = base::RandomBytes(3 << 20);
    auto writer = std::async(std::launch::async, [&] {
      for (size_t off = 0, n = 1; off < big.size(); off += n, n = n * 3 + 7) {
        n = std::min(n, big.size() - off);
        EXPECT_TRUE(cs->conn->Write(big.data() + off, n).ok());
      }
    });
    ASSERT_TRUE(ss->conn->Write("pong").ok());
    EXPECT_EQ(ReadN(*cs->conn, 4).value_or(""), "pong");
    EXPECT_EQ(ReadN(*ss->conn, big.size()).value_or(""), big);
    writer.get();
    EXPECT_EQ(cs->conn->RemoteAddr(), ss->conn->LocalAddr());
    ASSERT_TRUE(cs->conn->Close().ok());
    auto end = ss->conn->Read(big.data(), 1);
    EXPECT_TRUE(end.status().Is(base::ErrEOF)) << end.status().message();
  }
}

TEST(SecureTest, WrongExpectedIdentityRefused) {
  Identity cli = RandomIdentity(), srv = RandomIdentity(), other = RandomIdentity();
  auto p = DialLoopback();
  auto fut = std::async(std::launch::async, [&] { return ServeSniffed(std::move(p.server), srv); });
  auto cs = Client(std::move(p.client), cli.seed, cli.pub, other.node);
  ASSERT_FALSE(cs.ok());
  EXPECT_EQ(cs.status().message(), "secure handshake: server identity mismatch");
  // The client wrote no signature: the server sees the stream end where message 3 should be.
  auto ss = fut.get();
  ASSERT_FALSE(ss.ok());
  EXPECT_TRUE(ss.status().Is(base::ErrEOF)) << ss.status().message();

  // Upper-case hex of the right id is another text, so it does not match either.
  std::string upper = srv.node;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto p2 = DialLoopback();
  auto fut2 = std::async(std::launch::async, [&] { return ServeSniffed(std::move(p2.server), srv); });
  auto cs2 = Client(std::move(p2.client), cli.seed, cli.pub, upper);
  EXPECT_EQ(cs2.status().message(), "secure handshake: server identity mismatch");
  EXPECT_FALSE(fut2.get().ok());
}

// Flips one byte at each offset of the bytes one side reads (handshake and a first frame) and
// checks who notices and how. No tampered frame ever delivers a byte.
TEST(SecureTest, EveryFlippedByteIsRefused) {
  Identity cli = RandomIdentity(), srv = RandomIdentity();
  const std::string payload(40, 'p');
  const size_t frame = 4 + payload.size() + kTagSize;

  struct Outcome {
    base::Status client, server;
    std::string delivered;
    base::Status read_err;
  };
  // to_server: flip in the client->server stream (else server->client).
  auto run = [&](bool to_server, size_t at) {
    auto p = DialLoopback();
    if (to_server) {
      p.server = std::make_unique<FlipReadConn>(std::move(p.server), at);
    } else {
      p.client = std::make_unique<FlipReadConn>(std::move(p.client), at);
    }
    auto fut = std::async(std::launch::async, [&] { return ServeSniffed(std::move(p.server), srv); });
    auto cs = Client(std::move(p.client), cli.seed, cli.pub, srv.node);
    auto ss = fut.get();
    Outcome o{cs.status(), ss.status(), "", base::OkStatus()};
    if (cs.ok() && ss.ok()) {
      Conn& sender = to_server ? *cs->conn : *ss->conn;
      Conn& receiver = to_server ? *ss->conn : *cs->conn;
      EXPECT_TRUE(sender.Write(payload).ok());
      sender.Close();
      auto [got, err] = Drain(receiver);
      o.delivered = got;
      o.read_err = err;
    }
    return o;
  };

  // Client to server: magic (after the sniffed first byte), keys, signature, first frame.
  for (size_t at = 1; at < 72 + 64 + frame; ++at) {
    SCOPED_TRACE("client->server offset " + std::to_string(at));
    Outcome o = run(true, at);
    if (at < 8) {
      EXPECT_EQ(o.server.message(), "secure handshake: bad magic");
      EXPECT_FALSE(o.client.ok());
    } else if (at < 72) {
      // The server signed a transcript the client never saw.
      EXPECT_EQ(o.client.message(), "secure handshake: server signature invalid");
    } else if (at < 136) {
      EXPECT_EQ(o.server.message(), "secure handshake: client signature invalid");
    } else {
      ASSERT_TRUE(o.client.ok() && o.server.ok());
      EXPECT_EQ(o.delivered, "");
      EXPECT_FALSE(o.read_err.ok());
    }
  }
  // Server to client: message 2, then the server's first frame.
  for (size_t at = 0; at < 128 + frame; ++at) {
    SCOPED_TRACE("server->client offset " + std::to_string(at));
    Outcome o = run(false, at);
    if (at < 128) {
      EXPECT_EQ(o.client.message(), "secure handshake: server signature invalid");
      EXPECT_FALSE(o.server.ok());
    } else {
      ASSERT_TRUE(o.client.ok() && o.server.ok());
      EXPECT_EQ(o.delivered, "");
      EXPECT_FALSE(o.read_err.ok());
    }
  }
  // The frame's tag or body: an authentication failure, reported with its cause.
  Outcome o = run(true, 136 + 10);
  EXPECT_EQ(o.read_err.message(), "secure: frame auth failed: cipher: message authentication failed");
}

TEST(SecureTest, LowOrderEphemeralKeyRefused) {
  // A server that signs properly but offers the zero point as its ephemeral key.
  Identity cli = RandomIdentity(), srv = RandomIdentity();
  auto [a, b] = MemPair();
  std::thread fake([&, b = std::move(b)]() mutable {
    auto m1 = ReadN(*b, 72);
    ASSERT_TRUE(m1.ok());
    std::string zero(32, '\0');
    std::string th = internal::transcriptHash(m1->substr(8, 32), m1->substr(40, 32), zero, srv.pub);
    b->Write(zero + srv.pub + internal::signRole(srv.seed, kServerRole, th));
    (void)ReadN(*b, 64);
  });
  auto cs = Client(std::move(a), cli.seed, cli.pub, "");
  fake.join();
  ASSERT_FALSE(cs.ok());
  EXPECT_EQ(cs.status().message(), "x25519: bad input point: low order point");
}

// ---------------------------------------------------------------------------------------------
// Frames, with fixed keys over scripted streams

const std::string kKeyA(32, 'a'), kKeyB(32, 'b');

std::unique_ptr<Conn> Writer(std::unique_ptr<base::Conn> raw) {
  return Conn::New(std::move(raw), kKeyA, kKeyB, "c->s", "s->c").value();
}
std::unique_ptr<Conn> Reader(std::unique_ptr<base::Conn> raw) {
  return Conn::New(std::move(raw), kKeyB, kKeyA, "s->c", "c->s").value();
}

// Frames as the writer produces them, one string per Write.
std::vector<std::string> Frames(const std::vector<std::string>& plaintexts) {
  auto sink = std::make_unique<ScriptConn>("");
  ScriptConn* s = sink.get();
  auto w = Writer(std::move(sink));
  std::vector<std::string> out;
  for (const auto& p : plaintexts) {
    size_t before = s->written.size();
    EXPECT_TRUE(w->Write(p).ok());
    out.push_back(s->written.substr(before));
  }
  return out;
}

TEST(SecureTest, FrameOrderIsEnforced) {
  auto f = Frames({"one", "two", "three"});
  struct Case {
    const char* name;
    std::string stream;
    std::string delivered;
  } cases[] = {
      {"in order", f[0] + f[1] + f[2], "onetwothree"},
      {"replayed", f[0] + f[0] + f[1], "one"},
      {"dropped", f[0] + f[2], "one"},
      {"swapped", f[1] + f[0], ""},
  };
  for (const auto& c : cases) {
    auto r = Reader(std::make_unique<ScriptConn>(c.stream));
    auto [got, err] = Drain(*r);
    EXPECT_EQ(got, c.delivered) << c.name;
    if (std::string(c.name) == "in order") {
      EXPECT_TRUE(err.Is(base::ErrEOF)) << err.message();
    } else {
      EXPECT_EQ(err.message(), "secure: frame auth failed: cipher: message authentication failed")
          << c.name;
      // The failure stays: later reads do not try again.
      auto again = r->Read(got.data(), 1);
      EXPECT_EQ(again.status(), err) << c.name;
    }
  }
  // A frame sent back to its sender: other key, other nonce label.
  auto echo = Writer(std::make_unique<ScriptConn>(f[0]));
  auto [got, err] = Drain(*echo);
  EXPECT_EQ(got, "");
  EXPECT_NE(err.message().find("secure: frame auth failed"), std::string::npos);
}

TEST(SecureTest, PartialReadsComeFromTheHeldFrame) {
  std::string plain = base::RandomBytes(100);
  // Count raw reads with a small wrapper.
  struct CountReads : base::ConnWrapper {
    using base::ConnWrapper::ConnWrapper;
    int* n;
    base::Result<size_t> Read(void* b, size_t k) override {
      ++*n;
      return inner_->Read(b, k);
    }
  };
  int raw_reads = 0;
  auto cr = std::make_unique<CountReads>(std::make_unique<ScriptConn>(Frames({plain})[0]));
  cr->n = &raw_reads;
  auto r = Reader(std::move(cr));
  std::string got;
  std::vector<size_t> sizes;
  int reads_after_first = 0;
  for (int i = 0; i < 4; ++i) {
    char buf[30];
    auto k = r->Read(buf, sizeof buf);
    ASSERT_TRUE(k.ok());
    sizes.push_back(*k);
    got.append(buf, *k);
    if (i == 0) reads_after_first = raw_reads;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 10}));
  EXPECT_EQ(got, plain);
  EXPECT_EQ(raw_reads, reads_after_first);
}

// Large frames are sealed and sent in segments and small ones in one piece; either way the stream
// is one frame per Write, and a reader opens it into its own buffer when the whole frame fits, or
// in place and then hands it out in parts. A frame altered in transit delivers nothing, and a
// buffer it was being opened into is left wiped.
TEST(SecureTest, LargeFramesWholeOrInParts) {
  const size_t seg = 128 << 10;
  std::vector<std::string> plain;
  for (size_t n : {2 * seg - 1, 2 * seg, (size_t{1} << 20) + 3}) plain.push_back(base::RandomBytes(n));
  auto frames = Frames(plain);
  std::string stream;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].size(), 4 + plain[i].size() + kTagSize);
    stream += frames[i];
  }
  std::string all = plain[0] + plain[1] + plain[2];
  for (size_t bufSize : {size_t{1000}, size_t{2} << 20}) {
    auto r = Reader(std::make_unique<ScriptConn>(stream, 70000));
    std::string buf(bufSize, '\0');
    std::string got;
    for (;;) {
      auto k = r->Read(buf.data(), buf.size());
      if (!k.ok()) {
        EXPECT_TRUE(k.status().Is(base::ErrEOF)) << k.status().message();
        break;
      }
      got.append(buf.data(), *k);
    }
    EXPECT_TRUE(got == all) << bufSize;
  }

  std::string bad = frames[2];
  bad[bad.size() / 2] ^= 0x01;
  auto r = Reader(std::make_unique<ScriptConn>(bad));
  std::string buf(2 << 20, 'q');
  auto k = r->Read(buf.data(), buf.size());
  EXPECT_NE(k.status().message().find("secure: frame auth failed"), std::string::npos);
  EXPECT_EQ(buf.find_first_not_of('\0', 0), plain[2].size());

  // A raw stream that fails part way through a large frame fails that Write. How the frame is cut
  // into raw writes depends on how the sending thread is scheduled, so the stream fails whichever
  // write reaches past its first 256 KiB.
  struct FailPartWay : base::ConnWrapper {
    using base::ConnWrapper::ConnWrapper;
    size_t written = 0;
    base::Status Write(const void* b, size_t k) override {
      if (written + k > (256 << 10)) return base::ErrClosed;
      written += k;
      return inner_->Write(b, k);
    }
    using base::Conn::Write;
  };
  auto w = Writer(std::make_unique<FailPartWay>(std::make_unique<ScriptConn>("")));
  EXPECT_TRUE(w->Write(plain[2]).Is(base::ErrClosed));
}

// A frame written in parts is the frame of the parts joined, byte for byte: sealed whole or in
// segments, with parts that are empty, shorter than a segment or across several segments.
TEST(SecureTest, PartsSealAsTheirJoin) {
  const size_t seg = 128 << 10;
  for (size_t n : {size_t{1000}, 2 * seg, (size_t{1} << 20) + 3}) {
    SCOPED_TRACE(n);
    const std::string plain = base::RandomBytes(n);
    std::vector<size_t> cuts{0, 0, 1, n / 3, n / 3 + seg + 7, n - 1, n};
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string_view> parts;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) parts.push_back(std::string_view(plain).substr(cuts[i], cuts[i + 1] - cuts[i]));
    parts.emplace_back();

    auto whole = std::make_unique<ScriptConn>("");
    ScriptConn* wholeOut = whole.get();
    auto w1 = Writer(std::move(whole));
    ASSERT_TRUE(w1->Write(plain).ok());
    auto pieces = std::make_unique<ScriptConn>("");
    ScriptConn* piecesOut = pieces.get();
    auto w2 = Writer(std::move(pieces));
    ASSERT_TRUE(w2->WriteParts(parts).ok());
    EXPECT_EQ(piecesOut->written.size(), 4 + n + kTagSize);
    EXPECT_TRUE(piecesOut->written == wholeOut->written);
  }
}

TEST(SecureTest, FrameSizeBoundary) {
  // The largest plaintext crosses; one byte more is refused by the writer before anything is sent.
  auto [a, b] = MemPair();
  testing::MemConn* a_raw = a.get();
  auto w = Writer(std::move(a));
  auto r = Reader(std::move(b));
  std::string max(kMaxPlaintext, 'x');
  max[0] = 'a';
  max.back() = 'z';
  auto reader = std::async(std::launch::async, [&] { return ReadN(*r, max.size() + 5); });
  ASSERT_TRUE(w->Write(max).ok());
  std::string over(kMaxPlaintext + 1, 'y');
  base::Status st = w->Write(over);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("frame too large"), std::string::npos) << st.message();
  // The refused write used no nonce: the next frame still opens.
  ASSERT_TRUE(w->Write("after").ok());
  auto got = reader.get();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(*got == max + "after");
  (void)a_raw;

  // A peer-wire message of the largest size (its 4-byte length inside) is one frame.
  static_assert(kMaxWireMessage + 4 == kMaxPlaintext);

  // The reader refuses lengths outside 16 .. 32 MiB + 16 before reading the body.
  struct Case {
    uint32_t len;
    const char* err;
  } cases[] = {
      {0, "secure: bad frame length 0"},
      {15, "secure: bad frame length 15"},
      {33554449, "secure: bad frame length 33554449"},
      {0xffffffff, "secure: bad frame length 4294967295"},
  };
  for (const auto& c : cases) {
    std::string hdr = {char(c.len >> 24), char(c.len >> 16), char(c.len >> 8), char(c.len)};
    auto rr = Reader(std::make_unique<ScriptConn>(hdr + std::string(64, '\0')));
    char buf[8];
    EXPECT_EQ(rr->Read(buf, sizeof buf).status().message(), c.err);
  }
  // A genuine frame of exactly 32 MiB + 16 sealed bytes is accepted (shown above); a frame of 16
  // sealed bytes (empty plaintext) is read and skipped.
  auto rr = Reader(std::make_unique<ScriptConn>(Frames({"", "x"})[0] + Frames({"", "x"})[1]));
  EXPECT_EQ(ReadN(*rr, 1).value_or(""), "x");
}

}  // namespace
}  // namespace vexil::secure
