/*
 * Exercises index declarations at two levels. The pure helpers are checked on hand-built specs,
 * while declaring, listing, dropping and filter compilation run against a temporary repository.
 * There the policy store is replaced by an in-memory map keyed "collection/policy", which tests
 * both seed and inspect, so an assertion on the map shows what an operation recorded. Manifest
 * state comes from committed table entries instead, and the member caches must be reset after such
 * a commit before the new state is read.
 */
#include "lake/docs/indexspec.h"

#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using base::Json;
using testing::kDuck;

// An empty name leaves naming to the code under test, and an empty type leaves the field untyped.
// The remaining fields keep their defaults, so callers set Unique, Expire or Partial themselves.
IndexSpec spec(const char* key, const char* name = "", const char* type = "") {
  IndexSpec s;
  s.Key = Json::parse(key);
  s.Name = name;
  s.Type = type;
  return s;
}

TEST(IndexSpecs, KeysNamesAndWantedColumns) {
  EXPECT_EQ(defaultIndexName(Json::parse(R"({"a": 1, "b": -1})")), "a_1_b_-1");
  EXPECT_EQ(defaultIndexName(Json::parse(R"({"loc": "2dsphere"})")), "loc_2dsphere");
  // Numbers are reduced to their sign, 5 to 1 and -0.5 to -1. A boolean has no kind, so its name
  // ends in a bare underscore.
  EXPECT_EQ(defaultIndexName(Json::parse(R"({"a": 5, "z": -0.5, "t": true})")), "a_1_z_-1_t_");
  EXPECT_EQ(keyOf(keyParts(Json::parse(R"({"_fts": "text", "price": 1})"))).dump(), R"({"_fts":"text","price":1})");

  // Matching is by name, not key: the unnamed first spec counts as a_1, "other" is added beside it
  // despite the equal key, and the third takes over the a_1 slot with a different key.
  auto list = upsertSpec({}, spec(R"({"a": 1})", "", "number"));
  list = upsertSpec(list, spec(R"({"a": 1})", "other", "string"));
  list = upsertSpec(list, spec(R"({"b": 1})", "a_1", "string"));  // replaces the first whole
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Key.dump(), R"({"b":1})");

  IndexSpec ttl = spec(R"({"d": 1})");
  ttl.Expire = 30;
  IndexSpec text = spec(R"({"_fts": "text"})", "text");
  text.Weights = Json{{"title", 1}, {"body", 1}};
  // "a" is declared as number and then string but is wanted only as a number. The expiring "d" and
  // "_id" want no column, the untyped "t" becomes text, and the first of two geo fields is kept.
  auto w = wantedOf({spec(R"({"a": 1})", "x", "number"), spec(R"({"a": 1})", "y", "string"), ttl,
                     spec(R"({"_id": 1, "t": -1})"), text, spec(R"({"g": "2dsphere"})"), spec(R"({"h": "2dsphere"})"),
                     spec(R"({"l": 1})", "", "array")});
  EXPECT_EQ(w.Num, std::vector<std::string>{"a"});
  EXPECT_EQ(w.Text, std::vector<std::string>{"t"});
  EXPECT_EQ(w.Arr, std::vector<std::string>{"l"});
  // The search fields come out sorted, although the weights list title first.
  EXPECT_EQ(w.Search, (std::vector<std::string>{"body", "title"}));
  EXPECT_EQ(w.Geo, "g");

  materializedRec rec;
  rec.Cols.Num = {"a", "t"};
  rec.Cols.Arr = {"l"};
  // The order differs from the wanted list on purpose: carrying is about membership, not position.
  rec.Cols.Search = {"title", "body"};
  rec.Cols.Geo = "g";
  EXPECT_TRUE(rec.carries(w));  // "t" as text is carried by its numeric column
  rec.Cols.Search = {"title"};
  EXPECT_FALSE(rec.carries(w));
  const Json man = {{"materialized", materializedJSON(rec)}};
  auto back = materializedOf(&man);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Cols.Num, rec.Cols.Num);

  // No declarations hash to the empty string rather than to a digest of an empty list, and
  // declaration order does not change the hash.
  EXPECT_EQ(specsHash({}), "");
  EXPECT_EQ(specsHash({spec(R"({"a": 1})", "a"), spec(R"({"b": 1})", "b")}),
            specsHash({spec(R"({"b": 1})", "b"), spec(R"({"a": 1})", "a")}));
  EXPECT_EQ(specsHash({spec(R"({"a": 1})", "a")}).size(), 64u);

  // A dot becomes an underscore in column names, so a.b and a_b both map to ix_a_b. They collide
  // only when both are numeric; a number and a string are accepted together.
  EXPECT_TRUE(checkColumnNames({spec(R"({"a.b": 1})", "x", "number"), spec(R"({"a_b": 1})", "y", "string")}).ok());
  auto clash = checkColumnNames({spec(R"({"a.b": 1})", "x", "number"), spec(R"({"a_b": 1})", "y", "number")});
  EXPECT_EQ(clash.message(), "index field \"a_b\" shares column ix_a_b with \"a.b\"");
}

