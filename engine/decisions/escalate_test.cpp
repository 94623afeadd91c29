/*
 * Runs escalation against a channel system held in memory, so each test decides who replies, with
 * what and when. The fixture's Use() hands that fake over, and Run() passes a result the head
 * abstained on through escalate(); the tests then compare the result, the stored escalation and
 * the messages sent. Replies are settled in the background, so tests poll with Eventually for a
 * change and sleep briefly where nothing should change. The two tables at the end check
 * parseAnswer and replyText without a repository.
 */
#include "decisions/escalate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "decisions/libfixture_test.h"
#include "lake/docs/docops.h"
#include "lake/embed/embed.h"

namespace vexil::decisions {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Both ids are 64 characters long and differ from the first one on, so neither can pass as a
// prefix of the other.
const std::string kB = std::string(63, 'b') + "1";  // the node questions go to
const std::string kC = std::string(63, 'c') + "1";  // another member of the channel

// An in-memory channel system: what was sent, and an inbox the test fills.
class FakeChannels : public Channels {
 public:
  // `to` keeps the recipient text as the caller gave it ("beta"), not the node id that Send
  // answers.
  struct Sent {
    std::string channel, to, id;
    Json body;
  };

  // Knows a single peer, by name or by full id; anything else fails with a text that the tests
  // compare word for word.
  base::Result<std::string> Recipient(const std::string& to) override {
    if (to == "beta" || to == kB) return kB;
    return base::Errorf("no peer called \"{}\"", to);
  }
  base::Result<std::string> Send(const std::string& channel, const std::string& to, const Json& body,
                                 const std::string& id) override {
    std::lock_guard<std::mutex> l(mu_);
    // Fails before anything is recorded, so a failed send leaves its id free to go out later.
    if (!sendError.empty()) return base::Error(sendError);
    // As a hub does: a message id already sent is not sent again.
    for (const Sent& m : sent_)
      if (m.id == id) return kB;
    sent_.push_back({channel, to, id, body});
    // Runs for new messages only, since a repeated id has returned above. The answer comes from
    // kB, the node the question went to, so it passes the sender check.
    if (!answerOnSend.empty()) inbox_.push_back(Reply{id, kB, answerOnSend});
    // Wait and WaitSent sleep on the same condition variable, so all sleepers are woken and each
    // checks its own condition.
    cv_.notify_all();
    return kB;
  }
  // A sequence here is a count of inbox entries already read. With three entries and `after` 1, it
  // returns entries 1 and 2 and sets Next to 3. The inbox is shared by all channels, so the name
  // is ignored.
  base::Result<Waited> Wait(const base::Context& ctx, const std::string& /*channel*/, int64_t after,
                            std::chrono::nanoseconds wait) override {
    std::unique_lock<std::mutex> l(mu_);
    // Recorded ahead of the negative case, so that a watcher's first call shows whether it began
    // at the inbox's end (-1) or at its start (0).
    afters_.push_back(after);
    if (after < 0) return Waited{{}, int64_t(inbox_.size())};
    const auto until = std::chrono::steady_clock::now() + wait;
    while (int64_t(inbox_.size()) <= after && !ctx.Done() && std::chrono::steady_clock::now() < until) {
      // Cancelling ctx does not notify cv_, so the sleep is cut into 10 ms slices to notice the
      // cancellation soon.
      cv_.wait_for(l, 10ms);
    }
    Waited w{{}, after};
    for (int64_t i = after; i < int64_t(inbox_.size()); ++i) w.Replies.push_back(inbox_[size_t(i)]);
    // Keeps the cursor from moving back: `after` 5 with two entries stays 5. After a timeout it
    // equals `after`, with no replies.
    w.Next = std::max<int64_t>(after, int64_t(inbox_.size()));
    return w;
  }

