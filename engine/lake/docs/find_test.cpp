/*
 * Runs finds against a throwaway repository and checks the documents that come back and, where the
 * plan matters, the SQL that planFind builds. A test writes versions through the fixture's Put or
 * Rows, or builds members with writeDeltaMember and commits a table entry naming them, then reads
 * through DocFind, DocFindOpts or docFindCore. The member caches, the environment lookup and the
 * fold override outlive a single test, so a change to the members is followed by
 * ResetMemberCaches, and TearDown undoes the overrides. The last test compares find with the same
 * filters run over a plain table of JSON texts.
 */
#include "lake/docs/find.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "base/files.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using base::Json;
using testing::kDuck;

// Each test gets a fresh repository in r_ and a DuckDB path it can swap. The helpers that write
// use ASSERT, which leaves the helper but not the calling test, so a failed write can be followed
// by further failures that it caused.
class Find : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-find");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "find-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    // Tests share one process, so entries cached by an earlier test must go before this repository
    // is read.
    ResetMemberCaches();
    UseDuck(kDuck);
  }
  void TearDown() override {
    SetEnvLookup(nullptr);
    SetFoldMemberAddForTest(std::nullopt);
    // r_ is still null when SetUp stopped at its ASSERT. The repository is closed before its
    // directory is removed.
    if (r_) (void)r_->Close();
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  void UseDuck(const std::string& bin) {
    // The lookup holds its own copy of bin because it is called after UseDuck has returned. Other
    // variables answer as unset, so settings of the machine running the test do not leak in.
    SetEnvLookup([bin](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return bin;
      return std::nullopt;
    });
  }
  // Commits a collection without members, for settings that must stand before the first put. The
  // values of extra are JSON texts, such as ["n"] for the counters.
  void Declare(const std::string& name, std::map<std::string, std::string> extra) {
    repo::TableEntry e;
    e.Name = CollectionName(name);
    e.Members = std::vector<std::string>{};
    e.Extra = std::move(extra);
    ASSERT_TRUE(r_->CommitTables({e}).ok());
    ResetMemberCaches();
  }
  void Put(const std::string& name, const std::vector<Json>& docs) {
    auto p = DocPutTS(*r_, name, docs);
    ASSERT_TRUE(p.ok()) << p.status().message();
    ResetMemberCaches();
  }
  // Appends rows with stamps chosen by the test, which is how older, equal and future versions are
  // made; Put leaves the stamp to DocPutTS.
  void Rows(const std::string& name, std::vector<DeltaRow> rows) {
    auto a = appendDelta(*r_, name, std::move(rows), {});
    ASSERT_TRUE(a.ok()) << a.status().message();
    ResetMemberCaches();
  }
  // The id goes into the document as well as the row, since finds return the document text and Ids
  // reads _id from there. For a deletion the given doc is ignored and the text holds the _id
  // alone.
  static DeltaRow Row(const std::string& id, int64_t ts, const Json& doc, bool deleted = false) {
    DeltaRow r;
    r.ID = id;
    r.Ts = ts;
    r.Deleted = deleted;
    Json d = doc;
    d["_id"] = id;
    r.Doc = deleted ? Json{{"_id", id}}.dump() : d.dump();
    return r;
  }
  // The ids of a find, in order.
  std::vector<std::string> Ids(const std::string& name, const Json& filter, const FindOpts& o = {}) {
    // A failed find yields an empty list but also records a failure, so a test that expects no ids
    // cannot pass because of an error.
    auto got = DocFindOpts(*r_, name, filter, o);
    EXPECT_TRUE(got.ok()) << got.status().message();
    std::vector<std::string> ids;
    if (got.ok())
      for (const auto& d : *got) ids.push_back(Json::parse(d)["_id"].get<std::string>());
    return ids;
  }
  // A find without sort keys has no ORDER BY, so its row order is not fixed; such results are
  // sorted before they are compared.
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(Find, MissingCollectionNeedsNoDuckDB) {
  // The path names no program, so a DuckDB run would fail. An ok result therefore shows that the
  // answer came without one.
  UseDuck("/nonexistent/duckdb");
  auto got = DocFind(*r_, "_vexil_decisions", Json::object(), 0);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got->empty());
  // A newest version listing no members is empty too, without a run.
  Declare("empty", {});
  got = DocFind(*r_, "empty", Json{{"a", 1}}, 0);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got->empty());
}

