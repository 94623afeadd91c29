#include "appnode/pairing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "appnode/node.h"
#include "base/encoding.h"
#include "base/loopback_test.h"

namespace quillfort::node {
namespace {

using namespace std::chrono_literals;

TEST(Addresses, Order) {
  struct Case {
    const char* name;
    std::optional<std::string> route;
    std::vector<Iface> ifaces;
    std::vector<std::string> want;
  } cases[] = {
      {"route address first, then overlay, then other private",
       "192.168.77.1",
       {{"eth1", true, false, {"10.0.0.5"}},
        {"lanA", true, false, {"192.168.77.1"}},
        {"utun3", true, false, {"100.64.1.2"}}},
       {"192.168.77.1", "100.64.1.2", "10.0.0.5"}},
      {"virtual, down and loopback left out",
       std::nullopt,
       {{"docker0", true, false, {"172.17.0.1"}},
        {"br-1a2b", true, false, {"172.18.0.1"}},
        {"vEthernet (WSL)", true, false, {"172.19.0.1"}},
        {"lo", true, true, {"127.0.0.1"}},
        {"eth2", false, false, {"10.1.1.1"}},
        {"eth0", true, false, {"10.2.2.2"}}},
       {"10.2.2.2"}},
      {"an overlay route address is not put first",
       "100.64.0.9",
       {{"eth0", true, false, {"192.168.1.4"}}, {"utun3", true, false, {"100.64.0.9"}}},
       {"100.64.0.9", "192.168.1.4"}},
      {"a shared address once",
       std::nullopt,
       {{"a", true, false, {"192.168.5.5"}}, {"b", true, false, {"192.168.5.5", "10.9.9.9"}}},
       {"192.168.5.5", "10.9.9.9"}},
      {"public only: none", "8.8.4.4", {{"eth0", true, false, {"8.8.4.4"}}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(addressesFrom(c.route, c.ifaces), c.want) << c.name;
}

TEST(Codes, ExactTextAndParsing) {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
  std::string code = offerCode({"192.168.77.2", "100.64.0.3"}, 27931, key);
  EXPECT_EQ(code, "quillfort-pair:?a=192.168.77.2%2C100.64.0.3&k=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&p=27931");
  auto p = parseOffer("  " + code + "\n");
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->Addrs, (std::vector<std::string>{"192.168.77.2", "100.64.0.3"}));
  EXPECT_EQ(p->Port, 27931);
  EXPECT_EQ(p->Key, key);

  EXPECT_TRUE(IsOffer(" \nquillfort-pair:?a=1"));
  EXPECT_FALSE(IsOffer("vexil://192.168.77.1:27930/quillfort-x?inv=a#b"));

  const std::string k32 = base::Base64UrlEncode(std::string(32, 'x'));
  struct Bad {
    std::string code;
    std::string err;
  } bad[] = {
      {"vexil://x", "that is not a QuillFort pairing code"},
      {"quillfort-pair:?a=10.0.0.1&k=" + k32 + "&p=0", "the pairing code has no port"},
      {"quillfort-pair:?a=10.0.0.1&k=" + k32 + "&p=65536", "the pairing code has no port"},
      {"quillfort-pair:?a=10.0.0.1&k=" + k32, "the pairing code has no port"},
      {"quillfort-pair:?a=10.0.0.1&k=" + base::Base64UrlEncode(std::string(31, 'x')) + "&p=1",
       "the pairing code has no key"},
      {"quillfort-pair:?a=10.0.0.1&k=" + base::Base64UrlEncode(std::string(33, 'x')) + "&p=1",
       "the pairing code has no key"},
      {"quillfort-pair:?a=host.local%2C&k=" + k32 + "&p=1", "the pairing code has no address"},
      {"quillfort-pair:?a=10.0.0.1&k=" + k32 + "&p=1%zz", "invalid URL escape \"%zz\""},
  };
  for (const Bad& b : bad) {
    auto r = parseOffer(b.code);
    ASSERT_FALSE(r.ok()) << b.code;
    EXPECT_EQ(r.status().message(), b.err) << b.code;
  }
}

TEST(Codes, NearAddressesFirst) {
  std::vector<std::string> mine = {"192.168.77.1", "100.100.1.1"};
  EXPECT_EQ(preferNear({"10.0.0.1", "192.168.77.9", "100.64.5.5", "192.168.78.1"}, mine),
            (std::vector<std::string>{"192.168.77.9", "100.64.5.5", "10.0.0.1", "192.168.78.1"}));
  EXPECT_EQ(preferNear({"10.0.0.1", "172.16.0.1"}, mine), (std::vector<std::string>{"10.0.0.1", "172.16.0.1"}));
}

TEST(Codes, FrameKnownAnswer) {
  // The frame's bytes are what the other device must open: pinned for a fixed key, nonce and link.
  EXPECT_EQ(offerAAD().size(), 26u);
  std::string key(32, '\x42'), nonce(24, '\x07');
  std::string payload = sealLink(key, "vexil://192.168.77.1:27930/quillfort-0?inv=s#n", nonce);
  EXPECT_EQ(base::HexEncode(payload),
            "070707070707070707070707070707070707070707070707"
            "8169fd010f7bb18c789dcf6574fb3802afec5117505f50ee458704419672d378a844a95102e5f1376d25efbbbf"
            "7686955a885050481cc2d92e2696a08e68");
  EXPECT_EQ(offerAAD(), "QuillFort pairing offer v1");
}

// ---- Offers over loopback ----

struct OpenOffer {
  std::unique_ptr<Offer> o;
  int port = 0;
  std::string key;
  OpenOffer() {
    auto opened = Offer::listenOn("127.0.0.1:0", {"127.0.0.1"});
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    o = std::move(opened).value();
    port = o->Port();
    key = parseOffer(o->Code())->Key;
  }
  // Sends one frame; the answer byte, or -1 when the connection closed without one.
  int Send(const std::string& payload, bool raw = false) {
    auto c = base::DialTCP("127.0.0.1:" + std::to_string(port), 3s);
    EXPECT_TRUE(c.ok());
    (void)(*c)->SetDeadline(base::DeadlineIn(5s));
    if (raw) {
      EXPECT_TRUE((*c)->Write(payload).ok());
    } else {
      EXPECT_TRUE(writeFrame(**c, payload).ok());
    }
    unsigned char b = 0;
    if (!base::ReadFull(**c, &b, 1).ok()) return -1;
    return b;
  }
};

TEST(Offer, FramesAndAnswers) {
  OpenOffer t;
  const std::string nonce(24, '\x01');
  struct Case {
    const char* name;
    std::string payload;
    bool raw;
    int want;
  } cases[] = {
      {"under 24 bytes: no answer", std::string(23, 'a'), false, -1},
      {"announces 8193: no answer", std::string("\x00\x00\x20\x01", 4), true, -1},
      {"8192 bytes that do not open: 0", std::string(8192, 'b'), false, 0},
      {"another key: 0", sealLink(std::string(32, 'z'), "vexil://h:1/quillfort-a?inv=s#n", nonce), false, 0},
      {"not a link: 0", sealLink(t.key, "https://example.org", nonce), false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.Send(c.payload, c.raw), c.want) << c.name;
    EXPECT_FALSE(t.o->Ended()) << c.name;
  }
  const std::string link = "vexil://127.0.0.1:27930/quillfort-abc?inv=s#node";
  EXPECT_EQ(t.Send(sealLink(t.key, link, nonce)), 1);
  EXPECT_EQ(t.o->WaitLink(), link);
  EXPECT_TRUE(t.o->Ended());
  // The port is free again.
  EXPECT_TRUE(base::ListenTCP("127.0.0.1:" + std::to_string(t.port)).ok());
}

TEST(Offer, ClosingFirstFreesThePortAndEndsTheLink) {
  OpenOffer t;
  t.o->Close();
  EXPECT_EQ(t.o->WaitLink(), std::nullopt);
  EXPECT_TRUE(base::ListenTCP("127.0.0.1:" + std::to_string(t.port)).ok());
  t.o->Close();
}

// A connection from the loopback address source, where it must be made (a stranger's dial that
// may meet an offer that has just ended calls base::DialLoopbackFrom, which gives none then).
std::unique_ptr<base::Conn> DialFrom(const std::string& source, int port) {
  auto c = base::DialLoopbackFrom(source, port);
  EXPECT_NE(c, nullptr) << source << ": " << std::strerror(errno);
  return c;
}

// A stranger on the sender's own address (a NAT, or the /64 every device on an IPv6 LAN shares)
// that connects and sends nothing (a few connections held open, then one more every half second)
// does not keep a sender's link from the offer.
TEST(Offer, SilentConnectionsDoNotHoldTheOffer) {
  OpenOffer t;
  std::vector<std::unique_ptr<base::Conn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(DialFrom("127.0.0.1", t.port));
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread stranger([&] {
    std::vector<std::unique_ptr<base::Conn>> more;
    std::unique_lock<std::mutex> l(mu);
    while (!stop) {
      more.push_back(base::DialLoopbackFrom("127.0.0.1", t.port));  // the offer may have ended just now
      cv.wait_for(l, 500ms, [&] { return stop; });
    }
  });
  base::Status st = SendLink(t.o->Code(), [](const std::string&) -> base::Result<std::string> {
    return std::string("vexil://127.0.0.1:27930/quillfort-abc?inv=s#node");
  });
  {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
  }
  cv.notify_all();
  stranger.join();
  ASSERT_TRUE(st.ok()) << st.message();  // else no link comes
  EXPECT_EQ(t.o->WaitLink(), "vexil://127.0.0.1:27930/quillfort-abc?inv=s#node");
}

// A stranger on the network: threads that each keep one connection to the offer at port open
// from their source address, begun with a frame's length and then silent or a byte every 200 ms,
// and open one again as soon as the offer closes theirs.
class Stranger {
 public:
  Stranger(const std::vector<std::string>& sources, int perSource, bool paced, const std::atomic<int>& port) {
    for (const std::string& source : sources) {
      for (int i = 0; i < perSource; ++i) {
        threads_.emplace_back([this, source, paced, &port] {
          while (!stop_) {
            auto c = base::DialLoopbackFrom(source, port.load());  // none while no offer listens
            char b;
            for (bool open = c != nullptr && c->Write(std::string("\x00\x00\x20\x00", 4)).ok(); open && !stop_;) {
              if (paced && !c->Write("x", 1).ok()) break;
              c->SetReadDeadline(base::DeadlineIn(200ms));
              auto n = c->Read(&b, 1);
              open = n.ok() || n.status().Is(base::ErrTimeout);
            }
            std::this_thread::sleep_for(20ms);  // a connection closed is opened again (sparing the ports)
          }
        });
      }
    }
  }
  ~Stranger() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::vector<std::string> LoopbackSources(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(2 + i));
  return out;
}

// One frame on one fresh connection, written as soon as it is made (as a sender does), and the
// answer: true when the offer took the link.
bool SendOnce(int port, const std::string& key, const std::string& link) {
  auto c = base::DialTCP("127.0.0.1:" + std::to_string(port), 3s);
  if (!c.ok()) return false;
  (void)(*c)->SetDeadline(base::DeadlineIn(10s));
  if (!writeFrame(**c, sealLink(key, link, base::RandomBytes(nonceLen))).ok()) return false;
  unsigned char b = 0;
  return base::ReadFull(**c, &b, 1).ok() && b == 1;
}

// Strangers hold every connection the offer lets them have, from the sender's own address or
// from many, and open them again as soon as the offer closes them. A sender's frame, sent once on
// one connection, is still taken within 10 s at least 9 times in 10 (each time a fresh offer, the
// strangers crowding it first), and SendLink hands its link over.
TEST(Offer, StrangersHoldingConnectionsDoNotHoldTheOffer) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    int perSource;
    bool paced;
  } cases[] = {
      {"the sender's own address, lengths, then nothing", {"127.0.0.1"}, 20, false},
      {"the sender's own address, lengths, then a byte at a time", {"127.0.0.1"}, 20, true},
      {"another address, lengths, then nothing", {"127.0.0.2"}, 20, false},
      {"another address, lengths, then a byte at a time", {"127.0.0.2"}, 20, true},
      {"4 addresses with 4 connections each", LoopbackSources(4), 4, false},
      {"16 addresses with 1 connection each", LoopbackSources(16), 1, false},
      {"16 addresses with 5 connections each, more than every place", LoopbackSources(16), 5, true},
  };
  const std::string link = "vexil://127.0.0.1:27930/quillfort-abc?inv=s#node";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> port{0};
    Stranger stranger(k.sources, k.perSource, k.paced, port);
    int taken = 0;
    for (int round = 0; round < 10; ++round) {
      OpenOffer t;
      port = t.port;
      std::this_thread::sleep_for(300ms);  // the strangers take their places
      const auto began = std::chrono::steady_clock::now();
      const bool ok = SendOnce(t.port, t.key, link);
      const auto took = std::chrono::steady_clock::now() - began;
      if (ok && took < 10s) ++taken;
      if (ok) {
        EXPECT_EQ(t.o->WaitLink(), link);
      }
    }
    EXPECT_GE(taken, 9);

    OpenOffer t;
    port = t.port;
    std::this_thread::sleep_for(1500ms);  // past the frame's deadline: the strangers' places were taken again
    base::Status st = SendLink(t.o->Code(), [&](const std::string&) -> base::Result<std::string> { return link; });
    EXPECT_TRUE(st.ok()) << st.message();
    if (st.ok()) {
      EXPECT_EQ(t.o->WaitLink(), link);  // else no link comes
    }
  }
}

// A frame must come whole within the first second, however its bytes are paced: a connection that
// sends a length and then a byte at a time is closed soon after, well before the receiving side's
// ten seconds.
TEST(Offer, AFrameComesWholeWithinItsFirstSecond) {
  OpenOffer t;
  auto c = DialFrom("127.0.0.2", t.port);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Write(std::string("\x00\x00\x20\x00", 4)).ok());
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - began < 60s) {  // a hang guard only
    c->SetReadDeadline(base::DeadlineIn(100ms));
    char b;
    auto n = c->Read(&b, 1);
    c->SetWriteDeadline(base::DeadlineIn(10s));
    closed = (!n.ok() && !n.status().Is(base::ErrTimeout)) || !c->Write("x", 1).ok();
  }
  ASSERT_TRUE(closed) << "a paced frame kept its reader";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "a paced frame was read for the whole ten seconds";
  EXPECT_FALSE(t.o->Ended());
}

