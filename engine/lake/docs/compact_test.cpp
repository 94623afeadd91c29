/*
 * Runs compaction on real repositories with DuckDB and checks two results: the manifest a fold
 * commits and the rows its member files then hold. The SQL builders are checked alone; the other
 * tests share a fixture with two libraries of one network. A typical test commits members with Put
 * or hand-stamped delta rows, runs a fold, a heal or a prune, and reads back through Members,
 * Head, Live and Counter, whose last two query the Parquet files directly. Hooks and member caches
 * outlive a repository, so the fixture resets them around each test and the helpers drop the
 * caches whenever they commit.
 */
#include "lake/docs/compact.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "keys/keys.h"
#include "lake/libfixture_test.h"
#include "lake/tables/catalog.h"
#include "lake/tables/datakeys.h"
#include "lake/wrapkey_test.h"
#include "lake/duck.h"
#include "lake/libfixture_test.h"
#include "lake/docs/group.h"
#include "lake/docs/indexspec.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/docs/rewrite.h"

namespace vexil::lake {
namespace {

using base::Json;
using Strings = std::vector<std::string>;
using testing::kDuck;

TEST(CompactSql, Builders) {
  // Each pair is a row count and the group size expected for it. 2000000 / 1024 is about 1953,
  // which rounds up to 2048; 3000000 / 1024 is about 2930, which rounds up to 4096; 10 << 30
  // divides to 10485760, already a multiple of 2048. Negative and zero counts fall to the minimum.
  const std::vector<std::pair<int64_t, int64_t>> groups = {
      {-5, 2048}, {0, 2048}, {1000, 2048}, {2000000, 2048}, {3000000, 4096}, {int64_t{10} << 30, 10485760}};
  for (const auto& [rows, want] : groups) EXPECT_EQ(compactRowGroupSQL(rows), ", ROW_GROUP_SIZE " + std::to_string(want)) << rows;

  // Order doesn't matter but repeats do: two "a" never equal one. Two empty lists count as
  // different, so a caller can't take "nothing on both sides" for a match.
  EXPECT_TRUE(sameStrings({"b", "a"}, {"a", "b"}));
  EXPECT_TRUE(sameStrings({"a", "a", "b"}, {"a", "b", "a"}));
  EXPECT_FALSE(sameStrings({}, {}));
  EXPECT_FALSE(sameStrings({"a", "a"}, {"a", "b"}));
  EXPECT_FALSE(sameStrings({"a"}, {"a", "a"}));

  // Field names reach SQL only inside a quoted path and a replaced column name.
  EXPECT_EQ(ixColsSQL({"a.b", "it's"}),
            ", TRY_CAST(json_extract_string(doc, '$.\"a\".\"b\"') AS DOUBLE) AS ix_a_b"
            ", TRY_CAST(json_extract_string(doc, '$.\"it''s\"') AS DOUBLE) AS ix_it_s");
  // The quote inside the path is doubled, so the whole name stays within one SQL literal. In the
  // column name each character that can't be part of an identifier becomes one underscore, which
  // is how "x') AS" turns into "x___AS".
  EXPECT_EQ(ixtColsSQL({"x') AS y; COPY (SELECT 1) TO 'canary'; --"}),
            ", json_extract_string(doc, '$.\"x'') AS y; COPY (SELECT 1) TO ''canary''; --\"') AS "
            "ixt_x___AS_y__COPY__SELECT_1__TO__canary_____");
  // No fields must give an empty string, not a lone comma, because the result is appended to a
  // select list.
  EXPECT_EQ(ixColsSQL({}), "");

  memberCols w;
  w.Num = {"n"};
  w.Arr = {"tags"};
  // In a patch, nullopt means that the key is removed. The entries of the last argument win:
  // "ixArr" would be ["tags"] from the wanted columns, but is removed here, while the
  // "materialized" record still lists the array column.
  auto p = rewritePatch(w, "d1", {{"extra", Json(1)}, {"ixArr", std::nullopt}});
  EXPECT_EQ(base::CanonicalJson(*p["materialized"]), R"({"arr":["tags"],"from":"d1","num":["n"]})");
  EXPECT_EQ(base::CanonicalJson(*p["indexes"]), R"(["n"])");
  // The empty text list is patched as an empty array, not as a removal like the geo and search
  // keys below.
  EXPECT_EQ(base::CanonicalJson(*p["ixText"]), "[]");
  EXPECT_FALSE(p["ixArr"].has_value());  // laid over by more
  EXPECT_FALSE(p["geoIndex"].has_value());
  EXPECT_FALSE(p["ixsText"].has_value());
  EXPECT_EQ(*p["extra"], Json(1));
  // With no wanted columns and no digest there is nothing to record, so the "materialized" key
  // goes too.
  EXPECT_FALSE(rewritePatch({}, "", {})["materialized"].has_value());
}

// Two libraries of one network; operations and blobs move between them by hand.
class Compact : public ::testing::Test {
 protected:
  // Both repositories are opened under the same network name with different node names, so each
  // can take in the other's operations. The caches are reset here as well as in TearDown, since
  // they may hold state from tests outside this fixture.
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-compact");
    repo::Options o;
    o.commit_sync = "off";
    auto a = repo::Repo::Init(dir_ + "/a", "compact-lib", "a", o);
    ASSERT_TRUE(a.ok()) << a.status().message();
    a_ = std::move(a).value();
    auto b = repo::Repo::Init(dir_ + "/b", "compact-lib", "b", o);
    ASSERT_TRUE(b.ok()) << b.status().message();
    b_ = std::move(b).value();
    ResetCatalogState();
    ResetMemberCaches();
    SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      return std::nullopt;
    });
    // Stands in for the network when a manifest isn't held locally: the blob is imported from the
    // other repository's file. A hash in unreachable_ is refused, which plays a peer that is
    // offline. True is returned only when the import worked and the blob can then be found.
    SetFetchManifestFn([this](repo::Repo& r, const std::string& hash) {
      if (unreachable_.count(hash)) return false;
      // Whatever repository isn't a_ reads from a_, so a third repository opened by a test is
      // served as well.
      repo::Repo& from = &r == a_.get() ? *b_ : *a_;
      if (!from.HasBlobLocal(hash)) return false;
      return r.ImportBlob(hash, from.BlobPath(hash)).ok() && r.HasBlob(hash);
    });
  }
  // The hooks go first, because they capture the fixture or a test's locals and must not run once
  // those are gone. The repositories are closed before their directory is removed, and may be null
  // when SetUp stopped early.
  void TearDown() override {
    SetRewriteAfterCopyForTest(nullptr);
    PeersSyncedUntil.Reset();
    CompactWanted.Reset();
    SetFetchManifestFn(nullptr);
    SetEnvLookup(nullptr);
    ResetCatalogState();
    ResetMemberCaches();
    if (a_) (void)a_->Close();
    if (b_) (void)b_->Close();
    (void)base::RemoveAll(dir_);
  }
  // Commits a collection without members so that its settings exist before the first put. The
  // values in extra are JSON text, so a string setting needs its own quotes: "merge" is given as
  // "\"field\"", not as "field".
  void Declare(repo::Repo& r, const std::string& name, std::map<std::string, std::string> extra) {
    repo::TableEntry e;
    e.Name = CollectionName(name);
    e.Members = Strings{};
    e.Extra = std::move(extra);
    ASSERT_TRUE(r.CommitTables({e}).ok());
    ResetMemberCaches();
  }
  // Returns the members in manifest order, which several tests rely on to tell kept members from
  // new ones. A collection that doesn't exist gives an empty list without failing the test; a
  // failed lookup fails it and gives an empty list too.
  Strings Members(repo::Repo& r, const std::string& name) {
    ResetMemberCaches();
    auto cm = collectionMembers(r, name, false, true);
    EXPECT_TRUE(cm.ok());
    return cm.ok() && *cm ? (*cm)->Members : Strings{};
  }
  // The manifest the collection's ref points to, as JSON. When the ref or its blob can't be read
  // the result is a null value, so a check on a key then fails instead of stopping the test.
  Json Head(repo::Repo& r, const std::string& name) {
    auto h = r.ResolveRef(CollectionName(name));
    if (!h.ok()) return Json();
    auto body = r.ReadBlob(*h);
    return body.ok() ? *base::ParseJson(*body) : Json();
  }
  // Rows of the members, by SQL over their files.
  std::vector<Json> Rows(repo::Repo& r, const std::string& name, const std::string& select) {
    // Members are joined by column name because their columns differ: a folded member can have ix_
    // columns that a plain put lacks, and those read as NULL there. Without members no query is
    // run, since there is no file to give to read_parquet.
    auto ms = Members(r, name);
    if (ms.empty()) return {};
    std::string files;
    for (const auto& h : ms) files += (files.empty() ? "" : ", ") + sqlQuote(r.BlobPath(h));
    auto rows = duckJSON(kDuck, {"CREATE VIEW m AS SELECT * FROM read_parquet([" + files + "], union_by_name=true);"},
                         select);
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    return rows.ok() ? *rows : std::vector<Json>{};
  }
  // The current live documents: id -> doc text.
  std::map<std::string, std::string> Live(repo::Repo& r, const std::string& name) {
    std::map<std::string, std::string> out;
    // The newest stamp wins for each id. On equal stamps a deletion beats a version, and between
    // two versions the greater document text wins, so the answer doesn't depend on the order of
    // the member files. An id whose winning row is a deletion is left out.
    for (const auto& row : Rows(r, name,
                                "SELECT _id, doc FROM (SELECT *, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC, "
                                "_deleted DESC, doc DESC) AS rn FROM m) WHERE rn = 1 AND NOT _deleted"))
      out[row["_id"].get<std::string>()] = row["doc"].get<std::string>();
    return out;
  }
  // A counter's total: every live row since the document's newest deletion.
  double Counter(repo::Repo& r, const std::string& name, const std::string& id, const std::string& field) {
    // Builds a JSON pointer, in which "~" is written "~0" and "/" is written "~1": the field "a/b"
    // becomes "/a~1b". Unescaped, a slash would be read as a step into a nested object.
    std::string ptr = "/";
    for (char c : field) ptr += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
    // Increments count only when stamped strictly after the newest deletion of the id; without a
    // deletion the bound is -1, so rows from stamp 0 on count. The sum over no rows is 0, so a
    // result of -1 means that the collection has no members or the query failed.
    auto rows = Rows(r, name,
                     "SELECT COALESCE(SUM(TRY_CAST(json_extract(_cd, " + sqlQuote(ptr) + ") AS DOUBLE)), 0) AS n FROM m WHERE _id = " +
                         sqlQuote(id) + " AND NOT _deleted AND _ts > COALESCE((SELECT max(_ts) FROM m WHERE _deleted AND _id = " +
                         sqlQuote(id) + "), -1)");
    return rows.empty() ? -1 : rows[0]["n"].get<double>();
  }
  // One call commits one new member, so tests choose the member count by the number of calls, not
  // of documents.
  void Put(repo::Repo& r, const std::string& name, const std::vector<Json>& docs) {
    auto p = DocPut(r, name, docs);
    ASSERT_TRUE(p.ok()) << p.status().message();
    ResetMemberCaches();
  }
  // Appends one member with rows stamped by the test, bypassing the stamping of DocPut. The fields
  // of a DeltaRow are id, stamp, deleted flag, document text, per-field stamps (_fv) and counter
  // increments (_cd); an empty string leaves out either of the last two.
  void Rows(repo::Repo& r, const std::string& name, std::vector<DeltaRow> rows) {
    auto p = appendDelta(r, name, std::move(rows), {});
    ASSERT_TRUE(p.ok()) << p.status().message();
    ResetMemberCaches();
  }
  // A deletion row with a document that holds only the id. The id goes into the JSON text as it
  // is, so it must need no escaping.
  static DeltaRow Del(const std::string& id, int64_t ts) {
    return DeltaRow{id, ts, true, "{\"_id\":\"" + id + "\"}", "", ""};
  }

  std::string dir_;
  std::unique_ptr<repo::Repo> a_, b_;
  std::set<std::string> unreachable_;
};

