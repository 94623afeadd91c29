// Two libraries on loopback where one dials the other over QUIC: convergence through the dial
// policy's QUIC hook, the secure-wire admission inside QUIC streams, the dial race against real
// endpoints, and installing and withdrawing an endpoint.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "peersync/peersync.h"
#include "peersync/testutil_test.h"
#include "qtransport/install.h"
#include "qtransport/qtransport.h"
#include "repo/repo.h"
#include "repo/testutil_test.h"
#include "sync/client.h"
#include "sync/dial.h"
#include "sync/server.h"
#include "wire/wire.h"

namespace vexil {
namespace {

using namespace std::chrono_literals;
using repo::testing::DumpRows;
using repo::testing::KnowsPeer;
using repo::testing::TempDir;

std::unique_ptr<repo::Repo> NewLib(const std::string& dir, const std::string& name) {
  repo::Options o;
  o.commit_sync = "off";
  auto r = repo::Repo::Init(dir, "family-vault", name, o);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

std::string Catalog(repo::Repo& r) {
  return DumpRows(r, "SELECT hash, tag, deleted, quote(ts), quote(origin) FROM tags ORDER BY hash, tag") +
         DumpRows(r, "SELECT hash, key, quote(value), deleted FROM meta ORDER BY hash, key");
}

void Introduce(repo::Repo& r, repo::Repo& peer, int port) {
  repo::PeerInfo p;
  p.NodeID = peer.Config().NodeID;
  p.Name = peer.Config().NodeName;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.WireTls = 1;
  ASSERT_TRUE(r.RememberPeer(p).ok());
}

std::shared_ptr<qtransport::Endpoint> Listen() {
  auto e = qtransport::Endpoint::Listen(0);
  EXPECT_TRUE(e.ok()) << e.status().message();
  return std::shared_ptr<qtransport::Endpoint>(std::move(e).value());
}

// A library served on TCP and over a QUIC endpoint, hellos admitted for its known peers.
class Served {
 public:
  explicit Served(repo::Repo& r) {
    replica = peersync::testing::ServeLibrary(srv, r);
    srv.IsKnownPeer = [&r](const std::string& id) { return KnowsPeer(r, id); };
    EXPECT_TRUE(srv.Listen().ok());
    tcp = std::thread([this] { (void)srv.Serve(); });
    ep = Listen();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    stop = cancel;
    quic = std::thread([this, ctx = ctx] {
      auto acc = qtransport::Accepter(ep);
      (void)srv.ServeQUIC(ctx, *acc);
    });
  }
  ~Served() {
    stop();
    quic.join();
    srv.Close();
    tcp.join();
    ep->Close();
  }
  std::string QuicAddr() const { return fmt::format("127.0.0.1:{}", ep->Port()); }
  std::string TcpAddr() const { return fmt::format("127.0.0.1:{}", srv.Port); }

  std::shared_ptr<peersync::RepoReplica> replica;
  sync::Server srv;
  std::shared_ptr<qtransport::Endpoint> ep;
  std::function<void()> stop;
  std::thread tcp, quic;
};

class QuicSync : public ::testing::Test {
 protected:
  void SetUp() override { sync::dialtest::Reset(); }
  void TearDown() override {
    qtransport::Withdraw();
    sync::dialtest::SetClock(nullptr);
    sync::dialtest::Reset();
  }
  TempDir dir;
};

TEST_F(QuicSync, ConvergenceRunsOverQUIC) {
  auto a = NewLib(dir.Sub("a"), "a");
  auto b = NewLib(dir.Sub("b"), "b");
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(a->AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", fmt::format("t{}", i)}}).ok());
  }
  ASSERT_TRUE(b->AppendOp("meta_set", {{"hash", std::string(64, 'b')}, {"key", "k"}, {"value", "v"}}).ok());
  Served sa(*a);
  Introduce(*a, *b, 1);
  Introduce(*b, *a, sa.srv.Port);

  auto eb = Listen();
  qtransport::Install(eb);
  EXPECT_EQ(sync::QuicPort.Get(), eb->Port());
  sync::RememberQUIC(sa.TcpAddr(), {sa.QuicAddr()});

  auto [res, err] = peersync::ConvergeWithin(base::Context::Background(), *b, "127.0.0.1", sa.srv.Port, "");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(res.Converged);
  EXPECT_EQ(res.Received, 300);
  EXPECT_EQ(res.Sent, 1);
  EXPECT_EQ(Catalog(*a), Catalog(*b));
  auto [quic, tcp] = sync::TransportCounts();
  EXPECT_GE(quic, 1);
  EXPECT_EQ(tcp, 0);
  qtransport::Withdraw();
  eb->Close();
}

// Over QUIC as over TCP, a hello that names a known id is refused without the secure wire.
TEST_F(QuicSync, PlainWireInsideQUICGetsNoOperations) {
  auto a = NewLib(dir.Sub("a"), "a");
  auto b = NewLib(dir.Sub("b"), "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", "secret"}}).ok());
  Served sa(*a);
  Introduce(*a, *b, 1);
  auto eb = Listen();
  auto c = eb->Dial(base::Context::Background(), sa.QuicAddr());
  ASSERT_TRUE(c.ok()) << c.status().message();
  (*c)->SetDeadline(base::DeadlineIn(10s));
  wire::Conn wc(**c);
  ASSERT_TRUE(wc.WriteHandshake(sync::TopicInfohash(a->Config().Library), sync::makePeerID()).ok());
  ASSERT_TRUE(wc.ReadHandshake().ok());
  ASSERT_TRUE(wc.ExtHandshake({{"vexil_sync", 1}}).ok());
  int ext = 0;
  std::vector<std::string> kinds;
  for (int i = 0; i < 4; ++i) {
    auto m = wc.ReadExt();
    if (!m.ok()) break;
    if (m->ID == 0) {
      if (auto* mm = bencode::GetDict(m->Dict, "m")) ext = static_cast<int>(sync::DictInt(*mm, "vexil_sync"));
      sync::Identity id;
      id.NodeID = b->Config().NodeID;
      id.NodeName = "b";
      ASSERT_TRUE(wc.WriteExt(static_cast<uint8_t>(ext), sync::ClientHello(id)).ok());
      ASSERT_TRUE(wc.WriteExt(static_cast<uint8_t>(ext), {{"t", "vector"}, {"v", "{}"}}).ok());
      continue;
    }
    if (sync::DictText(m->Dict, "t") == "hello") continue;  // the server's own hello
    kinds.push_back(sync::DictText(m->Dict, "t") + ":" + sync::DictText(m->Dict, "error"));
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], "error:a hello needs the secure wire: this connection proved no node id");
  for (const std::string& k : kinds) EXPECT_EQ(k.find("ops"), std::string::npos) << k;
  eb->Close();
}

