#include "qtransport/qtransport.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "stun/coturn_test.h"

namespace vexil::qtransport {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Endpoint> listen() {
  auto e = Endpoint::Listen(0);
  EXPECT_TRUE(e.ok()) << e.status().message();
  return std::move(e).value();
}

std::string local(const Endpoint& e) { return fmt::format("127.0.0.1:{}", e.Port()); }

base::Context timeout(std::chrono::nanoseconds d) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d);
  (void)cancel;
  return ctx;
}

// Serves e on a thread of its own until the endpoint closes or the returned context is cancelled.
struct Serving {
  std::thread t;
  std::function<void()> cancel;
  ~Serving() {
    cancel();
    t.join();
  }
};
std::unique_ptr<Serving> serve(Endpoint& e, std::function<void(std::unique_ptr<base::Conn>)> h) {
  auto s = std::make_unique<Serving>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  s->cancel = cancel;
  s->t = std::thread([&e, ctx = ctx, h] { (void)e.Serve(ctx, h); });
  return s;
}

void echo(std::unique_ptr<base::Conn> c) {
  char buf[65536];
  for (;;) {
    auto r = c->Read(buf, sizeof buf);
    if (!r.ok()) break;
    if (!c->Write(buf, *r).ok()) break;
  }
  c->Close();
}

TEST(Endpoint, ListenPortAndEcho) {
  auto srv = listen();
  auto cli = listen();
  EXPECT_GT(srv->Port(), 0);
  EXPECT_NE(srv->Port(), cli->Port());
  auto s = serve(*srv, echo);
  auto c = cli->Dial(timeout(5s), local(*srv));
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ((*c)->RemoteAddr(), local(*srv));
  ASSERT_TRUE((*c)->Write("hello quic").ok());
  auto got = base::ReadFull(**c, 10);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "hello quic");

  // Two dials to one address are two connections, each with its own stream.
  auto c2 = cli->Dial(timeout(5s), local(*srv));
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(cli->Connections(), 2);
  ASSERT_TRUE((*c2)->Write("x").ok());
  EXPECT_EQ(*base::ReadFull(**c2, 1), "x");

  // A read deadline ends a read that gets nothing.
  (*c)->SetReadDeadline(base::DeadlineIn(100ms));
  char b;
  auto r = (*c)->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(base::ErrTimeout));
}

TEST(Endpoint, ClientWithoutTheApplicationProtocolFails) {
  auto srv = listen();
  auto cli = listen();
  std::atomic<int> handled{0};
  auto s = serve(*srv, [&](std::unique_ptr<base::Conn>) { ++handled; });
  qtest::SetClientALPN("h3");
  auto c = cli->Dial(timeout(3s), local(*srv));
  qtest::SetClientALPN("");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message().find("deadline"), std::string::npos) << c.status().message();
  EXPECT_EQ(handled, 0);
}

TEST(Endpoint, RefusedConnectionClosesWithCodeOne) {
  auto srv = listen();
  auto cli = listen();
  std::atomic<int> handled{0}, released{0};
  std::string asked;
  srv->SetAdmit([&](const std::string& remote) {
    asked = remote;
    Admission a;
    a.Reason = "not today";
    return a;
  });
  auto s = serve(*srv, [&](std::unique_ptr<base::Conn>) { ++handled; });
  auto c = cli->Dial(timeout(3s), local(*srv));
  if (c.ok()) {
    (void)(*c)->Write("ping");
    (*c)->SetReadDeadline(base::DeadlineIn(3s));
    char b;
    auto r = (*c)->Read(&b, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "application error 0x1 (remote): refused");
  } else {
    EXPECT_NE(c.status().message().find("refused"), std::string::npos) << c.status().message();
  }
  EXPECT_EQ(asked, local(*cli));
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(released, 0);
}

