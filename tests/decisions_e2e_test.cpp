// Decisions across two engine nodes on loopback: a definition put on A is read on B, which fetches the
// definition collection's member from A first; rows B's log holds when B stops are written by the stop
// and read back after the library is opened again.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "decisions/log.h"
#include "decisions/spec.h"
#include "invite/invite.h"
#include "base/net.h"
#include "lake/catalog.h"
#include "lake/duck.h"
#include "lake/embed.h"
#include "lake/find.h"
#include "lake/members.h"
#include "lake/replicate.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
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
  for (int i = 0; i < 2000 && !started; ++i) {
    started = base::ReadFile(embed + "/bin/record.jsonl").value_or("").find("argv") != std::string::npos;
    if (!started) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(started) << log.Text();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*n)->Stop(base::Context::Background()).ok());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 10s) << "Stop waited for the sidecar";
  EXPECT_FALSE(log.AnyContains("decisions: bge-small ready")) << log.Text();
  n->reset();
  lake::StopSidecarsForTest();
  ASSERT_TRUE((*lib)->Close().ok());
  lake::SetEnvLookup(nullptr);
}

}  // namespace
}  // namespace vexil