// Pins the exact SQL text. The window order _ts, _deleted, doc, all descending, decides which
// version becomes __rn = 1, and NOT _deleted is applied after that choice, so a deletion hides
// older versions instead of exposing them.
TEST_F(Find, QueryOfTheVersionWindow) {
  Put("orders", {Json{{"_id", "a"}}});
  Put("orders", {Json{{"_id", "b"}}});
  FindOpts o;
  o.Limit = 10;
  auto p = planFind(*r_, "orders", Json::object(), o, false);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->query,
            "WITH __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC, "
            "_deleted DESC, doc DESC) AS __rn FROM \"orders_collection\") SELECT doc FROM __latest WHERE __rn = 1 AND "
            "NOT _deleted AND (TRUE) LIMIT 10");
  o.Limit = 5;
  o.Skip = 10;
  p = planFind(*r_, "orders", Json::object(), o, false);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->query.ends_with("(TRUE) LIMIT 5 OFFSET 10")) << p->query;
  // With neither a limit nor a skip the text ends at the filter, without LIMIT or OFFSET.
  o = {};
  p = planFind(*r_, "orders", Json::object(), o, false);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->query.ends_with("(TRUE)")) << p->query;
}

TEST_F(Find, NewestLiveVersionFilterSortAndPaging) {
  Put("shop", {Json{{"_id", "a"}, {"n", 1}, {"v", 10}}, Json{{"_id", "b"}, {"n", 10}, {"v", "abc"}},
               Json{{"_id", "c"}, {"s", "abc"}}, Json{{"_id", "d"}}});
  Put("shop", {Json{{"_id", "a"}, {"n", 5}, {"v", 10}}});
  // The deletion is stamped a second ahead of the clock so that it is newer than the put of c
  // above.
  Rows("shop", {Row("c", base::NowUnixMillis() + 1000, Json::object(), true)});

  EXPECT_EQ(Sorted(Ids("shop", Json::object())), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(Ids("shop", Json{{"n", 1}}).empty());              // a's newest n is 5
  EXPECT_TRUE(Ids("shop", Json{{"s", "abc"}}).empty());          // c's newest version is a deletion
  // Matches a with 5 and b with 10. A comparison as text would lose b, because "10" sorts before
  // "5".
  EXPECT_EQ(Ids("shop", Json{{"n", Json{{"$gte", 5}}}}).size(), 2u);
  FindOpts o;
  o.Sort = {{"v", false}};
  EXPECT_EQ(Ids("shop", Json::object(), o), (std::vector<std::string>{"d", "b", "a"}));  // missing, text, number
  o.Sort = {{"v", true}};
  EXPECT_EQ(Ids("shop", Json::object(), o), (std::vector<std::string>{"a", "b", "d"}));
  // By ascending n the live documents are d (no n), a (5), b (10); skipping one and taking one
  // leaves a.
  o.Sort = {{"n", false}};
  o.Limit = 1;
  o.Skip = 1;
  EXPECT_EQ(Ids("shop", Json::object(), o), (std::vector<std::string>{"a"}));

  // A malformed operator argument is an error with its own message, not a filter that matches
  // nothing.
  auto bad = DocFind(*r_, "shop", Json{{"a", Json{{"$mod", 1}}}}, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "$mod needs [divisor, remainder]");
}

TEST_F(Find, SameStampVersionsResolveAlike) {
  // One member holds two versions with one stamp: the greater document wins; a deletion with that
  // stamp wins over both, whatever the member order.
  Rows("tie", {Row("t", 100, Json{{"v", 2}}), Row("t", 100, Json{{"v", 1}}), Row("u", 100, Json{{"v", 1}})});
  // Both versions of t are stamped 100, so the document text decides: the one with "v":2 is the
  // greater and wins, although it was written first.
  auto got = DocFind(*r_, "tie", Json{{"_id", "t"}}, 0);
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(Json::parse((*got)[0])["v"], 2);
  Rows("tie", {Row("t", 100, Json::object(), true), Row("u", 100, Json{{"v", 0}})});
  EXPECT_EQ(Ids("tie", Json::object()), (std::vector<std::string>{"u"}));
  got = DocFind(*r_, "tie", Json::object(), 0);
  ASSERT_TRUE(got.ok());
  // u now has two versions stamped 100 in separate appends. The earlier one wins because "v":1 is
  // greater than "v":0, so arrival order plays no part.
  EXPECT_EQ(Json::parse((*got)[0])["v"], 1);
}

TEST_F(Find, MemberNotHeldIsRefusedFirst) {
  Put("gone", {Json{{"_id", "a"}}});
  Put("gone", {Json{{"_id", "b"}}});
  auto cm = collectionMembers(*r_, "gone", false, true);
  ASSERT_TRUE(cm.ok() && *cm);
  const std::string h = (*cm)->Members.back();
  // Removes the member's file while the collection still lists its hash, which is the state of a
  // node that has not received that member.
  ASSERT_EQ(::unlink(r_->BlobPath(h).c_str()), 0);
  ResetMemberCaches();
  const std::string want = "collection needs every member local — fetch 1 missing (" + h.substr(0, 10) + "…)";
  // The second filter is malformed, as $and takes a list. It must still give the missing member
  // message, which shows that members are checked before the filter is compiled.
  for (const Json& f : {Json::object(), Json{{"$and", 1}}}) {
    auto got = DocFind(*r_, "gone", f, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), want);
  }
}

