/*
 * Tests the optimize run end to end, along with the two pieces of arithmetic its verdict rests on.
 * The main test carries one library through successive states: a dry run without a champion, a
 * promoting run, a run against the champion just stored, and a run whose champion cannot be
 * loaded. Each step reads what the one before it left behind, so their order matters. The last
 * test covers a set of examples too small to split.
 */
#include "decisions/optimize.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "decisions/log.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "decisions/libfixture_test.h"
#include "staticembed/testmodel_test.h"

namespace vexil::decisions {
namespace {

using base::Json;
using testing::kDuck;

TEST(OptimizeMath, SignTestAndThresholds) {
  // One-sided: the chance of 7 or more wins in 10 fair tosses, (120 + 45 + 10 + 1) / 1024 =
  // 0.171875.
  EXPECT_NEAR(signTest(7, 3), 0.171875, 1e-12);
  // A tie, no items at all, or being behind gives exactly 1. The plain tail sum for 3 against 3
  // would be 42/64.
  EXPECT_EQ(signTest(3, 3), 1.0);
  EXPECT_EQ(signTest(0, 0), 1.0);
  EXPECT_EQ(signTest(2, 5), 1.0);
  EXPECT_NEAR(signTest(1, 0), 0.5, 1e-12);

  decide::Head h;
  h.Labels = {"a", "b"};
  h.Dims = 1;
  h.W = {{0}, {1}};
  h.B = {0, 0};
  // Vector x: p(b) = 1 / (1 + e^-x).
  std::vector<decide::Example> cal = {{"1", {3}, "b", ""}, {"2", {3}, "b", ""}, {"3", {0.5}, "a", ""}, {"4", {-3}, "a", ""}};
  // x = 0.5 gives p(b) = 0.62 for an item labelled a, so a threshold of 0.60 keeps 3 right of 4,
  // below the 0.9 target. At 0.65 that item drops out and 3 of 3 are right. The comparison is
  // exact, so the expected value is written as a sum; a literal 0.65 can differ in the last bit.
  EXPECT_EQ(thresholdFor(h, cal, 0.9, 0.7), 0.30 + 0.05 * 7) << "0.65: only the confident answers, all right";
  std::vector<decide::Example> wrong = {{"1", {3}, "a", ""}, {"2", {-3}, "b", ""}};
  // Both answers are confident and wrong, so no threshold reaches 0.9 and the fallback passed as
  // last argument comes back.
  EXPECT_EQ(thresholdFor(h, wrong, 0.9, 0.7), 0.7);
}

class Optimizing : public testing::DecisionsLib {};

TEST_F(Optimizing, CandidatesVerdictAndPromotion) {
  Spec s;
  s.ID = "spam";
  s.Type = "noul";
  s.Embedder = "potion-32m";
  ASSERT_TRUE(Put(*r_, s).ok());
  const std::vector<std::string> spam = {"spam", "money", "bank", "refund"}, ham = {"cat", "dog", "mat", "hello"};
  std::vector<Json> ex;
  for (int i = 0; i < 200; ++i) {
    const bool y = i % 2 == 0;
    const auto& w = y ? spam : ham;
    // Even i takes spam words and label true, odd i ham words and label false: i = 6 gives "bank
    // money", true, and i = 13 gives "dog hello", false.
    Json d = {{"_id", "e" + std::to_string(i)}, {"text", w[i % 4] + " " + w[(i / 4) % 4]}, {"label", y}};
    // Marks 20 of the 200 examples, so that the "all" and "human" candidates train on different
    // sets.
    if (i % 10 == 3) d["source"] = "llm";
    ex.push_back(d);
  }
  ASSERT_TRUE(lake::DocPutTS(*r_, "decisions.spam.examples", ex).ok());

  auto dry = Optimize(*r_, "spam", nullptr, false);
  ASSERT_TRUE(dry.ok()) << dry.status().message();
  ASSERT_EQ(dry->Candidates.size(), 6u);
  std::vector<std::string> names;
  for (const auto& c : dry->Candidates) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"prototype all", "logistic-400 all", "logistic-1000 all", "prototype human",
                                             "logistic-400 human", "logistic-1000 human"}));
  EXPECT_FALSE(dry->Promoted);
  EXPECT_FALSE(dry->Champion);
  EXPECT_EQ(dry->Reason, "would promote: no champion reads potion-base-32M @1e5a03f8 vectors (run with --promote)");
  // A dry run writes no head file, yet it does leave one evals row per candidate, checked next.
  EXPECT_TRUE(r_->ListFilesNamed("spam.decision-head")->empty());
  auto rows = lake::docFindCore(*r_, "decisions.spam.evals", Json(), lake::FindOpts{}, false);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->docs.size(), 6u);
  for (const auto& d : rows->docs) {
    auto j = *base::ParseJson(d);
    EXPECT_EQ(j["_id"].get<std::string>().rfind("opt-" + dry->Run + "-", 0), 0u);
    EXPECT_EQ(j["promoted"], false);
    EXPECT_EQ(j["role"], j["candidate"] == dry->Chosen ? "chosen" : "candidate");
  }

  auto real = Optimize(*r_, "spam", nullptr, true);
  ASSERT_TRUE(real.ok()) << real.status().message();
  EXPECT_TRUE(real->Promoted);
  ASSERT_FALSE(real->Head.empty());
  auto now = Get(*r_, "spam");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Champion, real->Head);
  // The definition was put with 0 here; promotion stores the threshold along with the champion.
  EXPECT_EQ(now->AbstainBelow, 0.7);

  // With a champion: the verdict comes from the held-out items only one of the two gets right.
  auto again = Optimize(*r_, "spam", nullptr, true);
  ASSERT_TRUE(again.ok()) << again.status().message();
  ASSERT_TRUE(again->Champion);
  EXPECT_EQ(again->Champion->Name, "champion " + real->Head.substr(0, 12));
  if (again->HeldOut < minHeldOut) {
    EXPECT_EQ(again->Reason, fmt::format("too few held-out items to tell ({} < 30): add examples", again->HeldOut));
  } else if (again->ChosenOnly <= again->ChampionOnly) {
    EXPECT_EQ(again->Reason.rfind("the champion is not beaten: held-out accuracy ", 0), 0u) << again->Reason;
    EXPECT_FALSE(again->Promoted);
  }
  // Holds whichever branch above was taken.
  EXPECT_EQ(again->P, signTest(again->ChosenOnly, again->ChampionOnly));

  // A champion that cannot be loaded stops the run instead of being replaced unseen.
  Spec lost = *Get(*r_, "spam");
  // Validate does not look at Champion, so Put accepts a hash that no stored head has.
  lost.Champion = std::string(64, 'b');
  ASSERT_TRUE(Put(*r_, lost).ok());
  auto stopped = Optimize(*r_, "spam", nullptr, true);
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.status().message().find("is not on this node"), std::string::npos) << stopped.status().message();
}

TEST_F(Optimizing, NeedsCalibrationAndHeldOut) {
  Spec s;
  s.ID = "tiny";
  s.Type = "noul";
  s.Embedder = "potion-32m";
  ASSERT_TRUE(Put(*r_, s).ok());
  // A single example can fall into only one part of the split, so calibration or held-out is empty
  // whatever its id.
  ASSERT_TRUE(lake::DocPutTS(*r_, "decisions.tiny.examples", {Json{{"_id", "ex2"}, {"text", "cat"}, {"label", true}}}).ok());
  auto r = Optimize(*r_, "tiny", nullptr, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find(" held-out examples — optimize needs both (a fifth of the examples each, by id)"),
            std::string::npos) << r.status().message();
}

}  // namespace
}  // namespace vexil::decisions
