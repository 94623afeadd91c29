// Delivery against a fake network and an injected clock: attempts, back-off, the per-channel
// rules, log lines per failure streak, cut batches, pulls, and the collectors.
#include <optional>
#include <thread>

#include "channel/fixture_test.h"
#include "lake/docs/docops.h"
#include "lake/docs/put.h"

namespace vexil::channel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

template <typename F>
bool Eventually(F f, std::chrono::milliseconds within = 60s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// How long f took to hold, measured from the call; nothing when the hang guard ran out first.
template <typename F>
std::optional<std::chrono::steady_clock::duration> TimeUntil(F f, std::chrono::milliseconds guard = 60s) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!Eventually(f, guard)) return std::nullopt;
  return std::chrono::steady_clock::now() - t0;
}

int64_t InboxCount(repo::Repo& r, Hub& h, const std::string& ch) {
  auto n = lake::DocCount(r, h.Inbox(ch), Json::object());
  return n.ok() ? *n : -1;
}

class Delivery : public TwoHubs {
 protected:
  base::FakeClock clock;
  void Start(Tuning ta = {}, Tuning tb = {}) {
    ta.Clock = &clock;
    Make(ta, tb);
    net.caller = A;
  }
  void Send(const std::string& ch, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(HA().Send(ch, "beta", i, "", "", "", {}).ok());
  }
};

TEST_F(Delivery, BackoffDoublesToSixtyFourAndLogsOncePerStreak) {
  Start();
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {}).ok());
  Send("ops", 2);
  const Dialer d = net.DialerFor(A);
  auto ps = HA().NewPushState();
  const auto bg = base::Context::Background();
  net.failDials = 1000;
  HA().PushPass(bg, d, *ps);
  EXPECT_EQ(net.dials, 1);
  // Each pause: nothing tried until it has passed, one dial right after.
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 64s, 64s}) {
    SCOPED_TRACE(wait.count());
    const int before = net.dials;
    clock.Advance(wait - 1ms);
    HA().PushPass(bg, d, *ps);
    EXPECT_EQ(net.dials, before);
    clock.Advance(1ms);
    HA().PushPass(bg, d, *ps);
    EXPECT_EQ(net.dials, before + 1);
  }
  EXPECT_EQ(logA.Count("channel ops: 2 message(s) for " + B.substr(0, 12) + " wait: connection refused"), 1u);
  EXPECT_EQ(logA.Take().size(), 1u);
  net.failDials = 0;
  clock.Advance(64s);
  HA().PushPass(bg, d, *ps);
  EXPECT_EQ(logA.Take(), std::vector<std::string>{"channel ops: " + B.substr(0, 12) + " is reachable again"});
  EXPECT_EQ(InboxCount(*b_, HB(), "ops"), 2);
  EXPECT_TRUE(HA().Queued("ops").empty());
}

TEST_F(Delivery, ReusedSessionGetsSecondAttemptFreshOneDoesNot) {
  Start();
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {}).ok());
  const Dialer d = net.DialerFor(A);
  auto ps = HA().NewPushState();
  const auto bg = base::Context::Background();
  Send("ops", 1);
  HA().PushPass(bg, d, *ps);
  ASSERT_EQ(net.dials, 1);
  ASSERT_EQ(net.puts, 1);
  // The kept session breaks: a fresh dial in the same pass delivers.
  Send("ops", 1);
  net.breakPuts = 1;
  HA().PushPass(bg, d, *ps);
  EXPECT_EQ(net.dials, 2);
  EXPECT_EQ(net.puts, 3);
  EXPECT_TRUE(HA().Queued("ops").empty());
  // A fresh session that breaks is not tried again until the back-off passes.
  Send("ops", 1);
  auto fresh = HA().NewPushState();
  net.breakPuts = 1;
  HA().PushPass(bg, d, *fresh);
  EXPECT_EQ(net.dials, 3);
  EXPECT_EQ(net.puts, 4);
  EXPECT_EQ(HA().Queued("ops")[B].size(), 1u);
  HA().PushPass(bg, d, *fresh);
  EXPECT_EQ(net.puts, 4);
  // An idle session is closed and dialled anew.
  clock.Advance(41s);
  HA().PushPass(bg, d, *fresh);
  EXPECT_EQ(net.dials, 4);
  EXPECT_TRUE(HA().Queued("ops").empty());
}