TEST(Offer, SendLinkStopsAtTheFirstAddressThatConnects) {
  // A real offer on loopback answers the link.
  OpenOffer good;
  std::string code = good.o->Code();
  std::string asked;
  base::Status st = SendLink(code, [&asked](const std::string& host) -> base::Result<std::string> {
    asked = host;
    return std::string("vexil://127.0.0.1:27930/quillfort-abc?inv=s#node");
  });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(asked, "127.0.0.1");
  EXPECT_TRUE(good.o->WaitLink().has_value());

  // A code under a key the listening offer does not hold: refused, and the second address (which
  // would answer) is never tried.
  OpenOffer other;
  std::string wrong = offerCode({"127.0.0.1", "127.0.0.2"}, other.port, std::string(32, 'q'));
  st = SendLink(wrong, [](const std::string&) -> base::Result<std::string> {
    return std::string("vexil://127.0.0.1:27930/quillfort-abc?inv=s#node");
  });
  EXPECT_EQ(st.message(), "the other device did not take the link: it may be showing a newer code; scan that one");
  EXPECT_FALSE(other.o->Ended());

  // Nowhere to connect.
  auto ln = base::ListenTCP("127.0.0.1:0");
  int dead = (*ln)->Port();
  (void)(*ln)->Close();
  st = SendLink(offerCode({"127.0.0.1"}, dead, std::string(32, 'q')),
                [](const std::string&) -> base::Result<std::string> { return std::string("x"); });
  EXPECT_EQ(st.message().rfind("could not reach the other device (at 127.0.0.1): are both on the same network, with "
                               "QuillFort open there? (",
                               0),
            0u)
      << st.message();
}

