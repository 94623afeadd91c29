#include "lake/docs/members.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"

namespace vexil::lake {
namespace {

using base::Json;
using Strings = std::vector<std::string>;

std::string H(char c) { return std::string(64, c); }

}  // namespace

void PrintTo(const CollMembers& m, std::ostream* os) {
  *os << "{";
  for (const auto& h : m.Members) *os << h.substr(0, 4) << " ";
  *os << "latest " << m.LatestHash.substr(0, 10) << "}";
}

namespace {

// Two libraries of one network on a shared fake clock; operations move between them by hand and
// manifest blobs only through the fetch hook.
class Members : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-members");
    repo::Options o;
    o.commit_sync = "off";
    o.clock = &clock_;
    auto a = repo::Repo::Init(dir_ + "/a", "members-lib", "a", o);
    ASSERT_TRUE(a.ok()) << a.status().message();
    a_ = std::move(a).value();
    auto b = repo::Repo::Init(dir_ + "/b", "members-lib", "b", o);
    ASSERT_TRUE(b.ok()) << b.status().message();
    b_ = std::move(b).value();
    ResetCatalogState();
    ResetMemberCaches();
    SetFetchManifestFn([this](repo::Repo& r, const std::string& hash) {
      asked_.push_back(hash);
      if (refuse_.count(hash)) return false;
      repo::Repo& from = &r == a_.get() ? *b_ : *a_;
      if (!from.HasBlobLocal(hash)) return false;
      return r.ImportBlob(hash, from.BlobPath(hash)).ok() && r.HasBlob(hash);
    });
  }
  void TearDown() override {
    SetFetchManifestFn(nullptr);
    SetRawManClock(nullptr);
    SetMissClock(nullptr);
    ResetCatalogState();
    ResetMemberCaches();
    if (a_) (void)a_->Close();
    if (b_) (void)b_->Close();
    (void)base::RemoveAll(dir_);
  }
  // Commits a version one second after the last one; its manifest blob hash.
  std::string Commit(repo::Repo& r, const std::string& name, const Strings& members, bool compacted = false,
                     std::map<std::string, std::string> extra = {}) {
    clock_.Advance(std::chrono::seconds(1));
    repo::TableEntry e;
    e.Name = name;
    e.Members = members;
    e.Compacted = compacted;
    e.Extra = std::move(extra);
    auto res = r.CommitTables({e});
    EXPECT_TRUE(res.ok()) << res.status().message();
    return res.ok() ? (*res)[0].Hash : "";
  }
  // Hands every operation the target lacks to it (no blobs).
  void Sync(repo::Repo& from, repo::Repo& to) {
    auto ops = from.OpsSince(*to.Vector());
    ASSERT_TRUE(ops.ok());
    auto in = to.IngestOps(*ops);
    ASSERT_TRUE(in.Err.ok()) << in.Err.message();
  }
  CollMembers Merge(repo::Repo& r, const std::string& name, bool localOnly = false, bool fetch = true) {
    auto m = collectionMembers(r, name, localOnly, fetch);
    EXPECT_TRUE(m.ok());
    return m.ok() && m->has_value() ? **m : CollMembers{};
  }

  base::FakeClock clock_;
  std::string dir_;
  std::unique_ptr<repo::Repo> a_, b_;
  Strings asked_;
  std::set<std::string> refuse_;
};

TEST(CollectionNames, Normalised) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"orders", "orders.collection"},
      {"orders.collection", "orders.collection"},
      {"main.orders", "orders.collection"},
      {"main.orders.collection", "orders.collection"},
      {"shop.orders", "shop.orders.collection"},
  };
  for (const auto& c : cases) EXPECT_EQ(CollectionName(c.in), c.want) << c.in;
}

TEST_F(Members, NoVersion) {
  auto m = collectionMembers(*a_, "none", false, true);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->has_value());
  EXPECT_EQ(latestManifestRaw(*a_, "none"), nullptr);
  EXPECT_TRUE(cachedCollectionMembers(*a_, "none").empty());
  EXPECT_TRUE(collectionIndexes(*a_, "none").empty());
  EXPECT_FALSE(collectionSingleCompacted(*a_, "none"));
}