TEST(Endpoint, ClosingStreams) {
  auto srv = listen();
  auto cli = listen();
  std::promise<base::Status> serverRead;
  std::atomic<bool> once{false};
  auto s = serve(*srv, [&](std::unique_ptr<base::Conn> c) {
    char b[16];
    auto r = c->Read(b, sizeof b);  // the first message
    if (once.exchange(true)) {
      // The second connection: close the accepted stream at once.
      c->Close();
      return;
    }
    (void)c->Write("ok");
    c->SetReadDeadline(base::DeadlineIn(5s));
    for (;;) {
      r = c->Read(b, sizeof b);
      if (!r.ok()) break;
    }
    serverRead.set_value(r.status());
  });
  // A dialled stream owns its connection: closing it closes the connection, and the server's
  // reader ends with the end of the stream.
  auto c = cli->Dial(timeout(5s), local(*srv));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("a").ok());
  EXPECT_EQ(*base::ReadFull(**c, 2), "ok");
  ASSERT_TRUE((*c)->Close().ok());
  auto fut = serverRead.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get().Is(base::ErrEOF));
  for (int i = 0; i < 3000 && cli->Connections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cli->Connections(), 0);
  // Reading a closed stream fails at once.
  char b;
  EXPECT_TRUE((*c)->Read(&b, 1).status().Is(base::ErrClosed));

  // An accepted stream that closes leaves its connection open: the client reads the end of the
  // stream, and the connection stays.
  auto c2 = cli->Dial(timeout(5s), local(*srv));
  ASSERT_TRUE(c2.ok());
  ASSERT_TRUE((*c2)->Write("b").ok());
  (*c2)->SetReadDeadline(base::DeadlineIn(5s));
  EXPECT_TRUE((*c2)->Read(&b, 1).status().Is(base::ErrEOF));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cli->Connections(), 1);
  EXPECT_EQ(srv->Connections(), 1);
}

TEST(Endpoint, CloseUnblocksAndEndsEverything) {
  auto srv = listen();
  auto cli = listen();
  std::promise<base::Status> blocked;
  auto s = serve(*srv, [&](std::unique_ptr<base::Conn> c) {
    char b;
    (void)c->Read(&b, 1);
    blocked.set_value(c->Read(&b, 1).status());
  });
  auto c = cli->Dial(timeout(5s), local(*srv));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("a").ok());
  std::this_thread::sleep_for(100ms);
  // The reader of a dialled stream blocks; closing the stream from another thread wakes it.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*c)->Close();
  });
  char b;
  auto r = (*c)->Read(&b, 1);
  closer.join();
  EXPECT_FALSE(r.ok());
  // Closing the server's endpoint wakes its blocked reader too (if the close did not already).
  srv->Close();
  auto fut = blocked.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fut.get().ok());
  // After Close nothing works, and nothing crashes.
  EXPECT_FALSE(srv->Dial(timeout(1s), local(*cli)).ok());
  EXPECT_FALSE(srv->PunchAll(timeout(1s), {local(*cli)}, 1).ok());
  EXPECT_FALSE(srv->WriteTo("!x", local(*cli)).ok());
}