// The dial race with real endpoints: a TCP listener that accepts anything and a QUIC endpoint
// that serves streams.
TEST_F(QuicSync, DialRaceWithRealEndpoints) {
  base::FakeClock clock;
  sync::dialtest::SetClock(&clock);
  auto tcp = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  std::thread acceptor([&] {
    std::vector<std::unique_ptr<base::Conn>> keep;
    for (;;) {
      auto c = (*tcp)->Accept();
      if (!c.ok()) return;
      keep.push_back(std::move(*c));
    }
  });
  auto far = Listen();
  std::thread farServe([&] {
    (void)far->Serve(base::Context::Background(), [](std::unique_ptr<base::Conn> c) {
      char b;
      (void)c->Read(&b, 1);
    });
  });
  auto near = Listen();
  const int port = (*tcp)->Port();
  const std::string tcpAddr = fmt::format("127.0.0.1:{}", port);

  auto timed = [&](sync::Duration timeout) {
    auto start = std::chrono::steady_clock::now();
    auto c = sync::DialPeer("127.0.0.1", port, timeout);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return std::chrono::steady_clock::now() - start;
  };

  // No hook: TCP at once.
  EXPECT_LT(timed(2s), 250ms);
  EXPECT_EQ(sync::TransportCounts(), std::make_pair(int64_t{0}, int64_t{1}));

  qtransport::Install(near);
  // A live candidate: QUIC wins within its head start.
  sync::RememberQUIC(tcpAddr, {fmt::format("127.0.0.1:{}", far->Port())});
  EXPECT_LT(timed(2s), 300ms);
  EXPECT_EQ(sync::TransportCounts(), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(sync::dialtest::TcpDials(), 1);

  // A dead candidate: TCP starts after the head start and wins; from then on TCP starts at once.
  auto dead = Listen();
  const std::string deadAddr = fmt::format("127.0.0.1:{}", dead->Port());
  dead->Close();
  sync::RememberQUIC(tcpAddr, {deadAddr});
  auto first = timed(1s);
  EXPECT_GE(first, 300ms);
  EXPECT_LT(first, 900ms);
  EXPECT_LT(timed(1s), 250ms);
  clock.Advance(9min);
  EXPECT_LT(timed(1s), 250ms);
  clock.Advance(1min);
  EXPECT_GE(timed(1s), 300ms);  // the loss expired: the head start is back
  EXPECT_EQ(sync::TransportCounts().second, 5);
  // The dead candidate's failures are tallied as "quic" once their budget ends.
  std::this_thread::sleep_for(1200ms);
  bool tallied = false;
  for (const auto& s : sync::DialFailures()) tallied = tallied || (s.Op == "quic" && s.Peer == deadAddr && s.N >= 2);
  EXPECT_TRUE(tallied);

  // A QUIC win clears the loss at once.
  sync::RememberQUIC(tcpAddr, {deadAddr});
  (void)timed(1s);  // TCP wins again: the loss is noted anew
  EXPECT_EQ(sync::dialtest::HeadStartFor(tcpAddr), sync::Duration(0));
  sync::RememberQUIC(tcpAddr, {fmt::format("127.0.0.1:{}", far->Port())});
  (void)timed(2s);  // no head start, but QUIC can still win the race
  auto [q, t] = sync::TransportCounts();
  if (q == 3) {
    EXPECT_EQ(sync::dialtest::HeadStartFor(tcpAddr), sync::Duration(300ms));
  }

  qtransport::Withdraw();
  far->Close();
  farServe.join();
  (*tcp)->Close();
  acceptor.join();
}

// Destroying the sync server ends the QUIC streams it serves and waits for their threads, even
// while its QUIC serving still runs.
TEST_F(QuicSync, DestroyingTheServerEndsItsQUICStreams) {
  // The opening may take far longer than the hang guard below: the stream ends because it is told.
  sync::ConnLimits limits = sync::Limits();
  limits.FirstByte = 120s;
  limits.Opening = 120s;
  sync::synctest::SetConnLimits(limits);
  struct Restore {
    ~Restore() { sync::synctest::ResetConnLimits(); }
  } restore;
  auto srvEp = Listen();
  auto cliEp = Listen();
  auto srv = std::make_unique<sync::Server>();
  srv->Library = "x";
  auto acc = qtransport::Accepter(srvEp);
  std::thread serving([&] { (void)srv->ServeQUIC(base::Context::Background(), *acc); });
  auto c = cliEp->Dial(base::Context::Background(), fmt::format("127.0.0.1:{}", srvEp->Port()));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("x").ok());  // the server's routine now waits for the rest of the opening
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  srv.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "destroying the server waited for the opening";
  (*c)->SetReadDeadline(base::DeadlineIn(60s));
  char b;
  auto read = (*c)->Read(&b, 1);
  EXPECT_FALSE(read.ok());
  if (!read.ok()) {
    EXPECT_FALSE(read.status().Is(base::ErrTimeout)) << "the stream was left open";
  }
  srvEp->Close();  // ends the serving (which no longer touches the server)
  serving.join();
  cliEp->Close();
}

