/*
 * Checks the memory of failed peers and the refresh of recorded holdings, with a fake clock, a
 * scripted fetch and a fake reverse hub in place of real peers. A refresh test sets the
 * environment, installs a fetch and calls refreshPossession, then reads the outcome from the
 * peer_blobs rows and the collected log lines. Fetches may run beside the test's own thread, so
 * what they share with it is atomic or held under a mutex. The clock, failure memory, fetch and
 * hub are process-wide, so a test that changes one has to put it back.
 */
#include "lake/sql/peerhealth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "lake/envfake_test.h"
#include "lake/fetch/fetch.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using namespace std::chrono_literals;

// A 64-character id or hash of one repeated character. These sort by that character, so expected
// lists can be written in the order rows() returns them.
std::string H(char c) { return std::string(64, c); }

// NodeID and the names are the same text, so a failure noted under "b" applies to the participant
// built for "b".
participant peerExec(const std::string& id) {
  participant p;
  p.name = id;
  repo::PeerInfo info;
  info.NodeID = id;
  info.Name = id;
  p.peer = info;
  return p;
}

// Time moves only through Advance, so the 60 s cooldown is tested on both sides of its end: at 59
// s b still goes last, at 61 s it has its place back.
TEST(PeerHealthTest, CoolingPeersGoLastForAMinute) {
  base::FakeClock clock;
  SetScatterClock(&clock);
  resetPeerFailures();
  participant self;
  self.self = true;
  self.name = "local";
  participant b = peerExec("b"), c = peerExec("c"), d = peerExec("d");

  notePeerTransportFailure("b");
  notePeerTransportFailure("");  // nothing for an empty id
  clock.Advance(59s);
  std::vector<participant*> got = liveFirst({&b, &self, &c});
  // self and c keep their given order; only b moves behind them.
  EXPECT_EQ(got, (std::vector<participant*>{&self, &c, &b}));
  clock.Advance(2s);  // 61 s: back in place, and forgotten
  EXPECT_EQ(liveFirst({&b, &self, &c}), (std::vector<participant*>{&b, &self, &c}));
  EXPECT_FALSE(peerRecentlyFailed("b"));

  // Every holder cooling keeps the given order; a success clears a failure at once.
  notePeerTransportFailure("c");
  notePeerTransportFailure("d");
  EXPECT_EQ(liveFirst({&d, &c}), (std::vector<participant*>{&d, &c}));
  notePeerAlive("d");
  // c is still cooling from the same instant, so d now overtakes it although c was given first.
  EXPECT_EQ(liveFirst({&c, &d}), (std::vector<participant*>{&d, &c}));
  resetPeerFailures();
  // The clock is a local of this test, so the process-wide pointer to it has to go before the test
  // returns.
  SetScatterClock(nullptr);
}

// A library with two known peers, b and c, whose holdings start out empty. Nothing is dialled as
// long as a test installs its own fetch before it refreshes.
class RefreshTest : public testing::LakeLib {
 protected:
  void SetUp() override {
    LakeLib::SetUp();
    SetEnvLookup(testing::EnvFrom(env_, &mu_));
    for (const char* id : {"b", "c"}) {
      repo::PeerInfo p;
      // The node id is the letter 64 times while Name is the single letter: rows are looked up by
      // the id, log lines and the fakes tell peers apart by the name.
      p.NodeID = std::string(64, id[0]);
      p.Name = id;
      p.Host = "127.0.0.1";
      p.Port = 1;
      peers_.push_back(p);
    }
    env.Log = [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    };
  }
  void TearDown() override {
    // The installed fetches capture locals of the test body by reference, and those are gone by
    // now, so the fetch is removed before the rest is torn down.
    SetPossessionFetch(nullptr);
    LakeLib::TearDown();
  }
  std::vector<std::string> rows(const std::string& node) {
    std::vector<std::string> out;
    auto lease = r_->DB().Acquire();
    auto st = (*lease)->Query("SELECT hash FROM peer_blobs WHERE node_id = ? ORDER BY hash", node);
    (void)st->ForEachRow([&](const auto& row) { out.push_back(row.Text(0)); });
    return out;
  }
  // A change made in the middle of a test counts from the next refreshPossession call, which reads
  // the settings anew.
  void setEnv(const std::string& k, const std::string& v) {
    std::lock_guard<std::mutex> l(mu_);
    env_[k] = v;
  }
  // Returns a copy taken under the lock, so a test can sort it without touching what the log
  // callback appends to.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Guards env_ and lines_.
  std::mutex mu_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> lines_;
  std::vector<repo::PeerInfo> peers_;
  ScatterEnv env;
};

