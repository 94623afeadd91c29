/*
 * Runs ServeSeed against real loopback TCP connections and checks what a BitTorrent v2 fetcher
 * gets back. BlobFile puts reproducible bytes on disk, OneSeed accepts one connection and serves
 * that file on its own thread, and Fetcher plays the other end, reading the seeder's opening
 * messages before a test sends its first request. The test thread and the serving thread meet
 * through the socket and through OneSeed's mutex-guarded log lines and end status. Silence is
 * tested by order: a message that must go unanswered is followed by an interested, and the next
 * thing read has to be the unchoke.
 */
#include "sync/seed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cstdio>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "bencode/bencode.h"
#include "merkle/merkle.h"
#include "ratelimit/ratelimit.h"
#include "wire/wire.h"

namespace vexil::sync {
namespace {

using namespace std::chrono_literals;

// Fills n bytes from a linear congruential generator, so the same size and seed give the same
// content on every run. With seed 7 the first state is 3429651764 (0xCC6C5534), and its bits 16 to
// 23 make the first byte 0x6c.
std::string Blob(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, so the byte is taken from
    // higher up.
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Big-endian, as the peer protocol writes its integers: U32(16384) gives 00 00 40 00.
std::string U32(uint32_t v) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>(v >> sh));
  return s;
}

// The caller must make sure that four bytes exist at that offset. Reading through unsigned char
// keeps bytes of 0x80 and above from being sign-extended into the higher ones.
uint32_t GetU32(std::string_view s, size_t at) {
  auto b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

std::string Request(uint32_t index, uint32_t begin, uint32_t length) {
  return U32(index) + U32(begin) + U32(length);
}

// A blob file on disk and its seeding record.
struct BlobFile {
  std::string dir, data;
  SeedFile file;
  // The bytes stay in data as well as on disk, so that tests can compare replies without reading
  // the file again.
  BlobFile(size_t len, int64_t piece_len, std::string info = "") {
    dir = *base::MakeTempDir("seed-test");
    data = Blob(len);
    file.Name = "blob.bin";
    file.Path = dir + "/blob.bin";
    file.Length = static_cast<int64_t>(len);
    file.PieceLength = piece_len;
    file.Info = std::move(info);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and
    // cannot be used in a constructor.
    EXPECT_TRUE(base::WriteFile(file.Path, data).ok());
  }
  ~BlobFile() { (void)base::RemoveAll(dir); }
};

// Serves one connection with ServeSeed on a loopback listener.
class OneSeed {
 public:
  OneSeed(const SeedFile& f, SeedOptions opts = {}) : file_(f), opts_(std::move(opts)) {
    // Follows from whether the test passed slots of its own, whatever the caller had set here.
    opts_.UseProcessSlots = opts_.Slots != nullptr;
    // Replaces a Log the caller may have set. Lines are stored under mu_ because the test thread
    // reads them while serving goes on.
    opts_.Log = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      logs_.emplace_back(l);
      cv_.notify_all();
    };
    ln_ = std::move(base::ListenTCP("127.0.0.1:0").value());
    // Started in the body, not the initializer list: th_ is declared before mu_, cv_, logs_ and
    // done_, which the thread uses and which must exist by then.
    th_ = std::thread([this] {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      wire::Conn w(**c);
      auto hs = w.ReadHandshake();
      if (hs.ok()) {
        // The infohash sits at bytes 28 to 47 of the handshake, after the length byte, the 19-byte
        // protocol name and 8 reserved bytes. ServeSeed takes over once the fetcher's handshake
        // has been read.
        auto st = ServeSeed(**c, hs->substr(28, 20), file_, opts_);
        // This lock ends with the enclosing block. The mutex is not recursive, and it is taken
        // again below after the connection is closed.
        std::lock_guard<std::mutex> g(mu_);
        ended_ = st;
      }
      (void)(*c)->Close();
      std::lock_guard<std::mutex> g(mu_);
      // Set last, so whoever sees it true also sees the final status and a connection that was
      // already closed.
      done_ = true;
      cv_.notify_all();
    });
  }
  // The listener is closed before the join, so a thread still waiting in Accept can finish. Tests
  // declare the Fetcher after the OneSeed, so the fetcher's socket is destroyed before this join
  // waits for serving to end.
  ~OneSeed() {
    (void)ln_->Close();
    th_.join();
  }
  int Port() const { return ln_->Port(); }
  // Waits until serving ended and returns why.
  base::Status Ended() {
    // Also serves as a barrier: once done_ is seen, the serving thread logs nothing more and has
    // given back what it held.
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, 20s, [&] { return done_; });
    return ended_;
  }
  // Matches whole lines and scans from the first one, so a line logged before the call counts too.
  // Returns false after 20 seconds without a match.
  bool WaitLog(const std::string& line) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 20s, [&] {
      for (auto& l : logs_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> g(mu_);
    return logs_;
  }

 private:
  SeedFile file_;
  SeedOptions opts_;
  std::unique_ptr<base::Listener> ln_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;
  base::Status ended_;
  bool done_ = false;
};

// Any 20 bytes will do: OneSeed passes on whatever infohash the handshake carries and does not
// look a file up by it.
const std::string kIH(20, '\x42');

// The fetcher's side of one seeding connection, past the opening.
struct Fetcher {
  std::unique_ptr<base::Conn> sock;
  // Built over *sock and declared after it, so that it is destroyed first.
  std::unique_ptr<wire::Conn> w;
  std::string handshake;
  wire::Conn::Message bitfield;
  wire::Ext ext;

