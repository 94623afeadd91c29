// The dial policy: transport memories, the QUIC head start and its losses, punch cool-down, bulk
// candidate rotation, races decided by hooks, and the failed-dial table.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/net.h"
#include "sync/dial.h"

namespace vexil::sync {
namespace {

using namespace std::chrono_literals;

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialtest::Reset();
    dialtest::SetClock(&clock);
  }
  void TearDown() override { dialtest::Reset(); }
  base::FakeClock clock;
};

// A loopback listener that accepts and keeps connections until it is destroyed.
class Sink {
 public:
  Sink() {
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = std::move(l).value();
    th_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        accepted++;
        kept_.push_back(std::move(c).value());
      }
    });
  }
  ~Sink() {
    l_->Close();
    th_.join();
  }
  int Port() const { return l_->Port(); }
  std::string Addr() const { return base::JoinHostPort("127.0.0.1", Port()); }
  std::atomic<int> accepted{0};

 private:
  std::unique_ptr<base::Listener> l_;
  std::vector<std::unique_ptr<base::Conn>> kept_;
  std::thread th_;
};

int ClosedPort() {
  auto l = base::ListenTCP("127.0.0.1:0");
  int p = (*l)->Port();
  (*l)->Close();
  return p;
}

TEST_F(DialTest, FailedDialTable) {
  DialFailed("sync", "h:1", base::OkStatus());
  EXPECT_TRUE(DialFailures().empty());
  DialFailed("sync", "h:1", base::Error("first"));
  DialFailed("sync", "h:1", base::Error("second"));
  DialFailed("push", "h:1", base::Error("other"));
  auto t = DialFailures();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Op, "sync");
  EXPECT_EQ(t[0].Peer, "h:1");
  EXPECT_EQ(t[0].N, 2);
  EXPECT_EQ(t[0].Err, "second");
  EXPECT_EQ(t[1].Op, "push");
  EXPECT_EQ(t[1].N, 1);
}

TEST_F(DialTest, Memories) {
  RememberNode("", "n");
  RememberNode("a:1", "");
  EXPECT_EQ(NodeFor("a:1"), "");
  RememberNode("a:1", "n1");
  RememberNode("a:1", "n2");
  EXPECT_EQ(NodeFor("a:1"), "n2");

  RememberQUIC("a:1", {"", "q:1", "", "q:2"});
  EXPECT_EQ(QUICFor("a:1"), (std::vector<std::string>{"q:1", "q:2"}));
  RememberQUIC("a:1", {"", ""});
  EXPECT_TRUE(QUICFor("a:1").empty());

  EXPECT_EQ(PortsFor("a:1"), 1);
  RememberPorts("a:1", 3);
  EXPECT_EQ(PortsFor("a:1"), 3);
  RememberPorts("a:1", 1);
  EXPECT_EQ(PortsFor("a:1"), 1);
}

TEST_F(DialTest, HeadStartAfterQuicLosses) {
  EXPECT_EQ(dialtest::HeadStartFor("a:1"), kQuicHeadStart);
  dialtest::NoteRace("a:1", false);  // TCP beat QUIC
  EXPECT_EQ(dialtest::HeadStartFor("a:1"), Duration::zero());
  clock.Advance(9min);
  dialtest::NoteRace("a:1", false);  // keeps the first time
  clock.Advance(1min);
  EXPECT_EQ(dialtest::HeadStartFor("a:1"), kQuicHeadStart);  // expired and removed
  dialtest::NoteRace("a:1", false);
  EXPECT_EQ(dialtest::HeadStartFor("a:1"), Duration::zero());
  dialtest::NoteRace("a:1", true);  // a QUIC win restores it at once
  EXPECT_EQ(dialtest::HeadStartFor("a:1"), kQuicHeadStart);
}

TEST_F(DialTest, PunchCooldown) {
  EXPECT_TRUE(dialtest::PunchAllowed("n"));
  clock.Advance(119s);
  EXPECT_FALSE(dialtest::PunchAllowed("n"));
  EXPECT_TRUE(dialtest::PunchAllowed("m"));
  clock.Advance(1s);
  EXPECT_TRUE(dialtest::PunchAllowed("n"));
  EXPECT_FALSE(dialtest::PunchAllowed("n"));
}

TEST_F(DialTest, BulkCandidatesRotateOverThePorts) {
  RememberQUIC("a:1", {"10.0.0.9:4000", "q:7"});
  EXPECT_EQ(dialtest::BulkCandidates("a:1"), (std::vector<std::string>{"10.0.0.9:4000", "q:7"}));
  RememberPorts("a:1", 3);
  std::vector<std::string> firsts;
  for (int i = 0; i < 4; ++i) {
    auto c = dialtest::BulkCandidates("a:1");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1], "10.0.0.9:4000");
    firsts.push_back(c[0]);
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{"10.0.0.9:4000", "10.0.0.9:4001", "10.0.0.9:4002", "10.0.0.9:4000"}));
}