TEST_F(Compact, FullCompactionKeepsCurrentVersionsAndDeletionsPeersMayNeed) {
  Put(*a_, "c", {Json{{"_id", "a"}, {"v", 1}}});
  Put(*a_, "c", {Json{{"_id", "a"}, {"v", 2}}, Json{{"_id", "b"}, {"v", 1}}});
  // Stamped 5 ms ahead so that the deletion is newer than the puts just made, even when all of
  // them fall in the same millisecond.
  Rows(*a_, "c", {Del("a", base::NowUnixMillis() + 5)});
  ASSERT_EQ(Members(*a_, "c").size(), 3u);

  auto res = DocCompact(*a_, "c");
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->members, 3);
  auto ms = Members(*a_, "c");
  ASSERT_EQ(ms.size(), 1u);
  Json head = Head(*a_, "c");
  // A full compaction leaves one member, and the manifest names it as the base. That base is what
  // tells it apart from a partial fold, which must not set one.
  EXPECT_EQ(head["compacted"], true);
  EXPECT_EQ(head["base"], ms[0]);
  // Schema and statistics of the new member come with it.
  EXPECT_EQ(head["schema"].size(), 4u);
  EXPECT_TRUE(head["stats"][ms[0]].contains("_ts")) << head.dump();
  EXPECT_EQ(Live(*a_, "c"), (std::map<std::string, std::string>{{"b", R"({"_id":"b","v":1})"}}));
  // No peer is known to have caught up: the deletion row stays, so an older version of "a" that
  // a returning node sends cannot bring it back.
  EXPECT_EQ(Rows(*a_, "c", "SELECT count(*) AS n FROM m")[0]["n"], 2);
  // Plays the returning node: a version stamped 1 arrives after the fold and has to lose to the
  // deletion row that the fold kept.
  Rows(*a_, "c", {DeltaRow{"a", 1, false, R"({"_id":"a","v":0})", "", ""}});
  EXPECT_EQ(Live(*a_, "c").count("a"), 0u);

  // Once every peer has caught up past the deletion, the next full compaction drops it.
  PeersSyncedUntil.Set([](repo::Repo&) { return base::NowUnixMillis() + 60000; });
  ASSERT_TRUE(DocCompact(*a_, "c").ok());
  // Three rows go in: the deletion of "a", its late version and "b". The late version loses to the
  // deletion inside the same fold, and only then is the deletion itself left out, so "b" alone
  // remains and "a" can't return.
  EXPECT_EQ(Rows(*a_, "c", "SELECT count(*) AS n FROM m")[0]["n"], 1);
  EXPECT_EQ(Live(*a_, "c").size(), 1u);

  // A collection without a version.
  auto none = DocCompact(*a_, "nothing");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "unknown collection \"nothing\"");
}