  // Takes any sender and any message id, repeats included; sorting those out is left to the code
  // under test.
  void Deliver(Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    inbox_.push_back(std::move(r));
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so a test can look through it while background tasks go
  // on.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  std::vector<int64_t> afters() {
    std::lock_guard<std::mutex> l(mu_);
    return afters_;
  }
  // Waits until n messages went out.
  bool WaitSent(size_t n) {
    // Counts every message since the fixture was set up, so waiting for a test's second question
    // needs n = 2. Answers false after 10 s.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return sent_.size() >= n; });
  }

  std::string sendError;
  // When set, each question's answer is in the inbox by the time Send returns.
  std::string answerOnSend;

 private:
  // Guards the three vectors below, which the test's thread, its helper threads and the escalation
  // tasks share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::vector<Reply> inbox_;
  std::vector<int64_t> afters_;
};

template <typename F>
bool Eventually(F f) {
  // The limit is only reached on failure; a condition that holds returns at once.
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < guard) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try, for a condition that came true during the final sleep.
  return f();
}

class Escalating : public testing::DecisionsLib {
 protected:
  void SetUp() override {
    DecisionsLib::SetUp();
    ch_ = std::make_shared<FakeChannels>();
  }
  void TearDown() override {
    // Comes first because it joins the escalation tasks, which use the repository and write to
    // this fixture's log; the base class takes its part down after that.
    EndChannels(*r_);
    cancel_();
    DecisionsLib::TearDown();
  }
  // Not part of SetUp, because some tests need a process without channels or records stored before
  // the channels arrive.
  void Use() {
    UseChannels(ctx_, *r_, ch_, [this](std::string_view l) {
      // Log lines can come from escalation's background tasks, hence the lock.
      std::lock_guard<std::mutex> g(logMu_);
      log_.emplace_back(l);
    });
  }
  Spec Noul(int64_t waitMs) {
    Spec s;
    s.ID = "spam";
    s.Type = "noul";
    s.Embedder = "potion-32m";
    s.Instructions = "Is this message spam?";
    // In order: channel, recipient, model and wait in milliseconds. The model is empty here, which
    // leaves "model" out of the message; Choice sets "big".
    s.Escalate = decisions::Escalate{"llm", "beta", "", waitMs};
    return s;
  }
  // Has no instructions, so its prompt falls back to the question "Decision kind-of".
  Spec Choice(int64_t waitMs) {
    Spec s;
    s.ID = "kind-of";
    s.Type = "choice";
    s.Options = {"spam", "ham"};
    s.Embedder = "potion-32m";
    s.Escalate = decisions::Escalate{"llm", "beta", "big", waitMs};
    return s;
  }
  // A result as a head that abstained leaves it.
  static Result Abstained(const Spec& s) {
    Result r;
    r.Decision = s.ID;
    // The head's value is false for a noul and the first option, "spam", for Choice, so an answer
    // of true or "ham" is visible as a change.
    r.Value = s.Type == "noul" ? Json(false) : Json(s.Options.front());
    r.P = 0.55;
    r.Abstained = true;
    return r;
  }
  // Blocks for up to the spec's WaitMs, so a test that wants an answer during the wait must start
  // its delivering thread before calling this.
  Result Run(const Spec& s, const std::string& text) {
    Result r = Abstained(s);
    escalate(*r_, s, text, r);
    return r;
  }
  // Empty when the text was never recorded; the id is derived from the decision and the text, so
  // no test has to keep it.
  std::optional<Escalation> Stored(const Spec& s, const std::string& text) {
    return readEscalation(*r_, s.ID, EscalationID(s.ID, text));
  }
  // Delivers reply once the nth message went out.
  std::thread AnswerAfter(size_t n, Reply rep) {
    // n and rep are copied because the thread outlives this call. The caller must join it; if the
    // nth message does not go out in 10 s, nothing is delivered.
    return std::thread([this, n, rep] {
      if (ch_->WaitSent(n)) ch_->Deliver(rep);
    });
  }