TEST_F(RefreshTest, StaleHoldingsAreRefreshedAndFreshOnesAreNot) {
  std::atomic<int> asked{0};
  SetPossessionFetch([&](const ScatterEnv&, repo::Repo&, const repo::PeerInfo& p,
                         const base::Context&) -> base::Result<possessionAnswer> {
    asked++;
    if (p.Name == "c") return base::Status::Error("connection refused");
    return possessionAnswer{{H('1'), H('2')}, false};
  });
  refreshPossession(env, *r_, peers_);
  // Neither peer has recorded holdings yet, so both count as stale.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(rows(peers_[0].NodeID), (std::vector<std::string>{H('1'), H('2')}));
  EXPECT_TRUE(rows(peers_[1].NodeID).empty());
  auto ls = lines();
  // The two refreshes may finish in either order, so the lines are sorted before they are
  // compared.
  std::sort(ls.begin(), ls.end());
  EXPECT_EQ(ls, (std::vector<std::string>{"sync b: 2 blob(s) advertised",
                                          "sync c failed on every known address: connection refused — "
                                          "assigning nothing there"}));

  // b's holdings are seconds old: only c (with none) is asked again; with a TTL of 0, both.
  asked = 0;
  refreshPossession(env, *r_, peers_);
  EXPECT_EQ(asked.load(), 1);
  setEnv("VEXIL_REFRESH_TTL", "0");
  asked = 0;
  refreshPossession(env, *r_, peers_);
  EXPECT_EQ(asked.load(), 2);

  // An unchanged list leaves the rows as they are.
  SetPossessionFetch([&](const ScatterEnv&, repo::Repo&, const repo::PeerInfo&,
                         const base::Context&) -> base::Result<possessionAnswer> {
    return possessionAnswer{{}, true};
  });
  // The TTL is still 0, so b is asked again. Its answer has an empty list with same set, which
  // must not be stored as "holds nothing": the two rows from before stay.
  refreshPossession(env, *r_, {peers_[0]});
  EXPECT_EQ(rows(peers_[0].NodeID).size(), 2u);
}

// A hub holding reverse channels of some peers, answering their blob lists over them.
class ListingHub : public ReverseFetcher {
 public:
  // Filled before the refresh starts and only read after that, so it needs no lock; asked is
  // written during the refresh and is kept under mu.
  std::map<std::string, base::Result<std::vector<std::string>>> lists;  // node id -> answer
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> asked;
  std::mutex mu;
  // A peer whose stored answer is an error still has a channel: that is how a failed listing is
  // told from a missing channel.
  bool Has(const std::string& id) override { return lists.count(id) > 0; }
  base::Status FetchReverse(const std::string&, const std::string&, const std::string&,
                            std::chrono::nanoseconds) override {
    return base::Status::Error("no fetches here");
  }
  base::Result<std::vector<std::string>> BlobsReverse(const std::string& id, std::chrono::nanoseconds t) override {
    std::lock_guard<std::mutex> l(mu);
    asked.emplace_back(id, t);
    // Throws for an id without an entry, so a caller has to ask Has first.
    return lists.at(id);
  }
  base::Result<sync::QueryOutcome> QueryReverse(const std::string&, const std::string&,
                                                const std::vector<sync::ViewSpec>&, const std::string&,
                                                std::chrono::nanoseconds, int) override {
    return base::Status::Error("no queries here");
  }
  int64_t EstimateReverse(const std::string&, const std::string&, int64_t, int64_t,
                          std::chrono::nanoseconds) override {
    return 0;
  }
};