TEST_F(Compact, MaterializedColumnsAndPatch) {
  // The declared columns differ on purpose from those wanted below: "n" stays, the text column "s"
  // goes and the array column "tags" is new.
  Declare(*a_, "ix", {{"indexes", R"(["n"])"}, {"ixText", R"(["s"])"}});
  // The values cover the numeric cast: 5 is a number, "7" is a string that casts to 7.0, and the
  // true put next doesn't cast, so it gives NULL instead of failing the COPY.
  Put(*a_, "ix", {Json{{"_id", "1"}, {"n", 5}, {"s", "x"}}, Json{{"_id", "2"}, {"n", "7"}}});
  Put(*a_, "ix", {Json{{"_id", "3"}, {"n", true}}});
  CompactWanted.Set([](repo::Repo&, std::string_view) -> base::Result<std::pair<memberCols, std::string>> {
    memberCols w;
    w.Num = {"n"};
    w.Arr = {"tags"};
    return std::make_pair(w, std::string("digest"));
  });
  ASSERT_TRUE(DocCompact(*a_, "ix").ok());
  auto rows = Rows(*a_, "ix", "SELECT _id, ix_n, ixa_tags FROM m ORDER BY _id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["ix_n"], 5.0);
  EXPECT_EQ(rows[1]["ix_n"], 7.0);
  EXPECT_TRUE(rows[2]["ix_n"].is_null());
  Json head = Head(*a_, "ix");
  EXPECT_EQ(head["indexes"], Json::array({"n"}));
  // A column that is no longer wanted has to leave the manifest too, or readers would look for it
  // in a member that doesn't have it.
  EXPECT_FALSE(head.contains("ixText"));
  EXPECT_EQ(head["ixArr"], Json::array({"tags"}));
  EXPECT_EQ(base::CanonicalJson(head["materialized"]), R"({"arr":["tags"],"from":"digest","num":["n"]})");
  // A failing index declaration reader leaves the collection as it was.
  const std::string before = *a_->ResolveRef("ix.collection");
  // The wanted columns are read before anything is committed, so an error there is returned
  // unchanged and the ref doesn't move.
  CompactWanted.Set([](repo::Repo&, std::string_view) -> base::Result<std::pair<memberCols, std::string>> {
    return base::Error("index spec broken");
  });
  auto bad = DocCompact(*a_, "ix");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "index spec broken");
  EXPECT_EQ(*a_->ResolveRef("ix.collection"), before);
}

// Declared fields without a type get one from a sample of the stored rows when the collection is
// compacted, and the typed declarations are written back.
TEST_F(Compact, UntypedIndexFieldsAreTypedBySampling) {
  // An in-memory policy store, keyed by policy name alone because this test uses a single
  // collection.
  std::map<std::string, Json> policies;
  std::mutex mu;
  IndexPolicyHooks h;
  h.get = [&](repo::Repo&, std::string_view, std::string_view p) -> std::optional<Json> {
    std::lock_guard<std::mutex> l(mu);
    auto it = policies.find(std::string(p));
    if (it == policies.end()) return std::nullopt;
    return it->second;
  };
  h.set = [&](repo::Repo&, std::string_view, std::string_view p, const std::optional<Json>& v) {
    std::lock_guard<std::mutex> l(mu);
    policies[std::string(p)] = v ? *v : Json();
    return base::OkStatus();
  };
  SetIndexPolicyHooks(h);
  // TearDown doesn't clear the policy hooks, and they capture locals by reference. Being declared
  // after the store and the mutex, this guard is destroyed before them, also when an ASSERT leaves
  // the test early.
  struct Unset {
    ~Unset() { SetIndexPolicyHooks({}); }
  } unset;
  const Json specs = Json::parse(R"([
    {"name": "n", "key": {"price": 1}},
    {"name": "m", "key": {"mixed": -1}},
    {"name": "t", "key": {"tags": 1}},
    {"name": "z", "key": {"never": 1}},
    {"name": "g", "key": {"given": 1}, "type": "number"},
    {"name": "e", "key": {"when": 1}, "expireAfterSeconds": 60},
    {"name": "c", "key": {"a.b": 1, "price": 1}},
    {"name": "s", "key": {"body": "text"}}
  ])");
  policies["indexes"] = specs;

  // No data: nothing is sampled and nothing is typed.
  CompactWanted.Set(declaredWanted);
  // The empty member list is what leaves nothing to sample. The type must stay empty here: a guess
  // made without data would otherwise be written back and stick once documents arrive.
  auto empty = resolveKeyTypes(*a_, CollectionName("k"), {});
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_TRUE((*empty)[0].Type.empty());

  Put(*a_, "k", {Json{{"_id", "1"}, {"price", 5}, {"mixed", 1}, {"tags", Json::array({"x"})}, {"given", "s"},
                      {"a", Json{{"b", 2}}}, {"body", "hello"}},
                 Json{{"_id", "2"}, {"price", 2.5}, {"mixed", "two"}, {"tags", "y"}, {"price_note", Json()}}});
  // Nulls don't take part in the typing: "price" stays a number and "mixed" is decided by 1 and
  // "two" alone.
  Put(*a_, "k", {Json{{"_id", "3"}, {"price", Json()}, {"mixed", Json()}}});
  auto res = DocCompact(*a_, "k");
  ASSERT_TRUE(res.ok()) << res.status().message();

  std::map<std::string, std::string> types;
  for (const auto& s : policies["indexes"]) types[s["name"]] = s.value("type", "");
  // Only numbers give "number" (n, and c over both of its fields); a number beside a string gives
  // "string" (m); one array is enough for "array" though another document holds a plain string
  // (t). A field no document has becomes "string" (z). A given type stays even when the stored
  // value disagrees (g), and the expiring and the text index are left untyped (e, s).
  EXPECT_EQ(types, (std::map<std::string, std::string>{
                       {"n", "number"}, {"m", "string"}, {"t", "array"}, {"z", "string"},
                       {"g", "number"}, {"e", ""}, {"c", "number"}, {"s", ""}}));
  Json head = Head(*a_, "k");
  // The columns follow the order of the declarations, and a field that two indexes share is listed
  // once: "price" comes from n and isn't repeated for c.
  EXPECT_EQ(head["indexes"], Json::array({"price", "given", "a.b"}));
  EXPECT_EQ(head["ixText"], Json::array({"mixed", "never"}));
  EXPECT_EQ(head["ixArr"], Json::array({"tags"}));
  auto typed = resolveKeyTypes(*a_, CollectionName("k"), Members(*a_, "k"));
  ASSERT_TRUE(typed.ok());
  // The digest in the manifest is that of the declarations with their types filled in, not of the
  // untyped ones the compaction started from.
  EXPECT_EQ(head["materialized"]["from"], specsHash(*typed));
  auto rows = Rows(*a_, "k", "SELECT _id, ix_price, ixt_mixed FROM m ORDER BY _id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["ix_price"], 5.0);
  EXPECT_EQ(rows[1]["ixt_mixed"], "two");
}