  // Consumes the seeder's handshake, bitfield and extended handshake in that order, so the first
  // Next() in a test returns the answer to what the test sent.
  explicit Fetcher(int port) {
    // The deadline set right after this turns a seeder that never answers into a read error
    // instead of a hung test.
    sock = std::move(base::DialTCP(fmt::format("127.0.0.1:{}", port), 5s).value());
    (void)sock->SetDeadline(base::DeadlineIn(20s));
    w = std::make_unique<wire::Conn>(*sock);
    // The peer id must be 20 bytes: an 8-byte client tag and 12 filler characters.
    handshake = w->Handshake(kIH, std::string("-TEST00-") + std::string(12, 'x')).value();
    bitfield = w->ReadMessage().value();
    auto m = w->ReadMessage().value();
    EXPECT_EQ(m.ID, wire::kMsgExtended);
    EXPECT_EQ(m.Payload[0], '\0');
    // Byte 0 is the extended message id, where 0 means the handshake, and the dictionary follows
    // it. The dictionary is copied out before the temporary decode result goes away at the end of
    // the statement.
    ext.Dict = *bencode::Decode(m.Payload.substr(1))->dict_if();
  }
  // A failed ASSERT leaves this helper only; the calling test goes on.
  void Send(uint8_t id, std::string_view payload = {}) { ASSERT_TRUE(w->WriteMessage(id, payload).ok()); }
  wire::Conn::Message Next() {
    auto m = w->ReadMessage();
    EXPECT_TRUE(m.ok()) << m.status().message();
    // Id 255 stands in for a failed read, so the caller's comparison of ids fails instead of an
    // empty result being dereferenced.
    return m.ok() ? *m : wire::Conn::Message{255, ""};
  }
  // True when the seeder closed the connection.
  bool Closed() {
    // Reads one message, so an unexpected answer gives false, and so does running into the
    // deadline: a silent seeder does not pass for a closed one.
    auto m = w->ReadMessage();
    return !m.ok() && (m.status().Is(base::ErrEOF) || m.status().Is(base::ErrUnexpectedEOF));
  }
  void Unchoke() {
    // Requires the very next message to be the unchoke, which also proves that nothing sent
    // earlier was answered late.
    Send(kMsgInterested);
    auto m = Next();
    ASSERT_EQ(m.ID, kMsgUnchoke);
  }
};

TEST(ServeSeed, OpeningAnnouncesEveryPieceAndTheMetadata) {
  std::string info(300, 'i');
  BlobFile b(40000, 16384, info);
  OneSeed s(b.file);
  Fetcher f(s.Port());
  EXPECT_EQ(f.handshake.substr(28, 20), kIH);
  EXPECT_EQ(f.handshake.substr(48, 8), "-VX0010-");
  // Byte 25 is the sixth reserved byte, and 0x10 in it announces the extension protocol.
  EXPECT_EQ(f.handshake[25], '\x10');
  EXPECT_EQ(f.bitfield.ID, kMsgBitfield);
  // 40000 bytes in pieces of 16384 make 3 pieces, so the top three bits are set: 1110 0000. The
  // spare bits must be zero.
  EXPECT_EQ(f.bitfield.Payload, "\xe0");
  const auto* m = bencode::GetDict(f.ext.Dict, "m");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(bencode::GetInt(*m, "ut_metadata"), 1);
  EXPECT_EQ(bencode::GetInt(*m, "ut_pex"), 2);
  EXPECT_EQ(bencode::GetInt(f.ext.Dict, "metadata_size"), 300);
  EXPECT_TRUE(s.WaitLog(fmt::format("seeding blob.bin to {}", f.sock->LocalAddr())));
}

TEST(ServeSeed, EmptyBlobWithoutInfo) {
  BlobFile b(0, 16384);
  OneSeed s(b.file);
  Fetcher f(s.Port());
  EXPECT_EQ(f.bitfield.ID, kMsgBitfield);
  // With no pieces the bitfield message still comes, just without payload.
  EXPECT_EQ(f.bitfield.Payload, "");
  const auto* m = bencode::GetDict(f.ext.Dict, "m");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(bencode::Find(*m, "ut_metadata"), nullptr);
  EXPECT_EQ(bencode::Find(f.ext.Dict, "metadata_size"), nullptr);
  f.Unchoke();
  f.Send(kMsgRequest, Request(0, 0, 1));
  EXPECT_TRUE(f.Closed());
}

TEST(ServeSeed, PieceRequests) {
  // A block starts at index * 16384 + begin and may run over a piece boundary, as the second case
  // does by 100 bytes. Piece 2 starts at 32768 and holds 7232 real bytes; padding carries it to
  // 49152, so 16384 bytes from its start are served and 16385 are refused.
  struct Case {
    const char* what;
    std::string payload;
    bool served;
  } cases[] = {
      {"tail of the last piece", Request(2, 0, 7232), true},
      {"inside a piece", Request(0, 100, 16384), true},
      {"largest block", Request(0, 0, 131072 - 100000), true},
      {"into the last piece's padding", Request(2, 0, 16384), true},
      {"beyond the last piece", Request(2, 0, 16385), false},
      {"no such piece", Request(3, 0, 1), false},
      {"too long", Request(0, 0, 131073), false},
      {"short payload", Request(0, 0, 10).substr(0, 11), false},
  };
  BlobFile b(40000, 16384);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, since a refused request ends the one it came on.
    OneSeed s(b.file);
    Fetcher f(s.Port());
    f.Unchoke();
    f.Send(kMsgRequest, c.payload);
    if (!c.served) {
      EXPECT_TRUE(f.Closed());
      EXPECT_FALSE(s.Ended().ok());
      continue;
    }
    auto m = f.Next();
    ASSERT_EQ(m.ID, kMsgPiece);
    ASSERT_EQ(m.Payload.substr(0, 8), c.payload.substr(0, 8));
    // Widened to 64 bits before multiplying, so a large index cannot wrap.
    uint64_t off = uint64_t{GetU32(c.payload, 0)} * 16384 + GetU32(c.payload, 4);
    // substr stops at the end of the data: for piece 2 it yields 7232 bytes even when 16384 were
    // asked for.
    std::string want = b.data.substr(off, GetU32(c.payload, 8));
    want.resize(GetU32(c.payload, 8), '\0');  // v2 pads the last piece with zeros
    EXPECT_EQ(m.Payload.substr(8), want);
    (void)f.sock->Close();
    // Waits for serving to end, because the summary line checked next is the last one logged. Its
    // count includes padding: 16384 for the padded case.
    s.Ended();
    EXPECT_EQ(s.Logs().back(), fmt::format("seeded {} byte(s) of blob.bin", GetU32(c.payload, 8)));
  }
}