  // Members are initialised in the order declared, so root_ must stay above the two that are taken
  // from it.
  std::pair<base::Context, std::function<void()>> root_ = base::Context::WithCancel(base::Context::Background());
  base::Context ctx_ = root_.first;
  std::function<void()> cancel_ = root_.second;
  std::shared_ptr<FakeChannels> ch_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(Escalating, SendsTheQuestionAndReturnsAtOnceWithoutWaiting) {
  Use();
  const Spec s = Noul(0);
  ASSERT_TRUE(Put(*r_, s).ok());
  const std::string text = "Win a free cruise now";
  Result r = Run(s, text);
  const std::string id = "esc-spam-" + lake::TextDigest(text);
  // A question that is out but unanswered gives the id and no error, and leaves the head's value
  // in place.
  EXPECT_EQ(r.Escalation, id);
  EXPECT_EQ(r.EscalationError, "");
  EXPECT_EQ(r.AnsweredBy, "");
  EXPECT_EQ(r.Value, Json(false));

  auto sent = ch_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, "llm");
  EXPECT_EQ(sent[0].to, "beta");
  EXPECT_EQ(sent[0].id, id);
  const std::string prompt =
      "You are labelling data for a classifier. Answer the question about the text.\n\n"
      "Question: Is this message spam?\n\nText:\n\"\"\"\nWin a free cruise now\n\"\"\"\n\n"
      "Answer yes or no.\nReply with the answer only, nothing else.";
  // Comparing the whole dump also shows that no further key, such as an empty "model", is sent.
  EXPECT_EQ(sent[0].body.dump(),
            Json({{"text", prompt},
                  {"decide",
                   {{"decision", "spam"}, {"type", "noul"}, {"answers", Json::array({"false", "true"})}, {"state", text}}}})
                .dump());

  auto e = Stored(s, text);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Status, "sent");
  // The record keeps the head's value as label text, "false", while the result holds a JSON
  // boolean.
  EXPECT_EQ(e->Head, "false");
  EXPECT_EQ(e->HeadP, 0.55);
  EXPECT_EQ(e->ToNode, kB);
  EXPECT_GT(e->SentAt, 0);
  // The watcher started at the inbox's end, not at its start.
  EXPECT_EQ(ch_->afters().front(), -1);

  // An answer at hand as soon as the question is out is not waited for: the watcher settles it.
  ch_->answerOnSend = "yes";
  // Needs a text of its own: the first one is already recorded as sent and would not go out again.
  const std::string other = "Claim your prize today";
  Result unanswered = Run(s, other);
  EXPECT_EQ(unanswered.Escalation, "esc-spam-" + lake::TextDigest(other));
  EXPECT_EQ(unanswered.AnsweredBy, "");
  EXPECT_EQ(unanswered.Value, Json(false));
  EXPECT_TRUE(Eventually([&] {
    auto st = Stored(s, other);
    return st && st->Status == "answered";
  }));
}

TEST_F(Escalating, PromptsOfEachType) {
  // Only goes through prompt(), so it needs neither an embedder nor a stored decision.
  Spec score;
  score.ID = "urgency";
  score.Type = "score";
  score.Levels = {"low", "mid", "high"};
  struct Case {
    Spec s;
    std::string tail;
  };
  for (const Case& c : std::vector<Case>{
           {Choice(0), "Answer with exactly one of: spam, ham.\nReply with the answer only, nothing else."},
           {score, "Answer with one level, from lowest to highest: low, mid, high.\nReply with the answer only, nothing else."}}) {
    SCOPED_TRACE(c.s.ID);
    // Neither spec has instructions, so both take the fallback question made from the decision's
    // id.
    EXPECT_EQ(prompt(c.s, "x"),
              "You are labelling data for a classifier. Answer the question about the text.\n\nQuestion: Decision " +
                  c.s.ID + "\n\nText:\n\"\"\"\nx\n\"\"\"\n\n" + c.tail);
  }
  // A choice body lists its options and passes the model on.
  Use();
  const Spec s = Choice(0);
  ASSERT_TRUE(Put(*r_, s).ok());
  (void)Run(s, "hello there");
  auto sent = ch_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["decide"]["answers"].dump(), R"(["spam","ham"])");
  EXPECT_EQ(sent[0].body["decide"]["type"], "choice");
  EXPECT_EQ(sent[0].body["model"], "big");
}

