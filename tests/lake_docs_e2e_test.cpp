// Document operations on two engine nodes on loopback: each node puts, updates (operators, a
// multi-document update, an upsert), deletes, increments a shared counter and sets its own field
// of a merge-by-field document, all at once while sync passes run. After convergence find, count
// and get answer alike on both nodes and equal an in-memory model of the operations (the merged
// document is checked for agreement and for both fields); a full
// compaction after every peer caught up drops the deletion rows and changes no answer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "invite/invite.h"
#include "lake/catalog.h"
#include "lake/compact.h"
#include "lake/docops.h"
#include "lake/duck.h"
#include "lake/fetch.h"
#include "lake/find.h"
#include "lake/members.h"
#include "lake/put.h"
#include "lake/update.h"
#include "lake/views.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"

namespace vexil {
namespace {

using base::Json;
using node::testing::Desktop;
using node::testing::Lines;
using node::testing::TempDir;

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
  lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
    if (n == "VEXIL_DUCKDB_RSS_MAX") return "0";
    return std::nullopt;
  });
  lake::ResetCatalogState();
  lake::ResetMemberCaches();
  TempDir d;
  Lines logA, logB;
  auto a = node::Node::Start(Desktop(d.Sub("a"), "docs-library", "alpha", logA.Logger()));
  ASSERT_TRUE(a.ok()) << a.status().message();
  node::Node& A = **a;
  repo::Repo& ra = A.Repo();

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

  auto link = A.Invite(fmt::format("127.0.0.1:{}", A.Port()));
  ASSERT_TRUE(link.ok()) << link.status().message();
  auto inv = invite::Parse(*link);
  ASSERT_TRUE(inv.ok());
  auto repoB = repo::Repo::Init(d.Sub("b"), inv->Library, "beta");
  ASSERT_TRUE(repoB.ok()) << repoB.status().message();
  node::Config cb = Desktop("", "", "", logB.Logger());
  cb.Repo = repoB->get();
  auto b = node::Node::Start(cb);
  ASSERT_TRUE(b.ok()) << b.status().message();
  node::Node& B = **b;
  repo::Repo& rb = B.Repo();
  sync::ListenPort.Set(B.Port());
  auto [joined, joinErr] =
      peersync::ConvergeWithin(base::Context::Background(), rb, inv->Host, inv->Port, inv->Secret);
  ASSERT_TRUE(joinErr.ok()) << joinErr.message();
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
    auto allHeld = [](repo::Repo& r) {
      lake::ResetMemberCaches();
      auto cm = lake::collectionMembers(r, "merged", false, true);
      if (!cm.ok() || !cm->has_value()) return false;
      for (const auto& m : (*cm)->Members)
        if (!r.HasBlob(m)) return false;
      return true;
    };
    FetchAll(rb, "merged");
    for (int i = 0; i < 20 && !allHeld(rb); i++) {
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
  lake::SetEnvLookup(nullptr);
}

}  // namespace
}  // namespace vexil