TEST(ServeSeed, RequestsBeforeUnchokeAreIgnoredAndSlotsBoundUploads) {
  BlobFile b(40000, 16384);
  auto slots = ratelimit::NewSlots(1);
  ASSERT_TRUE(ratelimit::Acquire(slots.get(), 0s));  // someone else uploads
  SeedOptions o;
  o.Slots = slots.get();
  o.SlotWait = 100ms;
  OneSeed s(b.file, o);
  Fetcher f(s.Port());
  f.Send(kMsgInterested);
  // Waiting for this line before the slot is released settles that the first interested was turned
  // down. Without it the freed slot could go to that one, and the request would be served.
  EXPECT_TRUE(s.WaitLog(fmt::format("at capacity (1/1), {} waits choked", f.sock->LocalAddr())));
  f.Send(kMsgRequest, Request(0, 0, 100));  // ignored: no slot
  ratelimit::Release(slots.get());
  f.Send(kMsgInterested);
  EXPECT_EQ(f.Next().ID, kMsgUnchoke);  // not a piece: the request was dropped
  // The slot taken at the start was released, so the one in use now is the seeder's.
  EXPECT_EQ(ratelimit::InUse(slots.get()), 1);
  f.Send(kMsgInterested);
  EXPECT_EQ(f.Next().ID, kMsgUnchoke);  // every interested is answered while the slot is held
  (void)f.sock->Close();
  s.Ended();
  EXPECT_EQ(ratelimit::InUse(slots.get()), 0);  // released when the connection ends
}

