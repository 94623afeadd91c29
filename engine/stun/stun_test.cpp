/*
 * Tests the STUN client from the byte level up to live servers. The helpers header, attr and msg
 * build datagrams by hand, with optional false lengths, for a table of parse cases. The later
 * tests cover the process-wide server list, a query whose peer sends only an unrelated datagram,
 * and discovery against two coturn processes on loopback, one of which is then killed. The last
 * test needs turnserver to be installed.
 */
#include "stun/stun.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "stun/coturn_test.h"

namespace vexil::stun {
namespace {

// Exactly 12 characters, the only transaction id length that parse accepts.
const std::string kTx = "abcdefghijkl";

std::string header(uint16_t type, uint16_t len, const std::string& tx = kTx) {
  std::string h;
  h.push_back(static_cast<char>(type >> 8));
  h.push_back(static_cast<char>(type));
  h.push_back(static_cast<char>(len >> 8));
  h.push_back(static_cast<char>(len));
  h += std::string("\x21\x12\xA4\x42", 4);
  h += tx;
  return h;
}
// A declared value of 0 or more replaces the true length in the header but leaves the bytes alone.
// Padding follows the value and is not counted: "coturn" declares 6 and occupies 8.
std::string attr(uint16_t type, const std::string& value, int declared = -1) {
  size_t len = declared >= 0 ? static_cast<size_t>(declared) : value.size();
  std::string a;
  a.push_back(static_cast<char>(type >> 8));
  a.push_back(static_cast<char>(type));
  a.push_back(static_cast<char>(len >> 8));
  a.push_back(static_cast<char>(len));
  a += value;
  while (a.size() % 4 != 0) a.push_back('\0');
  return a;
}
std::string msg(const std::string& attrs, uint16_t type = bindingResponse, const std::string& tx = kTx,
                int declared = -1) {
  return header(type, static_cast<uint16_t>(declared >= 0 ? declared : static_cast<int>(attrs.size())), tx) + attrs;
}

// The explicit size is needed because the literal starts with a zero byte, which would otherwise
// end the string at once.
const std::string kXor = std::string("\x00\x01\xA1\x47\xE1\x12\xA6\x43", 8);      // 192.0.2.1:32853
const std::string kMapped = std::string("\x00\x01\x1f\x90\x0a\x00\x00\x07", 8);   // 10.0.0.7:8080
// Family 2 with a 16-byte address: long enough to pass the length check, so only the family byte
// makes parse skip it.
const std::string kV6 = std::string("\x00\x02\x1f\x90", 4) + std::string(16, '\x01');

TEST(StunParse, Table) {
  struct Case {
    const char* name;
    std::string datagram;
    std::string want;  // empty: nothing
  };
  // The false lengths take different paths. An attribute declaring 200 with 8 bytes left stops the
  // parse; a message declaring 4000 is cut to its 32 bytes and still read; one declaring 0 ends
  // the walk at offset 20, before the attribute.
  const std::vector<Case> cases = {
      {"xor example", msg(attr(attrXorMapped, kXor)), "192.0.2.1:32853"},
      {"mapped", msg(attr(attrMapped, kMapped)), "10.0.0.7:8080"},
      {"mapped before xor wins", msg(attr(attrMapped, kMapped) + attr(attrXorMapped, kXor)), "10.0.0.7:8080"},
      {"xor before mapped wins", msg(attr(attrXorMapped, kXor) + attr(attrMapped, kMapped)), "192.0.2.1:32853"},
      {"other attribute skipped", msg(attr(0x8022, "coturn") + attr(attrXorMapped, kXor)), "192.0.2.1:32853"},
      {"wrong transaction id", msg(attr(attrXorMapped, kXor), bindingResponse, "zzzzzzzzzzzz"), ""},
      {"wrong type", msg(attr(attrXorMapped, kXor), 0x0111), ""},
      {"ipv6 only", msg(attr(attrXorMapped, kV6)), ""},
      {"ipv6 then ipv4", msg(attr(attrXorMapped, kV6) + attr(attrMapped, kMapped)), "10.0.0.7:8080"},
      {"short value skipped", msg(attr(attrMapped, kMapped.substr(0, 4)) + attr(attrXorMapped, kXor)),
       "192.0.2.1:32853"},
      {"overrunning attribute", msg(attr(attrXorMapped, kXor, 200)), ""},
      {"length cut to the datagram", msg(attr(attrXorMapped, kXor), bindingResponse, kTx, 4000), "192.0.2.1:32853"},
      {"length hides the attribute", msg(attr(attrXorMapped, kXor), bindingResponse, kTx, 0), ""},
      {"too short", msg("").substr(0, 19), ""},
      {"no attributes", msg(""), ""},
  };
  for (const Case& c : cases) {
    auto got = parse(c.datagram, kTx);
    EXPECT_EQ(got ? got->String() : "", c.want) << c.name;
  }
}

TEST(StunServers, DefaultsAndSetting) {
  ASSERT_EQ(DefaultServers.size(), 3u);
  EXPECT_TRUE(DefaultServers[0].ends_with(":19302"));
  EXPECT_TRUE(DefaultServers[1].ends_with(":3478"));
  EXPECT_TRUE(DefaultServers[2].ends_with(":443"));
  EXPECT_EQ(Servers(), DefaultServers);
  SetServers({"127.0.0.1:1"});
  EXPECT_EQ(Servers(), std::vector<std::string>{"127.0.0.1:1"});
  // Also restores the process-wide list for tests that run later in the same process.
  SetServers({});
  EXPECT_EQ(Servers(), DefaultServers);
}

TEST(StunQuery, ResolveErrorAndSilence) {
  auto sock = UDPSocket::Listen(0);
  ASSERT_TRUE(sock.ok());
  // The .invalid top-level domain is reserved and never resolves, so this fails in the lookup and
  // nothing is sent.
  auto bad = Query(**sock, "no-such-host.invalid:3478", std::chrono::seconds(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().message().starts_with("resolve no-such-host.invalid:3478: ")) << bad.status().message();

  // A server that sends an unrelated datagram, then nothing: the read deadline ends the query.
  auto srv = UDPSocket::Listen(0);
  ASSERT_TRUE(srv.ok());
  // The server's own 3-second deadline makes the thread end even if no request arrives, so the
  // join below cannot hang.
  std::thread t([&] {
    char b[64];
    (*srv)->SetReadDeadline(base::DeadlineIn(std::chrono::seconds(3)));
    auto r = (*srv)->ReadFrom(b, sizeof b);
    // These 8 bytes are shorter than a STUN header, so parse refuses them and Query keeps waiting
    // until its 300 ms run out.
    if (r.ok()) (void)(*srv)->WriteTo("not stun", r->second);
  });
  auto q = Query(**sock, fmt::format("127.0.0.1:{}", (*srv)->Port()), std::chrono::milliseconds(300));
  // Must come before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  t.join();
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.status().Is(base::ErrTimeout)) << q.status().message();
}

TEST(StunCoturn, TwoServersAgreeOneDead) {
  testing::Coturn a, b;
  ASSERT_EQ(a.Start(), "");
  ASSERT_EQ(b.Start(), "");
  auto sock = UDPSocket::Listen(0);
  ASSERT_TRUE(sock.ok());
  const int port = (*sock)->Port();
  Result r = Discover(**sock, {a.Addr(), b.Addr()}, std::chrono::seconds(2));
  EXPECT_TRUE(r.Agreed());
  EXPECT_EQ(r.Asked, 2);
  EXPECT_EQ(r.Answered, 2);
  // Nothing translates addresses on loopback, so the servers must report the socket's own port.
  EXPECT_EQ(r.Addr.String(), fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(r.Errs.empty());

  const std::string dead = b.Addr();
  b.Stop();
  // One answer is enough to set Addr, but Agreed needs two, so the same address is now reported
  // without agreement.
  r = Discover(**sock, {a.Addr(), dead}, std::chrono::milliseconds(500));
  EXPECT_FALSE(r.Agreed());
  EXPECT_EQ(r.Answered, 1);
  EXPECT_EQ(r.Addr.String(), fmt::format("127.0.0.1:{}", port));
  ASSERT_EQ(r.Errs.size(), 1u);
  // Discover puts the server's address in front of each error, which shows which one failed.
  EXPECT_TRUE(r.Errs[0].message().starts_with(dead + ": ")) << r.Errs[0].message();
}

}  // namespace
}  // namespace vexil::stun