// After a full compaction the "geoIndex" policy names the geo field the new base carries: set when
// it differs, cleared when the base carries none, left alone when it already agrees.
TEST_F(Compact, GeoPolicyFollowsTheMaterializedGeoField) {
  std::map<std::string, std::optional<Json>> policies;  // written policies; nullopt: cleared
  std::vector<std::string> writes;
  std::mutex mu;
  IndexPolicyHooks h;
  // Tells two states apart: a policy that was never written gives nullopt, and one that was
  // cleared gives a JSON null.
  h.get = [&](repo::Repo&, std::string_view coll, std::string_view p) -> std::optional<Json> {
    std::lock_guard<std::mutex> l(mu);
    auto it = policies.find(std::string(coll) + "|" + std::string(p));
    if (it == policies.end()) return std::nullopt;
    return it->second ? *it->second : Json();
  };
  h.set = [&](repo::Repo&, std::string_view coll, std::string_view p, const std::optional<Json>& v) {
    std::lock_guard<std::mutex> l(mu);
    const std::string id = std::string(coll) + "|" + std::string(p);
    policies[id] = v;
    writes.push_back(id + "=" + (v ? v->dump() : "cleared"));
    return base::OkStatus();
  };
  SetIndexPolicyHooks(h);
  struct Unset {
    ~Unset() { SetIndexPolicyHooks({}); }
  } unset;
  std::string geo;
  // The field is read through the reference at each call, so a step changes the wanted geo column
  // by assigning geo.
  CompactWanted.Set([&](repo::Repo&, std::string_view) -> base::Result<std::pair<memberCols, std::string>> {
    memberCols w;
    w.Geo = geo;
    return std::make_pair(w, std::string("d"));
  });
  const Json at = Json{{"type", "Point"}, {"coordinates", Json::array({2.35, 48.85})}};
  Put(*a_, "places", {Json{{"_id", "p"}, {"loc", at}}});
  // A document without a location must survive a compaction that orders by location; the row count
  // after the steps checks it.
  Put(*a_, "places", {Json{{"_id", "q"}, {"name", "no place"}}});

  struct Step {
    std::string geo;                  // the field the compaction materializes
    std::optional<Json> policyBefore;  // a policy document set by hand first; nullopt: as it is
    std::vector<std::string> writes;  // the policy writes the compaction makes
  };
  // The steps build on each other: each one starts from the policy and the manifest that the step
  // before it left. Only the third sets the policy by hand, to a field the base doesn't carry, and
  // expects it to be corrected.
  const std::vector<Step> steps = {
      {"loc", std::nullopt, {"places|geoIndex=\"loc\""}},  // neither policy nor manifest named it
      {"loc", std::nullopt, {}},                            // already agrees
      {"loc", Json("elsewhere"), {"places|geoIndex=\"loc\""}},
      {"", std::nullopt, {"places|geoIndex=cleared"}},
      {"", std::nullopt, {}},  // cleared already
  };
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    geo = steps[i].geo;
    if (steps[i].policyBefore) policies["places|geoIndex"] = steps[i].policyBefore;
    writes.clear();
    // From the second step on the collection has a single member. The full compaction still runs
    // then, which is what lets a change of wanted columns take effect without a new put.
    auto res = DocCompact(*a_, "places");
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(writes, steps[i].writes);
    Json head = Head(*a_, "places");
    if (geo.empty()) EXPECT_FALSE(head.contains("geoIndex"));
    else EXPECT_EQ(head["geoIndex"], geo);
  }
  auto rows = Rows(*a_, "places", "SELECT count(*) AS n FROM m");
  EXPECT_EQ(rows[0]["n"], 2);

  // Without a policy store nothing is written and the compaction still succeeds.
  SetIndexPolicyHooks({});
  geo = "loc";
  writes.clear();
  ASSERT_TRUE(DocCompact(*a_, "places").ok());
  EXPECT_TRUE(writes.empty());
}

TEST_F(Compact, MergeByFieldKeepsEachFieldsNewestWrite) {
  for (const char* name : {"m1", "m2"}) {
    Declare(*a_, name, {{"merge", R"("field")"}});
    // The third field name holds a quote, a slash and a tilde, characters that JSON text or JSON
    // pointers escape, so the merge has to carry it through both.
    Rows(*a_, name, {DeltaRow{"d", 10, false, R"({"_id":"d","x":1,"y":1,"q\"/~k":{"z":[1]}})", R"({"_id":10,"x":10,"y":10,"q\"/~k":10})", ""}});
    Rows(*a_, name, {DeltaRow{"d", 20, false, R"({"_id":"d","y":2})", R"({"_id":20,"y":20})", ""}});
  }
  // Falls between the two writes. In m2 the fields written at 10 are older than the deletion and
  // must not be merged into the version of 20, so only "y" is left beside the id.
  Rows(*a_, "m2", {Del("d", 15)});
  { auto st = DocCompact(*a_, "m1"); ASSERT_TRUE(st.ok()) << st.status().message(); }
  ASSERT_TRUE(DocCompact(*a_, "m2").ok());
  auto rows = Rows(*a_, "m1", "SELECT _id, _ts, _deleted, doc, _fv FROM m");
  ASSERT_EQ(rows.size(), 1u);
  // "x" and the odd name were last written at 10 and "y" at 20. The merged row takes each field
  // from its newest write, carries the highest stamp, 20, and keeps the stamp of each field in
  // _fv, so that a later write can still be compared field by field.
  EXPECT_EQ(rows[0]["doc"], R"({"_id":"d","q\"/~k":{"z":[1]},"x":1,"y":2})");
  EXPECT_EQ(rows[0]["_ts"], 20);
  EXPECT_EQ(rows[0]["_fv"], R"({"_id":20,"q\"/~k":10,"x":10,"y":20})");
  EXPECT_EQ(Live(*a_, "m2"), (std::map<std::string, std::string>{{"d", R"({"_id":"d","y":2})"}}));
  // The deletion row stays because no synced time is installed.
  EXPECT_EQ(Rows(*a_, "m2", "SELECT count(*) AS n FROM m WHERE _deleted")[0]["n"], 1);
}