// Splits an extension message payload into its extension id, dictionary and trailer, given the
// dictionary's expected encoding.
TEST(ServeSeed, MetadataPiecesAndRejects) {
  // Exactly one 16 KiB metadata piece, so piece 0 is the whole of it and piece 1 is the first that
  // does not exist. The bytes are not valid bencode and still come back unchanged.
  std::string info = Blob(16384, 99);
  BlobFile b(1000, 16384, info);
  OneSeed s(b.file);
  Fetcher f(s.Port());
  // Each side picks the ids it wants to receive: answers to this fetcher carry 3, while its
  // requests carry kSeedMetadataID.
  ASSERT_TRUE(f.w->ExtHandshake(bencode::Dict{{"ut_metadata", bencode::Value(3)}}).ok());

  auto ask = [&](int piece) {
    ASSERT_TRUE(f.w->WriteExt(kSeedMetadataID, bencode::Dict{{"msg_type", bencode::Value(0)},
                                                              {"piece", bencode::Value(piece)}})
                    .ok());
  };
  ask(0);
  auto m = f.Next();
  ASSERT_EQ(m.ID, wire::kMsgExtended);
  EXPECT_EQ(m.Payload[0], '\x03');
  // The raw metadata follows the dictionary with no separator, so the encoded length of the
  // expected dictionary tells where it starts.
  std::string head = *bencode::Encode(bencode::Value(bencode::Dict{
      {"msg_type", bencode::Value(1)}, {"piece", bencode::Value(0)}, {"total_size", bencode::Value(16384)}}));
  EXPECT_EQ(m.Payload.substr(1, head.size()), head);
  EXPECT_EQ(m.Payload.substr(1 + head.size()), info);

  for (int piece : {1, -1}) {
    ask(piece);
    m = f.Next();
    ASSERT_EQ(m.ID, wire::kMsgExtended);
    auto d = bencode::Decode(m.Payload.substr(1));
    ASSERT_TRUE(d.ok());
    // Type 2 is a reject, next to 0 for a request and 1 for data. It names the refused piece, even
    // a negative one.
    EXPECT_EQ(bencode::GetInt(*d->dict_if(), "msg_type"), 2);
    EXPECT_EQ(bencode::GetInt(*d->dict_if(), "piece"), piece);
  }
  // A malformed metadata message is ignored, an empty extended message ends the connection.
  f.Send(wire::kMsgExtended, std::string("\x01") + "garbage");
  f.Unchoke();
  // Without payload there is not even an extension id to read.
  f.Send(wire::kMsgExtended, "");
  EXPECT_TRUE(f.Closed());
}