TEST_F(Find, CountersSumAfterBaseAndDeletion) {
  Declare("cnt", {{"counters", "[\"n\"]"}});
  Put("cnt", {Json{{"_id", "x"}, {"n", 1}, {"k", "a"}}});
  Put("cnt", {Json{{"_id", "x"}, {"n", 2}, {"k", "b"}}});
  // Returns the single matching document. With no match, or more than one, it returns a null
  // value, so the comparison fails instead of reading past the end.
  auto n = [&](const Json& f) {
    auto got = DocFind(*r_, "cnt", f, 0);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() && got->size() == 1 ? Json::parse((*got)[0]) : Json();
  };
  // The counter adds up over both versions, 1 + 2 = 3, while the plain field k comes from the
  // newest one.
  EXPECT_EQ(n(Json::object())["n"], 3);
  EXPECT_EQ(n(Json::object())["k"], "b");
  EXPECT_EQ(n(Json{{"n", Json{{"$gt", 2}}}})["n"], 3);  // the filter sees the sum

  // A folded base (its totals up to ~ts) plus rows it did not fold, whatever their stamp.
  DeltaRow base = Row("y", 1000, Json{{"k", "base"}});
  // Cd carries a row's counter amounts: here a total of 10, with ~ts marking how far the fold
  // reached.
  base.Cd = R"({"n":10,"~ts":1000})";
  DeltaRow early = Row("y", 900, Json{{"k", "early"}});
  early.Cd = R"({"n":1})";
  DeltaRow late = Row("y", 2000, Json{{"k", "late"}});
  late.Cd = R"({"n":2})";
  Rows("cnt", {base, early, late});
  // 10 from the base, 1 from the early row and 2 from the late one. The early row counts although
  // its stamp 900 lies below the base's 1000.
  EXPECT_EQ(n(Json{{"_id", "y"}})["n"], 13);

  // After a deletion only later rows count.
  const int64_t now = base::NowUnixMillis();
  Rows("cnt", {Row("x", now + 1000, Json::object(), true)});
  EXPECT_TRUE(Ids("cnt", Json{{"_id", "x"}}).empty());
  DeltaRow again = Row("x", now + 2000, Json{{"k", "c"}});
  again.Cd = R"({"n":4})";
  Rows("cnt", {again});
  // The result is 4, not 3 + 4 = 7: the deletion cuts off the amounts stamped before it.
  EXPECT_EQ(n(Json{{"_id", "x"}})["n"], 4);
}

