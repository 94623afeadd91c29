/*
 * Fixes the wire format byte by byte and checks how the framing reacts to limits, early ends and
 * bad input. Most tests run a Conn over MemConn, which serves a prepared input and records each
 * write, so that they can compare exact bytes and count writes. U32, Msg and ExtMsg build the
 * framing without the functions under test, so a mistake in those cannot cancel itself out. The
 * last test joins two Conns through a real socket pair, with the peer on its own thread.
 */
#include "wire/wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexil::wire {
namespace {

using bencode::Dict;
using bencode::List;

// An in-memory stream: reads come from a fixed input, every Write call is recorded separately so
// tests can check that a message is handed over in one write.
class MemConn : public base::Conn {
 public:
  explicit MemConn(std::string input = "") : in_(std::move(input)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    // An empty or used-up input answers end of stream at once, so a test cannot hang waiting for
    // bytes.
    if (pos_ >= in_.size()) return base::ErrEOF;
    size_t k = std::min(n, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Status Write(const void* buf, size_t n) override {
    // Copies with an explicit length, which keeps zero bytes and leaves the record valid after the
    // caller's buffer is gone.
    writes.emplace_back(static_cast<const char*>(buf), n);
    return {};
  }
  using base::Conn::Write;
  base::Status Close() override {
    closed = true;
    return {};
  }
  std::string LocalAddr() const override { return "mem:1"; }
  std::string RemoteAddr() const override { return "mem:2"; }
  // Deadlines can be ignored because no read or write here blocks.
  base::Status SetReadDeadline(base::Deadline) override { return {}; }
  base::Status SetWriteDeadline(base::Deadline) override { return {}; }

  std::vector<std::string> writes;
  bool closed = false;

 private:
  std::string in_;
  size_t pos_ = 0;
};

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length counts the id byte as well, hence the added 1.
std::string Msg(uint8_t id, std::string_view payload) {
  return U32(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(id) +
         std::string(payload);
}

// An extension message is an ordinary message whose payload starts with the extension id.
std::string ExtMsg(uint8_t ext, std::string_view dict) {
  return Msg(kMsgExtended, std::string(1, static_cast<char>(ext)) + std::string(dict));
}

// Both values are exactly 20 bytes, so they fill their handshake fields with neither padding nor
// cutting.
const std::string kInfohash = "0123456789abcdefghij";
const std::string kPeerID = "-VX0010-ABCDEFGHIJKL";

TEST(Handshake, GoldenBytesInOneWrite) {
  MemConn s;
  Conn c(s);
  ASSERT_TRUE(c.WriteHandshake(kInfohash, kPeerID).ok());
  ASSERT_EQ(s.writes.size(), 1u);
  const std::string& hs = s.writes[0];
  ASSERT_EQ(hs.size(), 68u);
  EXPECT_EQ(hs.substr(0, 20), std::string("\x13" "BitTorrent protocol"));
  EXPECT_EQ(hs.substr(20, 8), std::string("\0\0\0\0\0\x10\0\0", 8));
  // The infohash follows 20 header and 8 reserved bytes, and the peer id follows at 48.
  EXPECT_EQ(hs.substr(28, 20), kInfohash);
  EXPECT_EQ(hs.substr(48, 20), kPeerID);
}

TEST(Handshake, DiallingSideWritesThenReadsThePeers) {
  // The answer carries a different infohash and is still returned: comparing it is left to the
  // caller.
  std::string theirs = HandshakeBytes("ABCDEFGHIJ0123456789", "-XX0000-000000000000");
  MemConn s(theirs);
  Conn c(s);
  auto got = c.Handshake(kInfohash, kPeerID);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, theirs);
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0], HandshakeBytes(kInfohash, kPeerID));
}

TEST(Handshake, HeaderIsChecked) {
  std::string good = HandshakeBytes(kInfohash, kPeerID);
  std::string zero_reserved = good;
  // Clears the extension bit; the handshake is still accepted, since the reserved bytes are not
  // checked.
  zero_reserved[25] = 0;
  std::string first_byte = good;
  // The first byte is the length of the protocol name, 19.
  first_byte[0] = 18;
  std::string protocol = good;
  // Index 19 is the last letter of the header, so this shows that the comparison reaches its end.
  protocol[19] = 'L';
  std::string last_protocol = good;
  // Index 1 is the first letter after the length byte; case matters.
  last_protocol[1] = 'b';
  struct Case {
    std::string in;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {zero_reserved, ""},
      {first_byte, "bad handshake header"},
      {protocol, "bad handshake header"},
      {last_protocol, "bad handshake header"},
      {good.substr(0, 67), "unexpected EOF"},
      {"", "EOF"},
  };
  // One byte short of 68 is an unexpected end, while no bytes at all is a plain end of stream.
  for (const auto& c : cases) {
    MemConn s(c.in);
    Conn conn(s);
    auto r = conn.ReadHandshake();
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.status().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.want);
    }
  }
}