TEST_F(Members, HistoryAndAccessors) {
  Commit(*a_, "c.collection", {H('1')});
  std::string v2 = Commit(*a_, "c.collection", {H('1'), H('2')}, false,
                          {{"indexes", R"(["n", 5, "m"])"}, {"ixText", R"(["t"])"}, {"ixArr", R"({"x":1})"},
                           {"textIndex", R"(["body", null])"}});
  EXPECT_EQ(Merge(*a_, "c"), (CollMembers{{H('1'), H('2')}, v2}));
  EXPECT_EQ(collectionIndexes(*a_, "c"), (Strings{"n", "m"}));
  EXPECT_EQ(collectionIxText(*a_, "main.c"), Strings{"t"});
  EXPECT_TRUE(collectionIxArr(*a_, "c.collection").empty());
  EXPECT_EQ(collectionTextIndex(*a_, "c"), Strings{"body"});
  EXPECT_EQ(cachedCollectionMembers(*a_, "c"), (Strings{H('1'), H('2')}));
  EXPECT_FALSE(collectionSingleCompacted(*a_, "c"));
  // Versions that are no collection manifests are left out and remembered as such.
  std::string stripe = Commit(*a_, "c.collection", {H('3')}, false, {{"vexilStripe", "1"}});
  EXPECT_EQ(Merge(*a_, "c"), (CollMembers{{H('1'), H('2')}, v2}));
  std::string hostile = Commit(*a_, "c.collection", {H('4'), "../../../etc/passwd"});
  EXPECT_EQ(Merge(*a_, "c"), (CollMembers{{H('1'), H('2')}, v2}));
  for (const auto& h : {stripe, hostile}) {
    auto cached = manifestVersionCached(h);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->skip);
  }
  auto v2c = manifestVersionCached(v2);
  ASSERT_TRUE(v2c);
  EXPECT_FALSE(v2c->skip);
  EXPECT_EQ(v2c->members, (Strings{H('1'), H('2')}));
}

TEST_F(Members, LocalOnlyKeepsHeldMembersInOrder) {
  std::string held[2];
  for (int i = 0; i < 2; i++) {
    std::string p = dir_ + "/m" + std::to_string(i);
    ASSERT_TRUE(base::WriteFile(p, "member " + std::to_string(i)).ok());
    auto imp = a_->ImportFile(p, "m.parquet");
    ASSERT_TRUE(imp.ok()) << imp.status().message();
    held[i] = imp->Hash;
  }
  std::string v = Commit(*a_, "c.collection", {held[1], H('e'), held[0]});
  EXPECT_EQ(Merge(*a_, "c", true), (CollMembers{{held[1], held[0]}, v}));
  EXPECT_EQ(Merge(*a_, "c", false).Members.size(), 3u);
}

TEST_F(Members, TwoNodesHeadsMergeNewerFirst) {
  std::string v1 = Commit(*a_, "c.collection", {H('a')});
  Sync(*a_, *b_);
  std::string fork = Commit(*b_, "c.collection", {H('a'), H('b')});
  std::string v2 = Commit(*a_, "c.collection", {H('a'), H('c')});
  Sync(*b_, *a_);
  Sync(*a_, *b_);
  const CollMembers want{{H('a'), H('c'), H('b')}, v2};
  EXPECT_EQ(Merge(*a_, "c"), want);
  EXPECT_EQ(Merge(*b_, "c"), want);
  // Each node fetched the other's head (B fetched A's first version too: it was the head it saw
  // before its own commit, so it is held there only when fetched).
  EXPECT_NE(std::find(asked_.begin(), asked_.end(), fork), asked_.end());
  EXPECT_NE(std::find(asked_.begin(), asked_.end(), v2), asked_.end());
  (void)v1;
}