TEST_F(Compact, CountersSurviveFoldsWhateverTheStamp) {
  for (const char* name : {"plain", "merged"}) {
    std::map<std::string, std::string> extra = {{"counters", R"(["c"])"}};
    if (std::string(name) == "merged") extra["merge"] = R"("field")";
    Declare(*a_, name, extra);
    // A second in the past, so that each stamp used here, up to early + 2, lies before the time at
    // which the fold stamps its counter base.
    const int64_t early = base::NowUnixMillis() - 1000;
    Rows(*a_, name, {DeltaRow{"k", early, false, R"({"_id":"k","t":1})", std::string(name) == "merged" ? R"({"_id":1,"t":1})" : "", R"({"c":2})"}});
    Rows(*a_, name, {DeltaRow{"k", early + 1, false, R"({"_id":"k","t":1})", std::string(name) == "merged" ? R"({"_id":2,"t":2})" : "", R"({"c":3})"}});
    { auto st = DocCompact(*a_, name); ASSERT_TRUE(st.ok()) << name << st.status().message(); }
    auto rows = Rows(*a_, name, "SELECT _cd FROM m WHERE NOT _deleted");
    ASSERT_EQ(rows.size(), 1u) << name;
    // The increments 2 and 3 fold into one total of 5. "~ts" stands beside the counters in the
    // same object and marks the row as a base with the time it was made.
    auto cd = base::ParseJson(rows[0]["_cd"].get<std::string>());
    ASSERT_TRUE(cd.ok());
    EXPECT_EQ((*cd)["c"], 5.0) << name;
    EXPECT_TRUE((*cd)["~ts"].is_number_integer()) << name;
    // A put stamped before the fold and committed after it still counts, now and after the next fold.
    Rows(*a_, name, {DeltaRow{"k", early + 2, false, R"({"_id":"k","t":1})", std::string(name) == "merged" ? R"({"_id":3,"t":3})" : "", R"({"c":4})"}});
    // The row stamped early + 2 is older than the base and yet isn't part of it, so the total must
    // be 5 + 4 = 9. Leaving out rows older than the base would lose the 4.
    EXPECT_EQ(Counter(*a_, name, "k", "c"), 9) << name;
    { auto st = DocCompact(*a_, name); ASSERT_TRUE(st.ok()) << name << st.status().message(); }
    // The second fold has to add the late row to the old base too, not treat it as already
    // counted.
    EXPECT_EQ(Counter(*a_, name, "k", "c"), 9) << name;
  }
}

TEST_F(Compact, TierFoldKeepsOtherMembersAndRecordsWhatItFolded) {
  std::vector<Json> many;
  // Enough documents to make this member's file larger than those of the small puts that follow.
  for (int i = 0; i < 3000; i++) many.push_back(Json{{"_id", "big" + std::to_string(i)}, {"pad", std::string(40, 'x')}});
  Put(*a_, "t", many);
  const Strings big = Members(*a_, "t");
  const int64_t bigSize = static_cast<int64_t>(std::filesystem::file_size(a_->BlobPath(big[0])));
  for (int i = 0; i < 3; i++) Put(*a_, "t", {Json{{"_id", "s"}, {"i", i}}});
  // Deletes a document that lives in the large member, which the tier fold doesn't touch. The fold
  // must therefore keep the deletion row, or "big7" would come back.
  Rows(*a_, "t", {Del("big7", base::NowUnixMillis() + 5)});
  const Strings before = Members(*a_, "t");
  ASSERT_EQ(before.size(), 5u);

  EXPECT_EQ(*docCompactTier(*a_, "t", 0, bigSize, 5), 0);  // fewer than minCount
  // The upper bound is exclusive, so passing the large member's own size leaves it out. The four
  // small ones are folded: three puts of "s" and the deletion.
  auto n = docCompactTier(*a_, "t", 0, bigSize, 2);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 4);
  auto after = Members(*a_, "t");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], big[0]);  // kept members first, then the new one
  Json head = Head(*a_, "t");
  // The manifest lists the members the fold replaced, so that a forked version which still names
  // them doesn't bring their rows in a second time.
  EXPECT_EQ(head["folded"], Json(Strings(before.begin() + 1, before.end())));
  EXPECT_FALSE(head.contains("base"));
  auto live = Live(*a_, "t");
  EXPECT_EQ(live.size(), 3000u);  // big7 deleted, s added
  EXPECT_EQ(live["s"], R"({"_id":"s","i":2})");
  EXPECT_EQ(live.count("big7"), 0u);

  // The capped fold of members all under the cap is the full compaction.
  auto capped = DocCompactCapped(*a_, "t");
  ASSERT_TRUE(capped.ok()) << capped.status().message();
  EXPECT_EQ(Members(*a_, "t").size(), 1u);
  EXPECT_EQ(Head(*a_, "t")["base"], Members(*a_, "t")[0]);
  EXPECT_EQ(Live(*a_, "t"), live);
}

TEST_F(Compact, WriterDuringTheCopyIsCarriedOver) {
  Put(*a_, "w", {Json{{"_id", "1"}}});
  Put(*a_, "w", {Json{{"_id", "2"}}});
  // The hook runs after the new member is written and before the manifest is committed. The put it
  // makes isn't in that member, so the rewrite has to carry the put's member over, listed after
  // the new base.
  SetRewriteAfterCopyForTest([&] { Put(*a_, "w", {Json{{"_id", "3"}}}); });
  auto res = DocCompact(*a_, "w");
  SetRewriteAfterCopyForTest(nullptr);
  ASSERT_TRUE(res.ok()) << res.status().message();
  auto ms = Members(*a_, "w");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(Head(*a_, "w")["base"], ms[0]);
  EXPECT_EQ(Live(*a_, "w").size(), 3u);
}

TEST_F(Compact, ConcurrentRewriteWinsAndTheOtherGivesUp) {
  Put(*a_, "x", {Json{{"_id", "1"}}});
  Put(*a_, "x", {Json{{"_id", "2"}}});
  // Clearing the hook first keeps the inner compaction from entering it again. The inner one
  // commits and takes away the members the outer one has already copied, so the outer one must
  // give up instead of listing the same rows twice.
  SetRewriteAfterCopyForTest([&] {
    SetRewriteAfterCopyForTest(nullptr);
    auto inner = DocCompact(*a_, "x");
    EXPECT_TRUE(inner.ok()) << inner.status().message();
  });
  auto res = DocCompact(*a_, "x");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status().message(), "fold of \"x.collection\" lost to a concurrent rewrite — retry later");
  EXPECT_EQ(Live(*a_, "x").size(), 2u);
  // Fold lists chosen before a rewrite took them give up before DuckDB runs.
  auto gone = rewriteCollectionSubset(*a_, "x", "SELECT 1", "compact", "", {}, Strings{std::string(64, 'e')}, {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status().message(), "fold of \"x.collection\" lost to a concurrent rewrite — retry later");
}