TEST(Message, WrittenWholeAndReadBack) {
  MemConn s;
  Conn c(s);
  ASSERT_TRUE(c.WriteMessage(4, std::string("\0\0\0\x07", 4)).ok());
  ASSERT_TRUE(c.WriteMessage(2, "").ok());
  ASSERT_EQ(s.writes.size(), 2u);
  // Length 5 is the id byte plus four payload bytes.
  EXPECT_EQ(s.writes[0], std::string("\0\0\0\x05\x04\0\0\0\x07", 9));
  // Without a payload the length is 1, which keeps the message distinct from a keep-alive of
  // length 0.
  EXPECT_EQ(s.writes[1], std::string("\0\0\0\x01\x02", 5));

  // Keep-alives before and between messages are skipped.
  MemConn r(U32(0) + U32(0) + s.writes[0] + U32(0) + s.writes[1]);
  Conn rc(r);
  auto m1 = rc.ReadMessage();
  ASSERT_TRUE(m1.ok()) << m1.status().message();
  EXPECT_EQ(m1->ID, 4);
  EXPECT_EQ(m1->Payload, std::string("\0\0\0\x07", 4));
  auto m2 = rc.ReadMessage();
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->ID, 2);
  EXPECT_EQ(m2->Payload, "");
  auto end = rc.ReadMessage();
  ASSERT_FALSE(end.ok());
  // An end between messages is the plain end of stream, which a caller can tell from a cut
  // message.
  EXPECT_TRUE(end.status().Is(base::ErrEOF));
}

TEST(Message, StreamEndingInsideAMessage) {
  // Ten body bytes are announced and three arrive.
  MemConn s(U32(10) + "abc");
  Conn c(s);
  auto r = c.ReadMessage();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(base::ErrUnexpectedEOF));
}

TEST(Message, SizeLimitAtTheBoundary) {
  // The largest message is read whole.
  std::string body(kMaxMessage, 'x');
  // The first body byte is the message id, so the payload is one byte shorter than the announced
  // length.
  body[0] = 7;
  {
    MemConn s(U32(kMaxMessage) + body);
    Conn c(s);
    auto m = c.ReadMessage();
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(m->ID, 7);
    EXPECT_EQ(m->Payload.size(), kMaxMessage - 1);
  }
  // One byte more is refused from the length alone.
  {
    // No body follows the length, so a reader that tried to fetch it would report an end of stream
    // instead of the size.
    MemConn s(U32(kMaxMessage + 1));
    Conn c(s);
    auto m = c.ReadMessage();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().message(), "message too large: 33554433");
    auto e = c.ReadExt();
    ASSERT_FALSE(e.ok());
  }
  // The writer refuses what the reader would refuse and writes nothing.
  {
    MemConn s;
    Conn c(s);
    // The payload is one byte under the limit and the id byte brings it up to it exactly.
    EXPECT_TRUE(c.WriteMessage(7, std::string_view(body).substr(1)).ok());
    EXPECT_EQ(s.writes.at(0).size(), 4 + size_t{kMaxMessage});
    // The same body whole, plus the id, is 33,554,433 bytes, one too many.
    auto st = c.WriteMessage(7, body);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "message too large: 33554433");
    Dict d{{"t", "x"}};
    // Here the trailer alone fills the limit; the two id bytes and the dictionary take the message
    // past it.
    auto st2 = c.WriteExtRaw(1, d, body);
    ASSERT_FALSE(st2.ok());
    // Only the message of the permitted size reached the stream.
    EXPECT_EQ(s.writes.size(), 1u);
  }
}

// A stream that announces a long message and then trickles its body: records the largest read it
// was asked for, which is what the reader had allocated to take the body.
class TrickleConn : public MemConn {
 public:
  using MemConn::MemConn;
  base::Result<size_t> Read(void* buf, size_t n) override {
    // Records the size asked for before it is cut down, since that is what shows how large the
    // reader's buffer has grown.
    largest = std::max(largest, n);
    // At most 1000 bytes a call, which forces the reader to loop and to continue at the right
    // offset.
    return MemConn::Read(buf, std::min<size_t>(n, 1000));
  }
  size_t largest = 0;
};

