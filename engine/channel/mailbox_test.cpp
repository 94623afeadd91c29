// Messages and mailboxes: sending, taking in, the ring and reading from storage, holding for
// pullers, the page of queued messages, and the status recorder.
#include <thread>

#include "base/files.h"
#include "channel/fixture_test.h"
#include "lake/docs/docops.h"
#include "lake/docs/find.h"

namespace vexil::channel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A message from A to B as A would send it.
Message From(const std::string& a, const std::string& b, int64_t seq, const std::string& id = "") {
  Message m;
  // The default id is the number in 24 hex digits, so two calls with the same number make the same
  // message; the duplicate cases rely on it.
  m.ID = id.empty() ? fmt::format("{:024x}", seq) : id;
  m.Channel = "ops";
  m.From = a;
  m.To = b;
  m.Body = Json{{"n", seq}};
  m.TS = 1;
  m.Seq = seq;
  m.Status = "queued";
  return m;
}

// Reads the stored document, not the hub's memory, so a settled message still shows "queued" here
// until the recorder has written it.
std::string StatusOf(repo::Repo& r, const std::string& coll, const std::string& id) {
  auto d = lake::DocGet(r, coll, id);
  if (!d.ok() || d->empty()) return "<none>";
  return base::JsonText(*base::ParseJson(*d), "status");
}

TEST_F(TwoHubs, SendRules) {
  Make();
  EXPECT_EQ(HA().Send("ops", "beta", nullptr, "", "", "", {}).status().message(),
            "channel \"ops\" is not open on this node: open it with POST /api/channel/open {\"channel\": \"ops\", "
            "\"from\": [\"<node>\" or \"any\"]}");
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  // The node's name and its full id must both be recognised as this node.
  for (const std::string& self : {std::string("alpha"), A}) {
    EXPECT_EQ(HA().Send("ops", self, nullptr, "", "", "", {}).status().message(),
              "that is this node: a message goes to another node");
  }
  auto m1 = HA().Send("ops", "beta", Json{{"k", 1}}, "t1", "", "my-id", {});
  ASSERT_TRUE(m1.ok()) << m1.status().message();
  EXPECT_EQ(m1->Seq, 1);
  EXPECT_EQ(m1->ID, "my-id");
  EXPECT_EQ(m1->To, B);
  EXPECT_EQ(m1->Status, "queued");
  // The same id again: the stored message, nothing sent twice.
  auto again = HA().Send("ops", "beta", Json{{"k", 2}}, "", "", "my-id", {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Seq, 1);
  EXPECT_EQ(again->Body, (Json{{"k", 1}}));
  // Eight characters of an id are the shortest prefix that Resolve takes. The empty id makes Send
  // draw a random one.
  auto m2 = HA().Send("ops", B.substr(0, 8), nullptr, "", "my-id", "", {});
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->Seq, 2);
  EXPECT_EQ(m2->ID.size(), 24u);
  EXPECT_EQ(HA().Queued("ops")[B].size(), 2u);
  // A fresh hub continues the numbers and finds both queued.
  ha_.reset();
  Make();
  EXPECT_EQ(HA().Queued("ops")[B].size(), 2u);
  auto m3 = HA().Send("ops", "beta", nullptr, "", "", "", {});
  ASSERT_TRUE(m3.ok());
  // The new hub read 2 as the greatest stored number and goes on from there.
  EXPECT_EQ(m3->Seq, 3);
}

