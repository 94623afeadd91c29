/*
 * Drives manifest decoding, union pattern matching, table naming and the listing of a library's
 * tables. The fixture tests commit entries to a real repository in a temporary directory and read
 * them back through LocalTables and its relatives. The miss clock, the fetch hook and the record
 * of missed manifests outlive a single test, so they are set and reset around the tests that use
 * them. Time is a plain integer the tests advance by hand, which makes the retry window exact
 * without waiting.
 */
#include "lake/tables/catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"

namespace vexil::lake {
namespace {

// Gives 64 copies of one character. With a lowercase hex digit that is a well-formed member hash;
// StrictDecoding below shows that 'A' repeated, or 63 characters, is refused.
std::string H(char c) { return std::string(64, c); }

// Decoding is strict about the fields it knows and lenient about the rest: the unknown key
// "future" passes, while a known field of the wrong type fails the whole manifest. The version
// must be the integer 1, so 1.0 and "1" are both refused. An empty member list alone is refused,
// but a null one beside aliasFor is accepted.
TEST(Manifest, StrictDecoding) {
  // A valid members field shared by many cases, so that a refusal there comes from what the case
  // adds around it or leaves out.
  const std::string m = "\"members\":[\"" + H('a') + "\"]";
  struct Case {
    std::string blob;
    bool ok;
  } cases[] = {
      {"{\"vexilTable\":1," + m + "}", true},
      {"{\"vexilTable\":1," + m + ",\"future\":{\"x\":[1]},\"name\":\"t.table\"}", true},
      {"{\"vexilTable\":1,\"aliasFor\":\"b.table\",\"members\":null}", true},
      {"{\"vexilTable\":1,\"unionOf\":\"ev__lane__*\"}", true},
      {"{\"vexilTable\":2," + m + "}", false},
      {"{\"vexilTable\":1.0," + m + "}", false},
      {"{\"vexilTable\":\"1\"," + m + "}", false},
      {"{\"vexilTable\":1,\"members\":[]}", false},
      {"{" + m + "}", false},
      {"{\"vexilTable\":1," + m + ",\"stats\":{\"" + H('a') + "\":{\"x\":[\"1\",2]}}}", false},
      {"{\"vexilTable\":1," + m + ",\"stats\":{\"" + H('a') + "\":{\"x\":[1,2.5]}}}", true},
      {"{\"vexilTable\":1," + m + ",\"strStats\":{\"" + H('a') + "\":{\"x\":[1,2]}}}", false},
      {"{\"vexilTable\":1," + m + ",\"schema\":[{\"name\":\"x\",\"type\":7}]}", false},
      {"{\"vexilTable\":1," + m + ",\"compacted\":\"yes\"}", false},
      {"{\"vexilTable\":1,\"members\":[\"../../etc/passwd\"]}", false},
      {"{\"vexilTable\":1,\"members\":[\"" + std::string(64, 'A') + "\"]}", false},
      {"{\"vexilTable\":1,\"members\":[\"" + std::string(63, 'a') + "\"]}", false},
      {"[1]", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseManifest(c.blob).has_value(), c.ok) << c.blob;
  // The accepted cases above only prove that decoding succeeds; this one checks that the values
  // land in their fields.
  auto full = ParseManifest("{\"vexilTable\":1," + m +
                            ",\"schema\":[{\"name\":\"x\",\"type\":\"BIGINT\"}],\"encrypted\":{\"mk\":\"k1\",\"k\":\"w\"}}");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Members, std::vector<std::string>{H('a')});
  EXPECT_EQ(full->Schema[0].Type, "BIGINT");
  EXPECT_EQ(full->Encrypted["mk"], "k1");
}

// Neither '*' nor '?' crosses a '/', a leading '^' negates a class, and a backslash makes the next
// character literal. A malformed pattern, with an unclosed class or a trailing backslash, is no
// error and simply matches nothing. In "s*s*s" against "sss" both stars match the empty string.
TEST(Manifest, UnionPatterns) {
  struct Case {
    std::string pat, name;
    bool want;
  } cases[] = {
      {"ev__lane__*", "ev__lane__x__0.table", true},
      {"ev__lane__*", "other.table", false},
      {"*", "a/b", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"[abc", "a", false},
      {"abc\\", "abc", false},
      {"*.table", "s.table", true},
      {"s*s*s", "sss", true},
  };
  for (const auto& c : cases) EXPECT_EQ(unionMatch(c.pat, c.name), c.want) << c.pat << " " << c.name;
  // A peer's pattern made to backtrack stays cheap.
  std::string name(5000, 'a');
  std::string pat;
  // Forty stars over 5000 equal letters, then a 'b' the name does not have, so the match has to
  // fail. A matcher that retried every way of sharing the letters among the stars would not finish
  // in reasonable time.
  for (int i = 0; i < 40; i++) pat += "a*";
  pat += "b";
  EXPECT_FALSE(unionMatch(pat, name));
}

// TableName drops a leading "main." and appends ".table" only when the name has no table or
// collection suffix. StripeTableName turns the '-' of "c-1" into '_' and adds no suffix. StripeOf
// returns the text before "__lane__", and an empty string when there is none or the marker is
// absent.
TEST(Manifest, Names) {
  EXPECT_EQ(TableName("sales"), "sales.table");
  EXPECT_EQ(TableName("main.sales.collection"), "sales.collection");
  EXPECT_EQ(TableName("sales.q1.table"), "sales.q1.table");
  EXPECT_EQ(StripeTableName("orders", "c-1", 3), "orders__lane__c_1__3");
  EXPECT_EQ(StripeOf("orders__lane__c__3.table"), "orders");
  EXPECT_EQ(StripeOf("__lane__x"), "");
  EXPECT_EQ(StripeOf("orders"), "");
}

// Gives each test a fresh repository in its own temporary directory and clears the catalog state
// on both sides of the test.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-catalog");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "lake-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    // Catalog state is not part of the repository, so a miss recorded by an earlier test would
    // otherwise still be in force here.
    ResetCatalogState();
  }
  void TearDown() override {
    // The hooks installed by tests capture their local variables by reference. Those are gone by
    // now, so the hooks must be dropped before anything can call them.
    SetFetchManifestFn(nullptr);
    SetMissClock(nullptr);
    ResetCatalogState();
    // r_ is null when Init failed, because googletest runs TearDown even after a fatal failure in
    // SetUp.
    if (r_) (void)r_->Close();
    (void)base::RemoveAll(dir_);
  }
  // Commits one table with a single column x and the range {1, 2} for it in each member. The
  // values in extra are raw JSON text, so a string needs its own quotes, as in "\"b.table\"". A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void Commit(const std::string& name, std::vector<std::string> members, std::map<std::string, std::string> extra = {}) {
    repo::TableEntry e;
    e.Name = name;
    // Aliases and unions are committed without members, and then the field stays unset instead of
    // holding an empty list.
    if (!members.empty()) e.Members = members;
    e.Extra = std::move(extra);
    e.Schema = {{"x", "BIGINT"}};
    std::map<std::string, std::map<std::string, std::vector<double>>> stats;
    for (const auto& m : members) stats[m]["x"] = {1, 2};
    if (!members.empty()) e.Stats = stats;
    auto res = r_->CommitTables({e});
    ASSERT_TRUE(res.ok()) << res.status().message();
  }
  // The result points into the caller's vector, so it is valid only while that vector lives
  // unchanged.
  const Table* Find(const std::vector<Table>& ts, const std::string& name) {
    for (const auto& t : ts)
      if (t.Name == name) return &t;
    return nullptr;
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

// Aliases and unions are resolved while listing. One that resolves to nothing, because its target
// is missing ("gone.table") or its pattern is malformed ("ev["), is still listed, with no members.
TEST_F(Catalog, AliasesAndUnions) {
  Commit("b.table", {H('1'), H('2')});
  Commit("a.table", {}, {{"aliasFor", "\"b.table\""}});
  Commit("lost.table", {}, {{"aliasFor", "\"gone.table\""}});
  Commit("ev__lane__x__0.table", {H('3')});
  Commit("ev__lane__x__1.table", {H('4')});
  Commit("ev.table", {}, {{"unionOf", "\"ev__lane__*\""}});
  Commit("bad.table", {}, {{"unionOf", "\"ev[\""}});
  auto ts = LocalTables(*r_);
  ASSERT_TRUE(ts.ok()) << ts.status().message();
  const Table* a = Find(*ts, "a.table");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Alias, "b.table");
  EXPECT_EQ(a->Man.Members, (std::vector<std::string>{H('1'), H('2')}));
  // An alias takes over the target's members and stats but keeps its own name.
  EXPECT_EQ(a->Man.Name, "a.table");
  EXPECT_EQ(a->Man.Stats.size(), 2u);
  const Table* lost = Find(*ts, "lost.table");
  ASSERT_NE(lost, nullptr);
  EXPECT_TRUE(lost->Man.Members.empty());
  const Table* ev = Find(*ts, "ev.table");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Stripes, (std::vector<std::string>{"ev__lane__x__0.table", "ev__lane__x__1.table"}));
  EXPECT_EQ(ev->Man.Members, (std::vector<std::string>{H('3'), H('4')}));
  // Both stripes bring the column x, and the union has it once.
  EXPECT_EQ(ev->Man.Schema.size(), 1u);
  const Table* bad = Find(*ts, "bad.table");
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(bad->Man.Members.empty());
  EXPECT_TRUE(TableExists(*r_, "b"));
  // The "main." prefix is dropped and ".table" appended before the lookup.
  EXPECT_TRUE(TableExists(*r_, "main.ev__lane__x__0"));
  EXPECT_FALSE(TableExists(*r_, "nope"));
}

