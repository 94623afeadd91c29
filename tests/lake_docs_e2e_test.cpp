// Document operations on two engine nodes on loopback.
//
// Each node puts, updates (operators, a multi-document update, an upsert), deletes, increments a
// shared counter and sets its own field of a merge-by-field document, all at once while sync
// passes run. After convergence find, count and get answer alike on both nodes and equal an
// in-memory model of the operations (the merged document is checked for agreement and for both
// fields); a full compaction after every peer caught up drops the deletion rows and changes no
// answer.
//
// Folds and pruning against writes made elsewhere, with B's clock behind A's: A folds while B
// writes; both fold at once; B, away, updates and deletes on an old version while A deletes,
// folds and prunes (by hand and by the write path's own pruning), then returns. After each step
// the forks are healed, both nodes answer alike and as the model (newest stamp wins, counters
// sum), and every member a live version lists is held or fetched.
//
// After a heal: a write refused while the members it must read were out of reach goes through as
// soon as a round with the node that holds them succeeds, in either direction, with no sync or
// follow loop running and the miss window far off: the round lets the write through and the node
// fetches the members at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "invite/invite.h"
#include "lake/tables/catalog.h"
#include "lake/docs/compact.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/fetch/fetch.h"
#include "lake/docs/find.h"
#include "lake/docs/members.h"
#include "lake/docs/notlocal.h"
#include "lake/docs/put.h"
#include "lake/docs/rewrite.h"
#include "lake/docs/update.h"
#include "lake/tables/replicate.h"
#include "lake/tables/views.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "twonodes.h"

namespace vexil {
namespace {

using base::Json;

constexpr int kIncrements = 3;

// Fetches every listed member the node lacks.
void FetchAll(repo::Repo& r, const std::string& coll) {
  lake::ResetMemberCaches();
  auto cm = lake::collectionMembers(r, coll, false, true);
  if (!cm.ok() || !cm->has_value()) return;
  for (const auto& m : (*cm)->Members)
    if (!r.HasBlob(m)) (void)lake::FetchBlob(r, m);
  lake::ResetMemberCaches();
}

// Whether this node holds every member the collection's live versions list.
bool AllHeld(repo::Repo& r, const std::string& coll) {
  lake::ResetMemberCaches();
  auto cm = lake::collectionMembers(r, coll, false, true);
  if (!cm.ok() || !cm->has_value()) return false;
  for (const auto& m : (*cm)->Members)
    if (!r.HasBlob(m)) return false;
  return true;
}

// Runs op; a read that needs members this node has not fetched yet fetches them and tries again,
// as a caller of these operations does. Bounded.
template <typename F>
auto WithMembers(repo::Repo& r, const std::string& coll, F op) -> decltype(op()) {
  auto res = op();
  for (int i = 0; i < 20 && !res.ok() && res.status().message().find("fetch") != std::string::npos; i++) {
    FetchAll(r, coll);
    res = op();
  }
  return res;
}

// id -> canonical document text.
std::map<std::string, std::string> Find(repo::Repo& r, const std::string& coll) {
  lake::ResetMemberCaches();
  std::map<std::string, std::string> out;
  auto docs = lake::DocFind(r, coll, Json::object(), 0);
  EXPECT_TRUE(docs.ok()) << coll << ": " << docs.status().message();
  if (!docs.ok()) return out;
  for (const auto& d : *docs) {
    Json j = Json::parse(d);
    out[j["_id"].get<std::string>()] = base::CanonicalJson(j);
  }
  return out;
}

int64_t Count(repo::Repo& r, const std::string& coll, const Json& filter) {
  lake::ResetMemberCaches();
  auto n = lake::DocCount(r, coll, filter);
  EXPECT_TRUE(n.ok()) << coll << ": " << n.status().message();
  return n.ok() ? *n : -1;
}

int64_t DeletionRows(repo::Repo& r, const std::string& coll) {
  lake::ResetMemberCaches();
  auto cm = lake::collectionMembers(r, coll, false, true);
  if (!cm.ok() || !cm->has_value()) return -1;
  const std::string view = lake::ViewNameOf(lake::CollectionName(coll));
  auto out = lake::runWithViewsKeyedStmts(r, view, (*cm)->Members, "", {},
                                          fmt::format("SELECT count(*) FILTER (WHERE _deleted) AS d FROM \"{}\"", view),
                                          true);
  EXPECT_TRUE(out.ok()) << out.status().message();
  if (!out.ok()) return -1;
  auto rows = base::ParseJson(lake::lastJSONResult(*out));
  return rows.ok() && rows->size() == 1 ? (*rows)[0]["d"].get<int64_t>() : -1;
}

// One node's part: its own plain documents (the model follows them), then its share of the
// counter and of the merged document.
struct Writer {
  repo::Repo& r;
  std::string p;  // "a" or "b"
  std::map<std::string, Json> model;
  std::vector<std::string> errors;