TEST_F(TwoHubs, AcceptTable) {
  Make();
  ASSERT_TRUE(HB().Open("ops", {"alpha"}, {}).ok());
  EXPECT_EQ(HB().Accept(A, "nope", {From(A, B, 1)}).status().message(), "channel \"nope\" is not open on beta");
  const std::string other(64, 'f');
  EXPECT_EQ(HB().Accept(other, "ops", {From(other, B, 1)}).status().message(),
            "channel \"ops\" on beta does not accept messages from ffffffffffff");

  Message bad = From(A, B, 3, "aaaaaaaaaaaa00000003");
  bad.Attachments = {Bytes("x.txt", "abc")};
  // The bytes are there, but the stated hash is not theirs.
  bad.Attachments[0].SHA256 = std::string(64, '0');
  Message bad2 = From(A, B, 4, "bbbbbbbbbbbb00000004");
  bad2.Attachments = {Attachment{"y.bin", "", 0, std::string(64, '1'), "", ""}};

  struct Case {
    std::string name;
    std::vector<Message> in;
    std::vector<std::string> acked;
    std::string err;
    int stored;  // inbox documents afterwards
  };
  // From replaces an empty id by its default, so noID has to be cleared by hand afterwards.
  Message wrongTo = From(A, other, 10), wrongFrom = From(other, B, 11), wrongCh = From(A, B, 12), noID = From(A, B, 13, "");
  wrongCh.Channel = "logs";
  noID.ID.clear();
  // The cases run in order on one hub and the stored counts add up: 2 from the first, still 2
  // through the next three, then 3 and 4.
  const std::vector<Case> cases = {
      {"two new", {From(A, B, 1), From(A, B, 2)}, {From(A, B, 1).ID, From(A, B, 2).ID}, "", 2},
      {"the same again: acknowledged, not stored", {From(A, B, 1), From(A, B, 2)}, {From(A, B, 1).ID, From(A, B, 2).ID}, "", 2},
      {"other parties dropped unacknowledged", {wrongTo, wrongFrom, wrongCh, noID}, {}, "", 2},
      {"every one refused: the last refusal", {bad, bad2}, {},
       "message " + bad2.ID.substr(0, 12) + ": attachment \"y.bin\" came without its bytes", 2},
      {"one good among refused", {bad, From(A, B, 5), bad2}, {From(A, B, 5).ID}, "", 3},
      {"a duplicate inside one batch", {From(A, B, 6), From(A, B, 6)}, {From(A, B, 6).ID, From(A, B, 6).ID}, "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HB().Accept(A, "ops", c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(got.status().message(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.acked);
    }
    EXPECT_EQ(*lake::DocCount(*b_, HB().Inbox("ops"), Json::object()), c.stored);
  }
  // Each refused message is logged once however often it comes.
  EXPECT_EQ(logB.Count("mail from " + A.substr(0, 12) + " refused: message " + bad.ID.substr(0, 12)), 1u);
  // A fresh hub knows what it holds from storage.
  hb_.reset();
  Make();
  // Storage holds A's numbers 1, 2, 5 and 6. Number 2 is at or below 6, is looked up and
  // acknowledged without storing; 7 is new, which brings the count from 4 to 5.
  auto again = HB().Accept(A, "ops", {From(A, B, 2), From(A, B, 7)});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(*lake::DocCount(*b_, HB().Inbox("ops"), Json::object()), 5);
  auto w = HB().Wait(base::Context::Background(), "ops", 0, 0s);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w->Messages.size(), 5u);
  // RSeq runs without gaps across the restart although the sender's numbers are 1, 2, 5, 6 and 7:
  // refused messages drew none.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(w->Messages[i].RSeq, int64_t(i + 1));
  EXPECT_EQ(w->Messages[4].Seq, 7);
  EXPECT_TRUE(w->Messages[0].Status.empty());
}

TEST_F(TwoHubs, RingAndWaitFromStorage) {
  Make();
  ASSERT_TRUE(HB().Open("ops", {"any"}, {}).ok());
  const auto bg = base::Context::Background();
  auto start = HB().Wait(bg, "ops", -1, 0s);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->Cursor, 0);
  EXPECT_TRUE(start->Messages.empty());
  EXPECT_EQ(HB().Wait(bg, "none", 0, 0s).status().message(), "channel \"none\" is not open on this node");

  // A reader waiting from the start is woken by the arrival.
  std::thread reader([&] {
    // The test passes in either order: a wait begun before Accept is woken by it, and one begun
    // later finds the messages at once. The 20 s are just an upper bound.
    auto w = HB().Wait(bg, "ops", 0, 20s);
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(w->Messages.empty());
  });
  std::vector<Message> batch;
  // One more than the ring holds, so the first arrival drops out of it and can be read from
  // storage alone.
  for (int i = 1; i <= 513; ++i) batch.push_back(From(A, B, i));
  ASSERT_TRUE(HB().Accept(A, "ops", batch).ok());
  reader.join();

  struct Case {
    int64_t after;
    size_t n;
    int64_t first, cursor;
  };
  // The ring holds 2..513 (ringFrom 1); cursor 0 reads storage, 200 at most.
  for (const Case& c : std::vector<Case>{{0, 200, 1, 200}, {1, 200, 2, 201}, {400, 113, 401, 513}, {513, 0, 0, 513}}) {
    SCOPED_TRACE(c.after);
    // Cursor 400 leaves 401 to 513, which is 113 messages; cursor 513 leaves none and comes back
    // unchanged.
    auto w = HB().Wait(bg, "ops", c.after, 0s);
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w->Messages.size(), c.n);
    EXPECT_EQ(w->Cursor, c.cursor);
    if (c.n > 0) {
      EXPECT_EQ(w->Messages[0].RSeq, c.first);
    }
  }
  EXPECT_EQ(HB().Wait(bg, "ops", -1, 0s)->Cursor, 513);
  // A fresh hub answers from storage alike, and a channel never written waits without error.
  hb_.reset();
  Make();
  // In a fresh hub the ring is empty and ringFrom is 513, so cursor 510 is answered from storage
  // with 511 to 513.
  auto w = HB().Wait(bg, "ops", 510, 0s);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Messages.size(), 3u);
  ASSERT_TRUE(HB().Open("quiet", {"any"}, {}).ok());
  auto q = HB().Wait(bg, "quiet", 0, 50ms);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->Messages.empty());
  EXPECT_EQ(q->Cursor, 0);
}

