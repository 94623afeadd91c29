// Decisions across two engine nodes on loopback: a definition put on A is read on B, which fetches the
// definition collection's member from A first; rows B's log holds when B stops are written by the stop
// and read back after the library is opened again.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "channel/channel.h"
#include "decisions/decide.h"
#include "decisions/escalate.h"
#include "decisions/log.h"
#include "decisions/spec.h"
#include "invite/invite.h"
#include "base/net.h"
#include "lake/tables/catalog.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/embed/embed.h"
#include "lake/docs/find.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "staticembed/testmodel_test.h"
#include "twonodes.h"

namespace vexil {
namespace {

TEST(DecisionsEndToEnd, SpecTravelsAndLogIsWrittenAtStop) {
  qftest::TwoNodes t;
  ASSERT_TRUE(t.StartA("decisions-library").ok());
  node::Node& A = t.A();
  decisions::Spec spec;
  spec.ID = "invoice-overdue";
  spec.Type = "choice";
  spec.Options = {"yes", "no", "unclear"};
  spec.Log = "all";
  ASSERT_TRUE(decisions::Put(A.Repo(), spec).ok());

  auto joined = t.JoinB();
  ASSERT_TRUE(joined.ok()) << joined.message();
  node::Node& B = t.B();
  repo::Repo& rb = t.rb();

  // B has the catalog but not the member; Get fetches it and answers.
  lake::ResetMemberCaches();
  auto members = lake::MembersOf(rb, lake::CollectionName(decisions::kSpecCollection));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_FALSE(rb.HasBlob(members[0]));
  auto got = decisions::Get(rb, "invoice-overdue");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Options, spec.Options);
  EXPECT_TRUE(rb.HasBlob(members[0]));
  auto listed = decisions::List(rb);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);

  // Rows waiting when B stops are written by the stop (B's library stays open: it is the
  // caller's), and read back after it is opened again.
  decisions::Result res;
  res.Decision = spec.ID;
  res.Value = "unclear";
  res.P = 0.41;
  res.Abstained = true;
  res.Head = std::string(64, 'a');
  res.Embedder = "bge-small";
  decisions::logDecision(rb, *got, res, "Pay by Friday or else", "");
  decisions::logDecision(rb, *got, res, "", "row-7");
  EXPECT_EQ(decisions::LogPendingForTest(), 2u);
  EXPECT_TRUE(B.Stop(base::Context::Background()).ok());
  EXPECT_EQ(decisions::LogPendingForTest(), 0u);
  auto libB = t.TakeLibraryB();
  ASSERT_TRUE(libB->Close().ok());
  libB.reset();
  auto again = repo::Repo::Open(t.dir.Sub("b"));
  ASSERT_TRUE(again.ok()) << again.status().message();
  lake::ResetMemberCaches();
  auto rows = lake::docFindCore(**again, "decisions.invoice-overdue.log", nlohmann::ordered_json(), lake::FindOpts{}, false);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->docs.size(), 2u);
  std::string all = fmt::format("{}", fmt::join(rows->docs, "\n"));
  EXPECT_NE(all.find("\"state\":\"Pay by Friday or else\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"row\":\"row-7\""), std::string::npos) << all;
  (void)(*again)->Close();

  EXPECT_TRUE(A.Stop(base::Context::Background()).ok());
}