TEST_F(Find, BaseAndDeltasJoinByColumnName) {
  SetFoldMemberAddForTest(false);
  // The base member gets materialized columns for a and t. The delta below gets none, so the two
  // files differ in their columns and cannot be lined up by position.
  deltaOpts withCols;
  withCols.indexes = std::vector<std::string>{"a"};
  withCols.ixText = std::vector<std::string>{"t"};
  auto b = writeDeltaMember(*r_, "bd",
                            {Row("p", 10, Json{{"a", 2}, {"t", "x"}}), Row("q", 10, Json{{"a", 3}}),
                             Row("r", 10, Json{{"a", 0}, {"t", "y"}})},
                            withCols);
  ASSERT_TRUE(b.ok()) << b.status().message();
  deltaOpts plain;
  // The lists are set to empty instead of being left unset, which asks for a member with no such
  // columns.
  plain.indexes = std::vector<std::string>{};
  plain.ixText = std::vector<std::string>{};
  auto d = writeDeltaMember(*r_, "bd", {Row("q", 20, Json{{"a", 0}}), Row("s", 20, Json{{"a", 5}, {"t", "x"}})}, plain);
  ASSERT_TRUE(d.ok()) << d.status().message();
  repo::TableEntry e;
  e.Name = CollectionName("bd");
  // The delta is listed before the base on purpose: the base is identified by its hash in Extra,
  // not by its place in the list.
  e.Members = std::vector<std::string>{d->hash, b->hash};
  e.Indexes = {"a"};
  e.IxText = {"t"};
  e.Extra = {{"base", Json(b->hash).dump()}, {"ixText", "[\"t\"]"}};
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  ResetMemberCaches();

  auto p = planFind(*r_, "bd", Json{{"a", Json{{"$gt", 1}}}}, {}, false);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_NE(p->query.find("UNION ALL BY NAME"), std::string::npos) << p->query;
  EXPECT_NE(p->query.find("ix_a"), std::string::npos) << p->query;
  // q had a = 3 in the base, but its version stamped 20 has a = 0. Filtering the base before
  // choosing the newest version would wrongly return q.
  EXPECT_EQ(Sorted(Ids("bd", Json{{"a", Json{{"$gt", 1}}}})), (std::vector<std::string>{"p", "s"}));
  EXPECT_EQ(Sorted(Ids("bd", Json{{"t", "x"}})), (std::vector<std::string>{"p", "s"}));
  EXPECT_EQ(Sorted(Ids("bd", Json{{"a", Json{{"$ne", 0}}}})), (std::vector<std::string>{"p", "s"}));
  FindOpts o;
  o.Sort = {{"a", true}, {"_id", false}};
  // Descending a gives s (5), p (2), then q and r, both 0; the second key orders that pair by _id.
  EXPECT_EQ(Ids("bd", Json::object(), o), (std::vector<std::string>{"s", "p", "q", "r"}));

  // A delta committed after the base is not always newer than it: a node that had not seen the
  // fold, or whose clock runs behind, writes older versions. Of a document in both, the newer row
  // wins (a deletion before a live row of the same stamp), as in one window over every member.
  auto b2 = writeDeltaMember(*r_, "bd2",
                             {Row("gone", 50, Json::object(), true), Row("kept", 50, Json{{"a", 1}}),
                              Row("tie", 50, Json{{"a", 1}}), Row("old", 10, Json{{"a", 1}})},
                             plain);
  ASSERT_TRUE(b2.ok()) << b2.status().message();
  auto d2 = writeDeltaMember(*r_, "bd2",
                             {Row("gone", 40, Json{{"a", 9}}), Row("kept", 40, Json{{"a", 9}}),
                              Row("tie", 50, Json::object(), true), Row("old", 20, Json{{"a", 2}})},
                             plain);
  ASSERT_TRUE(d2.ok()) << d2.status().message();
  repo::TableEntry e2;
  e2.Name = CollectionName("bd2");
  e2.Members = std::vector<std::string>{b2->hash, d2->hash};
  e2.Extra = {{"base", Json(b2->hash).dump()}};
  ASSERT_TRUE(r_->CommitTables({e2}).ok());
  ResetMemberCaches();
  ASSERT_NE(planFind(*r_, "bd2", Json::object(), {}, false)->query.find("UNION ALL BY NAME"), std::string::npos);
  auto docs = docFindCore(*r_, "bd2", Json::object(), {}, false);
  ASSERT_TRUE(docs.ok()) << docs.status().message();
  // Documents are keyed by id and written in canonical form, so neither row order nor key order
  // affects the comparison.
  std::map<std::string, std::string> got;
  for (const auto& d : docs->docs) {
    Json j = Json::parse(d);
    got[j["_id"].get<std::string>()] = base::CanonicalJson(j);
  }
  // gone falls to the base's deletion (50 over 40) and tie to the delta's deletion at the same
  // stamp. kept stays with the base (50 over 40), and old takes the delta's version (20 over 10).
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"kept", R"({"_id":"kept","a":1})"},
                                                     {"old", R"({"_id":"old","a":2})"}}));
  EXPECT_EQ(*DocCount(*r_, "bd2", Json::object()), 2);
  // The losing live versions of gone and tie also have a above 0, so a filter applied too early
  // would bring those two back.
  EXPECT_EQ(Sorted(Ids("bd2", Json{{"a", Json{{"$gt", 0}}}})), (std::vector<std::string>{"kept", "old"}));
}