// The blob does have an info dictionary, so the silence comes from the fetcher's handshake, which
// gives no id to answer under.
TEST(ServeSeed, NoMetadataForAFetcherThatNamedNoMetadataExtension) {
  BlobFile b(1000, 16384, "d4:infoi1ee");
  OneSeed s(b.file);
  Fetcher f(s.Port());
  ASSERT_TRUE(f.w->ExtHandshake(bencode::Dict{{"other", bencode::Value(1)}}).ok());
  ASSERT_TRUE(f.w->WriteExt(kSeedMetadataID, bencode::Dict{{"msg_type", bencode::Value(0)},
                                                           {"piece", bencode::Value(0)}})
                  .ok());
  f.Unchoke();  // the next message is the unchoke: no metadata answer came before it
}

// 162,840 bytes in 32 KiB pieces: 10 blocks, 5 pieces padded to 8, layers of 16, 8, 4, 2, 1.
TEST(ServeSeed, HashRequestsAnswerRangesWithProofs) {
  const int64_t plen = 32768;
  BlobFile b(5 * plen - 1000, plen);
  auto fh = merkle::BlockHashes(b.data);
  auto tree = merkle::FileTree(fh, static_cast<int64_t>(b.data.size()), plen).value();
  std::string root = tree.PiecesRoot;

  // The piece layer as a fetcher knows it: the real piece roots, then padding pieces.
  std::vector<merkle::Hash> pieces;
  for (int i = 0; i < 5; ++i) pieces.push_back(merkle::PieceRootOf(b.data.substr(i * plen, plen), plen));
  // A 32 KiB piece covers two 16 KiB blocks, so a padding piece is the root over two zero leaves.
  for (int i = 5; i < 8; ++i) pieces.push_back(merkle::ZeroSubtreeRoot(2));

  OneSeed s(b.file);
  Fetcher f(s.Port());
  auto hashReq = [&](const std::string& r, uint32_t layer, uint32_t index, uint32_t len, uint32_t proof) {
    // 48 bytes: the 32-byte root and four integers. Replies and rejects repeat them, which is why
    // the request is returned for comparison.
    std::string req = r + U32(layer) + U32(index) + U32(len) + U32(proof);
    f.Send(kMsgHashRequest, req);
    return req;
  };

  // The whole piece layer: no proof needed above it.
  std::string req = hashReq(root, 1, 0, 8, 3);
  auto m = f.Next();
  ASSERT_EQ(m.ID, kMsgHashes);
  // Three proof layers were asked for, but the 8 hashes already span the layer and lead to the
  // root by themselves, so none are added.
  ASSERT_EQ(m.Payload.size(), 48u + 8 * 32);
  EXPECT_EQ(m.Payload.substr(0, 48), req);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m.Payload.substr(48 + 32 * i, 32), merkle::HashBytes(pieces[i])) << i;

  // The upper half of the piece layer with its uncle up to the root.
  req = hashReq(root, 1, 4, 4, 10);
  m = f.Next();
  ASSERT_EQ(m.ID, kMsgHashes);
  // Four hashes and one uncle, although ten proof layers were asked for: above a half of the tree
  // there is only one sibling before the root.
  ASSERT_EQ(m.Payload.size(), 48u + 5 * 32);
  // Reads from whatever m holds at the time, so it must be used before the next reply is stored
  // there.
  auto at = [&](int i) {
    merkle::Hash h;
    std::memcpy(h.data(), m.Payload.data() + 48 + 32 * i, 32);
    return h;
  };
  merkle::Hash upper = merkle::MerkleRoot({at(0), at(1), at(2), at(3)}, merkle::zeroHash);
  // The uncle covers pieces 0 to 3 and therefore goes on the left of the pair.
  EXPECT_EQ(merkle::HashBytes(merkle::Pair(at(4), upper)), root);

  // Block layer, an index that is not a multiple of the length, one proof layer.
  req = hashReq(root, 0, 3, 2, 1);
  m = f.Next();
  ASSERT_EQ(m.ID, kMsgHashes);
  // Two hashes and one proof hash. Blocks 3 and 4 have different parents, and the test compares
  // the two block hashes but only counts the third.
  ASSERT_EQ(m.Payload.size(), 48u + 3 * 32);
  EXPECT_EQ(m.Payload.substr(48, 32), merkle::HashBytes(fh[3]));
  EXPECT_EQ(m.Payload.substr(80, 32), merkle::HashBytes(fh[4]));

  // The layers are numbered 0 to 4, so 5 does not exist, and 4 hashes from index 6 would end at 10
  // in a layer of 8. All cases share one connection, which shows that a reject leaves it open.
  struct Reject {
    const char* what;
    std::string root;
    uint32_t layer, index, len;
  } rejects[] = {
      {"length not a power of two", root, 1, 0, 3},
      {"length zero", root, 1, 0, 0},
      {"other root", std::string(32, 'x'), 1, 0, 4},
      {"no such layer", root, 5, 0, 1},
      {"past the layer's end", root, 1, 6, 4},
  };
  for (const auto& r : rejects) {
    SCOPED_TRACE(r.what);
    req = hashReq(r.root, r.layer, r.index, r.len, 0);
    m = f.Next();
    EXPECT_EQ(m.ID, kMsgHashReject);
    EXPECT_EQ(m.Payload, req);
  }
  f.Send(kMsgHashRequest, std::string(47, 'a'));  // too short: no answer at all
  f.Unchoke();
}