TEST_F(DialTest, BulkDialWithOwnHookButNoCandidatesRacesTcpAtOnceThenDialsOnce) {
  std::atomic<int> ownCalls{0};
  QuicDialOwn.Set([&ownCalls](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<base::Conn>> {
    ++ownCalls;
    return base::Error("quic refused");
  });
  // A live peer: the race's TCP side, started at once, wins; no QUIC loss is noted.
  Sink s;
  auto c = DialPeerBulk("127.0.0.1", s.Port(), 5s);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(dialtest::TcpDials(), 1);
  EXPECT_EQ(TransportCounts(), (std::pair<int64_t, int64_t>{0, 1}));
  EXPECT_EQ(dialtest::HeadStartFor(s.Addr()), kQuicHeadStart);

  // A dead one: the race's TCP dial, then one more plain dial.
  auto dead = DialPeerBulk("127.0.0.1", ClosedPort(), 5s);
  EXPECT_FALSE(dead.ok());
  EXPECT_EQ(dialtest::TcpDials(), 3);
  EXPECT_EQ(ownCalls, 0);  // no candidate to try

  // With a candidate the hook is tried; its failure is recorded, TCP still answers.
  RememberQUIC(s.Addr(), {"127.0.0.1:1"});
  auto raced = DialPeerBulk("127.0.0.1", s.Port(), 5s);
  ASSERT_TRUE(raced.ok()) << raced.status().message();
  EXPECT_EQ(ownCalls, 1);
  bool recorded = false;
  for (const auto& f : DialFailures()) recorded |= f.Op == "quic" && f.Peer == "127.0.0.1:1";
  EXPECT_TRUE(recorded);
}

TEST_F(DialTest, WithoutHooksEveryDialIsTcp) {
  Sink s;
  auto c = DialPeer("127.0.0.1", s.Port(), 5s);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(TransportCounts(), std::make_pair(int64_t{0}, int64_t{1}));
  // Remembered candidates change nothing while no QUIC hook is set.
  RememberQUIC(s.Addr(), {"127.0.0.1:1"});
  ASSERT_TRUE(DialPeer("127.0.0.1", s.Port(), 5s).ok());
  EXPECT_EQ(TransportCounts(), std::make_pair(int64_t{0}, int64_t{2}));
  EXPECT_EQ(dialtest::HeadStartFor(s.Addr()), kQuicHeadStart);  // nothing noted
}

TEST_F(DialTest, RaceWonByQuicOrByTcp) {
  Sink tcp, quic;
  std::atomic<int> asked{0};
  std::vector<std::string> seen;
  std::mutex mu;
  QuicDial.Set([&](const base::Context& ctx, const std::string& cand) -> base::Result<std::unique_ptr<base::Conn>> {
    asked++;
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(cand);
    }
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (cand == "bad:1") return base::Error("unreachable");
    return base::DialTCP(quic.Addr(), 2s);
  });
  RememberQUIC(tcp.Addr(), {"bad:1", "good:2"});
  auto c = DialPeer("127.0.0.1", tcp.Port(), 5s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(TransportCounts().first, 1);
  EXPECT_EQ(asked.load(), 2);
  bool quicFailRecorded = false;
  for (const auto& s : DialFailures()) quicFailRecorded |= (s.Op == "quic" && s.Peer == "bad:1");
  EXPECT_TRUE(quicFailRecorded);

  // Every candidate fails: TCP wins after the head start and the loss is noted.
  RememberQUIC(tcp.Addr(), {"bad:1"});
  auto d = DialPeer("127.0.0.1", tcp.Port(), 5s);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(TransportCounts(), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(dialtest::HeadStartFor(tcp.Addr()), Duration::zero());
}

TEST_F(DialTest, PunchFallbackOnlyWhereAllowed) {
  Sink target;
  int dead = ClosedPort();
  std::string deadAddr = base::JoinHostPort("127.0.0.1", dead);
  std::atomic<int> punches{0};
  ReachByPunch.Set([&](const std::string& node, Duration) -> base::Result<std::unique_ptr<base::Conn>> {
    punches++;
    EXPECT_EQ(node, "node-x");
    return base::DialTCP(target.Addr(), 2s);
  });
  // No node remembered for the address: no punch.
  EXPECT_FALSE(DialPeer("127.0.0.1", dead, 2s).ok());
  EXPECT_EQ(punches.load(), 0);

  RememberNode(deadAddr, "node-x");
  auto c = DialPeer("127.0.0.1", dead, 2s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(punches.load(), 1);
  EXPECT_EQ(TransportCounts().first, 1);  // a punched connection counts as QUIC

  // Within the cool-down the node is not punched again, and the TCP error is returned.
  auto again = DialPeer("127.0.0.1", dead, 2s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(punches.load(), 1);

  // The dial without punching never punches.
  clock.Advance(PunchCooldown);
  EXPECT_FALSE(dialNoPunch("127.0.0.1", dead, 2s).ok());
  EXPECT_EQ(punches.load(), 1);
}

}  // namespace
}  // namespace vexil::sync