TEST_F(Escalating, NothingHappensUnlessAnAbstainedResultOfAnEscalatingDecision) {
  Use();
  const Spec s = Noul(0);
  Spec plain = s;
  plain.Escalate.reset();
  struct Case {
    const char* name;
    Spec s;
    bool abstained;
    std::string text;
  };
  // Each row breaks one of the three conditions for escalating and keeps the other two, so a row
  // that fails points to its condition.
  for (const Case& c : std::vector<Case>{{"no escalate part", plain, true, "some text"},
                                         {"confident", s, false, "some text"},
                                         {"blank text", s, true, " \t\n"}}) {
    SCOPED_TRACE(c.name);
    Result r = Abstained(c.s);
    r.Abstained = c.abstained;
    escalate(*r_, c.s, c.text, r);
    EXPECT_EQ(r.Escalation, "");
    EXPECT_EQ(r.EscalationError, "");
    EXPECT_FALSE(Stored(c.s, c.text).has_value());
  }
  EXPECT_TRUE(ch_->sent().empty());
}

TEST_F(Escalating, AnAnswerWhileWaitingIsAppliedStoredAndNeverAskedAgain) {
  Use();
  const Spec s = Noul(5000);
  ASSERT_TRUE(Put(*r_, s).ok());
  const std::string text = "cheap pills here";
  const std::string id = EscalationID("spam", text);
  // Started before Run, which blocks. The id can be worked out ahead because it depends only on
  // the decision and the text, and the bold marks around "yes" must be stripped to reach "true".
  std::thread answer = AnswerAfter(1, Reply{id, kB, Json{{"answer", "**yes**"}, {"total_cost_usd", 0.002}}});
  Result r = Run(s, text);
  answer.join();
  EXPECT_EQ(r.Value, Json(true));
  EXPECT_EQ(r.AnsweredBy, "llm");
  ASSERT_TRUE(r.HeadValue.has_value());
  // The answer replaces Value, and what the head said moves to HeadValue; Abstained stays true, as
  // it describes the head.
  EXPECT_EQ(*r.HeadValue, Json(false));
  EXPECT_TRUE(r.Abstained);
  EXPECT_EQ(r.Escalation, id);

  auto e = Stored(s, text);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Status, "answered");
  EXPECT_EQ(e->Answer, "true");
  EXPECT_EQ(e->CostUSD, 0.002);
  EXPECT_GT(e->AnsAt, 0);
  // The example's id comes from the text's digest, so one text has one such example.
  auto ex = lake::DocGet(*r_, "decisions.spam.examples", "llm-" + lake::TextDigest(text));
  ASSERT_TRUE(ex.ok());
  ASSERT_FALSE(ex->empty());
  auto doc = *base::ParseJson(*ex);
  EXPECT_EQ(doc["text"], text);
  EXPECT_EQ(doc["label"], "true");
  EXPECT_EQ(doc["source"], "llm");
  EXPECT_EQ(doc["escalation"], id);
  EXPECT_EQ(doc["at"], e->AnsAt);

  // The same text again: the stored answer, nothing sent.
  Result again = Run(s, text);
  EXPECT_EQ(again.Value, Json(true));
  EXPECT_EQ(again.AnsweredBy, "llm");
  EXPECT_EQ(ch_->sent().size(), 1u);
  // A late second reply changes nothing.
  ch_->Deliver(Reply{id, kB, "no"});
  // An absence cannot be polled for, so the watcher gets time to read the late reply before the
  // check.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Stored(s, text)->Answer, "true");
}

