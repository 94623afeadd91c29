/*
 * Exercises the hot cache through its public functions against a real repository in a temporary
 * directory: fills, signature changes, size limits, ordering by timestamp and the worker's idle
 * exit. Jobs are applied on another thread, so a test calls HotFlush before it looks at the
 * result. ResetMemberCaches runs after a put so that the next signature is computed from the
 * present members.
 */
#include "lake/docs/hot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"

namespace vexil::lake {
namespace {

using base::Json;
using namespace std::chrono_literals;

class Hot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-hot");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "hot-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetMemberCaches();
  }
  void TearDown() override {
    if (r_) (void)r_->Close();
    SetHotClockForTest(nullptr);
    SetHotBudgetForTest(std::nullopt);
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // A collection with one member, so that it has a signature.
  std::string Seed(const std::string& name) {
    auto p = DocPut(*r_, name, {Json{{"_id", "seed"}}});
    EXPECT_TRUE(p.ok()) << p.status().message();
    ResetMemberCaches();
    return "seed";
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(Hot, PutFillsAndNewMembersInvalidate) {
  auto ids = DocPut(*r_, "c", {Json{{"_id", "a"}, {"v", 1}}});
  ASSERT_TRUE(ids.ok());
  HotFlush(*r_);
  ResetMemberCaches();
  EXPECT_EQ(hotGet(*r_, "c", "a"), "{\"_id\":\"a\",\"v\":1}");
  // Both spellings reach one entry, since the cache is keyed by CollectionName.
  EXPECT_EQ(hotGet(*r_, "c.collection", "a"), "{\"_id\":\"a\",\"v\":1}");
  EXPECT_EQ(hotGet(*r_, "c", "zz"), "");
  // Another member changes the signature: the older fill is not served.
  ASSERT_TRUE(DocPut(*r_, "c", {Json{{"_id", "b"}}}).ok());
  HotFlush(*r_);
  ResetMemberCaches();
  EXPECT_EQ(hotGet(*r_, "c", "a"), "");
  EXPECT_EQ(hotGet(*r_, "c", "b"), "{\"_id\":\"b\"}");
}

TEST_F(Hot, IneligibleCollectionsAreNeverCached) {
  int n = 0;
  // The last case shows that a value of false is not the same as an absent key.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"merge", "\"field\""}, {"counters", "[\"n\"]"}, {"merge", "false"}}) {
    const std::string name = "x" + std::to_string(n++);
    repo::TableEntry e;
    e.Name = CollectionName(name);
    e.Members = std::vector<std::string>{};
    e.Extra = {{key, value}};
    ASSERT_TRUE(r_->CommitTables({e}).ok());
    ResetMemberCaches();
    EXPECT_FALSE(hotEligible(*r_, name)) << key << value;
    hotFill(*r_, name, {{"a", "{\"_id\":\"a\"}", 1}});
    HotFlush(*r_);
    EXPECT_EQ(hotCachedCount(*r_, name), 0u);
  }
}

TEST_F(Hot, BoundsPerCollectionAndPerLibrary) {
  // Without members there is no signature, and the fill below would be discarded.
  Seed("c");
  std::vector<hotPair> pairs;
  for (int i = 0; i < 25000; i++) pairs.push_back({"id" + std::to_string(i), "{\"i\":" + std::to_string(i) + "}", 10});
  hotFill(*r_, "c", pairs);
  HotFlush(*r_);
  // Pairs are applied in order until 20000 documents are live, so id0 gets in and id24999 comes
  // too late.
  EXPECT_EQ(hotCachedCount(*r_, "c"), hotDocsPerColl);
  EXPECT_EQ(hotGet(*r_, "c", "id0"), "{\"i\":0}");
  EXPECT_EQ(hotGet(*r_, "c", "id24999"), "");
  // A cached id still takes a newer version over the bound.
  hotFill(*r_, "c", {{"id5", "{\"i\":\"new\"}", 11}});
  HotFlush(*r_);
  EXPECT_EQ(hotGet(*r_, "c", "id5"), "{\"i\":\"new\"}");

  // The library's byte budget, and documents over the size limit.
  ASSERT_TRUE(r_->Close().ok());
  auto r2 = repo::Repo::Open(dir_ + "/lib");
  ASSERT_TRUE(r2.ok());
  r_ = std::move(r2).value();
  ResetMemberCaches();
  // Each text below is 1002 bytes with its quotes, plus an id of 2 to 4 bytes and the flat 64, so
  // about 95 of the 500 fit into 102400 bytes.
  SetHotBudgetForTest(100 * 1024);
  const std::string doc(1000, 'x');
  std::vector<hotPair> big;
  for (int i = 0; i < 500; i++) big.push_back({"b" + std::to_string(i), "\"" + doc + "\"", 10});
  big.push_back({"huge", "\"" + std::string(hotDocMaxBytes + 1, 'y') + "\"", 10});
  hotFill(*r_, "c", big);
  HotFlush(*r_);
  EXPECT_LE(hotCachedBytes(*r_), 100 * 1024);
  EXPECT_GT(hotCachedCount(*r_, "c"), 50u);
  EXPECT_LT(hotCachedCount(*r_, "c"), 500u);
  EXPECT_EQ(hotGet(*r_, "c", "huge"), "");
}

TEST_F(Hot, LateFillsNeverServeSupersededOrDeletedDocuments) {
  Seed("c");
  struct Step {
    const char* op;  // "fill" or "evict"
    int64_t ts;
    const char* doc;
    const char* want;  // served afterwards
  } steps[] = {
      {"fill", 100, "{\"v\":1}", "{\"v\":1}"},
      {"fill", 300, "{\"v\":3}", "{\"v\":3}"},
      {"fill", 200, "{\"v\":2}", "{\"v\":3}"},  // computed before the newer put
      {"evict", 400, "", ""},
      {"fill", 350, "{\"v\":3.5}", ""},  // applied after the deletion's eviction
      {"fill", 500, "{\"v\":5}", "{\"v\":5}"},  // a newer put after the delete
  };
  // The steps act on one id in sequence, so each expected text depends on the steps before it.
  for (const auto& s : steps) {
    if (std::string(s.op) == "fill") hotFill(*r_, "c", {{"k", s.doc, s.ts}});
    else hotEvict(*r_, "c", {"k"}, s.ts);
    HotFlush(*r_);
    EXPECT_EQ(hotGet(*r_, "c", "k"), s.want) << s.op << " " << s.ts;
  }

  // Racing senders: the newest version wins whatever the order of arrival.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      // Thread t sends v = t, t + 4, t + 8 and so on, so the four cover 0 to 399 without overlap
      // and the highest timestamp is 1399.
      for (int v = t; v < 400; v += 4) hotFill(*r_, "c", {{"r", "{\"v\":" + std::to_string(v) + "}", 1000 + v}});
    });
  std::thread evicter([&] {
    // The evictions reach only 1049, so none can remove version 399.
    for (int i = 0; i < 50; i++) hotEvict(*r_, "c", {"r"}, 1000 + i);
  });
  for (auto& t : ts) t.join();
  evicter.join();
  HotFlush(*r_);
  EXPECT_EQ(hotGet(*r_, "c", "r"), "{\"v\":399}");
}