TEST_F(TwoHubs, HeldSettlesByCursor) {
  Make();
  ASSERT_TRUE(HA().Open("ops", {"beta"}, {}).ok());
  const auto bg = base::Context::Background();
  EXPECT_EQ(HA().Held(bg, std::string(64, 'f'), "ops", 0, 0s).status().message(),
            "channel \"ops\" on alpha is not open to ffffffffffff");
  EXPECT_EQ(HA().Held(bg, B, "logs", 0, 0s).status().message(), "channel \"logs\" is not open on alpha");
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(HA().Send("ops", "beta", i, "", "", "", {})->ID);
  auto h0 = HA().Held(bg, B, "ops", 0, 0s);
  ASSERT_TRUE(h0.ok());
  EXPECT_EQ(h0->size(), 7u);
  // Handing the seven out has not settled them.
  EXPECT_EQ(HA().Queued("ops")[B].size(), 7u);
  auto h5 = HA().Held(bg, B, "ops", 5, 0s);
  ASSERT_TRUE(h5.ok());
  ASSERT_EQ(h5->size(), 2u);
  EXPECT_EQ((*h5)[0].Seq, 6);
  EXPECT_EQ(HA().Queued("ops")[B].size(), 2u);
  // Without the flush the status would reach storage after the recorder's quiet time, and the next
  // checks would race with it.
  HA().Flush();
  // Numbers start at 1, so ids[4] is number 5, the last one the cursor covered, and ids[5] is
  // number 6.
  EXPECT_EQ(StatusOf(*a_, HA().Outbox("ops"), ids[4]), "delivered");
  EXPECT_EQ(StatusOf(*a_, HA().Outbox("ops"), ids[5]), "queued");
  // A held wait ends with its context and with its deadline, empty.
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  // cancel is a structured binding, which lambdas before C++20 cannot capture by name, hence the
  // copy in c.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  // Cursor 7 settles the last two messages, so the call has nothing to return and sleeps until the
  // cancel after 100 ms, far short of its 30 s.
  auto waited = HA().Held(ctx, B, "ops", 7, 30s);
  t.join();
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(waited->empty());
}