// An offer crowded by strangers may close a sender's connection before reading it: the sender
// sends its frame again on a new connection (within its 15 s), and a refusal is never repeated.
TEST(Offer, SendLinkSendsAgainWhatTheOfferClosedUnread) {
  const std::string key(32, 'k');
  const std::string link = "vexil://127.0.0.1:27930/quillfort-abc?inv=s#node";
  struct Case {
    const char* name;
    int dropped;    // frame connections closed without an answer before one is read
    int answer;     // the byte then answered
    bool ok;
    int frames;     // frames the offer saw
  } cases[] = {
      {"dropped twice, then taken", 2, 1, true, 3},
      {"refused: not sent again", 0, 0, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> frames{0};
    base::LoopbackAcceptor offer([&](std::unique_ptr<base::Conn> c) {
      (void)c->SetDeadline(base::DeadlineIn(10s));
      auto f = readFrame(*c);
      if (!f.ok()) return;  // the connection that found the address
      const int n = ++frames;
      if (n <= k.dropped) return;
      std::string plain(f->size(), '\0');
      unsigned long long plen = 0;
      EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                    reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                    reinterpret_cast<const unsigned char*>(f->data()) + nonceLen, f->size() - nonceLen,
                    reinterpret_cast<const unsigned char*>(offerAAD().data()), offerAAD().size(),
                    reinterpret_cast<const unsigned char*>(f->data()), reinterpret_cast<const unsigned char*>(key.data())),
                0);
      plain.resize(plen);
      EXPECT_EQ(plain, link);
      const unsigned char b = static_cast<unsigned char>(k.answer);
      (void)c->Write(&b, 1);
    });
    base::Status st = SendLink(offerCode({"127.0.0.1"}, offer.Port(), key),
                               [&](const std::string&) -> base::Result<std::string> { return link; });
    EXPECT_EQ(st.ok(), k.ok) << st.message();
    EXPECT_EQ(frames.load(), k.frames);
  }
}