TEST_F(Hot, FlushAndIdleExit) {
  HotFlush(*r_);  // no worker: returns at once
  EXPECT_FALSE(hotWorkerRunning(*r_));
  std::atomic<int64_t> offset{0};
  const auto base = std::chrono::steady_clock::now();
  // The worker's clock stands still unless offset changes, so real delays on a slow machine do not
  // end it early.
  SetHotClockForTest([&] { return base + std::chrono::milliseconds(offset.load()); });
  Seed("c");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; i++)
        hotFill(*r_, "c", {{"t" + std::to_string(t) + "-" + std::to_string(i), "{}", 5}});
    });
  for (auto& t : ts) t.join();
  HotFlush(*r_);
  EXPECT_EQ(hotCachedCount(*r_, "c"), 801u);  // the seed's own fill and 800
  offset = 4900;
  // At 4.9 seconds the worker is still under the 5-second limit; the pause leaves it time for
  // several of its 50 ms checks.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(hotWorkerRunning(*r_));
  // Exactly 5 seconds is enough, as the worker compares with >=. The loop waits up to about 60
  // seconds of real time for it to notice.
  offset = 5000;
  for (int i = 0; i < 6000 && hotWorkerRunning(*r_); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(hotWorkerRunning(*r_));
  HotFlush(*r_);
  // The next lookup starts a fresh, empty cache.
  EXPECT_EQ(hotGet(*r_, "c", "t0-0"), "");
  EXPECT_TRUE(hotWorkerRunning(*r_));
  // A lookup starts the worker but adds no entry, so the count stays at zero.
  EXPECT_EQ(hotCachedCount(*r_, "c"), 0u);
}

}  // namespace
}  // namespace vexil::lake