TEST_F(Compact, PartialHolderNeverFolds) {
  Put(*a_, "p", {Json{{"_id", "1"}}});
  Put(*a_, "p", {Json{{"_id", "2"}}});
  Put(*a_, "p", {Json{{"_id", "3"}}});
  auto ms = Members(*a_, "p");
  const std::string head = *a_->ResolveRef("p.collection");
  // Removes only the file; the manifest still names the member, as on a node that holds part of a
  // collection. A fold that skipped it would drop its rows from the collection.
  ASSERT_TRUE(base::RemoveAll(a_->BlobPath(ms[1])).ok());
  for (int which = 0; which < 3; which++) {
    // The tier's range reaches 1 << 40 bytes so that no held member is excluded by its size; the
    // refusal comes from the member that isn't held.
    base::Status st = which == 0   ? DocCompact(*a_, "p").status()
                      : which == 1 ? docCompactTier(*a_, "p", 0, int64_t{1} << 40, 2).status()
                                   : DocCompactCapped(*a_, "p").status();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "member " + ms[1].substr(0, 10) + " is not held here; a partial holder must not fold");
  }
  EXPECT_EQ(*a_->ResolveRef("p.collection"), head);
}

TEST_F(Compact, TwoNodesFoldWriteAndHeal) {
  Declare(*a_, "n", {{"counters", R"(["c"])"}});
  Put(*a_, "n", {Json{{"_id", "k"}, {"c", 1}}, Json{{"_id", "gone"}, {"v", 1}}});
  Put(*a_, "n", {Json{{"_id", "k"}, {"c", 2}}});
  testing::SyncByHand(*a_, *b_, true);
  // A folds; B, not having seen the fold, writes on the old version.
  ASSERT_TRUE(DocCompact(*a_, "n").ok());
  Put(*b_, "n", {Json{{"_id", "k"}, {"c", 4}}, Json{{"_id", "new"}, {"v", 1}}});
  // B's clock is behind A's: its increment is stamped before A's fold and still counts.
  Rows(*b_, "n", {DeltaRow{"k", base::NowUnixMillis() - 60000, false, R"({"_id":"k"})", "", R"({"c":8})"}});
  Rows(*b_, "n", {Del("gone", base::NowUnixMillis() + 5)});
  testing::SyncByHand(*a_, *b_, true);
  testing::SyncByHand(*b_, *a_, true);
  // A's fold holds 1 + 2 = 3 for "k", and B added 4 and 8, which makes 15. B's version still names
  // the two members that A folded; reading them beside the fold would give 18.
  for (repo::Repo* r : {a_.get(), b_.get()}) {
    ASSERT_EQ(liveHeadHashes(*r, "n.collection")->size(), 2u);
    // The folded members are read from no version: nothing counts twice.
    EXPECT_EQ(Counter(*r, "n", "k", "c"), 15);
    auto live = Live(*r, "n");
    EXPECT_EQ(live.size(), 2u);
    EXPECT_EQ(live.count("gone"), 0u);
  }
  // Returns the number of forked heads merged in. Here it is one, and a second call finds a single
  // head and does nothing.
  auto healed = mergeCollectionHeads(*a_, "n");
  ASSERT_TRUE(healed.ok()) << healed.status().message();
  EXPECT_EQ(*healed, 1);
  EXPECT_EQ(liveHeadHashes(*a_, "n.collection")->size(), 1u);
  EXPECT_EQ(Counter(*a_, "n", "k", "c"), 15);
  EXPECT_EQ(Live(*a_, "n").size(), 2u);
  EXPECT_EQ(*mergeCollectionHeads(*a_, "n"), 0);
  // Folding the healed collection keeps everything.
  ASSERT_TRUE(DocCompact(*a_, "n").ok());
  // The counter must come through a fold of the healed version as well: the base of 3 and B's
  // later increments now become one total.
  EXPECT_EQ(Counter(*a_, "n", "k", "c"), 15);
  EXPECT_EQ(Live(*a_, "n").size(), 2u);
}