class Indexes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-ix");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "ix-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetMemberCaches();
    // Only the DuckDB path is answered, so lookups through this hook do not depend on the
    // machine's environment.
    SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      return std::nullopt;
    });
    IndexPolicyHooks h;
    // Absence and null must stay distinct: nullopt means the policy was never written, while a
    // cleared one is found in the map as null.
    h.get = [this](repo::Repo&, std::string_view c, std::string_view p) -> std::optional<Json> {
      auto it = policies_.find(std::string(c) + "/" + std::string(p));
      if (it == policies_.end()) return std::nullopt;
      return it->second;
    };
    h.set = [this](repo::Repo&, std::string_view c, std::string_view p, const std::optional<Json>& v) {
      policies_[std::string(c) + "/" + std::string(p)] = v.value_or(Json());
      return base::OkStatus();
    };
    // Each key of the object becomes its own policy. Unlike the contract in the header, no
    // manifest version is written.
    h.declare = [this](repo::Repo&, std::string_view c, const Json& v) {
      for (auto it = v.begin(); it != v.end(); ++it) policies_[std::string(c) + "/" + it.key()] = it.value();
      return base::OkStatus();
    };
    // The answer depends on the flag and the field name alone; the members passed in are ignored.
    h.uniqueDuplicates = [this](repo::Repo&, std::string_view, std::string_view field,
                                const std::vector<std::string>&) {
      if (field == "email" && dupEmail_) return base::Error("cannot add unique index on \"email\": value x already appears 2 times");
      return base::OkStatus();
    };
    SetIndexPolicyHooks(h);
  }
  void TearDown() override {
    // The hooks capture this fixture, so they have to be removed before it is destroyed.
    SetIndexPolicyHooks({});
    SetEnvLookup(nullptr);
    // SetUp can stop before the repository exists, hence the null check. Closing comes before the
    // directory is deleted.
    if (r_) (void)r_->Close();
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // Commits a collection entry whose extra keys serve as its manifest keys, bypassing the declare
  // operations. This is how older keys and materialized records are planted.
  void Declare(const std::string& name, std::map<std::string, std::string> extra, std::vector<std::string> members = {}) {
    repo::TableEntry e;
    e.Name = CollectionName(name);
    e.Members = members;
    e.Extra = std::move(extra);
    ASSERT_TRUE(r_->CommitTables({e}).ok());
    ResetMemberCaches();
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
  std::map<std::string, Json> policies_;
  bool dupEmail_ = false;
};

TEST_F(Indexes, LegacyKeysListAndPendingState) {
  Declare("old", {{"indexes", R"(["price"])"}, {"ixText", R"(["sku"])"}, {"textIndex", R"(["title","body"])"}});
  auto l = DocIndexes(*r_, "old");
  ASSERT_TRUE(l.ok()) << l.status().message();
  ASSERT_EQ(l->Specs.size(), 3u);
  EXPECT_EQ(indexSpecJSON(l->Specs[0]).dump(), R"({"name":"price_1","key":{"price":1},"type":"number"})");
  EXPECT_EQ(indexSpecJSON(l->Specs[1]).dump(), R"({"name":"sku_1","key":{"sku":1},"type":"string"})");
  // A list of text fields turns into one index on _fts, with each field given weight 1.
  EXPECT_EQ(indexSpecJSON(l->Specs[2]).dump(), R"({"name":"text","key":{"_fts":"text"},"weights":{"title":1,"body":1}})");
  // Columns are wanted but the manifest has no materialized record, so a rewrite is pending even
  // with no members.
  EXPECT_TRUE(l->Pending);
  EXPECT_FALSE(l->Materialized);

  auto none = DocIndexes(*r_, "nothing");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "unknown collection \"nothing\"");
  // Declared ahead of the data.
  IndexSpec c = spec(R"({"a": 1, "b": 1})", "ab");
  c.Unique = true;
  // No table entry exists for "later"; the stored policy alone makes the collection known to the
  // listing below.
  ASSERT_TRUE(DocCreateIndexes(*r_, "later", {c}).ok());
  auto ahead = DocIndexes(*r_, "later");
  ASSERT_TRUE(ahead.ok()) << ahead.status().message();
  EXPECT_TRUE(ahead->Pending);
  EXPECT_EQ(ahead->Members, 0);
  auto again = DocIndexes(*r_, "old");
  ASSERT_TRUE(again.ok());
  // Once an "indexes" policy exists only its list counts.
  policies_["old.collection/indexes"] = Json::array();
  // An empty list is not the same as no policy: it hides the older manifest keys, which are still
  // there, and with nothing wanted nothing is pending.
  policies_["old/indexes"] = Json::array();
  auto cleared = DocIndexes(*r_, "old");
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->Specs.empty());
  EXPECT_FALSE(cleared->Pending);
}