TEST(Message, BodyIsReadAsItArrivesNotAllocatedUpFront) {
  // 32 MiB announced, a few bytes sent, then the stream ends.
  {
    // The id and three payload bytes arrive out of 32 MiB.
    TrickleConn s(U32(kMaxMessage) + "\x07" "abc");
    Conn c(s);
    auto m = c.ReadMessage();
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.status().Is(base::ErrUnexpectedEOF));
    // The reader asked for no more than its first chunk, whatever length was announced.
    EXPECT_LE(s.largest, 64u * 1024);
  }
  // A long body still arrives whole and exact across many small reads.
  std::string body(300'000, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so that a chunk put in
  // the wrong place shows up in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  // At this length the body buffer has to grow three times, and the data already read must survive
  // each growth.
  TrickleConn s(U32(static_cast<uint32_t>(body.size())) + body);
  Conn c(s);
  auto m = c.ReadMessage();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->ID, static_cast<uint8_t>(body[0]));
  EXPECT_EQ(m->Payload, body.substr(1));
}

TEST(Message, ReadLimitIsTheCallers) {
  std::string payload(70'000, 'p');
  MemConn s(Msg(9, payload) + Msg(9, payload));
  Conn c(s);
  // The limit of 65,536 is below the 70,001 bytes of the message, id included.
  c.SetReadLimit(64 * 1024);
  auto m = c.ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), "message too large: 70001");
  // Raised again, the same size is read.
  MemConn s2(Msg(9, payload));
  Conn c2(s2);
  c2.SetReadLimit(64 * 1024);
  // Lowering the limit is not final: a later call replaces it, as when a connection is admitted.
  c2.SetReadLimit(kMaxMessage);
  EXPECT_TRUE(c2.ReadMessage().ok());
}

TEST(Ext, DecodedFormIsBoundedByTheMessageSize) {
  // Thirty thousand empty lists: 60 KB on the wire, some thirty times that decoded.
  std::string nested = "d1:xl";
  // Each "le" is an empty list: two bytes on the wire, but a whole value in memory once decoded.
  for (int i = 0; i < 30'000; ++i) nested += "le";
  nested += "ee";
  MemConn s(ExtMsg(1, nested));
  Conn c(s);
  auto r = c.ReadExt();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "bad ext payload: bencode: decoded form too large");
  // A message of the same size made of what peers really send is read.
  Dict d{{"t", "ops"}, {"ops", std::string(60'000, 'o')}, {"n", 3}};
  // Nearly all of this message is one long string, which decodes to about its own size and so
  // stays within the budget.
  MemConn s2(ExtMsg(1, *bencode::Encode(d)));
  Conn c2(s2);
  auto ok = c2.ReadExt();
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->Dict, d);
}

TEST(Ext, HandshakeGoldenBytes) {
  MemConn s;
  Conn c(s);
  ASSERT_TRUE(c.ExtHandshake(Dict{{"vexil_sync", 1}}).ok());
  ASSERT_EQ(s.writes.size(), 1u);
  // The keys come out sorted, "m" before "v", whatever order they were given in.
  EXPECT_EQ(s.writes[0], ExtMsg(0, "d1:md10:vexil_synci1ee1:v12:brelmont 0.1e"));
}

TEST(Ext, HandshakeExtraKeysGoOverTheBase) {
  MemConn s;
  Conn c(s);
  // "v" is also in the base dictionary and must be replaced, while "metadata_size" is new and
  // sorts between "m" and "v".
  Dict extra{{"v", "other 2"}, {"metadata_size", 1234}};
  ASSERT_TRUE(c.ExtHandshakeWith(Dict{{"vexil_sync", 1}, {"ut_metadata", 2}}, &extra).ok());
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0],
            ExtMsg(0, "d1:md11:ut_metadatai2e10:vexil_synci1ee13:metadata_sizei1234e1:v7:other 2e"));
}

TEST(Ext, RoundTripAndTrailer) {
  MemConn s;
  Conn c(s);
  Dict d{{"t", "ops"}, {"ops", "[]"}, {"more", 0}};
  ASSERT_TRUE(c.WriteExt(1, d).ok());
  ASSERT_TRUE(c.WriteExtRaw(3, Dict{{"msg_type", 1}, {"piece", 0}}, "RAWBYTES").ok());
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[1], ExtMsg(3, "d8:msg_typei1e5:piecei0eeRAWBYTES"));

  // The message with the trailer is queued twice, once for ReadMessage and once for ReadExt.
  MemConn r(s.writes[0] + s.writes[1] + s.writes[1]);
  Conn rc(r);
  auto e = rc.ReadExt();
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->ID, 1);
  EXPECT_EQ(e->Dict, d);
  // A message with a trailer is taken whole with ReadMessage...
  auto m = rc.ReadMessage();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ID, kMsgExtended);
  // ReadMessage leaves the extension id, 3, at the front of the payload and does not touch the
  // trailer.
  EXPECT_EQ(m->Payload, "\x03" "d8:msg_typei1e5:piecei0eeRAWBYTES");
  // ...and ReadExt refuses it as trailing bytes.
  auto bad = rc.ReadExt();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "bad ext payload: bencode: 8 trailing bytes");
}