TEST(Endpoint, NonQUICDatagramsGoToTheQueueOnly) {
  auto e = listen();
  std::atomic<int> handled{0};
  auto s = serve(*e, [&](std::unique_ptr<base::Conn>) { ++handled; });
  auto u = stun::UDPSocket::Listen(0);
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE((*u)->WriteTo("!hello", local(*e)).ok());
  char buf[64];
  auto r = e->ReadNonQUIC(timeout(2s), buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(std::string(buf, r->first), "!hello");
  EXPECT_EQ(r->second, fmt::format("127.0.0.1:{}", (*u)->Port()));
  EXPECT_EQ(handled, 0);
  // An empty queue waits until the context ends.
  auto none = e->ReadNonQUIC(timeout(100ms), buf, sizeof buf);
  EXPECT_FALSE(none.ok());
}

TEST(Endpoint, BulkStreamSurvivesSprayedDatagrams) {
  auto srv = listen();
  auto cli = listen();
  const size_t total = 100u << 20;
  std::promise<std::string> digest;
  auto s = serve(*srv, [&](std::unique_ptr<base::Conn> c) {
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    c->SetReadDeadline(base::DeadlineIn(300s));
    for (;;) {
      auto r = c->Read(buf.data(), buf.size());
      if (!r.ok()) break;
      crypto_hash_sha256_update(&h, reinterpret_cast<unsigned char*>(buf.data()), *r);
      got += *r;
    }
    unsigned char out[32];
    crypto_hash_sha256_final(&h, out);
    (void)c->Write(fmt::format("{}", got));
    c->Close();
    digest.set_value(std::string(reinterpret_cast<char*>(out), 32));
  });
  std::atomic<bool> spraying{true};
  std::thread spray([&] {
    auto u = stun::UDPSocket::Listen(0);
    std::string d(1500, '\0');
    unsigned i = 0;
    while (spraying) {
      randombytes_buf(d.data(), d.size());
      d[0] = static_cast<char>(i);  // every first-byte kind in turn
      size_t len = (i % 3 == 0) ? 1400 : (i % 3 == 1 ? 30 : 1300);
      if (i % 17 == 0) len = 1499;
      (void)(*u)->WriteTo(std::string_view(d.data(), len), local(*srv));
      if (i % 64 == 0) {
        std::string big(1600, '\x21');
        (void)(*u)->WriteTo(big, local(*srv));
      }
      ++i;
      std::this_thread::sleep_for(200us);
    }
  });
  auto c = cli->Dial(timeout(5s), local(*srv));
  ASSERT_TRUE(c.ok()) << c.status().message();
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  std::vector<char> chunk(1 << 20);
  for (size_t sent = 0; sent < total; sent += chunk.size()) {
    randombytes_buf(chunk.data(), chunk.size());
    crypto_hash_sha256_update(&h, reinterpret_cast<unsigned char*>(chunk.data()), chunk.size());
    ASSERT_TRUE((*c)->Write(chunk.data(), chunk.size()).ok());
  }
  unsigned char want[32];
  crypto_hash_sha256_final(&h, want);
  // Closing sends the end of the stream after everything written, before the connection closes.
  (*c)->Close();
  auto fut = digest.get_future();
  ASSERT_EQ(fut.wait_for(300s), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::string(reinterpret_cast<char*>(want), 32));
  spraying = false;
  spray.join();
  Counters d = srv->Dropped();
  EXPECT_GT(d.NonQUICTooLong, 0u);
  EXPECT_GT(d.Rejected + d.UnknownShort + d.Refused, 0u);
  // Non-QUIC sprays that fit were queued (up to the cap) and the rest counted.
  EXPECT_GT(d.NonQUICQueueFull, 0u);
}

// Strangers cannot make an endpoint hold more than its caps: a new handshake beyond the
// connection cap or beyond a source's budget is dropped and leaves nothing behind.
TEST(Endpoint, CapsDropNewHandshakes) {
  Limits capped;
  capped.MaxConns = 2;
  auto srvE = Endpoint::Listen(0, capped);
  ASSERT_TRUE(srvE.ok());
  auto& srv = *srvE;
  auto cli = listen();
  auto s = serve(*srv, echo);
  std::vector<std::unique_ptr<base::Conn>> held;
  for (int i = 0; i < 2; ++i) {
    auto c = cli->Dial(timeout(5s), local(*srv));
    ASSERT_TRUE(c.ok()) << c.status().message();
    held.push_back(std::move(*c));
  }
  auto third = cli->Dial(timeout(600ms), local(*srv));
  EXPECT_FALSE(third.ok());
  EXPECT_EQ(srv->Connections(), 2);
  EXPECT_GT(srv->Dropped().Refused, 0u);
  // Once one goes, a new one gets in.
  held[0]->Close();
  for (int i = 0; i < 3000 && srv->Connections() > 1; ++i) std::this_thread::sleep_for(20ms);
  auto again = cli->Dial(timeout(5s), local(*srv));
  EXPECT_TRUE(again.ok()) << again.status().message();

  Limits stingy;
  stingy.HandshakesPerSec = 0.01;
  stingy.HandshakeBurst = 2;
  auto budgetE = Endpoint::Listen(0, stingy);
  ASSERT_TRUE(budgetE.ok());
  auto& budget = *budgetE;
  auto s2 = serve(*budget, echo);
  for (int i = 0; i < 2; ++i) {
    auto c = cli->Dial(timeout(5s), local(*budget));
    ASSERT_TRUE(c.ok());
    (*c)->Close();
  }
  EXPECT_FALSE(cli->Dial(timeout(600ms), local(*budget)).ok());
  EXPECT_GT(budget->Dropped().Refused, 0u);
}

TEST(StunAdapter, DiscoverOverTheEndpointAndTimeout) {
  stun::testing::Coturn a, b;
  ASSERT_EQ(a.Start(), "");
  ASSERT_EQ(b.Start(), "");
  auto e = listen();
  auto sock = e->StunSocket();
  stun::Result r = stun::Discover(*sock, {a.Addr(), b.Addr()}, 2s);
  EXPECT_TRUE(r.Agreed()) << (r.Errs.empty() ? "" : r.Errs[0].message());
  EXPECT_EQ(r.Addr.String(), local(*e));

  ASSERT_TRUE(sock->SetReadDeadline(base::DeadlineIn(100ms)).ok());
  char buf[64];
  auto rd = sock->ReadFrom(buf, sizeof buf);
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.status().message(), "read: i/o timeout");
  EXPECT_TRUE(rd.status().Is(base::ErrTimeout));
  ASSERT_TRUE(sock->SetReadDeadline(base::NoDeadline()).ok());
}