  void fail(const std::string& what, const base::Status& st) { errors.push_back(what + ": " + st.message()); }

  void update(const std::string& id, const Json& u) {
    auto res = WithMembers(r, "plain", [&] { return lake::DocUpdate(r, "plain", Json{{"_id", id}}, u, false, false); });
    if (!res.ok()) return fail(u.dump(), res.status());
    if (res->Matched != 1) errors.push_back(u.dump() + ": matched " + std::to_string(res->Matched));
    auto next = lake::ApplyUpdate(model[id], u);
    if (!next.ok()) return fail("model " + u.dump(), next.status());
    model[id] = *next;
  }

  void run() {
    std::vector<Json> docs;
    for (int i = 0; i < 4; i++)
      docs.push_back(Json{{"_id", p + std::to_string(i)}, {"by", p}, {"n", i}, {"s", "v"}, {"l", Json::array({i, 9})},
                          {"u", 1}, {"r", "x"}});
    if (auto ids = lake::DocPut(r, "plain", docs); !ids.ok()) return fail("put", ids.status());
    for (const auto& d : docs) model[d["_id"]] = d;

    const std::string d0 = p + "0", d1 = p + "1";
    for (const Json& u : {Json{{"$set", {{"s", "w"}, {"o.k", p}}}}, Json{{"$inc", {{"n", 2}}}},
                          Json{{"$mul", {{"n", 3}}}}, Json{{"$push", {{"l", 7}}}}, Json{{"$addToSet", {{"l", 7}}}},
                          Json{{"$pull", {{"l", 9}}}}, Json{{"$unset", {{"u", ""}}}}, Json{{"$rename", {{"r", "r2"}}}},
                          Json{{"$min", {{"n", -1}}}}, Json{{"$max", {{"m", 5}}}}, Json{{"$pop", {{"l", -1}}}}})
      update(d0, u);
    update(d1, Json{{"_id", d1}, {"by", p}, {"replaced", true}});

    // Every document of this node, at once.
    auto multi = WithMembers(r, "plain", [&] {
      return lake::DocUpdate(r, "plain", Json{{"by", p}}, Json{{"$set", {{"tag", "m"}}}}, true, false);
    });
    if (!multi.ok()) return fail("multi", multi.status());
    for (auto& [id, d] : model) d["tag"] = "m";

    const std::string up = p + "up";
    auto ups = WithMembers(r, "plain", [&] {
      return lake::DocUpdate(r, "plain", Json{{"_id", up}}, Json{{"$set", {{"by", p}, {"v", 1}}}}, false, true);
    });
    if (!ups.ok()) return fail("upsert", ups.status());
    if (ups->UpsertedID != up) errors.push_back("upserted " + ups->UpsertedID);
    model[up] = Json{{"_id", up}, {"by", p}, {"v", 1}};

    auto del = WithMembers(r, "plain", [&] { return lake::DocDelete(r, "plain", Json{{"_id", p + "2"}}); });
    if (!del.ok()) return fail("delete", del.status());
    if (*del != 1) errors.push_back("deleted " + std::to_string(*del));
    model.erase(p + "2");

    for (int i = 0; i < kIncrements; i++) {
      auto inc = WithMembers(r, "counted", [&] {
        return lake::DocUpdate(r, "counted", Json{{"_id", "c"}}, Json{{"$inc", {{"n", 1}}}}, false, false);
      });
      if (!inc.ok()) return fail("inc", inc.status());
      auto set = WithMembers(r, "merged", [&] {
        return lake::DocUpdate(r, "merged", Json{{"_id", "m"}}, Json{{"$set", {{p, i}}}}, false, false);
      });
      if (!set.ok()) return fail("merge", set.status());
    }
  }
};

TEST(LakeDocsEndToEnd, OperationsOnTwoNodesAnswerAlike) {
  ASSERT_TRUE(base::InitCrypto().ok());
  qftest::TwoNodes t;
  ASSERT_TRUE(t.StartA("docs-library").ok());
  node::Node& A = t.A();
  repo::Repo& ra = t.ra();

  repo::TableEntry counted, merged;
  counted.Name = lake::CollectionName("counted");
  counted.Members = std::vector<std::string>{};
  counted.Extra = {{"counters", R"(["n"])"}};
  merged.Name = lake::CollectionName("merged");
  merged.Members = std::vector<std::string>{};
  merged.Extra = {{"merge", R"("field")"}};
  ASSERT_TRUE(ra.CommitTables({counted, merged}).ok());
  lake::ResetMemberCaches();
  ASSERT_TRUE(lake::DocPut(ra, "counted", {Json{{"_id", "c"}, {"n", 0}, {"label", "c"}}}).ok());
  ASSERT_TRUE(lake::DocPut(ra, "merged", {Json{{"_id", "m"}, {"x", 0}}}).ok());

  auto joined = t.JoinB();
  ASSERT_TRUE(joined.ok()) << joined.message();
  node::Node& B = t.B();
  repo::Repo& rb = t.rb();
  for (const char* coll : {"counted", "merged"}) FetchAll(rb, coll);

  Writer wa{ra, "a", {}, {}}, wb{rb, "b", {}, {}};
  std::atomic<bool> writing{true};
  std::thread syncer([&] {
    while (writing) {
      B.Sync();
      A.Sync();
    }
  });
  std::thread ta([&] { wa.run(); }), tb([&] { wb.run(); });
  ta.join();
  tb.join();
  writing = false;
  syncer.join();
  EXPECT_TRUE(wa.errors.empty()) << wa.errors.front();
  EXPECT_TRUE(wb.errors.empty()) << wb.errors.front();
  const int64_t writesDone = base::NowUnixMillis();
  for (int i = 0; i < 2; i++) {
    B.Sync();
    A.Sync();
  }

  std::map<std::string, Json> plain = wa.model;
  plain.insert(wb.model.begin(), wb.model.end());
  const std::map<std::string, std::map<std::string, Json>> want = {
      {"plain", plain},
      {"counted", {{"c", Json{{"_id", "c"}, {"n", 2 * kIncrements}, {"label", "c"}}}}}};

  auto answersAlike = [&](const std::string& when, bool gets) {
    SCOPED_TRACE(when);
    for (const auto& [coll, docs] : want) {
      if (!gets && coll != "plain") continue;
      SCOPED_TRACE(coll);
      std::map<std::string, std::string> texts;
      for (const auto& [id, doc] : docs) texts[id] = base::CanonicalJson(doc);
      for (repo::Repo* r : {&ra, &rb}) {
        FetchAll(*r, coll);
        EXPECT_EQ(Find(*r, coll), texts);
        EXPECT_EQ(Count(*r, coll, Json::object()), static_cast<int64_t>(docs.size()));
        int64_t byA = 0;
        for (const auto& [id, doc] : docs) byA += doc.value("by", "") == "a";
        EXPECT_EQ(Count(*r, coll, Json{{"by", "a"}}), byA);
        if (!gets) continue;
        for (const auto& [id, doc] : docs) {
          lake::ResetMemberCaches();
          auto g = lake::DocGet(*r, coll, id);
          ASSERT_TRUE(g.ok()) << g.status().message();
          EXPECT_EQ(base::CanonicalJson(Json::parse(*g)), texts[id]) << id;
        }
        auto gone = lake::DocGet(*r, coll, "a2");
        ASSERT_TRUE(gone.ok());
        EXPECT_EQ(*gone, "");
      }
    }
  };
  answersAlike("after convergence", true);

  // The merged document: each node set only its own field. Reads take a document's newest row
  // until the collection is compacted; the full compaction merges field by field, so afterwards
  // both fields are there, answered alike on both nodes.
  {
    FetchAll(ra, "merged");
    ASSERT_TRUE(lake::DocCompact(ra, "merged").ok());
    for (int i = 0; i < 2; i++) {
      B.Sync();
      A.Sync();
    }
    // B learns of the compacted member through sync; fetch until it holds every member (bounded).
    FetchAll(rb, "merged");
    for (int i = 0; i < 20 && !AllHeld(rb, "merged"); i++) {
      B.Sync();
      A.Sync();
      FetchAll(rb, "merged");
    }
    auto onA = Find(ra, "merged"), onB = Find(rb, "merged");
    EXPECT_EQ(onA, onB);
    ASSERT_EQ(onA.size(), 1u);
    Json m = Json::parse(onA["m"]);
    EXPECT_EQ(m["x"], 0);
    EXPECT_TRUE(m.contains("a") && m.contains("b")) << onA["m"];
    auto g = lake::DocGet(rb, "merged", "m");
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(base::CanonicalJson(Json::parse(*g)), onA["m"]);
  }

  // Both nodes ended a round with nothing left after the deletions: a full compaction may drop
  // their rows, and nothing changes for a reader on either node.
  EXPECT_GE(peersync::PeersSyncedUntil(ra), writesDone);
  EXPECT_EQ(DeletionRows(ra, "plain"), 2);
  auto c = lake::DocCompact(ra, "plain");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(DeletionRows(ra, "plain"), 0);
  for (int i = 0; i < 2; i++) {
    B.Sync();
    A.Sync();
  }
  answersAlike("after compaction", false);
}


// A clock a fixed while behind the real one.
class BehindClock : public base::Clock {
 public:
  explicit BehindClock(std::chrono::milliseconds by) : by_(by) {}
  base::WallTime Now() const override { return std::chrono::system_clock::now() - by_; }