TEST_F(Delivery, RefusalHoldsOneChannelTransportHoldsAll) {
  Start();
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  ASSERT_TRUE(HA().Open("logs", {"any"}, {}).ok());
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {}).ok());  // "logs" is not open on beta
  const Dialer d = net.DialerFor(A);
  auto ps = HA().NewPushState();
  const auto bg = base::Context::Background();
  Send("ops", 1);
  Send("logs", 1);
  HA().PushPass(bg, d, *ps);
  EXPECT_EQ(InboxCount(*b_, HB(), "ops"), 1);
  EXPECT_EQ(logA.Take(), std::vector<std::string>{"channel logs: 1 message(s) for " + B.substr(0, 12) +
                                                  " wait: channel \"logs\" is not open on beta"});
  // The refusal does not hold "ops" back.
  Send("ops", 1);
  const int puts = net.puts;
  HA().PushPass(bg, d, *ps);
  EXPECT_EQ(net.puts, puts + 1);
  EXPECT_EQ(InboxCount(*b_, HB(), "ops"), 2);
  // Once "logs" opens there and the pause passed, it goes, and says so.
  ASSERT_TRUE(HB().Open("logs", {"any"}, {}).ok());
  clock.Advance(1s);
  HA().PushPass(bg, d, *ps);
  EXPECT_EQ(InboxCount(*b_, HB(), "logs"), 1);
  EXPECT_EQ(logA.Take(), std::vector<std::string>{"channel logs: " + B.substr(0, 12) + " is reachable again"});

  // A transport failure holds every channel to the peer.
  auto fresh = HA().NewPushState();
  Send("ops", 1);
  Send("logs", 1);
  net.failDials = 1;
  const int dials = net.dials;
  HA().PushPass(bg, d, *fresh);
  EXPECT_EQ(net.dials, dials + 1);
  EXPECT_EQ(HA().Queued("ops")[B].size(), 1u);
  EXPECT_EQ(HA().Queued("logs")[B].size(), 1u);
}

TEST_F(Delivery, AcknowledgementsSettleOnlyTheBatch) {
  Start();
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {}).ok());
  const Dialer d = net.DialerFor(A);
  auto ps = HA().NewPushState();
  const auto bg = base::Context::Background();
  Send("ops", 2);
  // null acknowledges nothing, and is no failure.
  net.putAnswer = "null";
  HA().PushPass(bg, d, *ps);
  EXPECT_EQ(HA().Queued("ops")[B].size(), 2u);
  EXPECT_TRUE(logA.Take().empty());
  // Ids outside the batch settle nothing; the batch's own ids settle.
  const auto q = HA().Queued("ops")[B];
  net.putAnswer = Json::array({"someone-else", q[0].ID}).dump();
  HA().PushPass(bg, d, *ps);
  ASSERT_EQ(HA().Queued("ops")[B].size(), 1u);
  EXPECT_EQ(HA().Queued("ops")[B][0].ID, q[1].ID);
}

TEST_F(Delivery, PullersAreSkippedPerChannel) {
  Start();
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  ASSERT_TRUE(HA().Open("logs", {"any"}, {}).ok());
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {}).ok());
  ASSERT_TRUE(HB().Open("logs", {"alpha"}, {}).ok());
  const Dialer d = net.DialerFor(A);
  auto ps = HA().NewPushState();
  const auto bg = base::Context::Background();
  // Beta pulled "ops" (nothing there yet): "ops" waits for its pulls, "logs" is pushed.
  ASSERT_TRUE(HA().Held(bg, B, "ops", 0, 0s).ok());
  Send("ops", 1);
  Send("logs", 1);
  HA().PushPass(bg, d, *ps);
  EXPECT_EQ(HA().Queued("ops")[B].size(), 1u);
  EXPECT_TRUE(HA().Queued("logs").empty());
  // 120 s after its last pull it counts as a puller no more.
  clock.Advance(120s);
  HA().PushPass(bg, d, *ps);
  EXPECT_TRUE(HA().Queued("ops").empty());
}