// The retry window is 300 clock units. The miss at 5000 holds back the second listing, the
// hydration at 5300 starts a new window, and at 5600 the fetch hook may be called again.
TEST_F(Catalog, MissingManifestsAreAskedForOncePerWindow) {
  Commit("t.table", {H('1')});
  Commit("u.table", {H('2'), H('3')});
  auto files = r_->ListFilesNamed("t.table");
  ASSERT_TRUE(files.ok() && !files->empty());
  const std::string th = (*files)[0].Hash;
  const std::string path = r_->BlobPath(th);
  // The content is kept before the blob is deleted so that the fetch hook can put it back later.
  // The repository still names the table; only its manifest is no longer on disk.
  auto body = base::ReadFile(path);
  ASSERT_TRUE(body.ok());
  ASSERT_EQ(unlink(path.c_str()), 0);

  int64_t now = 5000;
  SetMissClock([&] { return now; });
  int asked = 0;
  bool give = false;
  // Counts the requests, and restores the blob only once give is set. Its return value tells the
  // catalog whether the manifest arrived.
  SetFetchManifestFn([&](repo::Repo&, const std::string& h) {
    EXPECT_EQ(h, th);
    asked++;
    if (give) {
      EXPECT_TRUE(base::WriteFile(path, *body).ok());
    }
    return give;
  });
  auto names = [&] {
    std::vector<std::string> out;
    auto ts = LocalTables(*r_);
    EXPECT_TRUE(ts.ok());
    for (const auto& t : *ts) out.push_back(t.Name);
    return out;
  };
  // A table whose manifest is not held is left out of the listing, and the listing itself still
  // succeeds.
  EXPECT_EQ(names(), std::vector<std::string>{"u.table"});
  EXPECT_EQ(names(), std::vector<std::string>{"u.table"});
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(TableExists(*r_, "t"));
  // Without fetching nothing is asked; the planner's hydration finds no peer and says so.
  ASSERT_TRUE(localTables(*r_, false).ok());
  std::vector<std::string> lines;
  now += 300;
  EXPECT_EQ(hydrateManifests([&](const std::string& l) { lines.push_back(l); }, *r_), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"catalog: 1 manifest(s) named but not held, and no known peer to ask"});
  EXPECT_EQ(asked, 1);
  // The hydration claimed the window; once it passes a fetch that works lists the table.
  now += 300;
  give = true;
  EXPECT_EQ(names(), (std::vector<std::string>{"t.table", "u.table"}));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(TableExists(*r_, "t"));
  // Both manifests are expected, including the one that was deleted and fetched again.
  auto mh = manifestHashes(*r_);
  EXPECT_EQ(mh.size(), 2u);
  EXPECT_NE(std::find(mh.begin(), mh.end(), th), mh.end());
}