TEST_F(Indexes, DeclareRefusalsAndPolicies) {
  Declare("c", {});
  struct Case {
    IndexSpec s;
    std::string msg;
  } cases[] = {
      {spec("{}"), "index needs a key, e.g. {\"status\": 1}"},
      {spec(R"({"_id": 1})"), "_id is always indexed"},
      {spec(R"({"a": "hashed"})"), "index kind \"hashed\" on \"a\" is not supported (1, -1, 2dsphere, text)"},
      {spec(R"({"a": true})"), "index kind \"\" on \"a\" is not supported (1, -1, 2dsphere, text)"},
      {spec(R"({"a": 1})", "", "date"), "type must be number, string or array, not \"date\""},
  };
  for (const auto& c : cases) {
    auto got = DocCreateIndexes(*r_, "c", {c.s});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.msg);
  }
  IndexSpec u = spec(R"({"loc": "2dsphere"})");
  u.Unique = true;
  EXPECT_EQ(DocCreateIndexes(*r_, "c", {u}).status().message(), "a unique index is on scalar fields");
  IndexSpec tu = spec(R"({"body": "text"})");
  tu.Unique = true;
  EXPECT_EQ(DocCreateIndexes(*r_, "c", {tu}).status().message(), "a text index is neither unique nor expiring");
  IndexSpec e2 = spec(R"({"a": 1, "b": 1})");
  e2.Expire = 5;
  EXPECT_EQ(DocCreateIndexes(*r_, "c", {e2}).status().message(), "an expiring index is on one date field");
  IndexSpec bad = spec(R"({"a": 1})", "p");
  bad.Unique = true;
  // The filter is checked at declaration time: $mod is given the single number 1 instead of a
  // pair.
  bad.Partial = Json{{"a", Json{{"$mod", 1}}}};
  EXPECT_EQ(DocCreateIndexes(*r_, "c", {bad}).status().message(),
            "partial filter of index \"p\": $mod needs [divisor, remainder]");
  // Each spec is acceptable alone; the refusal comes from checking the list as a whole.
  EXPECT_EQ(DocCreateIndexes(*r_, "c", {spec(R"({"a.b": 1})", "x", "number"), spec(R"({"a_b": 1})", "y", "number")})
                .status()
                .message(),
            "index field \"a_b\" shares column ix_a_b with \"a.b\"");
  EXPECT_FALSE(policies_.count("c/indexes"));

  // Unique: the duplicate check refuses and records nothing.
  dupEmail_ = true;
  IndexSpec email = spec(R"({"email": 1})");
  email.Unique = true;
  Declare("c", {}, {});
  auto put = DocPut(*r_, "c", {Json{{"email", "x"}}});
  ASSERT_TRUE(put.ok()) << put.status().message();
  ResetMemberCaches();
  EXPECT_EQ(DocCreateIndexes(*r_, "c", {email}).status().message(),
            "cannot add unique index on \"email\": value x already appears 2 times");
  EXPECT_FALSE(policies_.count("c/unique"));
  dupEmail_ = false;
  ASSERT_TRUE(DocCreateIndexes(*r_, "c", {email}).ok());
  // Declaring the same index again succeeds and must not add "email" to the unique list twice.
  ASSERT_TRUE(DocCreateIndexes(*r_, "c", {email}).ok());
  EXPECT_EQ(policies_["c/unique"], Json::array({"email"}));

  // One text index; one expiring index.
  ASSERT_TRUE(DocCreateIndexes(*r_, "c", {spec(R"({"t": "text"})", "t1")}).ok());
  // A second text index replaces the first even under another name, whereas a second expiring
  // index is refused below.
  auto l = DocCreateIndexes(*r_, "c", {spec(R"({"u": "text"})", "t2")});
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->size(), 2u);  // email_1 and t2
  IndexSpec ttl = spec(R"({"d": 1})", "d_ttl");
  ttl.Expire = 60;
  ASSERT_TRUE(DocCreateIndexes(*r_, "c", {ttl}).ok());
  EXPECT_EQ(policies_["c/ttl"], (Json{{"field", "d"}, {"seconds", 60.0}}));
  IndexSpec ttl2 = spec(R"({"e": 1})", "e_ttl");
  ttl2.Expire = 1;
  EXPECT_EQ(DocCreateIndexes(*r_, "c", {ttl2}).status().message(),
            "one expiring index per collection (d_ttl already expires)");

  // Dropping.
  EXPECT_EQ(DocDropIndex(*r_, "c", "nope").status().message(), "no index named \"nope\" on c");
  ASSERT_TRUE(DocDropIndex(*r_, "c", "email_1").ok());
  // Dropping the last unique index leaves an empty list, while dropping the expiring one clears
  // its policy to null.
  EXPECT_EQ(policies_["c/unique"], Json::array());
  auto rest = DocDropIndex(*r_, "c", "d_ttl");
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(policies_["c/ttl"].is_null());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].Name, "t2");
}