// A node whose library has a decision on the sidecar embedder warms it up at start; the stand-in
// llama-server is told to take two minutes before it answers. Stop ends that wait and returns
// within its bound, and the node's warm-up never reports the embedder ready.
TEST(DecisionsEndToEnd, StopEndsTheWarmUpOfASidecarStillStarting) {
  using namespace std::chrono_literals;
  node::testing::TempDir d;
  const std::string embed = d.Sub("embed");
  ASSERT_TRUE(base::MakeDirs(embed + "/bin", 0755).ok());
  ::chmod(embed.c_str(), 0755);
  auto fake = base::ReadFile(QF_FAKE_LLAMA_SERVER);
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(base::WriteFile(embed + "/bin/llama-server", *fake, 0755).ok());
  ::chmod((embed + "/bin/llama-server").c_str(), 0755);
  ASSERT_TRUE(base::WriteFile(embed + "/bge-small-en-v1.5-q8_0.gguf", "GGUF", 0644).ok());
  ASSERT_TRUE(base::WriteFile(embed + "/bin/fake.json", R"({"start_delay_ms": 120000})", 0644).ok());
  int port = 0;
  for (int i = 0; i < 50 && port == 0; ++i) {
    auto l = base::ListenTCP("127.0.0.1:0");
    if (!l.ok()) continue;
    auto l2 = base::ListenTCP("127.0.0.1:" + std::to_string((*l)->Port() + 1));
    if (l2.ok()) port = (*l)->Port();
  }
  ASSERT_NE(port, 0);
  qftest::UseLakeEnv([&](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_EMBED_DIR") return embed;
    if (n == "VEXIL_EMBED_PORT") return std::to_string(port);
    return std::nullopt;
  });

  auto lib = repo::Repo::Init(d.Sub("lib"), "warm-library", "alpha");
  ASSERT_TRUE(lib.ok()) << lib.status().message();
  decisions::Spec spec;
  spec.ID = "urgent";
  spec.Type = "noul";
  spec.Embedder = "bge-small";
  ASSERT_TRUE(decisions::Put(**lib, spec).ok());
  node::testing::Lines log;
  auto cfg = node::testing::Desktop("", "", "", log.Logger());
  cfg.Repo = lib->get();
  auto n = node::Node::Start(cfg);
  ASSERT_TRUE(n.ok()) << n.status().message();
  // The sidecar has started when the stand-in records its command line.
  bool started = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); !started && std::chrono::steady_clock::now() < end;) {
    started = base::ReadFile(embed + "/bin/record.jsonl").value_or("").find("argv") != std::string::npos;
    if (!started) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(started) << log.Text();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*n)->Stop(base::Context::Background()).ok());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 30s) << "Stop waited for the sidecar";  // it waits up to 60 s for one to answer
  EXPECT_FALSE(log.AnyContains("decisions: bge-small ready")) << log.Text();
  n->reset();
  lake::StopSidecarsForTest();
  ASSERT_TRUE((*lib)->Close().ok());
  lake::SetEnvLookup(nullptr);
}