// missedManifest both asks and records: the first call for a hash returns false and starts its
// window, and later calls within the window return true.
TEST_F(Catalog, AMissIsForgottenOnceAPeerHoldingItIsHeardFrom) {
  int64_t now = 5000;
  SetMissClock([&] { return now; });
  const std::string holder(64, 'b'), other(64, 'c');
  EXPECT_FALSE(missedManifest(H('8')));
  EXPECT_FALSE(missedManifest(H('9')));
  ASSERT_TRUE(r_->StorePeerBlobs(holder, {H('9'), H('7')}).ok());
  ASSERT_TRUE(r_->StorePeerBlobs(other, {H('6')}).ok());
  // A peer that holds neither changes nothing.
  forgetMissesHeldBy(*r_, other);
  // Only 10 units have passed, so both windows are still open. Had the call for the other peer
  // cleared a miss, one of these would be false.
  now += 10;
  EXPECT_TRUE(missedManifest(H('8')));
  EXPECT_TRUE(missedManifest(H('9')));
  // The holder of one of them was heard from: that one is asked for again at once.
  forgetMissesHeldBy(*r_, holder);
  // The answer false shows that the miss was forgotten. The same call records it anew, which is
  // why the next line expects true. H('8') is not among the holder's blobs and keeps its first
  // window.
  EXPECT_FALSE(missedManifest(H('9')));
  EXPECT_TRUE(missedManifest(H('9')));
  EXPECT_TRUE(missedManifest(H('8')));
}

