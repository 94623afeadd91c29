/*
 * Pins the bridge's framing and the exact JSON bytes of its records, using an in-memory connection
 * instead of a socket or pipe. Frame builds raw input whose length prefix may disagree with the
 * body, and MemConn serves that input while recording the bytes and the number of writes. The
 * frame limits are tested first, then the records on their own, and finally a record passes
 * through both layers.
 */
#include "bridge/message.h"

#include <gtest/gtest.h>

#include "bridge/fakes_test.h"

// Responses are written with designated initializers naming only the fields a case sets; GCC 12
// warns of every field left to its default there, which is what such an initializer is for.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillfort::bridge {
namespace {

using testing::Frame;
using testing::MemConn;

TEST(Frames, LengthLimitOnRead) {
  struct Case {
    // claimed goes into the length prefix and body is how many bytes really follow, so a row can
    // promise more than it delivers: 10 claimed with 3 present must fail as a truncated frame, not
    // return a short body.
    size_t claimed;
    size_t body;
    bool ok;
    const char* error;
  } cases[] = {
      {kMaxMessage, kMaxMessage, true, ""},
      {kMaxMessage + 1, kMaxMessage + 1, false, "a message of 1048577 bytes"},
      {0xffffffff, 0, false, "a message of 4294967295 bytes"},
      {10, 3, false, "unexpected EOF"},
      {0, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claimed);
    MemConn conn(Frame(std::string(c.body, 'x'), c.claimed));
    auto body = ReadFrame(conn);
    EXPECT_EQ(body.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(body->size(), c.claimed);
    } else {
      EXPECT_EQ(body.status().message(), c.error);
    }
    // An oversize length is refused before any of its body is read.
    if (c.claimed > kMaxMessage) {
      EXPECT_EQ(conn.pos, 4u);
    }
  }
}

// A stream that ends between frames is an ordinary end, while one that ends inside a frame is a
// fault; callers can tell the two apart only by the error.
TEST(Frames, EndOfInput) {
  MemConn empty("");
  EXPECT_TRUE(ReadFrame(empty).status().Is(base::ErrEOF));
  // Two of the four prefix bytes. The explicit count is needed because the text holds a NUL, at
  // which a plain C string would stop.
  MemConn half(std::string("\x05\x00", 2));
  auto r = ReadFrame(half);
  EXPECT_FALSE(r.status().Is(base::ErrEOF));
  EXPECT_TRUE(r.status().Is(base::ErrUnexpectedEOF));
}

TEST(Frames, WriteLimitAndPrefix) {
  MemConn c;
  ASSERT_TRUE(WriteFrame(c, std::string(300, 'a')).ok());
  // 300 is 0x12c, so the little-endian prefix is 2c 01 00 00; with the 300 bytes of body that
  // makes 304.
  EXPECT_EQ(c.out.substr(0, 4), std::string("\x2c\x01\x00\x00", 4));
  EXPECT_EQ(c.out.size(), 304u);
  EXPECT_EQ(c.writes, 1);  // prefix and body in one write

  MemConn max;
  EXPECT_TRUE(WriteFrame(max, std::string(kMaxMessage, 'a')).ok());
  MemConn over;
  EXPECT_EQ(WriteFrame(over, std::string(kMaxMessage + 1, 'a')).message(), "message too large");
  // The size is checked before anything goes out, so a refused body leaves no stray prefix on the
  // stream.
  EXPECT_EQ(over.writes, 0);
}

TEST(Records, ResponseByteForms) {
  struct Case {
    Response r;
    std::string want;
  } cases[] = {
      {Response{}, R"({"locked":false})"},
      {Response{.Locked = true}, R"({"locked":true})"},
      {Response{.Error = "not allowed"}, R"({"error":"not allowed","locked":false})"},
      {Response{.Logins = {{"1", "Bank", "ann"}, {"2", "<b>", ""}}},
       R"({"locked":false,"logins":[{"id":"1","title":"Bank","username":"ann"},)"
       R"({"id":"2","title":"\u003cb\u003e","username":""}]})"},
      {Response{.Username = "ann", .Password = "p\"w"},
       R"({"locked":false,"username":"ann","password":"p\"w"})"},
      {Response{.Locked = true, .Hello = true}, R"({"locked":true,"hello":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeResponse(c.r), c.want);
    Response back;
    ASSERT_TRUE(DecodeResponse(c.want, back).ok()) << c.want;
    EXPECT_EQ(back, c.r);
  }
}

// Empty url and id are omitted from a request, also when it is nested in an envelope.
TEST(Records, RequestAndEnvelopeForms) {
  EXPECT_EQ(EncodeRequest({"status", "", ""}), R"({"type":"status"})");
  EXPECT_EQ(EncodeRequest({"fill", "https://a.example/", "x1"}),
            R"({"type":"fill","url":"https://a.example/","id":"x1"})");
  Envelope e{"ab", {"logins", "https://a.example/", ""}};
  std::string text = EncodeEnvelope(e);
  EXPECT_EQ(text, R"({"token":"ab","request":{"type":"logins","url":"https://a.example/"}})");
  Envelope back;
  ASSERT_TRUE(DecodeEnvelope(text, back).ok());
  EXPECT_EQ(back.Token, "ab");
  EXPECT_EQ(back.Req, e.Req);
  EXPECT_EQ(EncodeAddress({4242, "ff"}), R"({"port":4242,"token":"ff"})");
}

TEST(Records, DecodingFaults) {
  Request r;
  // Empty text, values that are not objects, an unclosed object, and members of the wrong type,
  // for the required shape of both type and url.
  for (const char* bad : {"", "[]", "{", R"({"type":5})", "\"status\"",
                          R"({"type":"status","url":["x"]})"}) {
    EXPECT_FALSE(DecodeRequest(bad, r).ok()) << bad;
  }
  // Unknown keys are skipped, whatever they hold, so a peer may send extra members without being
  // refused.
  EXPECT_TRUE(DecodeRequest(R"({"type":"status","extra":{"a":[1]}})", r).ok());
  EXPECT_EQ(r.Type, "status");
  // Nesting of 100000 arrays must come back as an error; a parser that recursed without a limit
  // could exhaust the stack here.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(DecodeRequest(R"({"type":"status","x":)" + deep + "}", r).ok());
  Address a;
  // 70000 is above 65535, the highest TCP port; the next case has a port in range but written as a
  // string.
  EXPECT_FALSE(DecodeAddress(R"({"port":70000,"token":"x"})", a).ok());
  EXPECT_FALSE(DecodeAddress(R"({"port":"1","token":"x"})", a).ok());
}

TEST(Records, MessagesRoundTripThroughFrames) {
  MemConn c;
  Response r{.Locked = false, .Username = "u", .Password = "secret"};
  ASSERT_TRUE(WriteMessage(c, r).ok());
  MemConn in(c.out);
  Response back;
  ASSERT_TRUE(ReadMessage(in, back).ok());
  EXPECT_EQ(back, r);
  // The frame itself is sound, so the failure has to come from decoding and be passed on by
  // ReadMessage.
  MemConn bad(Frame("not json"));
  EXPECT_FALSE(ReadMessage(bad, back).ok());
}

}  // namespace
}  // namespace quillfort::bridge