TEST_F(Escalating, RepliesFromAnotherSenderAreIgnored) {
  Use();
  const Spec s = Choice(0);
  ASSERT_TRUE(Put(*r_, s).ok());
  const std::string text = "meeting at noon";
  const std::string id = EscalationID(s.ID, text);
  (void)Run(s, text);
  // C answers first, and claims an error too: neither counts.
  ch_->Deliver(Reply{id, kC, "spam"});
  ch_->Deliver(Reply{id, kC, Json{{"error", "no model"}}});
  ch_->Deliver(Reply{id, "", "spam"});
  std::this_thread::sleep_for(300ms);
  // Still "sent": the error claimed by C must not end the question either, or B's answer would
  // come too late.
  EXPECT_EQ(Stored(s, text)->Status, "sent");
  EXPECT_EQ(lake::DocCount(*r_, "decisions.kind-of.examples", Json::object()).value_or(0), 0);
  // B's answer settles it.
  ch_->Deliver(Reply{id, kB, "I think ham"});
  ASSERT_TRUE(Eventually([&] { return Stored(s, text)->Status == "answered"; }));
  EXPECT_EQ(Stored(s, text)->Answer, "ham");
  // A later decision of the text takes the answer: a text label stays text.
  Result r = Run(s, text);
  // A choice label becomes a JSON string, where a noul's "true" or "false" becomes a boolean.
  EXPECT_EQ(r.Value, Json("ham"));
  EXPECT_EQ(*r.HeadValue, Json("spam"));
}

TEST_F(Escalating, ErrorsAndUnparsedRepliesAreKept) {
  Use();
  const Spec s = Choice(3000);
  ASSERT_TRUE(Put(*r_, s).ok());

  // An error reply reaches the waiting decision.
  const std::string t1 = "first text";
  std::thread a1 = AnswerAfter(1, Reply{EscalationID(s.ID, t1), kB, Json{{"error", "model overloaded"}}});
  Result r1 = Run(s, t1);
  a1.join();
  EXPECT_EQ(r1.EscalationError, "model overloaded");
  EXPECT_EQ(r1.AnsweredBy, "");
  EXPECT_EQ(Stored(s, t1)->Status, "error");
  EXPECT_EQ(Stored(s, t1)->Reply, "model overloaded");

  // A long reply naming no label: unparsed, kept to 2,000 bytes; the decision stays abstained.
  const std::string t2 = "second text";
  const std::string longReply(3000, 'z');
  // Waits for two messages because the count runs over the whole test: the first text's question
  // was number one.
  std::thread a2 = AnswerAfter(2, Reply{EscalationID(s.ID, t2), kB, longReply});
  Result r2 = Run(s, t2);
  a2.join();
  EXPECT_EQ(r2.AnsweredBy, "");
  EXPECT_EQ(r2.EscalationError, "");
  auto e2 = Stored(s, t2);
  EXPECT_EQ(e2->Status, "unparsed");
  // The cut is at 2,000 bytes and the ellipsis comes on top of them.
  EXPECT_EQ(e2->Reply, std::string(2000, 'z') + "…");

  // Both are asked again by the next decision of their text, under message ids of their own; the
  // answer to the repeat settles the escalation.
  Spec quick = s;
  // No wait, so both repeats return as soon as they are sent and their answers can be delivered by
  // hand.
  quick.Escalate->WaitMs = 0;
  (void)Run(quick, t1);
  (void)Run(quick, t2);
  auto sent = ch_->sent();
  // Two first questions and two repeats. Under their old ids the fake would have dropped the
  // repeats and the count would be 2.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[2].id, sent[0].id);
  // rfind with position 0 tests for a prefix; the number after the dot is left open.
  EXPECT_EQ(sent[2].id.rfind(EscalationID(s.ID, t1) + ".", 0), 0u) << sent[2].id;
  EXPECT_EQ(sent[3].id.rfind(EscalationID(s.ID, t2) + ".", 0), 0u) << sent[3].id;
  // The reply names the repeat's message id, not the escalation's, and must still find the stored
  // record.
  ch_->Deliver(Reply{sent[3].id, kB, "ham"});
  ASSERT_TRUE(Eventually([&] { return Stored(s, t2)->Status == "answered"; }));
  EXPECT_EQ(Stored(s, t2)->Answer, "ham");
}