 private:
  std::chrono::milliseconds by_;
};

// The documents of one collection as the operations leave them, and the counter's total.
struct Model {
  std::map<std::string, Json> docs;

  std::map<std::string, std::string> Texts() const {
    std::map<std::string, std::string> out;
    for (const auto& [id, d] : docs) out[id] = base::CanonicalJson(d);
    return out;
  }
};

// The documents that differ between what a node answers and the model, one a line.
std::string Differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  std::string out;
  for (const auto& [id, d] : got)
    if (auto it = want.find(id); it == want.end() || it->second != d)
      out += id + ": answered " + d + ", model " + (it == want.end() ? "none" : it->second) + "\n";
  for (const auto& [id, d] : want)
    if (!got.count(id)) out += id + ": answered none, model " + d + "\n";
  return out;
}

TEST(LakeDocsEndToEnd, FoldsAndPruningAgainstWritesMadeElsewhere) {
  ASSERT_TRUE(base::InitCrypto().ok());
  BehindClock behind(std::chrono::minutes(10));
  qftest::TwoNodes t;
  ASSERT_TRUE(t.StartA("folds-library").ok());
  repo::Repo& ra = t.ra();
  const std::vector<std::string> colls = {"docs", "tally"};

  // A's documents, stamped an hour ago: every later write of either node is newer.
  repo::TableEntry tally;
  tally.Name = lake::CollectionName("tally");
  tally.Members = std::vector<std::string>{};
  tally.Extra = {{"counters", R"(["n"])"}};
  ASSERT_TRUE(ra.CommitTables({tally}).ok());
  lake::ResetMemberCaches();
  Model docs;
  int64_t total = 0;
  const int64_t hourAgo = base::NowUnixMillis() - 3600 * 1000;
  {
    std::vector<Json> first;
    for (int i = 0; i < 8; i++) first.push_back(Json{{"_id", "d" + std::to_string(i)}, {"v", i}});
    for (const auto& d : first) docs.docs[d["_id"]] = d;
    for (const auto& [coll, list] : std::vector<std::pair<std::string, std::vector<Json>>>{
             {"docs", first}, {"tally", {Json{{"_id", "c"}, {"n", 0}, {"label", "c"}}}}}) {
      auto rows = lake::buildPutRows(ra, coll, list, hourAgo);
      ASSERT_TRUE(rows.ok()) << rows.status().message();
      auto put = lake::appendDelta(ra, coll, rows->rows, {});
      ASSERT_TRUE(put.ok()) << put.status().message();
    }
  }
  qftest::TwoNodes::JoinOptions jo;
  jo.repo.clock = &behind;
  auto joined = t.JoinB(jo);
  ASSERT_TRUE(joined.ok()) << joined.message();
  repo::Repo& rb = t.rb();
  for (const auto& c : colls) FetchAll(rb, c);

  std::vector<std::string> errors;
  auto check = [&](const std::string& what, const base::Status& st) {
    if (!st.ok()) errors.push_back(what + ": " + std::string(st.message()));
  };
  auto update = [&](repo::Repo& r, const std::string& id, const Json& u) {
    auto res = WithMembers(r, "docs", [&] { return lake::DocUpdate(r, "docs", Json{{"_id", id}}, u, false, false); });
    check("update " + id, res.status());
    if (res.ok() && res->Matched != 1) errors.push_back("update " + id + ": matched " + std::to_string(res->Matched));
  };
  auto remove = [&](repo::Repo& r, const std::string& id) {
    auto res = WithMembers(r, "docs", [&] { return lake::DocDelete(r, "docs", Json{{"_id", id}}); });
    check("delete " + id, res.status());
    if (res.ok() && *res != 1) errors.push_back("delete " + id + ": " + std::to_string(*res));
  };
  auto inc = [&](repo::Repo& r, int by) {
    auto res = WithMembers(r, "tally", [&] {
      return lake::DocUpdate(r, "tally", Json{{"_id", "c"}}, Json{{"$inc", {{"n", by}}}}, false, false);
    });
    check("inc", res.status());
    total += by;
  };
  auto put = [&](repo::Repo& r, const Json& d) {
    check("put", lake::DocPut(r, "docs", {d}).status());
    docs.docs[d["_id"]] = d;
  };
  auto fold = [&](repo::Repo& r) {
    for (const auto& c : colls) {
      FetchAll(r, c);
      check("fold " + c, lake::DocCompact(r, c).status());
    }
  };
  // Sync passes until both catalogs list the same versions of both collections and each node
  // has ended a round with nothing left since the passes began (bounded), then every listed
  // member fetched.
  auto versions = [&](repo::Repo& r) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& c : colls)
      if (auto files = r.ListFilesNamed(lake::CollectionName(c)); files.ok())
        for (const auto& f : *files) out[c].insert(f.Hash);
    return out;
  };
  auto converge = [&] {
    const int64_t from = base::NowUnixMillis();
    auto caughtUp = [&] {
      return versions(ra) == versions(rb) && peersync::PeersSyncedUntil(ra) >= from &&
             peersync::PeersSyncedUntil(rb) >= from;
    };
    for (int i = 0; i < 2 || (i < 30 && !caughtUp()); i++) t.Sync();
    ASSERT_TRUE(caughtUp());
    for (repo::Repo* r : {&ra, &rb})
      for (const auto& c : colls) {
        FetchAll(*r, c);
        EXPECT_TRUE(AllHeld(*r, c)) << c << " on " << (r == &ra ? "A" : "B");
      }
  };
  auto answersAlike = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(errors.empty()) << fmt::format("{}", fmt::join(errors, "\n"));
    const auto want = docs.Texts();
    const std::string counter = base::CanonicalJson(Json{{"_id", "c"}, {"n", total}, {"label", "c"}});
    for (repo::Repo* r : {&ra, &rb}) {
      SCOPED_TRACE(r == &ra ? "A" : "B");
      EXPECT_EQ(Differences(Find(*r, "docs"), want), "");
      EXPECT_EQ(Count(*r, "docs", Json::object()), static_cast<int64_t>(want.size()));
      EXPECT_EQ(Find(*r, "tally"), (std::map<std::string, std::string>{{"c", counter}}));
    }
  };
  // Heals the forks on A and spreads the healed versions; one head each on both nodes.
  auto heal = [&] {
    for (const auto& c : colls) check("heal " + c, lake::mergeCollectionHeads(ra, c).status());
    converge();
    for (repo::Repo* r : {&ra, &rb})
      for (const auto& c : colls) {
        auto heads = lake::liveHeadHashes(*r, lake::CollectionName(c));
        ASSERT_TRUE(heads.ok());
        EXPECT_EQ(heads->size(), 1u) << c << " on " << (r == &ra ? "A" : "B");
      }
  };

  // 1. A folds while B, not having seen the fold, writes under its slower clock: B's versions
  // are stamped before the fold and still count.
  fold(ra);
  update(rb, "d0", Json{{"$set", {{"b", 1}}}});
  docs.docs["d0"]["b"] = 1;
  put(rb, Json{{"_id", "b1"}, {"v", 1}});
  for (int i = 0; i < 3; i++) inc(rb, 1);
  remove(rb, "d4");
  docs.docs.erase("d4");
  converge();
  answersAlike("A folded while B wrote");
  heal();
  answersAlike("healed after A's fold");

  // 2. Both fold at once, after writes on both: two compacted heads, healed by folding again
  // from the members both consumed.
  inc(ra, 2);
  inc(rb, 1);
  update(ra, "d1", Json{{"$set", {{"a", 2}}}});
  docs.docs["d1"]["a"] = 2;
  update(rb, "d2", Json{{"$set", {{"b", 2}}}});
  docs.docs["d2"]["b"] = 2;
  converge();
  {
    std::thread fa([&] { fold(ra); });
    fold(rb);
    fa.join();
  }
  converge();
  answersAlike("both folded");
  heal();
  answersAlike("healed after both folded");

  // 3. B goes away; both ended a round with nothing left just now. A deletes d7, then B, on its
  // old version and behind A's clock, updates it: the deletion is newer and must stay through A's
  // fold and pruning. B also updates, deletes and counts; A deletes, puts and counts.
  remove(ra, "d7");
  docs.docs.erase("d7");
  update(rb, "d7", Json{{"$set", {{"b", 4}}}});
  update(rb, "d5", Json{{"$set", {{"b", 3}}}});
  docs.docs["d5"]["b"] = 3;
  remove(rb, "d6");
  docs.docs.erase("d6");
  inc(rb, 5);
  remove(ra, "d3");
  docs.docs.erase("d3");
  put(ra, Json{{"_id", "a1"}, {"v", 1}});
  inc(ra, 2);
  fold(ra);
  // The fold kept the deletions B has not seen.
  EXPECT_EQ(DeletionRows(ra, "docs"), 2);
  // Pruning by hand: the versions the last heal superseded, committed before B left, go.
  auto pruned = lake::PruneCollectionAncestors(ra, "tally");
  ASSERT_TRUE(pruned.ok()) << pruned.status().message();
  EXPECT_GE(*pruned, 1);
  // The write path's own pruning, every 32nd commit of a collection.
  const size_t before = ra.ListFilesNamed(lake::CollectionName("docs"))->size();
  for (int i = 0; i < 32; i++) put(ra, Json{{"_id", "a-" + std::to_string(i)}, {"v", i}});
  EXPECT_LT(ra.ListFilesNamed(lake::CollectionName("docs"))->size(), before + 32);

  // B returns.
  converge();
  answersAlike("B returned");
  heal();
  answersAlike("healed after B returned");
}