// A string written in parts makes the same message as the dictionary holding it joined, in one
// write; when its key would not come last the parts are joined into the dictionary instead. A
// message past the limit, or a dictionary that cannot be encoded, writes nothing.
TEST(Ext, WriteWithPartsIsTheJoinedDict) {
  // An empty part and one with a zero byte inside check that the parts are joined by length and
  // not as C strings.
  const std::vector<std::string_view> value{"ab", "", std::string_view("c\0d", 3), "efg"};
  // The lengths 2 + 0 + 3 + 3 make 8 bytes.
  const std::string joined("abc\0defg", 8);
  struct Case {
    const char* name;
    Dict dict;
    std::string key;
  } cases[] = {
      {"key last", Dict{{"t", "ops"}, {"more", 1}}, "z"},
      {"empty dict", Dict{}, "z"},
      {"key not last", Dict{{"t", "ops"}, {"zz", 2}}, "z"},
      {"key present", Dict{{"t", "ops"}, {"z", "old"}}, "z"},
  };
  // The first two cases stream the parts after the dictionary; the other two, where "zz" sorts
  // after "z" or "z" is already there, take the joining path. All must match WriteExt of the full
  // dictionary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemConn s;
    Conn conn(s);
    ASSERT_TRUE(conn.WriteExtWith(5, c.dict, c.key, value).ok());
    Dict want = c.dict;
    want.insert_or_assign(c.key, joined);
    ASSERT_TRUE(conn.WriteExt(5, want).ok());
    ASSERT_EQ(s.writes.size(), 2u);
    EXPECT_EQ(s.writes[0], s.writes[1]);
  }

  // Past the limit: the same megabyte viewed 33 times.
  const std::string mib(size_t{1} << 20, 'x');
  // The views share one string, so 33 MiB are offered while only one is held in memory.
  const std::vector<std::string_view> big(33, mib);
  MemConn s;
  Conn conn(s);
  auto st = conn.WriteExtWith(5, Dict{{"t", "ops"}}, "z", big);
  EXPECT_NE(st.message().find("message too large"), std::string::npos) << st.message();
  // The size is fine here; the boolean, which bencode has no form for, makes the encoding fail
  // before the write.
  st = conn.WriteExtWith(5, Dict{{"flag", true}}, "z", value);
  EXPECT_EQ(st.message(), "bencode: cannot encode bool");
  // Covers both failures above, since they used the same stream.
  EXPECT_TRUE(s.writes.empty());
}

TEST(Ext, EncodingErrorWritesNothing) {
  MemConn s;
  Conn c(s);
  auto st = c.WriteExt(1, Dict{{"flag", true}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "bencode: cannot encode bool");
  EXPECT_TRUE(s.writes.empty());
}

TEST(Ext, ReadSkipsOtherMessages) {
  // In order: a keep-alive, a message with another id, an extension message without its id byte,
  // another keep-alive and the handshake that must be returned.
  std::string in = U32(0) + Msg(4, U32(9)) + Msg(kMsgExtended, "") + U32(0) +
                   ExtMsg(0, "d1:md10:vexil_synci1eee");
  MemConn s(in);
  Conn c(s);
  auto e = c.ReadExt();
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->ID, 0);
  EXPECT_EQ(PeerExtID(e->Dict, "vexil_sync"), 1);
}

TEST(Ext, ReadErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The first two payloads fail to decode; the last two decode well but hold a list and an integer
  // where a dictionary is required.
  const Case cases[] = {
      {ExtMsg(1, "x"), "bad ext payload: bencode: bad type byte 'x'"},
      {ExtMsg(1, ""), "bad ext payload: bencode: truncated"},
      {ExtMsg(1, "li1ee"), "ext payload is not a dict"},
      {ExtMsg(1, "i1e"), "ext payload is not a dict"},
  };
  for (const auto& c : cases) {
    MemConn s(c.in);
    Conn conn(s);
    auto r = conn.ReadExt();
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.status().message(), c.want);
  }
  // The decoding error stays reachable as the cause.
  MemConn s(ExtMsg(1, "x"));
  Conn conn(s);
  auto r = conn.ReadExt();
  ASSERT_FALSE(r.ok());
  // Wrapping adds the "bad ext payload" prefix to the message but keeps the decoder's own error
  // beneath it.
  EXPECT_EQ(r.status().cause().message(), "bencode: bad type byte 'x'");
}