// ---- Punching ----

// A peer that answers probes: from each of its sockets it sends the given datagram to target
// every 50 ms until stopped.
struct Prober {
  std::vector<std::unique_ptr<stun::UDPSocket>> socks;
  std::atomic<bool> run{true};
  std::thread t;
  void start(const std::string& target, std::vector<std::string> datagrams) {
    t = std::thread([this, target, datagrams] {
      while (run) {
        for (size_t i = 0; i < socks.size(); ++i) (void)socks[i]->WriteTo(datagrams[i], target);
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Prober() {
    run = false;
    if (t.joinable()) t.join();
  }
  std::string addr(size_t i) const { return fmt::format("127.0.0.1:{}", socks[i]->Port()); }
};

TEST(Punch, ArgumentErrors) {
  auto e = listen();
  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "no address to punch to"},
           {{"[::1]:4000", "no-such-host.invalid:1", "not an address"}, "no candidate resolved"},
       }) {
    auto r = e->PunchAll(timeout(2s), c.candidates, 7);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.want);
    auto l = e->PunchLearn(timeout(2s), c.candidates, 7);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.status().message(), c.want);
  }
  EXPECT_EQ(Probe(0x01020304), std::string("!PNCH\x01\x02\x03\x04", 9));
}

TEST(Punch, TokenRulesCandidatesAndGrace) {
  auto e = listen();
  const uint32_t token = 0xA1B2C3D4;
  Prober p;
  for (int i = 0; i < 11; ++i) p.socks.push_back(std::move(stun::UDPSocket::Listen(0)).value());
  // 0..9: candidates; 0,1: right token; 2: another token; 3: a short probe; 8, 9: beyond the
  // first eight; 10: not a candidate, right token. 4..7 stay silent.
  std::vector<std::string> candidates;
  for (int i = 0; i < 10; ++i) candidates.push_back(p.addr(i));
  std::vector<std::string> dgs;
  for (int i = 0; i < 11; ++i) dgs.push_back(Probe(token));
  dgs[2] = Probe(token + 1);
  dgs[3] = "!PNCH";
  for (int i = 4; i < 8; ++i) dgs[i] = "";
  p.start(local(*e), dgs);

  auto all = e->PunchAll(timeout(5s), candidates, token);
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(*all, (std::vector<std::string>{p.addr(0), p.addr(1), p.addr(2), p.addr(3)}));

  auto learned = e->PunchLearn(timeout(5s), candidates, token);
  ASSERT_TRUE(learned.ok()) << learned.status().message();
  // Candidates first by rank, then everyone else (the two beyond the first eight count as
  // strangers) in byte order.
  std::vector<std::string> others = {p.addr(8), p.addr(9), p.addr(10)};
  std::sort(others.begin(), others.end());
  std::vector<std::string> want = {p.addr(0), p.addr(1)};
  want.insert(want.end(), others.begin(), others.end());
  EXPECT_EQ(*learned, want);

  auto first = e->Punch(timeout(5s), {p.addr(5), p.addr(1), p.addr(0)}, token);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, p.addr(1));
}