TEST_F(Escalating, FailuresReachTheResult) {
  const Spec s = Noul(0);
  ASSERT_TRUE(Put(*r_, s).ok());
  // No channels in this process.
  Result none = Run(s, "a text");
  EXPECT_EQ(none.EscalationError, "this process has no channels (escalation runs in a node: use its API)");
  // Without channels nothing is recorded, whereas a send that fails leaves a record with status
  // "error".
  EXPECT_FALSE(Stored(s, "a text").has_value());

  Use();
  ch_->sendError = "channel \"llm\" is not open on this node";
  Result failed = Run(s, "a text");
  EXPECT_EQ(failed.EscalationError, "channel \"llm\" is not open on this node");
  // The result carries an id only if the question went out.
  EXPECT_EQ(failed.Escalation, "");
  EXPECT_EQ(Stored(s, "a text")->Status, "error");
  EXPECT_EQ(Stored(s, "a text")->Reply, "channel \"llm\" is not open on this node");

  // A recipient that names nobody.
  Spec lost = s;
  // sendError is still set, so getting the recipient's error instead shows that the recipient is
  // looked up before sending.
  lost.Escalate->To = "gamma";
  Result nobody = Run(lost, "b text");
  EXPECT_EQ(nobody.EscalationError, "no peer called \"gamma\"");

  // After the channels end, new escalations say so at once.
  ch_->sendError.clear();
  // Ending the context given to UseChannels has the same effect as EndChannels. sendError was
  // cleared first so that it cannot be the cause of the failure.
  cancel_();
  Result ended = Run(s, "c text");
  EXPECT_EQ(ended.EscalationError, "this process has no channels (escalation runs in a node: use its API)");
}

TEST_F(Escalating, AWaitingDecisionOfAQuestionAlreadySentGetsItsAnswer) {
  Use();
  const Spec s = Noul(5000);
  ASSERT_TRUE(Put(*r_, s).ok());
  const std::string text = "one more";
  const std::string id = EscalationID(s.ID, text);
  // Sent without waiting by an earlier decision.
  Spec quick = s;
  quick.Escalate->WaitMs = 0;
  (void)Run(quick, text);
  ASSERT_EQ(Stored(s, text)->Status, "sent");
  // This one waits on the record; the reply comes while it waits.
  std::thread late([&] {
    // Gives Run time to be waiting when the reply comes, well inside its 5 s limit.
    std::this_thread::sleep_for(300ms);
    ch_->Deliver(Reply{id, kB, "No."});
  });
  Result r = Run(s, text);
  late.join();
  EXPECT_EQ(r.Value, Json(false));
  // "No." equals the head's own false, so only AnsweredBy proves that the answer was applied.
  EXPECT_EQ(r.AnsweredBy, "llm");
  EXPECT_EQ(ch_->sent().size(), 1u);
}

TEST_F(Escalating, ARestartResumesFromTheStartOfTheInbox) {
  const Spec s = Noul(0);
  ASSERT_TRUE(Put(*r_, s).ok());
  const std::string text = "left waiting";
  // Written by hand as an earlier process would have left it. It needs status "sent" to be resumed
  // and ToNode kB for the reply to count.
  Escalation e;
  e.ID = EscalationID(s.ID, text);
  e.Decision = s.ID;
  e.Text = text;
  e.Status = "sent";
  e.ToNode = kB;
  e.SentAt = 1;
  ASSERT_TRUE(putEscalation(*r_, s.ID, e).ok());
  // The reply arrived while no watcher ran.
  ch_->Deliver(Reply{"not-an-escalation", kB, "yes"});
  ch_->Deliver(Reply{e.ID, kB, "yes"});
  // Must follow putEscalation and the deliveries: open escalations are looked up when the channels
  // are handed over.
  Use();
  ASSERT_TRUE(Eventually([&] { return Stored(s, text)->Status == "answered"; }));
  // A resumed watcher reads from 0; starting at the end, as for a fresh question, would miss the
  // reply already there.
  EXPECT_EQ(ch_->afters().front(), 0);
}

