#include "lake/sql/rates.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "lake/duck.h"
#include "lake/envfake_test.h"

namespace vexil::lake {
namespace {

class RatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("rates-test");
    SetScatterClock(&clock_);
    SetEnvLookup(testing::EnvFrom(env_));
  }
  void TearDown() override {
    SetEnvLookup(nullptr);
    SetScatterClock(nullptr);
    (void)base::RemoveAll(dir_);
  }
  std::string dir_;
  base::FakeClock clock_;
  std::map<std::string, std::string> env_;
};

TEST_F(RatesTest, ShapeKeyIgnoresOnlyWhiteSpace) {
  std::string a = shapeKey("SELECT a,  b\n FROM t\tWHERE x = 1");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, shapeKey("  SELECT a, b FROM\n\nt WHERE x = 1 "));
  EXPECT_NE(a, shapeKey("select a, b from t where x = 1"));
  EXPECT_NE(a, shapeKey("SELECT a, b FROM t WHERE x = 2"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(RatesTest, FitRatioAndWeightBases) {
  // The worked example: three runs on a line of one second per member plus one second.
  participant p;
  p.observe(2, 3);
  p.observe(4, 5);
  p.observe(6, 7);
  EXPECT_EQ(p.obsN, 3);
  EXPECT_EQ(p.obsSm, 12);
  EXPECT_EQ(p.obsSmm, 56);
  EXPECT_EQ(p.obsSms, 68);
  EXPECT_EQ(p.costBasis(), "1000ms/m+1.0s fit");
  auto m = p.costModel();
  ASSERT_TRUE(m.ok);
  EXPECT_NEAR(m.a, 1, 1e-9);
  EXPECT_NEAR(m.b, 1, 1e-9);
  p.load = 4;
  EXPECT_NEAR(*p.predictedSecs(1), 6, 1e-9);

  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> runs;
    std::string basis;
  } cases[] = {
      // The same member count every time: no line; the long runs' ratio stands in.
      {"same count, long runs", {{4, 2}, {4, 3}}, "625ms/m ratio"},
      // Same count and only short runs: nothing to go by.
      {"same count, short runs", {{4, 0.1}, {4, 0.2}}, "weight"},
      // A negative intercept is stored as 0: only the per-member part prints.
      {"negative intercept", {{1, 0.1}, {3, 0.4}}, "150ms/m fit"},
      // A fit steeper than the long runs' plain ratio gives way to the ratio.
      {"fit steeper than ratio", {{10, 1}, {20, 4}}, "167ms/m ratio"},
  };
  for (const auto& c : cases) {
    participant q;
    for (auto [mm, s] : c.runs) q.observe(static_cast<int64_t>(mm), s);
    EXPECT_EQ(q.costBasis(), c.basis) << c.name;
  }
  // Nothing measured: weight, and no observation of zero members or seconds.
  participant w;
  w.observe(0, 3);
  w.observe(3, 0);
  EXPECT_EQ(w.obsN, 0);
  EXPECT_EQ(w.costBasis(), "weight");
  EXPECT_FALSE(w.predictedSecs(1).has_value());
}

TEST_F(RatesTest, LongRunThresholdIsASetting) {
  env_["VEXIL_RATE_MIN_SECS"] = " 2 ";
  participant p;
  p.observe(4, 1.5);
  p.observe(4, 2);
  EXPECT_EQ(p.obsLm, 4);
  EXPECT_EQ(p.obsLs, 2);
  env_["VEXIL_RATE_MIN_SECS"] = "-1";
  EXPECT_EQ(longPartialSecs(), 0.5);
}

TEST_F(RatesTest, RateAndEta) {
  participant p;
  p.load = 3;
  p.weight = 2;
  EXPECT_EQ(p.rate(), 0);
  EXPECT_EQ(p.etaFor(1), 2);  // by weight
  p.weight = 0;
  EXPECT_EQ(p.etaFor(1), 4);  // plain count
  p.histMembers = 10;
  p.histSeconds = 4;
  p.observe(2, 1);
  EXPECT_DOUBLE_EQ(p.rate(), 12.0 / 5.0);
  EXPECT_DOUBLE_EQ(p.etaFor(3), 6 / (12.0 / 5.0));
}

TEST_F(RatesTest, SaveSeedAndTheRunsThatUnlockTheModel) {
  const std::string q = "SELECT count(*) FROM t";
  participant local;
  local.name = "local";
  local.self = true;
  local.observe(2, 3);
  local.observe(4, 5);
  participant idle;
  idle.name = "idle";
  saveRates(dir_, q, {&local, &idle});

  auto f = loadRates(dir_);
  ASSERT_EQ(f.Shapes.size(), 1u);
  auto& shape = f.Shapes[shapeKey(q)];
  ASSERT_EQ(shape.size(), 1u);  // an executor without a run is not stored
  EXPECT_EQ(shape["local"].Runs, 1);
  EXPECT_EQ(shape["local"].Members, 6);
  EXPECT_EQ(shape["local"].At, 1'700'000'000);

  // Seeded once saved: histRuns 1, so no model before this query's first run.
  participant a;
  a.name = "local";
  std::map<std::string, participant*> by{{"local", &a}};
  EXPECT_EQ(seedRates(dir_, q, by), 1);
  EXPECT_EQ(a.histRuns, 1);
  EXPECT_EQ(a.histMembers, 6);
  EXPECT_FALSE(a.costModel().ok);
  EXPECT_EQ(a.costBasis(), "weight");

  // The second save decays the first: members 6 + 6/2, seconds 8 + 4, sums halved and added.
  clock_.Advance(std::chrono::hours(1));
  participant b;
  b.name = "local";
  b.observe(2, 3);
  b.observe(4, 5);
  saveRates(dir_, q, {&b});
  f = loadRates(dir_);
  const nodeRate& r = f.Shapes[shapeKey(q)]["local"];
  EXPECT_EQ(r.Runs, 2);
  EXPECT_EQ(r.Members, 9);
  EXPECT_DOUBLE_EQ(r.Seconds, 12);
  EXPECT_DOUBLE_EQ(r.N, 3);
  EXPECT_DOUBLE_EQ(r.Sm, 9);
  EXPECT_EQ(r.At, 1'700'003'600);

  participant c;
  c.name = "local";
  std::map<std::string, participant*> by2{{"local", &c}};
  EXPECT_EQ(seedRates(dir_, q, by2), 1);
  EXPECT_EQ(c.histRuns, 2);
  EXPECT_TRUE(c.costModel().ok);  // saved twice: the third query is assigned by time
  EXPECT_EQ(c.costBasis(), "1000ms/m+1.0s fit");

  // The file is compact, keys sorted, zero sums left out.
  auto text = base::ReadFile(dir_ + "/rates.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_NE(text->find("\"runs\":2"), std::string::npos);
  EXPECT_LT(text->find("\"lm\""), text->find("\"m\""));
}

TEST_F(RatesTest, SeedingAgeNamesAndEntriesWithoutSums) {
  const std::string q = "SELECT 1 FROM t";
  rateFile f;
  auto& s = f.Shapes[shapeKey(q)];
  s["local"] = nodeRate{4, 2, 1'700'000'000 - 25 * 3600};  // 25 hours old
  s["b"] = nodeRate{6, 3, 1'700'000'000 - 3600};           // no sums: a one-run entry
  s["c"] = nodeRate{0, 3, 1'700'000'000};                  // no members
  s["ghost"] = nodeRate{5, 5, 1'700'000'000};              // no such executor
  ASSERT_TRUE(base::WriteFile(dir_ + "/rates.json", encodeRates(f)).ok());

  participant l, b, c;
  std::map<std::string, participant*> by{{"local", &l}, {"b", &b}, {"c", &c}};
  EXPECT_EQ(seedRates(dir_, q, by), 1);
  EXPECT_EQ(l.histMembers, 0);
  EXPECT_EQ(b.histN, 1);
  EXPECT_EQ(b.histSmm, 36);
  EXPECT_EQ(b.histSms, 18);
  EXPECT_EQ(b.histRuns, 1);

  env_["VEXIL_RATE_TTL_HOURS"] = "0";  // kept forever
  participant l2, b2;
  std::map<std::string, participant*> by2{{"local", &l2}, {"b", &b2}};
  EXPECT_EQ(seedRates(dir_, q, by2), 2);
  EXPECT_EQ(l2.histMembers, 4);
}

TEST_F(RatesTest, DamagedFilesReadEmptyAndThe33rdShapeEvictsTheOldest) {
  for (const char* bad : {"", "{", "[]", "{\"shapes\":7}"}) {
    ASSERT_TRUE(base::WriteFile(dir_ + "/rates.json", bad).ok());
    EXPECT_TRUE(loadRates(dir_).Shapes.empty()) << bad;
  }
  (void)base::RemoveAll(dir_ + "/rates.json");
  for (int i = 0; i < 33; i++) {
    participant p;
    p.name = "local";
    p.observe(1, 1);
    saveRates(dir_, "SELECT " + std::to_string(i), {&p});
    clock_.Advance(std::chrono::seconds(1));
  }
  auto f = loadRates(dir_);
  EXPECT_EQ(f.Shapes.size(), 32u);
  EXPECT_EQ(f.Shapes.count(shapeKey("SELECT 0")), 0u);
  EXPECT_EQ(f.Shapes.count(shapeKey("SELECT 1")), 1u);
  EXPECT_EQ(f.Shapes.count(shapeKey("SELECT 32")), 1u);
  // No temporary file is left beside it.
  EXPECT_FALSE(base::FileExists(dir_ + "/rates.json.tmp"));
}

TEST_F(RatesTest, WeightsTable) {
  env_["VEXIL_SCATTER_WEIGHTS"] = " Alpha = 2, beta=0, gamma, delta=x, alpha=3 ,here=5";
  auto ws = weightsByName();
  EXPECT_EQ(ws, (std::map<std::string, double>{{"alpha", 3}, {"here", 5}}));
  struct Case {
    const char* name;
    bool self;
    double want;
  } cases[] = {
      {"ALPHA", false, 3}, {"beta", false, 1}, {"gamma", false, 1}, {" here ", true, 5}, {"other", true, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(weightFor(c.name, c.self), c.want) << c.name;
  env_["VEXIL_SCATTER_WEIGHTS"] = "local=4";
  EXPECT_EQ(weightFor("node-a", true), 4);   // this node's name is not listed: "local" counts
  EXPECT_EQ(weightFor("node-a", false), 1);  // a peer never takes "local"
  env_["VEXIL_SCATTER_WEIGHTS"] = "";
  env_["VEXIL_SCATTER_WEIGHT"] = " 2.5 ";
  EXPECT_EQ(weightFor("node-a", true), 2.5);
  EXPECT_EQ(weightFor("node-a", false), 1);
  env_["VEXIL_SCATTER_WEIGHT"] = "-1";
  EXPECT_EQ(weightFor("node-a", true), 1);
}

TEST_F(RatesTest, TakesNextMember) {
  participant a, b;
  a.load = 3;
  a.weight = 1;
  b.load = 6;
  b.weight = 2;
  // A tie on load over weight: neither takes it from the other, so the first met keeps it.
  EXPECT_FALSE(takesNextMember(a, b));
  EXPECT_FALSE(takesNextMember(b, a));
  b.load = 5;
  EXPECT_TRUE(takesNextMember(b, a));
  // With a model on both sides, predictions decide, whatever the weights.
  for (participant* p : {&a, &b}) {
    p->observe(2, 3);
    p->observe(4, 5);
  }
  a.observe(6, 100);  // a is slow
  EXPECT_TRUE(takesNextMember(b, a));
  EXPECT_FALSE(takesNextMember(a, b));
  // Weights of 0 or less count as 1.
  participant c, d;
  c.load = 2;
  c.weight = 0;
  d.load = 3;
  d.weight = -4;
  EXPECT_TRUE(takesNextMember(c, d));
}

TEST_F(RatesTest, Settings) {
  EXPECT_EQ(rateTTL(), std::chrono::hours(24));
  EXPECT_EQ(bidTimeout(), std::chrono::milliseconds(1500));
  env_["VEXIL_RATE_TTL_HOURS"] = "x";
  EXPECT_EQ(rateTTL(), std::chrono::hours(24));
  env_["VEXIL_RATE_TTL_HOURS"] = " 3 ";
  EXPECT_EQ(rateTTL(), std::chrono::hours(3));
  env_["VEXIL_BID_TIMEOUT_MS"] = "0";
  EXPECT_EQ(bidTimeout(), std::chrono::milliseconds(1500));
  env_["VEXIL_BID_TIMEOUT_MS"] = "250";
  EXPECT_EQ(bidTimeout(), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace vexil::lake