TEST(ServeSeed, HashTreeFollowsTheFileItServes) {
  const int64_t plen = 16384;
  // Three blocks are padded to four leaves, so the four hashes requested from layer 0 below cover
  // the whole layer.
  BlobFile b(3 * plen, plen);
  auto rootOf = [&](const std::string& data) {
    return merkle::FileTree(merkle::BlockHashes(data), static_cast<int64_t>(data.size()), plen)->PiecesRoot;
  };
  // Opens a new connection per call, so a tree kept from an earlier call has outlived its
  // connection.
  auto ask = [&](const std::string& root) {
    OneSeed s(b.file);
    Fetcher f(s.Port());
    f.Send(kMsgHashRequest, root + U32(0) + U32(0) + U32(4) + U32(0));
    return f.Next().ID;
  };
  EXPECT_EQ(ask(rootOf(b.data)), kMsgHashes);
  EXPECT_EQ(ask(rootOf(b.data)), kMsgHashes);  // from the kept tree
  // The same path now holds other bytes: its tree is built afresh.
  std::string other = Blob(3 * plen, 1234);
  ASSERT_TRUE(base::WriteFile(b.file.Path + ".new", other).ok());
  // Renaming a new file into place keeps path and length the same, so neither can reveal that the
  // content changed.
  ASSERT_EQ(::rename((b.file.Path + ".new").c_str(), b.file.Path.c_str()), 0);
  EXPECT_EQ(ask(rootOf(b.data)), kMsgHashReject);
  EXPECT_EQ(ask(rootOf(other)), kMsgHashes);
}