TEST_F(Catalog, OversizedManifestsAreNotedOnceAndWarmingReadsLocalMembers) {
  repo::TableEntry e;
  e.Name = "big.collection";
  e.Members = std::vector<std::string>{H('5')};
  // 2 << 20 is 2097152 characters of padding, enough to make the manifest count as oversized.
  e.Extra["pad"] = "\"" + std::string(2 << 20, 'p') + "\"";
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(LocalTables(*r_).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  // Position 0 means the note is the first text on stderr. The search from position 1 then proves
  // that three listings wrote it only once.
  EXPECT_EQ(err.find("tables: big.collection manifest is "), 0u) << err;
  EXPECT_EQ(err.find("tables:", 1), std::string::npos) << err;
  auto over = OversizedTables(*r_);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].Name, "big.collection");

  // Warming reads the members held on local disk.
  std::string src = dir_ + "/m.bin";
  ASSERT_TRUE(base::WriteFile(src, std::string(3000, 'm')).ok());
  auto h = r_->AddFile(src, {}, {});
  ASSERT_TRUE(h.ok());
  // Only the first member has a blob here, so warming counts 1 member and 3000 bytes and passes
  // over H('6') without an error.
  Commit("w.collection", {*h, H('6')});
  auto w = WarmTable(*r_, "w");
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(w->Members, 1);
  EXPECT_EQ(w->Bytes, 3000);
  EXPECT_EQ(WarmTable(*r_, "nope").status().message(), "no table named \"nope\"");

  // A union resolved against a listing takes the last version of each matching stripe.
  Commit("ev__lane__a__0.table", {H('7')});
  // This union is built in memory and never committed; resolveUnionWith needs only the manifest
  // and a function that supplies the listing.
  Manifest u;
  u.VexilTable = 1;
  u.Name = "ev.table";
  u.UnionOf = "ev__lane__*";
  auto m = resolveUnionWith(*r_, u, [&] { return LocalTables(*r_); });
  EXPECT_EQ(m.Members, std::vector<std::string>{H('7')});
  // A listing that fails yields a union without members, not an error.
  auto same = resolveUnionWith(*r_, u, [] { return base::Result<std::vector<Table>>(base::Error("down")); });
  EXPECT_TRUE(same.Members.empty());
}

// Members are joined in order of first appearance: {1, 2} and {2, 3} give {1, 2, 3}. Where both
// heads have stats for the same member, the later head wins, so x is {5, 6}. No heads at all give
// no manifest.
TEST(Manifest, MergedHeadsAndMissWindow) {
  Manifest a, b;
  a.VexilTable = b.VexilTable = 1;
  a.Name = "s.table";
  a.Members = {H('1'), H('2')};
  b.Members = {H('2'), H('3')};
  a.Stats[H('2')]["x"] = {1, 2};
  b.Stats[H('2')]["x"] = {5, 6};
  auto m = mergedHeads({a, b});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Members, (std::vector<std::string>{H('1'), H('2'), H('3')}));
  EXPECT_EQ(m->Stats[H('2')]["x"], (std::vector<double>{5, 6}));
  EXPECT_FALSE(mergedHeads({}));

  int64_t now = 1000;
  SetMissClock([&] { return now; });
  ResetCatalogState();
  EXPECT_FALSE(missedManifest(H('9')));
  // The miss was recorded at 1000. At 1299 its age is 299 and it still holds; at 1300 the age is
  // 300, the window is over, and that call starts the next one.
  now += 299;
  EXPECT_TRUE(missedManifest(H('9')));
  now += 1;
  EXPECT_FALSE(missedManifest(H('9')));
  EXPECT_TRUE(missedManifest(H('9')));
  // Clearing a miss ends its window early, so the next call returns false with the clock unmoved.
  clearManifestMiss(H('9'));
  EXPECT_FALSE(missedManifest(H('9')));
  // This test has no fixture to clean up after it, and the clock hook refers to the local variable
  // now.
  SetMissClock(nullptr);
  ResetCatalogState();
}

}  // namespace
}  // namespace vexil::lake