TEST_F(Find, DistancesAndVectors) {
  Put("geo", {Json{{"_id", "far"}, {"p", Json{{"coordinates", {13.5, 52.5}}}}, {"v", {0, 1}}},
              Json{{"_id", "near"}, {"p", Json{{"coordinates", {13.401, 52.5}}}}, {"v", {1, 0.1}}},
              Json{{"_id", "odd"}, {"v", {1, 2, 3}}}, Json{{"_id", "bad"}, {"v", {1, "x"}}}});
  // Without a maximum distance each document with a location matches; odd and bad have no p and
  // drop out.
  auto got = docFindCore(*r_, "geo", Json{{"p", Json{{"$near", Json{{"point", {13.4, 52.5}}}}}}}, {}, true);
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->docs.size(), 2u);
  ASSERT_EQ(got->dists.size(), 2u);
  EXPECT_EQ(Json::parse(got->docs[0])["_id"], "near");
  // 0.001 degrees of longitude is about 111.2 m at the equator, and times cos(52.5°), about 0.609,
  // that is 67.7 m.
  EXPECT_NEAR(got->dists[0], 67.7, 1);
  EXPECT_LT(got->dists[0], got->dists[1]);
  // Vectors of another length, or holding a non-number, have no distance and come last.
  auto sim = Ids("geo", Json{{"v", Json{{"$similar", {1.0, 0.0}}}}});
  // All four match, because $similar ranks documents and does not drop those whose vector cannot
  // be compared. near points almost the same way as [1, 0], while far is at a right angle to it.
  ASSERT_EQ(sim.size(), 4u);
  EXPECT_EQ(sim[0], "near");
  EXPECT_EQ(sim[1], "far");
  // Distances are asked for, but this filter has no distance operator and matches nothing; that is
  // an empty result, not an error.
  got = docFindCore(*r_, "geo", Json{{"zz", 1}}, {}, true);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->docs.empty());
  EXPECT_TRUE(got->dists.empty());
}