// Escalation between engine nodes on loopback. A's decision abstains on everything and escalates
// to B on channel "llm"; B's responder answers what it is asked; C, another member that may send
// on the channel, answers too but is not the node asked. A's decide takes B's answer, C's reply
// changes nothing, and A stops within its bound while a watcher waits and a decision waits for
// an answer.
TEST(DecisionsEndToEnd, EscalationOverChannels) {
  using namespace std::chrono_literals;
  node::testing::TempDir d;
  staticembed::testing::WriteModel(d.Sub("embed") + "/potion-base-32M", staticembed::testing::DefaultVocab(), 8, 5);
  qftest::UseLakeEnv([&](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_EMBED_DIR") return d.Sub("embed");
    return std::nullopt;
  });
  lake::ResetCatalogState();
  lake::ResetMemberCaches();
  node::testing::Lines logA, logB, logC;
  auto start = [&](const std::string& name, const std::string& library, const std::string& join,
                   node::testing::Lines& log) {
    auto c = node::testing::Desktop(d.Sub(name), library, name, log.Logger());
    c.NoChannels = false;
    c.Join = join;
    return node::Node::Start(c);
  };
  auto a = start("alpha", "escalation-library", "", logA);
  ASSERT_TRUE(a.ok()) << a.status().message();
  std::unique_ptr<node::Node> A = std::move(*a);
  std::unique_ptr<node::Node> B, C;
  for (auto [slot, name, log] : {std::tuple{&B, "beta", &logB}, std::tuple{&C, "gamma", &logC}}) {
    auto link = A->Invite(fmt::format("127.0.0.1:{}", A->Port()));
    ASSERT_TRUE(link.ok());
    auto n = start(name, "", *link, *log);
    ASSERT_TRUE(n.ok()) << n.status().message();
    *slot = std::move(*n);
    (*slot)->Sync();  // A learns of the node from its hello
  }
  channel::Hub& ha = *A->Channels();
  channel::Hub& hb = *B->Channels();
  channel::Hub& hc = *C->Channels();
  const std::string idA = A->Repo().Config().NodeID, idB = B->Repo().Config().NodeID,
                    idC = C->Repo().Config().NodeID;
  // B pulls the questions from A (the hellos of nodes in one process name no port A could dial);
  // B and C push their replies to A, whose address they joined by.
  ASSERT_TRUE(ha.Open("llm", {"any"}, {}).ok());
  ASSERT_TRUE(hb.Open("llm", {"any"}, {idA}).ok());
  ASSERT_TRUE(hc.Open("llm", {"any"}, {}).ok());

  // A decision trained on examples whose texts carry both labels alike: it abstains on anything.
  repo::Repo& ra = A->Repo();
  decisions::Spec spec;
  spec.ID = "spam";
  spec.Type = "noul";
  spec.Embedder = "potion-32m";
  spec.Escalate = decisions::Escalate{"llm", idB, "", 30'000};
  ASSERT_TRUE(decisions::Put(ra, spec).ok());
  std::vector<base::Json> examples;
  for (int i = 0; i < 20; ++i) {
    examples.push_back(base::Json{{"_id", "e" + std::to_string(i)},
                                  {"text", i % 2 ? "money bank refund spam" : "hello cat sat on the mat"},
                                  {"label", (i / 2) % 2 == 1}});
  }
  ASSERT_TRUE(lake::DocPutTS(ra, "decisions.spam.examples", examples).ok());
  auto trained = decisions::Train(ra, "spam", nullptr, decide::Options{});
  ASSERT_TRUE(trained.ok()) << trained.status().message();

  // B's responder: answers each question "**yes**" once allowed to.
  std::atomic<bool> allow{false}, quit{false};
  std::atomic<int> asked{0};
  std::thread responder([&] {
    int64_t cursor = 0;
    std::vector<channel::Message> waiting;
    while (!quit) {
      auto w = hb.Wait(base::Context::Background(), "llm", cursor, 200ms);
      if (w.ok()) {
        for (const auto& m : w->Messages) waiting.push_back(m);
        asked += int(w->Messages.size());
        cursor = w->Cursor;
      }
      if (!allow) continue;
      for (const auto& m : waiting) (void)hb.Send("llm", m.From, base::Json{{"answer", "**yes**"}}, "", m.ID, "", {});
      waiting.clear();
    }
  });
  auto eventually = [](auto f, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!f() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return f();
  };

  // 1. Sent without waiting; C's reply to it arrives at A and is ignored.
  decisions::Spec quick = spec;
  quick.Escalate->WaitMs = 0;
  const std::string t1 = "refund money now";
  auto r1 = decisions::DecideSpec(ra, quick, t1);
  ASSERT_TRUE(r1.ok()) << r1.status().message();
  ASSERT_TRUE(r1->Abstained) << r1->P;
  const std::string esc1 = decisions::EscalationID("spam", t1);
  EXPECT_EQ(r1->Escalation, esc1);
  EXPECT_EQ(r1->EscalationError, "");
  ASSERT_TRUE(eventually([&] { return asked >= 1; }, 30s)) << logA.Text();
  ASSERT_TRUE(hc.Send("llm", idA, base::Json{{"answer", "no"}}, "", esc1, "", {}).ok());
  ASSERT_TRUE(eventually(
      [&] {
        auto w = ha.Wait(base::Context::Background(), "llm", 0, 0s);
        if (!w.ok()) return false;
        for (const auto& m : w->Messages)
          if (m.From == idC) return true;
        return false;
      },
      30s))
      << logC.Text();
  std::this_thread::sleep_for(500ms);
  auto stored = decisions::readEscalation(ra, "spam", esc1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Status, "sent");
  EXPECT_EQ(stored->ToNode, idB);

  // 2. B answers: the waiting decision of the same text takes the answer, sending nothing more.
  allow = true;
  auto r2 = decisions::Decide(ra, "spam", t1);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->AnsweredBy, "llm");
  EXPECT_EQ(r2->Value, base::Json(true));
  // 3. A new text: sent, answered and applied within the decision's wait.
  auto r3 = decisions::Decide(ra, "spam", "urgent invoice paid late");
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->AnsweredBy, "llm") << r3->EscalationError;
  EXPECT_EQ(r3->Value, base::Json(true));
  EXPECT_EQ(asked.load(), 2);
  auto ex = lake::DocGet(ra, "decisions.spam.examples", "llm-" + lake::TextDigest(t1));
  ASSERT_TRUE(ex.ok());
  EXPECT_NE(ex->find("\"source\":\"llm\""), std::string::npos) << *ex;

  // 4. A stops at once with a decision waiting for an answer that does not come.
  allow = false;
  std::atomic<bool> returned{false};
  // The clock starts before the decision does, so before its wait begins: a Stop that sat the
  // wait out would return no sooner than the escalation's whole wait after this.
  const auto t0 = std::chrono::steady_clock::now();
  std::thread waiting([&] {
    (void)decisions::Decide(ra, "spam", "good happy world");
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return asked >= 3; }, 30s));
  EXPECT_TRUE(A->Stop(base::Context::Background()).ok());
  const auto stopped = std::chrono::steady_clock::now() - t0;
  waiting.join();
  const auto ended = std::chrono::steady_clock::now() - t0;
  // Stop ends the wait rather than sitting it out, and no loop of A's outlasts its stop.
  const std::chrono::milliseconds wait(spec.Escalate->WaitMs);
  EXPECT_LT(stopped, wait) << "the stop sat out the decision's wait";
  EXPECT_LT(ended, wait) << "the decision's wait was not ended by the stop";
  EXPECT_FALSE(logA.AnyContains("did not finish")) << logA.Text();
  EXPECT_TRUE(returned);
  quit = true;
  responder.join();
  EXPECT_TRUE(C->Stop(base::Context::Background()).ok());
  EXPECT_TRUE(B->Stop(base::Context::Background()).ok());
  lake::SetEnvLookup(nullptr);
}

}  // namespace
}  // namespace vexil