TEST_F(Compact, UnreachableForkedHeadIsKept) {
  Put(*a_, "u", {Json{{"_id", "1"}}});
  testing::SyncByHand(*a_, *b_, true);
  Put(*a_, "u", {Json{{"_id", "2"}}});
  Put(*b_, "u", {Json{{"_id", "3"}}});
  const std::string bHead = *b_->ResolveRef("u.collection");
  // Only the operations move, not the blobs. A therefore knows that B's version exists but has to
  // fetch its manifest, and the hook refuses that hash.
  auto ops = b_->OpsSince(*a_->Vector());
  ASSERT_TRUE(ops.ok());
  ASSERT_TRUE(a_->IngestOps(*ops).Err.ok());
  unreachable_.insert(bHead);
  ::testing::internal::CaptureStderr();
  auto healed = mergeCollectionHeads(*a_, "u");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(healed.ok()) << healed.status().message();
  // An unreachable head is no error: nothing is merged, both heads stay, and a later call can
  // still heal the fork. Dropping the head would lose the document that B wrote.
  EXPECT_EQ(*healed, 0);
  EXPECT_NE(err.find("fork-heal u.collection: forked head " + bHead.substr(0, 10) + " is not reachable now; kept\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(liveHeadHashes(*a_, "u.collection")->size(), 2u);
}

TEST_F(Compact, PruningWaitsForPeersAndFollowsAncestry) {
  Put(*a_, "h", {Json{{"_id", "1"}}});
  Put(*a_, "h", {Json{{"_id", "2"}}});
  const Strings old = Members(*a_, "h");
  ASSERT_EQ(*PruneCollectionAncestors(*a_, "h"), 0);  // no peer known to have caught up
  ASSERT_TRUE(DocCompact(*a_, "h").ok());
  ASSERT_EQ(a_->ListFilesNamed("h.collection")->size(), 3u);
  // A time in the future stands for peers that have had a sync round since everything committed so
  // far.
  PeersSyncedUntil.Set([](repo::Repo&) { return base::NowUnixMillis() + 60000; });
  auto n = PruneCollectionAncestors(*a_, "h");
  ASSERT_TRUE(n.ok()) << n.status().message();
  // The two versions made by the puts are ancestors of the fold and go; the fold is the head and
  // stays.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(a_->ListFilesNamed("h.collection")->size(), 1u);
  // A member file that no remaining version names is either without a record or marked deleted.
  for (const auto& m : old) EXPECT_FALSE(a_->FileRecord(m).ok() && !a_->FileRecord(m)->Deleted) << m;
  EXPECT_EQ(Live(*a_, "h").size(), 2u);

  MembersCount held = MembersHeld(*a_, "h.collection");
  EXPECT_EQ(held.total, 1);
  EXPECT_EQ(held.held, 1);
  EXPECT_EQ(MembersHeld(*a_, "none.collection").total, 0);

  // History: the oldest versions other than the head go first.
  for (int i = 0; i < 4; i++) Put(*a_, "hist", {Json{{"_id", std::to_string(i)}}});
  // Four puts make four versions; with two to keep, the two oldest are removed.
  EXPECT_EQ(*pruneTableHistory(*a_, "hist.collection", 2), 2);
  EXPECT_EQ(a_->ListFilesNamed("hist.collection")->size(), 2u);
  EXPECT_EQ(pruneTableHistory(*a_, "none.collection", 0).status().message(), "no head manifest for \"none.collection\"");
}

// A version another node committed is here only from when this node first listed it, whatever its
// stamp: a fold made an hour ago on a node whose clock runs behind, arriving after every peer's
// last round, supersedes nothing yet; once every peer has had a round since, its ancestors go.
TEST_F(Compact, PruningCountsAnotherNodesVersionFromItsArrival) {
  // A clock one hour behind, used by the third repository alone. It is declared before that
  // repository because it has to outlive it.
  struct Behind : base::Clock {
    base::WallTime Now() const override { return std::chrono::system_clock::now() - std::chrono::hours(1); }
  } behind;
  repo::Options o;
  o.commit_sync = "off";
  o.clock = &behind;
  auto c = repo::Repo::Init(dir_ + "/c", "compact-lib", "c", o);
  ASSERT_TRUE(c.ok()) << c.status().message();
  // TearDown closes only a_ and b_, so this one is closed at the end of the test, before the
  // shared directory is removed.
  struct Closer {
    repo::Repo& r;
    ~Closer() { (void)r.Close(); }
  } closer{**c};
  Put(*a_, "late", {Json{{"_id", "1"}}});
  Put(*a_, "late", {Json{{"_id", "2"}}});
  const Strings old = Members(*a_, "late");
  testing::SyncByHand(*a_, **c, true);
  ASSERT_TRUE(DocCompact(**c, "late").ok());
  testing::SyncByHand(**c, *a_, true);
  ASSERT_EQ(a_->ListFilesNamed("late.collection")->size(), 3u);
  ASSERT_EQ(Head(*a_, "late")["compacted"], true);

  // Every peer's last round ended half an hour ago: after the fold's stamp, before it came here.
  PeersSyncedUntil.Set([](repo::Repo&) { return base::NowUnixMillis() - 30 * 60 * 1000; });
  auto none = PruneCollectionAncestors(*a_, "late");
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_EQ(*none, 0);
  for (const auto& m : old) EXPECT_FALSE(a_->FileRecord(m)->Deleted) << m;

  PeersSyncedUntil.Set([](repo::Repo&) { return base::NowUnixMillis() + 60000; });
  auto pruned = PruneCollectionAncestors(*a_, "late");
  ASSERT_TRUE(pruned.ok()) << pruned.status().message();
  EXPECT_EQ(*pruned, 2);
  for (const auto& m : old) EXPECT_TRUE(a_->FileRecord(m)->Deleted) << m;
  EXPECT_EQ(Live(*a_, "late").size(), 2u);
}

TEST_F(Compact, FoldsOnTwoNodesAtOnceAreFoldedAgain) {
  Declare(*a_, "f", {{"counters", R"(["c"])"}});
  Put(*a_, "f", {Json{{"_id", "k"}, {"c", 1}}, Json{{"_id", "x"}, {"v", 1}}});
  Put(*a_, "f", {Json{{"_id", "k"}, {"c", 2}}});
  testing::SyncByHand(*a_, *b_, true);
  ASSERT_TRUE(DocCompact(*a_, "f").ok());
  // Both nodes fold the same two members, each unaware of the other's fold, so each has its own
  // base with 3 for "k".
  ASSERT_TRUE(DocCompact(*b_, "f").ok());
  Put(*b_, "f", {Json{{"_id", "k"}, {"c", 4}}});
  Rows(*a_, "f", {Del("x", base::NowUnixMillis() + 5)});
  testing::SyncByHand(*a_, *b_, true);
  testing::SyncByHand(*b_, *a_, true);
  ASSERT_EQ(liveHeadHashes(*a_, "f.collection")->size(), 2u);
  // Listing both bases side by side would count the first two puts twice: 3 + 3 + 4 = 10. The heal
  // ends with a single member and a total of 3 + 4 = 7.
  auto healed = mergeCollectionHeads(*a_, "f");
  ASSERT_TRUE(healed.ok()) << healed.status().message();
  EXPECT_EQ(*healed, 1);
  EXPECT_EQ(liveHeadHashes(*a_, "f.collection")->size(), 1u);
  EXPECT_EQ(Members(*a_, "f").size(), 1u);
  EXPECT_EQ(Counter(*a_, "f", "k", "c"), 7);
  EXPECT_EQ(Live(*a_, "f").size(), 1u);
  // B learns the healed version and reads the same.
  testing::SyncByHand(*a_, *b_, true);
  // The healed version must read the same on the node that didn't make it.
  EXPECT_EQ(Counter(*b_, "f", "k", "c"), 7);
  EXPECT_EQ(Live(*b_, "f"), Live(*a_, "f"));
}

TEST_F(Compact, ConsoleMaintenanceFoldsAndPrunes) {
  for (int i = 0; i < 3; i++) Put(*a_, "cm", {Json{{"_id", std::to_string(i)}}});
  auto first = CompactCollectionPrune(*a_, "cm");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->folded, 3);
  EXPECT_EQ(first->pruned, 0);  // no peer known to have caught up
  Put(*a_, "cm", {Json{{"_id", "3"}}});
  PeersSyncedUntil.Set([](repo::Repo&) { return base::NowUnixMillis() + 60000; });
  auto second = CompactCollectionPrune(*a_, "cm");
  ASSERT_TRUE(second.ok()) << second.status().message();
  // The two members are the output of the first fold and the fourth put.
  EXPECT_EQ(second->folded, 2);
  EXPECT_EQ(second->pruned, 5);  // three folded before, the first fold's output and the last put
  EXPECT_EQ(a_->ListFilesNamed("cm.collection")->size(), 1u);
  EXPECT_EQ(Live(*a_, "cm").size(), 4u);
}

TEST_F(Compact, EncryptedCollectionStaysEncryptedAndItsKeyNeverShows) {
  const std::string master = "Y3VycmVudC1tYXN0ZXIta2V5LTMyLWJ5dGVzISE=";
  const std::string dataKey = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(a_->SetEncryptionKey(master, {}).ok());
  repo::TableEntry e;
  e.Name = "vault.collection";
  e.Members = Strings{};
  // The marker holds the id of the master key and the collection's data key wrapped with that
  // master key, so the manifest never holds the data key itself.
  e.Encrypted = Json{{"mk", keys::KeyID(master)}, {"k", testkeys::Wrap(master, dataKey, "vault.collection")}};
  ASSERT_TRUE(a_->CommitTables({e}).ok());
  ResetMemberCaches();
  Put(*a_, "vault", {Json{{"_id", "1"}, {"s", "plaintext-marker"}}});
  Put(*a_, "vault", {Json{{"_id", "2"}, {"s", "plaintext-marker"}}});
  auto res = DocCompact(*a_, "vault");
  ASSERT_TRUE(res.ok()) << res.status().message();
  auto ms = Members(*a_, "vault");
  ASSERT_EQ(ms.size(), 1u);
  auto body = base::ReadFile(a_->BlobPath(ms[0]));
  ASSERT_TRUE(body.ok());
  // Searches the raw bytes of the file. The keyed query further down finds the marker in both
  // rows, which shows that it is absent here because of encryption and not because the rows were
  // lost.
  EXPECT_EQ(body->find("plaintext-marker"), std::string::npos);
  Json head = Head(*a_, "vault");
  EXPECT_EQ(base::CanonicalJson(head["encrypted"]), base::CanonicalJson(*e.Encrypted));
  auto n = duckJSON(kDuck, {addParquetKeyStmt(collectionKeyName, dataKey)},
                    "SELECT count(*) AS n FROM read_parquet(" + sqlQuote(a_->BlobPath(ms[0])) +
                        readKeyOption(collectionKeyName) + ") WHERE doc LIKE '%plaintext-marker%'");
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ((*n)[0]["n"], 2);
  // A failing run does not echo the key.
  CompactWanted.Set([](repo::Repo&, std::string_view) -> base::Result<std::pair<memberCols, std::string>> {
    memberCols w;
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and the name would be a plain "a".
    w.Num = {std::string("a\0b", 3)};  // the statement is cut at the NUL: DuckDB refuses the run
    return std::make_pair(w, std::string());
  });
  Put(*a_, "vault", {Json{{"_id", "3"}, {"s", "plaintext-marker"}}});
  auto bad = DocCompact(*a_, "vault");
  ASSERT_FALSE(bad.ok());
  // The run's statements include the one that hands the data key to DuckDB, so an error message
  // that quoted them would reveal it.
  EXPECT_EQ(bad.status().message().find(dataKey), std::string::npos) << bad.status().message();
}

// Folds started by writes themselves, through the same step a node installs, keep an encrypted
// collection encrypted: the folded member holds no plaintext and the manifest keeps its marker.
TEST_F(Compact, AutomaticFoldOfAnEncryptedCollection) {
  const std::string master = "Y3VycmVudC1tYXN0ZXIta2V5LTMyLWJ5dGVzISE=";
  const std::string dataKey = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(a_->SetEncryptionKey(master, {}).ok());
  repo::TableEntry e;
  e.Name = "sealed.collection";
  e.Members = Strings{};
  e.Encrypted = Json{{"mk", keys::KeyID(master)}, {"k", testkeys::Wrap(master, dataKey, "sealed.collection")}};
  ASSERT_TRUE(a_->CommitTables({e}).ok());
  ResetMemberCaches();
  CommitSettings cs;
  cs.collFoldAfter = 2;
  SetCommitSettingsForTest(cs);
  std::atomic<int> folds{0};
  // Wraps the tier fold to count the runs that really folded something; a run that finds too few
  // members returns 0 and isn't counted.
  SetFoldTierFn([&](repo::Repo& r, const std::string& name, int64_t lo, int64_t hi, int minCount) {
    auto n = docCompactTier(r, name, lo, hi, minCount);
    if (n.ok() && *n > 0) folds++;
    return n;
  });
  // Two young members start a fold only once there are eight times as many.
  for (int i = 0; i < 16; i++) {
    auto ids = DocPut(*a_, "sealed", {Json{{"_id", std::to_string(i)}, {"s", "plaintext-marker"}}});
    ASSERT_TRUE(ids.ok()) << ids.status().message();
  }
  // Folds started by the puts may still be running. They have to end before the hook is removed
  // and the counter it captures by reference is read.
  waitFolds(*a_);
  SetFoldTierFn({});
  SetCommitSettingsForTest({});
  EXPECT_GE(folds.load(), 1);
  auto ms = Members(*a_, "sealed");
  EXPECT_LT(ms.size(), 16u);
  for (const auto& m : ms) {
    auto body = base::ReadFile(a_->BlobPath(m));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->find("plaintext-marker"), std::string::npos) << m;
  }
  Json head = Head(*a_, "sealed");
  EXPECT_EQ(base::CanonicalJson(head["encrypted"]), base::CanonicalJson(*e.Encrypted));
  std::string files;
  for (const auto& m : ms) files += (files.empty() ? "" : ", ") + sqlQuote(a_->BlobPath(m));
  // One data key opens all members, folded or not, and the 16 distinct ids show that no document
  // was lost in the folds.
  auto n = duckJSON(kDuck, {addParquetKeyStmt(collectionKeyName, dataKey)},
                    "SELECT count(DISTINCT _id) AS n FROM read_parquet([" + files + "]" +
                        readKeyOption(collectionKeyName) + ") WHERE doc LIKE '%plaintext-marker%'");
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ((*n)[0]["n"], 16);
}