// Over a base member with every field materialized, a delta without columns and a delta with other
// columns, find selects exactly what the JSON rules select over the newest live documents.
TEST_F(Find, BaseAndDeltasAgreeWithTheJSONRules) {
  SetFoldMemberAddForTest(false);
  // The fixed seed gives the same documents on each run with the same standard library, so a
  // failure can be repeated.
  std::mt19937 rng(7);
  // Gives 0 to n - 1, so "if (pick(4))" holds three times in four.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // The values are chosen to be confused across types: 5 and "5", null and "null", true and
  // "true", the empty string, and arrays that contain a value the filters look for.
  const std::vector<Json> pool = {0, -0.0, 5, 5.5, 1e21, "5", "null", "true", "x", "", true, false, nullptr,
                                  Json::array({1, 5}), Json::array({"x", 5}), Json{{"b", 1}}};
  auto doc = [&] {
    Json d = Json::object();
    // Fields are left out at random, so a missing field and an explicit null both occur.
    if (pick(4)) d["a"] = pool[pick(pool.size())];
    if (pick(4)) d["b"] = pool[pick(pool.size())];
    if (pick(3)) d["c"] = Json{{"d", pool[pick(pool.size())]}};
    return d;
  };
  // The expected state: the newest live document per id. Stamps rise from 10 to 20 to 30 in the
  // order the model is updated, so the last write to the model is also the newest version.
  std::map<std::string, Json> model;
  std::vector<DeltaRow> base, d1, d2;
  for (int i = 0; i < 200; i++) {
    const std::string id = "k" + std::to_string(i);
    model[id] = doc();
    base.push_back(Row(id, 10, model[id]));
  }
  for (int i = 0; i < 80; i++) {
    const std::string id = "k" + std::to_string(pick(200));
    if (pick(4) == 0) {
      model.erase(id);
      d1.push_back(Row(id, 20, Json::object(), true));
    } else {
      model[id] = doc();
      d1.push_back(Row(id, 20, model[id]));
    }
  }
  for (int i = 0; i < 40; i++) {
    // Ids run from k100 to k299, so some rows replace documents of the base and others are new to
    // the collection.
    const std::string id = "k" + std::to_string(pick(200) + 100);
    model[id] = doc();
    d2.push_back(Row(id, 30, model[id]));
  }
  // Later rows of one id within a member replace earlier ones only by stamp: keep one per id.
  auto dedupe = [](std::vector<DeltaRow>& rows) {
    // Rows of one member share a stamp here, so two versions of an id would be settled by the
    // greater document, while the model keeps the last one written. The map keeps that last row.
    std::map<std::string, DeltaRow> last;
    for (auto& r : rows) last[r.ID] = r;
    rows.clear();
    for (auto& [id, r] : last) rows.push_back(r);
  };
  dedupe(d1);
  dedupe(d2);
  const std::vector<std::string> fields = {"a", "b", "c.d"};
  deltaOpts all;
  all.indexes = fields;
  all.ixText = fields;
  deltaOpts none;
  none.indexes = std::vector<std::string>{};
  none.ixText = std::vector<std::string>{};
  deltaOpts other;
  // The third layout has a column for a alone, so reading b or c.d must fall back to the JSON for
  // these rows.
  other.indexes = std::vector<std::string>{"a"};
  other.ixText = std::vector<std::string>{};
  auto wb = writeDeltaMember(*r_, "df", base, all);
  auto w1 = writeDeltaMember(*r_, "df", d1, none);
  auto w2 = writeDeltaMember(*r_, "df", d2, other);
  ASSERT_TRUE(wb.ok() && w1.ok() && w2.ok());
  repo::TableEntry e;
  e.Name = CollectionName("df");
  e.Members = std::vector<std::string>{w2->hash, w1->hash, wb->hash};
  e.Indexes = fields;
  e.IxText = fields;
  e.Extra = {{"base", Json(wb->hash).dump()}, {"ixText", Json(fields).dump()}};
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  ResetMemberCaches();

  const std::vector<Json> filters = {
      Json{{"a", 5}},
      Json{{"a", nullptr}},
      Json{{"a", Json{{"$ne", 5}}}},
      Json{{"b", Json{{"$gt", 0}}}},
      Json{{"b", Json{{"$lte", "x"}}}},
      Json{{"c.d", Json{{"$in", Json::array({"x", 5, nullptr, true})}}}},
      Json{{"c.d", Json{{"$nin", Json::array({5, "5"})}}}},
      Json{{"a", Json{{"$exists", true}}}, {"b", Json{{"$type", "number"}}}},
      Json{{"$or", Json::array({Json{{"a", "null"}}, Json{{"b", true}}})}},
      Json{{"$not", Json{{"c.d", Json{{"$gte", 5}}}}}},
      Json{{"a", Json{{"$regex", "^x"}}}},
      Json{{"b", Json{{"$all", Json::array({"x"})}}}},
  };
  std::string vals;
  for (const auto& [id, d] : model) {
    Json full = d;
    full["_id"] = id;
    vals += (vals.empty() ? "(" : ", (") + sqlQuote(id) + ", " + sqlQuote(full.dump()) + ")";
  }
  std::string q;
  // All filters go into one query, each row tagged with its filter's index k, so the expected
  // results cost a single DuckDB run.
  for (size_t i = 0; i < filters.size(); i++) {
    // A null context means no materialized columns, so this text reads the JSON alone.
    auto w = CompileFilter(filters[i], nullptr);
    ASSERT_TRUE(w.ok());
    q += (i ? "\nUNION ALL " : "") + std::string("SELECT ") + std::to_string(i) + " AS k, _id FROM t WHERE (" + *w + ")";
  }
  auto want = duckJSON(kDuck, {"CREATE TABLE t AS SELECT * FROM (VALUES " + vals + ") v(_id, doc);"}, q);
  ASSERT_TRUE(want.ok()) << want.status().message();
  std::map<size_t, std::vector<std::string>> byJSON;
  for (const auto& r : *want) byJSON[r["k"].get<size_t>()].push_back(r["_id"].get<std::string>());
  for (size_t i = 0; i < filters.size(); i++) {
    auto p = planFind(*r_, "df", filters[i], {}, false);
    ASSERT_TRUE(p.ok());
    // A filter that matched nothing has no entry in byJSON, and the subscript then gives an empty
    // list, as it should.
    EXPECT_EQ(Sorted(Ids("df", filters[i])), Sorted(byJSON[i])) << filters[i].dump() << "\n" << p->query;
  }
}

}  // namespace
}  // namespace vexil::lake