// The waiter would wait an hour: it ends because it is told to.
TEST_F(Escalating, StopEndsWatchersAndWaitersAtOnce) {
  Use();
  const Spec s = Noul(3'600'000);
  ASSERT_TRUE(Put(*r_, s).ok());
  std::atomic<bool> done{false};
  Result r;
  std::thread waiting([&] {
    r = Run(s, "waits for a minute");
    done = true;
  });
  ASSERT_TRUE(ch_->WaitSent(1));
  // The question goes out before the wait begins, so this pause lets the decision reach its wait.
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  EndChannels(*r_);
  // Far below the waiter's hour, yet wide enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s) << "stopping waited for the waiter";
  EXPECT_TRUE(Eventually([&] { return done.load(); })) << "the waiter was not ended";
  cancel_();
  // r is a plain variable written by the thread, so it may be read only after the join.
  waiting.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(r.AnsweredBy, "");
  EXPECT_FALSE(r.Escalation.empty());
}

TEST(ParseAnswer, Table) {
  Spec noul;
  noul.ID = "n";
  noul.Type = "noul";
  Spec choice;
  choice.ID = "c";
  choice.Type = "choice";
  choice.Options = {"spam", "ham"};
  Spec score;
  score.ID = "s";
  score.Type = "score";
  // Mixed case, a hyphen and accented letters: "ÉLEVÉ" matches only if case is folded beyond
  // ASCII, and "high" must not match inside "Very-High".
  score.Levels = {"Low", "Very-High", "Élevé"};
  struct Case {
    const Spec* s;
    std::string reply;
    std::optional<std::string> want;
  };
  // A reply counts when it names exactly one label as a whole word: "yes and no" names two and
  // "spammy" none, so both give nothing.
  const std::vector<Case> cases = {
      {&noul, "Yes.", "true"},
      {&noul, "**yes**", "true"},
      {&noul, " N ", "false"},
      {&noul, "`False`", "false"},
      {&noul, "I would say no, not really", "false"},
      {&noul, "yes and no", std::nullopt},
      {&noul, "maybe", std::nullopt},
      {&noul, R"( {"answer": true} )", "true"},
      {&choice, "SPAM!", "spam"},
      {&choice, "I think spam", "spam"},
      {&choice, "spam or ham", std::nullopt},
      {&choice, "spammy", std::nullopt},
      {&choice, R"({"answer":"ham"})", "ham"},
      {&score, "(very-high)", "Very-High"},
      {&score, "it is low", "Low"},
      {&score, "ÉLEVÉ", "Élevé"},
      {&score, "high", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s->ID + ": " + c.reply);
    EXPECT_EQ(parseAnswer(*c.s, c.reply), c.want);
  }
}

TEST(ReplyText, Shapes) {
  struct Case {
    Json body;
    std::string text;
    double cost;
    std::string failure;
  };
  // A non-empty error wins over an answer and drops the text. A cost that is not a number counts
  // as 0, and an object with neither "answer" nor "text" becomes its own dump with cost 0.
  const std::vector<Case> cases = {
      {Json{{"answer", "ham"}, {"total_cost_usd", 0.002}}, "ham", 0.002, ""},
      {Json{{"answer", true}}, "true", 0, ""},
      {Json{{"answer", 2.5}}, "2.5", 0, ""},
      {Json{{"text", "spam"}, {"total_cost_usd", "lots"}}, "spam", 0, ""},
      {Json{{"error", "quota"}, {"answer", "ham"}}, "", 0, "quota"},
      {Json{{"error", ""}, {"text", "ham"}}, "ham", 0, ""},
      {Json("plain"), "plain", 0, ""},
      {Json{{"other", 1}, {"total_cost_usd", 1}}, R"({"other":1,"total_cost_usd":1})", 0, ""},
      {Json::array({1, 2}), "[1,2]", 0, ""},
      {Json(), "null", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    ReplyText got = replyText(c.body);
    EXPECT_EQ(got.Text, c.text);
    EXPECT_EQ(got.CostUSD, c.cost);
    EXPECT_EQ(got.Failure, c.failure);
  }
}

}  // namespace
}  // namespace vexil::decisions