TEST_F(Indexes, FilterContextUsesColumnsOnlyWhenCarried) {
  policies_["m/indexes"] = Json::array({indexSpecJSON(spec(R"({"a": 1})", "a_1", "number")),
                                        indexSpecJSON(spec(R"({"t": 1})", "t_1", "string"))});
  // From stays empty, yet the columns are used further down, so the choice rests on the carried
  // columns and not on the hash.
  materializedRec rec;
  rec.Cols.Num = {"a"};
  Declare("m", {{"materialized", materializedJSON(rec).dump()}});
  auto ctx = filterCtxFor(*r_, "m", true);
  // It is all or nothing: "a" is carried but stays unused as long as another wanted column is
  // missing.
  EXPECT_TRUE(ctx.IxNum.empty());  // "t" is wanted but not carried
  rec.Cols.Text = {"t"};
  Declare("m", {{"materialized", materializedJSON(rec).dump()}});
  ctx = filterCtxFor(*r_, "m", true);
  EXPECT_EQ(ctx.IxNum, std::vector<std::string>{"a"});
  EXPECT_EQ(ctx.IxText, std::vector<std::string>{"t"});
  EXPECT_TRUE(ctx.IDColumn);
  // With the last argument false, no numeric column is offered even though the record now carries
  // everything.
  ctx = filterCtxFor(*r_, "m", false);
  EXPECT_TRUE(ctx.IxNum.empty());
}

}  // namespace
}  // namespace vexil::lake