TEST_F(Members, UnfetchedVersionsAreLeftOut) {
  Commit(*a_, "c.collection", {H('a')});
  Sync(*a_, *b_);
  Commit(*b_, "c.collection", {H('b')});
  // A manifest over 1 MiB that is not held is never fetched.
  std::string big = Commit(*b_, "big.collection", {H('d')}, false, {{"pad", "\"" + std::string(1 << 20, 'x') + "\""}});
  std::string v2 = Commit(*a_, "c.collection", {H('c')});
  Sync(*b_, *a_);
  EXPECT_EQ(Merge(*a_, "c", false, false), (CollMembers{{H('c'), H('a')}, v2}));
  EXPECT_TRUE(asked_.empty());
  auto none = collectionMembers(*a_, "big", false, true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(asked_.empty()) << big;
}

TEST_F(Members, CompactedVersionIsTheFloor) {
  Commit(*a_, "c.collection", {H('1')});
  Commit(*a_, "c.collection", {H('1'), H('2')});
  Commit(*a_, "c.collection", {H('1'), H('2'), H('3')});
  std::string c = Commit(*a_, "c.collection", {H('9')}, true);
  EXPECT_EQ(Merge(*a_, "c"), (CollMembers{{H('9')}, c}));
  EXPECT_TRUE(collectionSingleCompacted(*a_, "c"));
  std::string after = Commit(*a_, "c.collection", {H('9'), H('4')});
  EXPECT_EQ(Merge(*a_, "c"), (CollMembers{{H('9'), H('4')}, after}));
  EXPECT_FALSE(collectionSingleCompacted(*a_, "c"));
}

// A fork committed from an older base, older than a compacted version but arriving after it, is no
// version the compacted one replaced: what it added survives, what the compaction folded does not
// come back.
TEST_F(Members, LateForkBelowCompacted) {
  Commit(*a_, "c.collection", {H('1')});
  Commit(*a_, "c.collection", {H('1'), H('2')});
  Sync(*a_, *b_);
  std::string fork = Commit(*b_, "c.collection", {H('1'), H('2'), H('e')});
  Commit(*a_, "c.collection", {H('1'), H('2'), H('3')});
  std::string c = Commit(*a_, "c.collection", {H('9')}, true);
  EXPECT_EQ(Merge(*a_, "c"), (CollMembers{{H('9')}, c}));
  Sync(*b_, *a_);
  Sync(*a_, *b_);
  const CollMembers want{{H('9'), H('e')}, c};
  EXPECT_EQ(Merge(*a_, "c"), want);
  EXPECT_NE(std::find(asked_.begin(), asked_.end(), fork), asked_.end());
  EXPECT_EQ(Merge(*b_, "c"), want);
  EXPECT_FALSE(collectionSingleCompacted(*a_, "c"));
  // A newer compacted version that does not supersede the fork leaves it contributing still; fork
  // healing and pruning are what retire it.
  std::string c2 = Commit(*a_, "c.collection", {H('8')}, true);
  EXPECT_EQ(Merge(*a_, "c"), (CollMembers{{H('8'), H('e')}, c2}));
}

TEST_F(Members, SecondPassFetchesAnOlderVersion) {
  int64_t now = 5000;
  SetMissClock([&] { return now; });
  std::string v1 = Commit(*a_, "c.collection", {H('a')});
  std::string v2 = Commit(*a_, "c.collection", {H('a'), H('b')});
  Sync(*a_, *b_);
  refuse_ = {v2};
  EXPECT_EQ(Merge(*b_, "c"), (CollMembers{{H('a')}, v1}));
  EXPECT_EQ(asked_, (Strings{v2, v1}));
  // The head that could not be fetched is not asked again within the window.
  EXPECT_EQ(Merge(*b_, "c"), (CollMembers{{H('a')}, v1}));
  EXPECT_EQ(asked_.size(), 2u);
  now += 300;
  refuse_.clear();
  EXPECT_EQ(Merge(*b_, "c"), (CollMembers{{H('a'), H('b')}, v2}));
  EXPECT_EQ(asked_.size(), 3u);
}

TEST_F(Members, NonHeadPassedOverIsRecordedInTheWindow) {
  int64_t now = 5000;
  SetMissClock([&] { return now; });
  std::string v1 = Commit(*a_, "c.collection", {H('a')});
  std::string v2 = Commit(*a_, "c.collection", {H('a'), H('b')});
  Sync(*a_, *b_);
  // The first pass records the head: no second pass, and the passed-over first version now counts
  // as tried.
  EXPECT_EQ(Merge(*b_, "c"), (CollMembers{{H('a'), H('b')}, v2}));
  EXPECT_EQ(asked_, Strings{v2});
  EXPECT_TRUE(missedManifest(v1));
}

TEST_F(Members, NewestManifestCache) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SetRawManClock([&] { return t; });
  Commit(*a_, "c.collection", {H('1')}, false, {{"ixText", R"(["x"])"}});
  auto first = latestManifestRaw(*a_, "c");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["members"], Json::array({H('1')}));
  // One entry answers for every spelling of the name while the head stays and it is young.
  t += std::chrono::milliseconds(249);
  EXPECT_EQ(latestManifestRaw(*a_, "main.c.collection"), first);
  EXPECT_EQ(cachedCollectionMembers(*a_, "c.collection"), Strings{H('1')});
  EXPECT_EQ(rawManCacheSize(), 1u);
  t += std::chrono::milliseconds(1);
  auto aged = latestManifestRaw(*a_, "c");
  EXPECT_NE(aged, first);
  EXPECT_EQ(*aged, *first);
  Commit(*a_, "c.collection", {H('1'), H('2')});
  auto moved = latestManifestRaw(*a_, "c");
  EXPECT_EQ((*moved)["members"], Json::array({H('1'), H('2')}));
  EXPECT_TRUE(collectionIxText(*a_, "c").empty());
  // Closing the library drops its entries: a library opened later at the same address never
  // sees them.
  EXPECT_EQ(rawManCacheSize(), 1u);
  ASSERT_TRUE(a_->Close().ok());
  EXPECT_EQ(rawManCacheSize(), 0u);
}