TEST_F(Delivery, CutBatchFullyAcknowledgedSendsTheNextAtOnce) {
  Tuning ta;
  ta.BatchBytes = 2000;
  ta.PushEvery = 1h;
  ta.Reconcile = 50ms;
  Start(ta);
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {}).ok());
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(HA().Send("ops", "beta", std::string(400, 'x'), "", "", "", {}).ok());
  const Dialer d = net.DialerFor(A);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { HA().Run(c, d); });
  // Only the wakes of fully acknowledged cut batches move them: the pass timer is an hour.
  EXPECT_TRUE(Eventually([&] { return HA().Queued("ops").empty(); }));
  EXPECT_GT(net.puts, 2);
  EXPECT_EQ(InboxCount(*b_, HB(), "ops"), 12);
  // Partly acknowledged: the rest waits for the next pass.
  net.putAnswer = "null";
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(HA().Send("ops", "beta", std::string(400, 'x'), "", "", "", {}).ok());
  ASSERT_TRUE(Eventually([&] { return net.puts > 3; }));
  std::this_thread::sleep_for(300ms);
  const int puts = net.puts;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(net.puts, puts);
  cancel();
  run.join();
}

TEST_F(Delivery, CollectorsFollowTheRegistry) {
  Tuning tb;
  tb.CollectWait = 200ms;
  Start({}, tb);
  ASSERT_TRUE(HA().Open("ops", {"beta"}, {}).ok());
  Send("ops", 3);
  const Dialer d = net.DialerFor(B);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { HB().Run(c, d); });
  // The registry is read again every 2 s (the default, kept here): each change below is acted on
  // within that, with room for a busy machine, and well before a half-minute reconciliation would.
  // The steps after the first begin once a collector has run, so the loop is already going.
  constexpr auto kWithin = 10s;
  auto locked = [&](const int& n) {
    std::lock_guard<std::mutex> l(net.mu);
    return n;
  };
  // Opening with collect_from starts a collector.
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {"alpha"}).ok());
  auto took = TimeUntil([&] { return locked(net.waits) > 0; });
  ASSERT_TRUE(took) << "no collector started";
  EXPECT_LT(*took, kWithin) << "the collector started late";
  ASSERT_TRUE(Eventually([&] { return InboxCount(*b_, HB(), "ops") == 3; }));
  EXPECT_EQ(HB().Pulled("ops", A), 3);
  // The raised cursor settles the sender's messages at the next pull.
  ASSERT_TRUE(Eventually([&] { return HA().Queued("ops").empty(); }));
  // Dropping the peer from collect_from stops it (its session is closed), and it stays stopped;
  // the cursor stays.
  const int closed = locked(net.waitersClosed);
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {}).ok());
  took = TimeUntil([&] { return locked(net.waitersClosed) > closed; });
  ASSERT_TRUE(took) << "the collector runs on";
  EXPECT_LT(*took, kWithin) << "the collector was stopped late";
  const int waits = locked(net.waits);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(locked(net.waits), waits);
  EXPECT_EQ(HB().Pulled("ops", A), 3);
  // Opening it again starts it again.
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {"alpha"}).ok());
  took = TimeUntil([&] { return locked(net.waits) > waits; });
  ASSERT_TRUE(took) << "no collector started again";
  EXPECT_LT(*took, kWithin) << "the collector started again late";
  // Closing ends the run at once, a collector mid-poll included.
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "closing waited for a collector";
}

TEST_F(Delivery, CollectorBacksOffAndSaysWhenBack) {
  std::vector<Duration> pauses;
  std::mutex mu;
  Tuning tb;
  tb.CollectWait = 50ms;
  tb.Sleep = [&](const base::Context& ctx, Duration dur) {
    std::lock_guard<std::mutex> l(mu);
    pauses.push_back(dur);
    if (pauses.size() == 9) {
      std::lock_guard<std::mutex> n(net.mu);
      net.failDials = 0;
    }
    return !ctx.Done();
  };
  Start({}, tb);
  ASSERT_TRUE(HA().Open("ops", {"beta"}, {}).ok());
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {"alpha"}).ok());
  net.failDials = 1000;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { HB().CollectLoop(c, net.DialerFor(B), "ops", A); });
  ASSERT_TRUE(Eventually([&] { return logB.Count("collecting from " + A.substr(0, 12) + " again") == 1; }));
  cancel();
  run.join();
  std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s};
  EXPECT_EQ(pauses, want);
  EXPECT_EQ(logB.Count("channel ops: collecting from " + A.substr(0, 12) + ": connection refused"), 1u);
}

