// Dial-back verdicts under an injected clock and dial, and the reverse keeper's targets.
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/net.h"
#include "sync/reach.h"
#include "sync/revkeep.h"

namespace vexil::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects log lines from several threads. The logger it hands out captures this, so a Log has to
// outlive every thread that may still write to it.
struct Log {
  std::mutex mu;
  std::vector<std::string> v;
  base::Logger Logger() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu);
      v.emplace_back(l);
    };
  }
  int Count(std::string_view needle) {
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    // Counts matching lines, not occurrences: a line that holds the needle twice adds one.
    for (const auto& l : v) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// As long as a hex-encoded 32-byte id; log lines show its first ten letters, which is why the
// tests look for "aaaaaaaaaa".
const std::string kNode = std::string(64, 'a');

// A table of verdicts: a fake dial whose answer the test sets, a clock the test moves.
struct Fixture {
  std::shared_ptr<Reachability> rb = std::make_shared<Reachability>();
  // A plain field that probe threads read through the Now hook, so a test may move it only while
  // no probe runs.
  Clock::time_point now = Clock::now();
  std::atomic<bool> dialable{false};
  std::atomic<int> dials{0};
  Log log;
  Fixture() {
    rb->Now = [this] { return now; };
    // The probe thread calls this hook, hence the atomic counter and answer. It captures the
    // fixture, so probes must be drained before the fixture goes away.
    rb->Dial = [this](const std::string&, int, std::chrono::nanoseconds) {
      ++dials;
      return dialable ? base::Status() : base::Error("connection refused");
    };
    rb->Log = log.Logger();
  }
  HelloInfo Hello(const std::string& host = "10.0.0.5", int port = 27930) {
    HelloInfo h;
    h.NodeID = kNode;
    h.Addr = host;
    h.AddrPort = port;
    return h;
  }
  // Waits for the probe, so the verdict, the dial count and the log can be checked right after the
  // call. Tests that look at a running probe call rb->Note directly.
  void Note(const HelloInfo& h) {
    rb->Note(h);
    rb->Drain();
  }
};

TEST(Reachback, FirstHelloHasNoVerdictAndAFailedProbeWantsAChannel) {
  Fixture f;
  // The first hello's answer is asked for before its probe ends.
  f.rb->Dial = [&](const std::string&, int, std::chrono::nanoseconds) {
    // Holds the probe open long enough for the WantsReverse call below to come first; with an
    // instant answer the verdict could already be known.
    std::this_thread::sleep_for(50ms);
    return base::Error("connection refused");
  };
  f.rb->Note(f.Hello());
  EXPECT_FALSE(f.rb->WantsReverse(kNode).Known);
  f.rb->Drain();
  auto v = f.rb->WantsReverse(kNode);
  EXPECT_TRUE(v.Known);
  EXPECT_TRUE(v.Want);
  EXPECT_EQ(f.log.Count("reachback: cannot dial aaaaaaaaaa\u2026 at 10.0.0.5:27930 (connection refused) \u2014 it needs a "
                        "reverse channel"),
            1);
  EXPECT_EQ(f.rb->Verdicts(), (std::map<std::string, bool>{{kNode, false}}));
}

TEST(Reachback, LifetimesAndMovesAtTheirBoundaries) {
  struct Case {
    bool dialable;
    std::chrono::seconds life;
  };
  // Each lifetime is tried with the outcome it belongs to: 600 s after a successful dial, 120 s
  // after a failed one.
  for (Case c : {Case{true, 600s}, Case{false, 120s}}) {
    Fixture f;
    f.dialable = c.dialable;
    f.Note(f.Hello());
    ASSERT_EQ(f.dials, 1);
    f.now += c.life - 1ms;
    f.Note(f.Hello());
    EXPECT_EQ(f.dials, 1) << "probed again before the verdict's lifetime ended";
    // The age is now exactly the lifetime, and the freshness check uses a strict less-than, so
    // this hello must start the second dial.
    f.now += 1ms;
    f.Note(f.Hello());
    EXPECT_EQ(f.dials, 2) << "not probed again once the lifetime ended";
    // A moved address forgets the verdict and probes at once.
    f.Note(f.Hello("10.0.0.6"));
    EXPECT_EQ(f.dials, 3);
    // The clock has not moved since the last probe, so only the changed port can cause this dial:
    // host and port each count as a move.
    f.Note(f.Hello("10.0.0.6", 27931));
    EXPECT_EQ(f.dials, 4);
    EXPECT_EQ(f.rb->WantsReverse(kNode).Want, !c.dialable);
  }
}

TEST(Reachback, AVerdictChangeIsLoggedAndTheOldVerdictHoldsWhileProbing) {
  Fixture f;
  f.Note(f.Hello());
  f.dialable = true;
  // The first verdict was a failure, so 120 s is just enough to make it stale.
  f.now += 120s;
  std::atomic<bool> release{false};
  f.rb->Dial = [&](const std::string&, int, std::chrono::nanoseconds) {
    while (!release) std::this_thread::sleep_for(1ms);
    return base::Status();
  };
  // Returns while the probe is held by release. The entry keeps known and ok from the failed dial,
  // because a refresh at the same address does not clear them.
  f.rb->Note(f.Hello());
  EXPECT_TRUE(f.rb->WantsReverse(kNode).Want) << "the old verdict stays in force while the new probe runs";
  release = true;
  f.rb->Drain();
  EXPECT_FALSE(f.rb->WantsReverse(kNode).Want);
  EXPECT_EQ(f.log.Count("reachback: aaaaaaaaaa\u2026 is dialable at 10.0.0.5:27930"), 1);
  // The same verdict again logs nothing.
  f.now += 600s;
  // The success has reached its 600 s lifetime, so this hello does probe again; the unchanged
  // result is what keeps the log count at one.
  f.Note(f.Hello());
  EXPECT_EQ(f.log.Count("is dialable"), 1);
}

TEST(Reachback, CandidateOrderAndNoAddress) {
  Fixture f;
  f.rb->Address = [](const std::string&) { return std::make_pair(std::string("192.168.1.9"), 4000); };
  HelloInfo h;
  h.NodeID = kNode;
  h.Host = "198.51.100.7";
  h.Port = 27930;
  h.ListenPort = 27940;
  // With no Addr in the hello, the hook wins over Host even though Host has a usable port.
  EXPECT_EQ(f.rb->candidate(h), std::make_pair(std::string("192.168.1.9"), 4000));
  h.Addr = "203.0.113.1";
  h.AddrPort = 0;
  EXPECT_EQ(f.rb->candidate(h), std::make_pair(std::string("192.168.1.9"), 4000)) << "an advertised host without a port";
  h.AddrPort = 5000;
  EXPECT_EQ(f.rb->candidate(h), std::make_pair(std::string("203.0.113.1"), 5000));
  f.rb->Address = nullptr;
  h.Addr.clear();
  EXPECT_EQ(f.rb->candidate(h), std::make_pair(std::string("198.51.100.7"), 27930));
  h.Port = 0;
  EXPECT_EQ(f.rb->candidate(h), std::make_pair(std::string("198.51.100.7"), 27940));
  h.ListenPort = 0;
  EXPECT_EQ(f.rb->candidate(h), std::make_pair(std::string(), 0));

  // No address anywhere: not dialable at once, logged once, no probe.
  HelloInfo bare;
  bare.NodeID = kNode;
  f.Note(bare);
  // The first bare hello left a known failure, so this one refreshes its time without logging
  // again.
  f.Note(bare);
  EXPECT_EQ(f.dials, 0);
  EXPECT_TRUE(f.rb->WantsReverse(kNode).Want);
  EXPECT_EQ(f.log.Count("reachback: aaaaaaaaaa\u2026 named no address to dial back"), 1);
  // An empty node id is ignored.
  HelloInfo anon;
  f.Note(anon);
  EXPECT_EQ(f.rb->Verdicts().size(), 1u);
}

TEST(Reachback, ALaterHelloWithoutAddressKeepsTheKnownOne) {
  Fixture f;
  f.Note(f.Hello());
  // One second past the failure lifetime. Within it, the bare hello would have counted as fresh
  // and no second dial would follow.
  f.now += 121s;
  HelloInfo bare;
  bare.NodeID = kNode;
  f.Note(bare);
  EXPECT_EQ(f.dials, 2) << "the stored address was probed again";
}

// ---- The keeper ----

// A port nothing listens on.
int deadPort() {
  // Port 0 lets the system pick a free port; it is read before the listener closes, so later dials
  // there should find nobody.
  auto l = base::ListenTCP("127.0.0.1:0");
  int p = (*l)->Port();
  (void)(*l)->Close();
  return p;
}

struct KeeperFixture {
  Log log;  // outlives the keeper, whose threads log until it is destroyed
  Keeper k;
  KeeperFixture() {
    k.Log = log.Logger();
    k.Library = "lib";
    // Only kNode passes as a peer, which lets the tests tell its requests from those of a
    // stranger.
    k.IsKnownPeer = [](const std::string& id) { return id == kNode; };
    k.Times.backoff = 10s;  // one attempt per target is enough here
  }
};

TEST(Keeper, CapPinsAndOrder) {
  KeeperFixture f;
  const int port = deadPort();
  // Asks for one channel more than the cap: addresses 1 to 32 are taken and the 33rd is refused
  // with a log line.
  for (int i = 1; i <= 33; ++i) f.k.Apply("127.0.0." + std::to_string(i), port, 1, kNode);
  EXPECT_EQ(f.k.Targets().size(), 32u);
  EXPECT_EQ(f.log.Count(fmt::format("reverse: at the 32-channel cap, not opening one to 127.0.0.33:{}", port)), 1);
  f.k.Want("127.0.0.33", port, true);
  EXPECT_EQ(f.k.Targets().size(), 33u) << "a pinned target is added beyond the cap";
  EXPECT_EQ(f.log.Count(fmt::format("reverse: keeping a channel to 127.0.0.33:{} (--reverse-to)", port)), 1);
  // One line for each of the 32 accepted requests; neither the refused one nor the pinned target
  // adds to it.
  EXPECT_EQ(f.log.Count("(it says it cannot dial us)"), 32);
  f.k.Close();
  EXPECT_TRUE(f.k.Targets().empty());
}

TEST(Keeper, UnwantPinnedAndApply) {
  KeeperFixture f;
  const int port = deadPort();
  f.k.Want("10.0.0.2", port, true);
  f.k.Apply("10.0.0.1", port, 1, kNode);
  f.k.Want("::1", port, false, kNode);
  EXPECT_EQ(f.k.Targets(), (std::vector<std::string>{fmt::format("10.0.0.1:{}", port),
                                                      fmt::format("10.0.0.2:{} (pinned)", port),
                                                      fmt::format("[::1]:{}", port)}));
  // Neither an Unwant nor a 0 from a known peer may remove a pinned target.
  f.k.Unwant("10.0.0.2", port);
  f.k.Apply("10.0.0.2", port, 0, kNode);
  EXPECT_EQ(f.k.Targets().size(), 3u) << "a pinned target was dropped";
  // Pinning an existing unpinned target.
  f.k.Want("10.0.0.1", port, true);
  // The same 0 would drop an unpinned target, so the unchanged count shows that the pin took hold.
  f.k.Apply("10.0.0.1", port, 0, kNode);
  EXPECT_EQ(f.k.Targets().size(), 3u);
  // Revwant from a node that is no known peer, or from nobody, changes nothing; other values neither.
  const std::string stranger(64, 'b');
  f.k.Apply("10.0.0.9", port, 1, stranger);
  f.k.Apply("10.0.0.9", port, 1, "");
  f.k.Apply("[::1]", port, 0, stranger);
  f.k.Apply("::1", port, 2, kNode);
  f.k.Apply("::1", port, -1, kNode);
  EXPECT_EQ(f.k.Targets().size(), 3u);
  // The unpinned ::1 goes once the known peer sends 0, leaving the two pinned targets.
  f.k.Apply("::1", port, 0, kNode);
  EXPECT_EQ(f.k.Targets().size(), 2u);
  EXPECT_EQ(f.log.Count(fmt::format("reverse: dropped the channel to [::1]:{} (it can dial us now)", port)), 1);
  // Empty hosts and ports do nothing.
  f.k.Want("", port, true);
  f.k.Want("10.0.0.3", 0, true);
  EXPECT_EQ(f.k.Targets().size(), 2u);
}

TEST(Keeper, APinnedTargetWithNoKnownPeerWaits) {
  KeeperFixture f;
  f.k.Times.backoff = 20ms;
  std::atomic<int> asked{0};
  f.k.PeerAt = [&](const std::string&, int) {
    ++asked;
    return std::string();
  };
  f.k.Want("127.0.0.1", deadPort(), true);
  // Polls for up to about 60 s but stops at the second lookup, which shows that the keeper asks
  // again after its 20 ms backoff instead of giving up.
  for (int i = 0; i < 6000 && asked < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(asked, 2);
  EXPECT_GE(f.log.Count("no known peer of this library is recorded there"), 1);
  // Closed here because asked is declared after the fixture and so is destroyed first, while the
  // PeerAt hook still refers to it.
  f.k.Close();
}

}  // namespace
}  // namespace vexil::sync