TEST_F(RefreshTest, PeersWithAReverseChannelListTheirBlobsOverIt) {
  // Without this, the holdings stored for d below would be fresh and d would not be asked at all.
  setEnv("VEXIL_REFRESH_TTL", "0");
  resetPeerFailures();
  repo::PeerInfo d = peers_[0];
  d.NodeID = std::string(64, 'd');
  d.Name = "d";
  auto hub = std::make_shared<ListingHub>();
  hub->lists.emplace(peers_[0].NodeID, std::vector<std::string>{H('4'), H('5')});
  hub->lists.emplace(d.NodeID, base::Status::Error("reverse request to dddddddddd timed out"));
  Reverse.Set(hub);
  std::vector<std::string> dialled;
  std::mutex dmu;
  SetPossessionFetch([&](const ScatterEnv&, repo::Repo&, const repo::PeerInfo& p,
                         const base::Context&) -> base::Result<possessionAnswer> {
    std::lock_guard<std::mutex> l(dmu);
    dialled.push_back(p.Name);
    return possessionAnswer{{H('6')}, false};
  });
  // A failure for the answer over the channel to clear, and below it an old holding of d that a
  // failed listing must leave alone.
  notePeerTransportFailure(peers_[0].NodeID);
  ASSERT_TRUE(r_->StorePeerBlobs(d.NodeID, {H('7')}).ok());

  refreshPossession(env, *r_, {peers_[0], peers_[1], d});
  // Takes the hub out of the process-wide slot; the test's own pointer keeps it alive for the
  // checks that follow.
  Reverse.Reset();

  // b and d are asked over their channels, within 15 s each; only c is dialled.
  std::sort(hub->asked.begin(), hub->asked.end());
  EXPECT_EQ(hub->asked, (std::vector<std::pair<std::string, std::chrono::nanoseconds>>{
                            {peers_[0].NodeID, 15s}, {d.NodeID, 15s}}));
  EXPECT_EQ(dialled, std::vector<std::string>{"c"});
  EXPECT_EQ(rows(peers_[0].NodeID), (std::vector<std::string>{H('4'), H('5')}));
  EXPECT_EQ(rows(peers_[1].NodeID), std::vector<std::string>{H('6')});
  EXPECT_EQ(rows(d.NodeID), std::vector<std::string>{H('7')}) << "a failed listing keeps the old rows";
  EXPECT_FALSE(peerRecentlyFailed(peers_[0].NodeID)) << "an answer over the channel is a sign of life";
  auto ls = lines();
  std::sort(ls.begin(), ls.end());
  // The first word tells which way a list came: "reverse" over the channel, "sync" through the
  // fetch.
  EXPECT_EQ(ls, (std::vector<std::string>{
                    "reverse b: 2 blob(s) advertised",
                    "reverse d failed: reverse request to dddddddddd timed out — assigning nothing there",
                    "sync c: 1 blob(s) advertised"}));
  resetPeerFailures();
}