// A program closing abandons a send wherever it waits: for the answer of a device that took the
// connection and says nothing (15 s), or on the dial itself.
TEST(Offer, SendLinkEndsWhenItsCallerGivesUp) {
  auto ln = std::move(base::ListenTCP("127.0.0.1:0")).value();
  std::vector<std::unique_ptr<base::Conn>> held;
  std::thread mute([&] {
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok()) return;
      held.push_back(std::move(c).value());
    }
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> asked{false};
  std::thread giveUp([&, cancel = cancel] {
    while (!asked) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  base::Status st = SendLink(
      offerCode({"127.0.0.1"}, ln->Port(), std::string(32, 'q')),
      [&asked](const std::string&) -> base::Result<std::string> {
        asked = true;
        return std::string("vexil://127.0.0.1:27930/quillfort-abc?inv=s#node");
      },
      ctx);
  const auto took = std::chrono::steady_clock::now() - t0;
  giveUp.join();
  (void)ln->Close();
  mute.join();
  EXPECT_TRUE(st.Is(base::ErrCanceled)) << st.message();
  // The answer's own limit is 15 s.
  EXPECT_LT(took, 8s);

  // Given up before it began: no address is dialled.
  auto [done, cancelled] = base::Context::WithCancel(base::Context::Background());
  cancelled();
  bool invited = false;
  st = SendLink(offerCode({"127.0.0.1"}, 1, std::string(32, 'q')),
                [&invited](const std::string&) -> base::Result<std::string> {
                  invited = true;
                  return std::string("x");
                },
                done);
  EXPECT_TRUE(st.Is(base::ErrCanceled)) << st.message();
  EXPECT_FALSE(invited);
}

}  // namespace
}  // namespace quillfort::node