TEST_F(TwoHubs, PagesOfQueuedMessages) {
  Tuning t;
  t.PendingMax = 4;
  // Wide enough that the count is what bounds these pages.
  t.PendingBytes = 100'000;
  Make(t);
  ASSERT_TRUE(HA().Open("ops", {"beta"}, {}).ok());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(HA().Send("ops", "beta", i, "", "", "", {}).ok());
  EXPECT_EQ(HA().Stats("ops").Count, 4u);
  // Draining pages: each drained page brings the next, in Seq order, never above the bound.
  std::vector<int64_t> seqs;
  const auto bg = base::Context::Background();
  int64_t after = 0;
  // Three rounds do it: cursor 0 gives 1 to 4, cursor 4 drains that page and gives 5 to 8, and
  // cursor 8 gives 9 and 10. The limit on rounds ends the loop if the pages stop moving.
  for (int round = 0; round < 10 && seqs.size() < 10; ++round) {
    auto h = HA().Held(bg, B, "ops", after, 0s);
    ASSERT_TRUE(h.ok());
    for (const Message& m : *h) seqs.push_back(m.Seq);
    if (!h->empty()) after = h->back().Seq;
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_LE(HA().Stats("ops").PeakCount, 4u);

  // The byte bound holds the same way.
  Tuning tb;
  tb.PendingBytes = 600;
  ha_.reset();
  Make(tb);
  ASSERT_TRUE(HA().Open("logs", {"beta"}, {}).ok());
  // The body alone is 200 characters, so each message takes more than 200 bytes and at most two
  // fit into 600.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(HA().Send("logs", "beta", std::string(200, 'x'), "", "", "", {}).ok());
  PendingStats s = HA().Stats("logs");
  EXPECT_LE(s.PeakBytes, 600);
  EXPECT_GE(s.Count, 1u);
  EXPECT_LT(s.Count, 6u);
}

TEST_F(TwoHubs, RecorderGroupsAndWaitsForQuiet) {
  base::FakeClock clock;
  Tuning t;
  t.Clock = &clock;
  Make(t);
  ASSERT_TRUE(HA().Open("ops", {"beta"}, {}).ok());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(HA().Send("ops", "beta", i, "", "", "", {})->ID);
  // Sends just happened: the recorder waits for 1.5 s of quiet on the injected clock.
  HA().Delivered("ops", {ids[0], "not-in-the-batch"});
  HA().Delivered("ops", {ids[1]});
  // Real time passes and the recorder wakes to look, but the injected clock stands still, so the
  // status must remain "queued".
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(StatusOf(*a_, HA().Outbox("ops"), ids[0]), "queued");
  clock.Advance(1600ms);
  // Polls for up to 10 s of real time, since the recorder notices the moved clock at its next
  // wake.
  for (int i = 0; i < 100 && StatusOf(*a_, HA().Outbox("ops"), ids[1]) != "delivered"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(StatusOf(*a_, HA().Outbox("ops"), ids[0]), "delivered");
  EXPECT_EQ(StatusOf(*a_, HA().Outbox("ops"), ids[1]), "delivered");
  auto doc = *base::ParseJson(*lake::DocGet(*a_, HA().Outbox("ops"), ids[0]));
  // The time was taken when Delivered was called, before the clock moved on by 1600 ms.
  EXPECT_EQ(doc["delivered_ts"], clock.UnixMillis() - 1600);
  // Busy all the time: written 15 s after the kick anyway.
  ASSERT_TRUE(HA().Send("ops", "beta", 9, "", "", "", {}).ok());
  HA().Delivered("ops", {ids[2]});
  std::this_thread::sleep_for(300ms);  // the recorder takes the kick at this time
  // A send after each second keeps the quiet time of 1.5 s from being reached, and 14 s in all
  // stay below the 15 s limit.
  for (int i = 0; i < 14; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(HA().Send("ops", "beta", i, "", "", "", {}).ok());
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(StatusOf(*a_, HA().Outbox("ops"), ids[2]), "queued");
  // This brings the total to 15.1 s. The last send was 1.1 s ago, less than the quiet time, so the
  // limit is what causes the write.
  clock.Advance(1100ms);
  ASSERT_TRUE(HA().Send("ops", "beta", 99, "", "", "", {}).ok());
  for (int i = 0; i < 100 && StatusOf(*a_, HA().Outbox("ops"), ids[2]) != "delivered"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(StatusOf(*a_, HA().Outbox("ops"), ids[2]), "delivered");
  EXPECT_EQ(StatusOf(*a_, HA().Outbox("ops"), ids[3]), "queued");
}

TEST_F(TwoHubs, FlushIsBounded) {
  std::atomic<bool> stuck{false};
  std::mutex gate;
  Tuning t;
  t.FlushBound = 10s;
  // Runs on the recorder's thread before it writes; while the test holds gate and stuck is set,
  // the recorder stands still here.
  t.BeforeMarks = [&] {
    if (stuck) std::lock_guard<std::mutex> l(gate);
  };
  Make(t);
  ASSERT_TRUE(HA().Open("ops", {"beta"}, {}).ok());
  auto m = HA().Send("ops", "beta", 1, "", "", "", {});
  // Nothing queued: at once, not at its bound.
  {
    const auto t0 = std::chrono::steady_clock::now();
    // Even with nothing to write the flush goes through the recorder, whose quiet time it must cut
    // short.
    HA().Flush();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 9900ms) << "the flush ran to its bound";
  }
  // A queued state is written by the flush.
  HA().Delivered("ops", {m->ID});
  HA().Flush();
  EXPECT_EQ(StatusOf(*a_, HA().Outbox("ops"), m->ID), "delivered");
  // A stuck recorder: the flush returns at its bound, the tuned one (short here), not the default
  // half minute. The ctest timeout is the hang guard.
  t.FlushBound = 1s;
  Make(t);
  // Taken before stuck is set, so the recorder cannot slip through the gate first.
  std::unique_lock<std::mutex> hold(gate);
  stuck = true;
  const auto t0 = std::chrono::steady_clock::now();
  HA().Flush();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Ten milliseconds below the bound of 1 s, as slack for the clocks.
  EXPECT_GE(took, 990ms);
  EXPECT_LT(took, 10s) << "the flush did not keep to its tuned bound";
  stuck = false;
  hold.unlock();
  // With the gate free the recorder gets past the stalled round and can answer this flush.
  HA().Flush();
}

}  // namespace
}  // namespace vexil::channel::testing