TEST_F(RefreshTest, TheWaitIsBoundedAndLateListsAreStillStored) {
  setEnv("VEXIL_REFRESH_WAIT", "200");
  // The first listing answers only once the query has returned (or a minute has passed): a query
  // that waited for it would see it answered.
  auto released = std::make_shared<std::atomic<bool>>(false), answered = std::make_shared<std::atomic<bool>>(false);
  // The flags are shared pointers captured by value because this fetch goes on running after the
  // refreshPossession call that started it has returned.
  SetPossessionFetch([released, answered](const ScatterEnv&, repo::Repo&, const repo::PeerInfo&,
                                          const base::Context& ctx) -> base::Result<possessionAnswer> {
    // At most 6000 sleeps of 10 ms, one minute, and fewer when the test releases it or the context
    // ends.
    for (int i = 0; i < 6000 && !*released && !ctx.Done(); i++) ctx.SleepFor(10ms);
    *answered = true;
    return possessionAnswer{{H('3')}, false};
  });
  // The query waits its tuned 200 ms, not the default 1.5 s: a wait that ignored the tuning
  // could not return sooner than that.
  const auto asked = std::chrono::steady_clock::now();
  refreshPossession(env, *r_, {peers_[0]});
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_FALSE(answered->load()) << "the query waited for the listing";
  // The lower bound shows that the call did wait its 200 ms; the upper one stays below the default
  // of 1500 ms.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1400ms) << "the query did not keep to its tuned wait";
  EXPECT_TRUE(rows(peers_[0].NodeID).empty());
  // A second query meanwhile does not start another refresh of the same peer.
  refreshPossession(env, *r_, {peers_[0]});
  *released = true;
  // The late list is stored in the background with no signal to the test, so the rows are polled,
  // for about a minute at most (2000 times 30 ms).
  for (int i = 0; i < 2000 && rows(peers_[0].NodeID).empty(); i++) std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rows(peers_[0].NodeID), (std::vector<std::string>{H('3')}));
  // The late line does not reach the finished query's log.
  EXPECT_TRUE(lines().empty());

  // "0" waits for every refresh.
  setEnv("VEXIL_REFRESH_WAIT", "0");
  setEnv("VEXIL_REFRESH_TTL", "0");
  SetPossessionFetch([&](const ScatterEnv&, repo::Repo&, const repo::PeerInfo&,
                         const base::Context& ctx) -> base::Result<possessionAnswer> {
    ctx.SleepFor(1s);
    return possessionAnswer{{H('3')}, false};
  });
  const auto t0 = std::chrono::steady_clock::now();
  refreshPossession(env, *r_, {peers_[1]});
  // Under the 200 ms wait set earlier the call would be back long before the fetch's one second is
  // over; 900 ms leaves some slack for timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(rows(peers_[1].NodeID), (std::vector<std::string>{H('3')}));
}

TEST_F(RefreshTest, ClosingTheLibraryEndsRefreshesInFlight) {
  // 50 ms is far shorter than the fetch's sleep, so refreshPossession returns with the refreshes
  // still in flight when Close is called.
  setEnv("VEXIL_REFRESH_WAIT", "50");
  std::atomic<bool> ended{false};
  SetPossessionFetch([&](const ScatterEnv&, repo::Repo&, const repo::PeerInfo&,
                         const base::Context& ctx) -> base::Result<possessionAnswer> {
    // Sleeps the full minute unless the context ends first, which is what Close has to bring
    // about.
    ctx.SleepFor(60s);
    ended = true;
    return ctx.Err();
  });
  refreshPossession(env, *r_, peers_);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(r_->Close().ok());
  // Set only after the sleep, so seeing it right after Close shows that Close waited for a fetch
  // to come out and did not just signal it. The join also keeps this local alive for as long as a
  // fetch refers to it.
  EXPECT_TRUE(ended.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// One value is put into both settings. Unset gives the defaults, 10000 ms and 1500 ms; "0" and
// "250" are taken as written; a leading blank, a negative number or a word falls back to the
// defaults.
TEST(PeerHealthSettings, Table) {
  std::map<std::string, std::string> env;
  SetEnvLookup(testing::EnvFrom(env));
  struct Case {
    const char* v;
    int64_t ttl, wait;
  } cases[] = {
      {nullptr, 10000, 1500}, {"0", 0, 0}, {"250", 250, 250}, {" 250", 10000, 1500}, {"-1", 10000, 1500},
      {"x", 10000, 1500},
  };
  for (const auto& c : cases) {
    env.clear();
    if (c.v) env["VEXIL_REFRESH_TTL"] = env["VEXIL_REFRESH_WAIT"] = c.v;
    EXPECT_EQ(refreshTTL().count(), c.ttl) << (c.v ? c.v : "unset");
    EXPECT_EQ(refreshWait().count(), c.wait) << (c.v ? c.v : "unset");
  }
  // The lookup reads the local map, so it is removed before the map goes out of scope.
  SetEnvLookup(nullptr);
}

}  // namespace
}  // namespace vexil::lake