TEST_F(Delivery, PulledRefusalWaitsAndKeepsTheCursor) {
  std::vector<Duration> pauses;
  std::mutex mu;
  Tuning tb;
  tb.CollectWait = 50ms;
  tb.Sleep = [&](const base::Context& ctx, Duration dur) {
    std::lock_guard<std::mutex> l(mu);
    pauses.push_back(dur);
    std::this_thread::sleep_for(10ms);
    return !ctx.Done();
  };
  Start({}, tb);
  ASSERT_TRUE(HA().Open("ops", {"beta"}, {}).ok());
  // Beta accepts only a node that is not alpha: what it pulls from alpha is refused here.
  ASSERT_TRUE(HB().Open("ops", {std::string(64, 'e')}, {}).ok());
  Send("ops", 1);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { HB().CollectLoop(c, net.DialerFor(B), "ops", A); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return pauses.size() >= 2;
  }));
  cancel();
  run.join();
  EXPECT_EQ(pauses[0], 10s);
  EXPECT_EQ(HB().Pulled("ops", A), 0);
  EXPECT_GE(logB.Count("channel ops: mail from " + A.substr(0, 12) + " refused here: channel \"ops\" on beta does not accept messages from " + A.substr(0, 12)), 1u);
}

}  // namespace
}  // namespace vexil::channel::testing

namespace vexil::channel::testing {
namespace {

// 20,000 messages queued while the peer was away (as a restarted node finds them in its outbox),
// and a few more sent past the page bound: all arrive, the memory never above its bounds.
TEST_F(Delivery, ManyQueuedArriveInPagesWithinBounds) {
  Tuning ta;
  ta.PendingMax = 2500;
  ta.PendingBytes = 600 << 10;
  Start(ta);
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {}).ok());
  constexpr int kQueued = 20'000;
  for (int at = 0; at < kQueued; at += 5000) {
    std::vector<base::Json> docs;
    for (int i = at + 1; i <= at + 5000; ++i) {
      Message m;
      m.ID = fmt::format("{:024x}", i);
      m.Channel = "ops";
      m.From = A;
      m.FromName = "alpha";
      m.To = B;
      m.Body = base::Json{{"n", i}};
      m.TS = 1;
      m.Seq = i;
      m.Status = "queued";
      docs.push_back(MessageJson(m));
    }
    ASSERT_TRUE(lake::DocPut(*a_, HA().Outbox("ops"), docs).ok());
  }
  // The first page: as many as the byte bound allows (fewer than the count bound here).
  const size_t page = HA().Stats("ops").Count;
  EXPECT_GT(page, 1500u);
  EXPECT_LE(page, 2500u);
  for (int i = 0; i < 3; ++i) {
    auto m = HA().Send("ops", "beta", i, "", "", "", {});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Seq, kQueued + 1 + i);
  }
  EXPECT_EQ(HA().Stats("ops").Count, page);  // stored, not held in memory
  const Dialer d = net.DialerFor(A);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { HA().Run(c, d); });
  EXPECT_TRUE(Eventually([&] { return HA().Queued("ops").empty(); }, 300s));
  cancel();
  run.join();
  EXPECT_EQ(InboxCount(*b_, HB(), "ops"), kQueued + 3);
  PendingStats s = HA().Stats("ops");
  EXPECT_LE(s.PeakCount, 2500u);
  EXPECT_LE(s.PeakBytes, 600 << 10);
  // In order, each once.
  auto w = HB().Wait(base::Context::Background(), "ops", kQueued - 2, 0s);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w->Messages.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(w->Messages[i].Seq, kQueued - 1 + int64_t(i));
}

}  // namespace
}  // namespace vexil::channel::testing