TEST_F(QuicSync, InstallWithdrawAndIntroductions) {
  qtransport::installtest::Reset();
  auto a = Listen();
  auto b = Listen();
  sync::Server srv;
  qtransport::Install(a, &srv);
  ASSERT_TRUE(srv.OnConnect);
  ASSERT_TRUE(sync::QuicDial.Get());
  ASSERT_TRUE(sync::ReachByPunch.Get());

  // An introduction: a punches toward b's address while b punches back; b's answering address
  // becomes a QUIC candidate of the introduced node.
  const std::string node(64, 'c');
  auto back = std::thread([&] {
    (void)b->PunchAll(base::Context::Background(), {fmt::format("127.0.0.1:{}", a->Port())}, 5);
  });
  sync::Introduction intro;
  intro.NodeID = node;
  intro.Addrs = {fmt::format("127.0.0.1:{}", b->Port()), "[::1]:9"};
  intro.Token = 5;
  ASSERT_TRUE(srv.OnConnect(intro).ok());
  back.join();
  EXPECT_EQ(qtransport::IntroducedCandidates(node), std::vector<std::string>{fmt::format("127.0.0.1:{}", b->Port())});
  {
    // The memory forgets after ten minutes.
    base::FakeClock clock(base::SystemClock().Now());
    qtransport::installtest::SetClock(&clock);
    clock.Advance(9min);
    EXPECT_EQ(qtransport::IntroducedCandidates(node).size(), 1u);
    clock.Advance(1min);
    EXPECT_TRUE(qtransport::IntroducedCandidates(node).empty());
    qtransport::installtest::SetClock(nullptr);
    // (The fake clock's entry is gone; the punch below remembers afresh.)
    auto again = std::thread([&] {
      (void)b->PunchAll(base::Context::Background(), {fmt::format("127.0.0.1:{}", a->Port())}, 5);
    });
    ASSERT_TRUE(srv.OnConnect(intro).ok());
    again.join();
  }

  // Reaching the node by punching: b probes toward a and serves QUIC.
  std::thread bServe([&] {
    (void)b->Serve(base::Context::Background(), [](std::unique_ptr<base::Conn> c) {
      char x;
      (void)c->Read(&x, 1);
    });
  });
  std::thread bProbe([&] {
    (void)b->PunchAll(base::Context::Background(), {fmt::format("127.0.0.1:{}", a->Port())}, 5);
  });
  auto reach = sync::ReachByPunch.Get();
  auto c = reach(node, 5s);
  EXPECT_TRUE(c.ok()) << c.status().message();
  bProbe.join();
  // Punches take turns: one runs, four wait, a sixth is dropped at once.
  {
    const std::string quiet(64, 'e');
    auto silent = Listen();
    sync::RememberNode("192.0.2.50:4000", quiet);
    sync::RememberQUIC("192.0.2.50:4000", {fmt::format("127.0.0.1:{}", silent->Port())});
    std::vector<std::future<std::string>> punches;
    for (int i = 0; i < 6; ++i) {
      punches.push_back(std::async(std::launch::async, [&] {
        auto r = reach(quiet, 300ms);
        return r.ok() ? std::string("ok") : r.status().message();
      }));
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> got;
    for (auto& f : punches) got.push_back(f.get());
    // The first punch runs to the end of its time; those waiting give up when theirs ends.
    EXPECT_EQ(std::count(got.begin(), got.end(), "too many punches waiting"), 1);
    EXPECT_EQ(got[0], "no probe came back from any of 1 candidate(s) in 8s");
    for (int i = 1; i < 6; ++i) EXPECT_NE(got[static_cast<size_t>(i)], "ok");
    silent->Close();
  }
  // A node nobody introduced and no memory names: nothing to punch to.
  auto none = reach(std::string(64, 'd'), 1s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "no address to punch to");

  qtransport::Withdraw();
  EXPECT_FALSE(sync::QuicDial.Get());
  EXPECT_FALSE(sync::ReachByPunch.Get());
  EXPECT_EQ(sync::QuicPort.Get(), 0);
  // What was handed out before stays safe after the endpoint closed.
  a->Close();
  EXPECT_FALSE(reach(node, 1s).ok());
  EXPECT_FALSE(srv.OnConnect(intro).ok());
  b->Close();
  bServe.join();
  if (c.ok()) (*c)->Close();
}

}  // namespace
}  // namespace vexil