TEST_F(Members, RowCountOverHeldMembers) {
  lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
    return std::nullopt;
  });
  EXPECT_EQ(collectionRowCount(*a_, "c"), 0);
  auto member = [&](const std::string& name, int rows) {
    std::string p = dir_ + "/" + name + ".parquet";
    auto out = runDuckTimed(DuckdbBinary(), {},
                            "COPY (SELECT 'd' || i AS _id, i AS _ts, false AS _deleted, '{}' AS doc FROM range(" +
                                std::to_string(rows) + ") t(i)) TO " + sqlQuote(p) + " (FORMAT parquet)",
                            false, std::chrono::nanoseconds::zero());
    EXPECT_TRUE(out.ok()) << out.status().message();
    auto imp = a_->ImportFile(p, name + ".parquet");
    EXPECT_TRUE(imp.ok());
    return imp.ok() ? imp->Hash : "";
  };
  std::string m1 = member("m1", 3), m2 = member("m2", 4);
  // Every stored row counts, the same ids in two members included; a member not held does not.
  Commit(*a_, "c.collection", {m1, m2, H('f')});
  EXPECT_EQ(collectionRowCount(*a_, "c"), 7);
  // An encrypted collection whose key this node lacks counts nothing.
  Commit(*a_, "e.collection", {m1}, false, {{"encrypted", "true"}});
  EXPECT_EQ(collectionRowCount(*a_, "e"), 0);
  lake::SetEnvLookup(nullptr);
}

TEST(ManifestVersionCache, DroppedWholeWhenFull) {
  ResetMemberCaches();
  for (size_t i = 0; i < manVerCacheMax; i++) cacheManifestVersion(std::to_string(i), {}, false, false);
  EXPECT_TRUE(manifestVersionCached("0"));
  cacheManifestVersion("0", {H('1')}, true, false);  // a replacement is no insertion
  EXPECT_TRUE(manifestVersionCached("1"));
  cacheManifestVersion("new", {H('1')}, true, false);
  EXPECT_FALSE(manifestVersionCached("1"));
  auto v = manifestVersionCached("new");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->compacted);
  EXPECT_EQ(v->members, Strings{H('1')});
  ResetMemberCaches();
}

}  // namespace
}  // namespace vexil::lake