TEST_F(Compact, HostileNamesStayNames) {
  // A file that exists only if one of the names below breaks out of its quoting and runs as SQL of
  // its own.
  const std::string canary = dir_ + "/canary";
  const std::vector<std::string> hostile = {"x'); COPY (SELECT 1) TO '" + canary + "'; --", "a\\b", "--", "/*", "$.x[0]",
                                            "é\nü", "it's"};
  // Spreads the names over the numeric, text, search and array columns, since each kind puts names
  // into the statement through its own expression.
  CompactWanted.Set([&](repo::Repo&, std::string_view) -> base::Result<std::pair<memberCols, std::string>> {
    memberCols w;
    w.Num = {hostile[0], hostile[1]};
    w.Text = {hostile[2], hostile[4]};
    w.Search = {hostile[3], hostile[5]};
    w.Arr = {hostile[6]};
    return std::make_pair(w, std::string("d"));
  });
  const std::string name = "q'\"; COPY (SELECT 1) TO '" + canary + "'; --";
  Declare(*a_, name, {{"counters", "[\"c'); COPY (SELECT 1) TO '" + canary + "'; --\"]"}});
  Put(*a_, name, {Json{{"_id", "1"}, {hostile[0], 5}, {"c'); COPY (SELECT 1) TO '" + canary + "'; --", 2}}});
  Put(*a_, name, {Json{{"_id", "2"}, {hostile[2], "t"}}});
  auto res = DocCompact(*a_, name);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_FALSE(base::FileExists(canary));
  EXPECT_EQ(Live(*a_, name).size(), 2u);
  // The counter's name contains the path of the canary file, so its slashes also exercise the
  // pointer escaping in Counter.
  EXPECT_EQ(Counter(*a_, name, "1", "c'); COPY (SELECT 1) TO '" + canary + "'; --"), 2);
  // The column is found under the name with its special characters replaced, while the value still
  // comes from the field with the original name.
  auto cols = Rows(*a_, name, "SELECT ix_" + nonIdent(hostile[0]) + " AS v FROM m WHERE _id = '1'");
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0]["v"], 5.0);
}

}  // namespace
}  // namespace vexil::lake