TEST(Punch, GraceEndsTheReadingAndLateRepliesAreNotListed) {
  auto e = listen();
  auto a = std::move(stun::UDPSocket::Listen(0)).value();
  auto b = std::move(stun::UDPSocket::Listen(0)).value();
  const std::string aa = fmt::format("127.0.0.1:{}", a->Port()), ba = fmt::format("127.0.0.1:{}", b->Port());
  // b answers only once the reading has ended: its late reply is not listed. That the grace, not
  // the window, ends the reading is told by the time it took.
  std::promise<void> ended;
  std::promise<std::chrono::steady_clock::time_point> answered;
  auto answeredAt = answered.get_future();
  std::thread t([&, returned = ended.get_future()] {
    std::this_thread::sleep_for(100ms);
    answered.set_value(std::chrono::steady_clock::now());
    (void)a->WriteTo(Probe(1), local(*e));
    (void)returned.wait_for(60s);
    (void)b->WriteTo(Probe(1), local(*e));
  });
  auto start = std::chrono::steady_clock::now();
  auto r = e->PunchAll(timeout(120s), {aa, ba}, 1);
  auto end = std::chrono::steady_clock::now();
  ended.set_value();
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<std::string>{aa});
  EXPECT_GE(end - start, 450ms);
  // The grace (400 ms) after the first answer ends the reading, not the 8 s window: counted from
  // a's answer, with room for a busy machine but well short of the window.
  const auto sinceAnswer = end - answeredAt.get();
  EXPECT_GE(sinceAnswer, punchGrace);
  EXPECT_LT(sinceAnswer, 4s) << "the reading outlasted its grace";
  // Our probes kept reaching the candidates meanwhile.
  a->SetReadDeadline(base::DeadlineIn(1s));
  char buf[16];
  auto got = a->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, got->first), Probe(1));
}

TEST(Punch, FailureTextsAfterTheWindow) {
  auto e = listen();
  auto silent = std::move(stun::UDPSocket::Listen(0)).value();
  const std::string addr = fmt::format("127.0.0.1:{}", silent->Port());
  auto start = std::chrono::steady_clock::now();
  auto [all, learn] = std::make_pair(
      std::async(std::launch::async, [&] { return e->PunchAll(timeout(20s), {addr, "[::1]:1"}, 9); }),
      std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        return std::string();
      }));
  auto r = all.get();
  learn.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "no probe came back from any of 1 candidate(s) in 8s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7900ms);
  // The caller's context ends the window earlier.
  auto l = e->PunchLearn(timeout(300ms), {addr}, 9);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.status().message(), "no probe with our token came back in 8s");
}

TEST(Punch, PunchAndDialBetweenTwoEndpoints) {
  auto a = listen();
  auto b = listen();
  auto s = serve(*b, echo);
  // b punches toward a at the same time, as after an introduction.
  auto bside = std::async(std::launch::async, [&] { return b->PunchAll(timeout(5s), {local(*a)}, 3); });
  auto c = a->PunchAndDial(timeout(5s), {local(*b)}, 3);
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE((*c)->Write("punched").ok());
  EXPECT_EQ(*base::ReadFull(**c, 7), "punched");
  auto br = bside.get();
  ASSERT_TRUE(br.ok());
  EXPECT_EQ(*br, std::vector<std::string>{local(*a)});
}

TEST(Punch, ReadersTakeTurns) {
  auto e = listen();
  ASSERT_TRUE(e->LockReader(timeout(1s)));
  // A second reader waits within its context and gives up.
  EXPECT_FALSE(e->LockReader(timeout(100ms)));
  e->UnlockReader();
  EXPECT_TRUE(e->LockReader(timeout(100ms)));
  e->UnlockReader();
}

}  // namespace
}  // namespace vexil::qtransport
