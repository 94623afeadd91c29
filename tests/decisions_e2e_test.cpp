// Decisions across two engine nodes on loopback: a definition put on A is read on B, which fetches the
// definition collection's member from A first; rows B's log holds when B stops are written by the stop
// and read back after the library is opened again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "decisions/log.h"
#include "decisions/spec.h"
#include "invite/invite.h"
#include "lake/catalog.h"
#include "lake/duck.h"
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

}  // namespace
}  // namespace vexil