// There are no blocks to answer from, yet the fetcher gets a reject, whereas a piece request on an
// empty blob ends the connection.
TEST(ServeSeed, HashRequestOnAnEmptyBlobIsRejected) {
  BlobFile b(0, 16384);
  OneSeed s(b.file);
  Fetcher f(s.Port());
  std::string req = std::string(32, '\0') + U32(0) + U32(0) + U32(1) + U32(0);
  f.Send(kMsgHashRequest, req);
  auto m = f.Next();
  EXPECT_EQ(m.ID, kMsgHashReject);
}

TEST(ServeSeed, PeerExchangeOffersOtherIPv4PeersOnly) {
  BlobFile b(1000, 16384);
  std::string self;
  SeedOptions o;
  // Of the five candidates, the IPv6 address, the fetcher itself and the one with port 0 must be
  // left out. The IPv4-mapped address counts as IPv4 and stays.
  o.PexPeers = [&](std::string_view ih) {
    EXPECT_EQ(ih, kIH);
    auto hp = base::SplitHostPort(self).value();
    return std::vector<PexPeer>{{"::1", 5}, {hp.first, hp.second}, {"10.0.0.1", 0},
                                {"1.2.3.4", 6881}, {"::ffff:5.6.7.8", 80}};
  };
  OneSeed s(b.file, o);
  Fetcher f(s.Port());
  // Known only once connected, and set before the handshake below goes out, since that handshake
  // is what makes the seeder call PexPeers.
  self = f.sock->LocalAddr();
  ASSERT_TRUE(f.w->ExtHandshake(bencode::Dict{{"ut_pex", bencode::Value(7)}}).ok());
  auto m = f.Next();
  ASSERT_EQ(m.ID, wire::kMsgExtended);
  EXPECT_EQ(m.Payload[0], '\x07');
  auto d = *bencode::Decode(m.Payload.substr(1))->dict_if();
  // Six bytes per peer, address then port in big-endian: 6881 is 1a e1 and 80 is 00 50. The
  // explicit length keeps the zero byte from cutting the literal short.
  EXPECT_EQ(*bencode::GetString(d, "added"), std::string("\x01\x02\x03\x04\x1a\xe1\x05\x06\x07\x08\x00\x50", 12));
  // One flag byte for each added peer.
  EXPECT_EQ(*bencode::GetString(d, "added.f"), std::string(2, '\0'));
  EXPECT_EQ(*bencode::GetString(d, "dropped"), "");
  EXPECT_TRUE(s.WaitLog(fmt::format("pex: told {} about 2 peer(s)", self)));
  // Sent once per connection.
  ASSERT_TRUE(f.w->ExtHandshake(bencode::Dict{{"ut_pex", bencode::Value(7)}}).ok());
  f.Unchoke();
}

TEST(ServeSeed, PeerExchangeWithNothingToOfferSendsNothing) {
  BlobFile b(1000, 16384);
  std::string self;
  SeedOptions o;
  int asked = 0;
  o.PexPeers = [&](std::string_view) {
    ++asked;
    auto hp = base::SplitHostPort(self).value();
    return std::vector<PexPeer>{{"::1", 5}, {hp.first, hp.second}};
  };
  OneSeed s(b.file, o);
  Fetcher f(s.Port());
  self = f.sock->LocalAddr();
  ASSERT_TRUE(f.w->ExtHandshake(bencode::Dict{{"ut_pex", bencode::Value(7)}}).ok());
  ASSERT_TRUE(f.w->ExtHandshake(bencode::Dict{{"ut_pex", bencode::Value(7)}}).ok());
  // The unchoke arrives after both handshakes were handled, so the count checked next is final.
  f.Unchoke();
  EXPECT_EQ(asked, 2);  // not sent, so the next handshake tries again
}

}  // namespace
}  // namespace vexil::sync