TEST(PeerExtIDRule, LowByteAndZeroRefused) {
  struct Case {
    Dict hs;
    uint8_t want;
  };
  // The first five cases yield 0 because the id is absent, of the wrong type or zero. The others
  // show the low byte at work: 256 gives 0, 258 gives 2 and -1 gives 255.
  const Case cases[] = {
      {Dict{}, 0},
      {Dict{{"m", "not a dict"}}, 0},
      {Dict{{"m", Dict{}}}, 0},
      {Dict{{"m", Dict{{"vexil_sync", "1"}}}}, 0},
      {Dict{{"m", Dict{{"vexil_sync", 0}}}}, 0},
      {Dict{{"m", Dict{{"vexil_sync", 1}}}}, 1},
      {Dict{{"m", Dict{{"vexil_sync", 255}}}}, 255},
      {Dict{{"m", Dict{{"vexil_sync", 256}}}}, 0},
      {Dict{{"m", Dict{{"vexil_sync", 258}}}}, 2},
      {Dict{{"m", Dict{{"vexil_sync", -1}}}}, 255},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerExtID(c.hs, "vexil_sync"), c.want);
}

TEST(PeerID, PrefixAndFreshTail) {
  std::string a = NewPeerID(), b = NewPeerID();
  ASSERT_EQ(a.size(), 20u);
  EXPECT_EQ(a.substr(0, 8), "-VX0010-");
  EXPECT_EQ(b.substr(0, 8), "-VX0010-");
  // The tails are 12 random bytes each, so an accidental match is practically impossible.
  EXPECT_NE(a.substr(8), b.substr(8));
}

// Both ends over a real socket: handshake, extension handshake and a dialogue message.
TEST(Conn, TwoEndsOverASocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Each Conn owns its end of the pair and so the descriptor behind it.
  Conn a(base::ConnFromFd(fds[0]));
  Conn b(base::ConnFromFd(fds[1]));
  // The peer needs its own thread because each side blocks in reads until the other has written.
  std::thread peer([&] {
    auto hs = b.ReadHandshake();
    ASSERT_TRUE(hs.ok());
    // Answers with the infohash just received, taken from offset 28, so the dialling side can see
    // its own value come back.
    ASSERT_TRUE(b.WriteHandshake(hs->substr(28, 20), NewPeerID()).ok());
    ASSERT_TRUE(b.ExtHandshake(Dict{{"vexil_sync", 1}}).ok());
    auto ehs = b.ReadExt();
    ASSERT_TRUE(ehs.ok());
    ASSERT_EQ(ehs->ID, 0);
    auto e = b.ReadExt();
    ASSERT_TRUE(e.ok());
    // Sends the received dictionary back nested under "got", which proves that it arrived intact.
    ASSERT_TRUE(b.WriteExt(1, Dict{{"t", "echo"}, {"got", e->Dict}}).ok());
  });
  auto hs = a.Handshake(kInfohash, NewPeerID());
  ASSERT_TRUE(hs.ok()) << hs.status().message();
  EXPECT_EQ(hs->substr(28, 20), kInfohash);
  ASSERT_TRUE(a.ExtHandshake(Dict{{"vexil_sync", 1}}).ok());
  auto their = a.ReadExt();
  ASSERT_TRUE(their.ok());
  // Messages to the peer carry the id that the peer announced, not this side's own number.
  uint8_t id = PeerExtID(their->Dict, kSyncExtension);
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(a.WriteExt(id, Dict{{"t", "hello"}, {"z", 1}}).ok());
  auto echo = a.ReadExt();
  // Joined before the checks that follow: a failing one returns at once, and destroying a thread
  // that is still joinable ends the program.
  peer.join();
  ASSERT_TRUE(echo.ok()) << echo.status().message();
  EXPECT_EQ(*bencode::GetString(echo->Dict, "t"), "echo");
  const Dict* got = bencode::GetDict(echo->Dict, "got");
  ASSERT_NE(got, nullptr);
  // The value sent as "z" has made the trip there and back.
  EXPECT_EQ(bencode::GetInt(*got, "z"), 1);
  EXPECT_TRUE(a.Close().ok());
}

}  // namespace
}  // namespace vexil::wire