TEST(LakeDocsEndToEnd, ARoundWithTheHolderLetsAHeldBackWriteThroughAtOnce) {
  ASSERT_TRUE(base::InitCrypto().ok());
  qftest::TwoNodes t;
  ASSERT_TRUE(t.StartA("heal-library").ok());
  auto joined = t.JoinB();
  ASSERT_TRUE(joined.ok()) << joined.message();
  repo::Repo& ra = t.ra();
  repo::Repo& rb = t.rb();
  // B's member fetches fail while the link is down.
  std::atomic<bool> linkUp{false};
  lake::replicateFetchFn.Set([&](repo::Repo& r, const std::string& h, const base::Context& ctx) -> base::Status {
    if (&r == &rb && !linkUp) return base::Error("dial: connection refused");
    return lake::FetchBlob(r, h, ctx);
  });
  const auto cases = t.EitherRound();
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string coll = fmt::format("held{}", i);
    linkUp = false;
    ASSERT_TRUE(lake::DocPut(ra, coll, {Json{{"_id", "a"}, {"n", 1}}}).ok());
    t.B().Sync();  // the put's operations reach B, its member does not
    auto inc = [&] {
      lake::ResetMemberCaches();
      return lake::DocUpdate(rb, coll, Json{{"_id", "a"}}, Json{{"$inc", Json{{"n", 1}}}}, false, false);
    };
    auto cut = inc();
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.status().Is(lake::ErrMembersNotLocal)) << cut.status().message();
    // The link heals; within the miss window nothing but a round lets the write through.
    linkUp = true;
    EXPECT_FALSE(inc().ok());
    const auto start = std::chrono::steady_clock::now();
    c.run();
    // B fetches what the round let through by itself, well within the window and the follow tick.
    while (!AllHeld(rb, coll) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(AllHeld(rb, coll)) << "B did not fetch the members after the round";
    auto healed = inc();
    EXPECT_TRUE(healed.ok()) << healed.status().message();
    if (healed.ok()) {
      EXPECT_EQ(healed->Matched, 1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  lake::replicateFetchFn.Reset();
  lake::ResetWriteMisses();
}

}  // namespace
}  // namespace vexil
