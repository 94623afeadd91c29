#include "lake/docs/policy.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/indexspec.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using base::Json;
using testing::kDuck;

class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-policy");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "policy-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetMemberCaches();
    SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      return std::nullopt;
    });
    InstallPolicies();
  }
  void TearDown() override {
    SetPolicyHooks({});
    SetIndexPolicyHooks({});
    SetEnvLookup(nullptr);
    if (r_) (void)r_->Close();
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // A first manifest version with the given keys, as a declaring key holder would commit it.
  void Declare(const std::string& name, const Json& keys) {
    repo::TableEntry e;
    e.Name = CollectionName(name);
    e.Members = std::vector<std::string>{};
    for (auto it = keys.begin(); it != keys.end(); ++it) e.Extra[it.key()] = it.value().dump();
    ASSERT_TRUE(r_->CommitTables({e}).ok());
    ResetMemberCaches();
  }
  Json Manifest(const std::string& name) {
    ResetMemberCaches();
    auto m = latestManifestRaw(*r_, name);
    return m ? *m : Json();
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

// Policy documents come first; a cleared one hides the manifest key; without one the manifest key
// decides, and a key of the wrong type reads as nothing.
TEST_F(Policy, DocumentsThenManifestKeys) {
  Declare("orders", Json{{"unique", {"sku", 7, "code"}}, {"cluster", 12}, {"merge", "field"}});
  EXPECT_EQ(policyStrings(*r_, "orders", "unique"), (std::vector<std::string>{"sku", "code"}));
  EXPECT_EQ(policyString(*r_, "orders", "cluster"), "");
  EXPECT_EQ(policyString(*r_, "orders", "merge"), "field");
  EXPECT_FALSE(policyValue(*r_, "orders", "unique").second);

  ASSERT_TRUE(setPolicy(*r_, "orders", "unique", std::nullopt).ok());
  ASSERT_TRUE(setPolicy(*r_, "orders", "cluster", Json("region")).ok());
  auto [v, found] = policyValue(*r_, "orders", "unique");
  EXPECT_TRUE(found);
  EXPECT_FALSE(v.has_value());
  EXPECT_TRUE(policyStrings(*r_, "orders", "unique").empty());
  EXPECT_EQ(policyString(*r_, "orders", "cluster"), "region");
  // Another collection's documents do not leak over.
  EXPECT_FALSE(policyValue(*r_, "orders2", "cluster").second);

  // Replaced by a newer version of the same policy document.
  ASSERT_TRUE(setPolicy(*r_, "orders", "unique", Json::array({"sku"})).ok());
  EXPECT_EQ(policyStrings(*r_, "orders", "unique"), (std::vector<std::string>{"sku"}));

  // The policy collection itself never reads policy documents.
  ASSERT_TRUE(setPolicy(*r_, std::string(policyCollection), "unique", Json::array({"coll"})).ok());
  EXPECT_FALSE(policyValue(*r_, policyCollection, "unique").second);

  Json dest;
  EXPECT_FALSE(policyObject(*r_, "orders", "primary", &dest));
  ASSERT_TRUE(setPolicy(*r_, "orders", "ttl", Json{{"field", "at"}, {"seconds", 60}}).ok());
  ASSERT_TRUE(policyObject(*r_, "orders", "ttl", &dest));
  EXPECT_EQ(dest, (Json{{"field", "at"}, {"seconds", 60}}));
}

// The cache follows the policy collection's head: a write on another handle of the same library
// is seen by the next read.
TEST_F(Policy, CacheFollowsTheHead) {
  ASSERT_TRUE(setPolicy(*r_, "a", "cluster", Json("x")).ok());
  auto first = loadPolicies(*r_);
  ASSERT_TRUE(first);
  EXPECT_EQ(loadPolicies(*r_).get(), first.get());
  ASSERT_TRUE(setPolicy(*r_, "a", "cluster", Json("y")).ok());
  auto second = loadPolicies(*r_);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->at("a|cluster").Value, Json("y"));
}

// The primary check: this node passes; another node is refused with its label and, when it is a
// known peer, its address; every write road refuses before writing.
TEST_F(Policy, PrimaryNode) {
  const std::string self = r_->Config().NodeID;
  const std::string peer(64, 'b');
  const std::string stranger(64, 'c');
  repo::PeerInfo p;
  p.NodeID = peer;
  p.Host = "127.0.0.1";
  p.Port = 7345;
  ASSERT_TRUE(r_->RememberPeer(p).ok());

  ASSERT_TRUE(setPolicy(*r_, "mine", "primary", Json{{"node", self}, {"name", "me"}}).ok());
  EXPECT_TRUE(assertWritable(*r_, "mine").ok());
  EXPECT_TRUE(DocPut(*r_, "mine", {Json{{"a", 1}}}).ok());

  struct Case {
    std::string coll;
    Json primary;
    std::string want;
  } cases[] = {
      {"peer", Json{{"node", peer}},
       "collection \"peer\" has a primary: writes go to node \"bbbbbbbbbbbb\" (127.0.0.1:7345). Write via that "
       "node's CLI or HTTP API, or demote there with `vexil doc primary <collection> --off`."},
      {"named", Json{{"node", stranger}, {"name", "office"}},
       "collection \"named\" has a primary: writes go to node \"office\". Write via that node's CLI or HTTP API, "
       "or demote there with `vexil doc primary <collection> --off`."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(setPolicy(*r_, c.coll, "primary", c.primary).ok());
    auto st = assertWritable(*r_, c.coll);
    ASSERT_FALSE(st.ok()) << c.coll;
    EXPECT_EQ(st.message(), c.want);
    auto put = DocPut(*r_, c.coll, {Json{{"a", 1}}});
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.status().message(), c.want);
    auto raw = DocPutRawTS(*r_, c.coll, {R"({"a":1})"});
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.status().message(), c.want);
    auto del = DocDelete(*r_, c.coll, Json::object());
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.status().message(), c.want);
    auto upd = DocUpdate(*r_, c.coll, Json::object(), Json{{"$set", {{"a", 2}}}}, true, true);
    ASSERT_FALSE(upd.ok());
    EXPECT_EQ(upd.status().message(), c.want);
    EXPECT_TRUE(cachedCollectionMembers(*r_, c.coll).empty());
  }
  // A primary without a node, or a cleared one, leaves writes open.
  ASSERT_TRUE(setPolicy(*r_, "peer", "primary", Json{{"node", ""}}).ok());
  EXPECT_TRUE(assertWritable(*r_, "peer").ok());
  ASSERT_TRUE(setPolicy(*r_, "named", "primary", std::nullopt).ok());
  EXPECT_TRUE(assertWritable(*r_, "named").ok());
}

TEST_F(Policy, FieldValue) {
  const Json d = Json::parse(R"({"a":{"b":{"c":3}},"l":[1],"n":null})");
  EXPECT_EQ(fieldValue(d, "a.b.c"), Json(3));
  EXPECT_EQ(fieldValue(d, "a.b"), (Json{{"c", 3}}));
  EXPECT_FALSE(fieldValue(d, "a.x.c").has_value());
  EXPECT_FALSE(fieldValue(d, "l.0").has_value());
  EXPECT_EQ(fieldValue(d, "n"), Json());
}

// Unique fields: within the batch and against stored documents; the same id may repeat its own
// value; objects, lists and missing values are not checked; nothing is written on refusal.
TEST_F(Policy, UniqueWithinBatchAndStored) {
  ASSERT_TRUE(setPolicy(*r_, "users", "unique", Json::array({"email", "profile.handle"})).ok());
  ASSERT_TRUE(DocPut(*r_, "users", {Json{{"_id", "u1"}, {"email", "a@x"}, {"profile", {{"handle", "al"}}}}}).ok());

  struct Case {
    std::vector<Json> docs;
    std::string want;  // empty: accepted
  } cases[] = {
      {{Json{{"_id", "u2"}, {"email", "b@x"}}, Json{{"_id", "u3"}, {"email", "b@x"}}},
       "unique constraint on \"email\": value \"b@x\" appears twice in this batch"},
      {{Json{{"_id", "u2"}, {"email", "a@x"}}}, "unique constraint on \"email\": value \"a@x\" already exists (_id u1)"},
      {{Json{{"email", "a@x"}}}, "unique constraint on \"email\": value \"a@x\" already exists (_id u1)"},
      {{Json{{"_id", "u4"}, {"profile", {{"handle", "al"}}}}},
       "unique constraint on \"profile.handle\": value \"al\" already exists (_id u1)"},
      {{Json{{"_id", "u1"}, {"email", "a@x"}}, Json{{"_id", "u1"}, {"email", "a@x"}}}, ""},
      {{Json{{"_id", "u5"}, {"email", Json::array({"a@x"})}}, Json{{"_id", "u6"}, {"email", {{"v", 1}}}},
        Json{{"_id", "u7"}}, Json{{"_id", "u8"}}},
       ""},
  };
  for (const auto& c : cases) {
    const auto before = cachedCollectionMembers(*r_, "users");
    auto res = DocPut(*r_, "users", c.docs);
    if (c.want.empty()) {
      EXPECT_TRUE(res.ok()) << res.status().message();
      continue;
    }
    ASSERT_FALSE(res.ok()) << c.want;
    EXPECT_EQ(res.status().message(), c.want);
    ResetMemberCaches();
    EXPECT_EQ(cachedCollectionMembers(*r_, "users"), before);
  }
  // A deleted document frees its value.
  ASSERT_TRUE(DocDelete(*r_, "users", Json{{"_id", "u1"}}).ok());
  auto freed = DocPut(*r_, "users", {Json{{"_id", "u9"}, {"email", "a@x"}}});
  // u5's list holds the value, and a stored list matches the value as a query does.
  ASSERT_FALSE(freed.ok());
  EXPECT_EQ(freed.status().message(), "unique constraint on \"email\": value \"a@x\" already exists (_id u5)");
  ASSERT_TRUE(DocDelete(*r_, "users", Json{{"_id", "u5"}}).ok());
  freed = DocPut(*r_, "users", {Json{{"_id", "u9"}, {"email", "a@x"}}});
  EXPECT_TRUE(freed.ok()) << freed.status().message();
}

// A partial unique index checks only the documents its filter covers.
TEST_F(Policy, PartialUniqueIndex) {
  IndexSpec s;
  s.Key = Json{{"email", 1}};
  s.Name = "email_1";
  s.Unique = true;
  s.Partial = Json{{"active", true}};
  auto made = DocCreateIndexes(*r_, "members", {s});
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_EQ(policyStrings(*r_, "members", "unique"), (std::vector<std::string>{"email"}));
  ASSERT_TRUE(DocPut(*r_, "members", {Json{{"_id", "m1"}, {"email", "a"}, {"active", true}}}).ok());
  EXPECT_TRUE(DocPut(*r_, "members", {Json{{"_id", "m2"}, {"email", "a"}, {"active", false}}}).ok());
  auto dup = DocPut(*r_, "members", {Json{{"_id", "m3"}, {"email", "a"}, {"active", true}}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.status().message(), "unique constraint on \"email\": value \"a\" already exists (_id m1)");
}

// Existing duplicates stop a unique index from being added.
TEST_F(Policy, UniqueDuplicatesOfStoredDocuments) {
  ASSERT_TRUE(DocPut(*r_, "cards", {Json{{"_id", "c1"}, {"no", 5}}, Json{{"_id", "c2"}, {"no", 6}}}).ok());
  ResetMemberCaches();
  auto members = cachedCollectionMembers(*r_, "cards");
  EXPECT_TRUE(uniqueDuplicates(*r_, "cards", members, "no").ok());
  ASSERT_TRUE(DocPut(*r_, "cards", {Json{{"_id", "c3"}, {"no", 5}}, Json{{"_id", "c4"}, {"no", 5}}}).ok());
  // c2 takes another value: the stored documents are read as their newest versions.
  ASSERT_TRUE(DocPut(*r_, "cards", {Json{{"_id", "c2"}, {"no", 7}}}).ok());
  ResetMemberCaches();
  members = cachedCollectionMembers(*r_, "cards");
  auto st = uniqueDuplicates(*r_, "cards", members, "no");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "cannot add unique index on \"no\": value \"5\" already appears 3 times");
  EXPECT_TRUE(uniqueDuplicates(*r_, "cards", members, "missing").ok());

  IndexSpec s;
  s.Key = Json{{"no", 1}};
  s.Name = "no_1";
  s.Unique = true;
  auto made = DocCreateIndexes(*r_, "cards", {s});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.status().message(), "cannot add unique index on \"no\": value \"5\" already appears 3 times");
}

// A policy that only a policy document declares, where members would have no column for it, fails
// the put instead of dropping the counters.
TEST_F(Policy, CountersOnlyAsPolicyFailClearly) {
  ASSERT_TRUE(DocPut(*r_, "tally", {Json{{"_id", "t"}, {"n", 1}}}).ok());
  ASSERT_TRUE(setPolicy(*r_, "tally", "counters", Json::array({"n"})).ok());
  auto res = DocPut(*r_, "tally", {Json{{"_id", "t"}, {"n", 2}}});
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status().message().find("_cd"), std::string_view::npos) << res.status().message();
}

// Declaring in the manifest: a null removes a key; every member stays listed; a key that changes
// the members' columns is refused once members exist; an unknown collection is named.
TEST_F(Policy, DeclareCollectionMeta) {
  auto unknown = declareCollectionMeta(*r_, "nothing", Json{{"cluster", "x"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.status().message(), "unknown collection \"nothing\"");

  Declare("shop", Json{{"cluster", "region"}, {"encrypted", false}, {"note", "kept"}});
  // Before any member, column keys may be declared.
  auto early = declareCollectionMeta(*r_, "shop", Json{{"counters", {"n"}}});
  ASSERT_TRUE(early.ok()) << early.status().message();
  ASSERT_TRUE(DocPut(*r_, "shop", {Json{{"_id", "s1"}, {"n", 1}}}).ok());
  ASSERT_TRUE(DocPut(*r_, "shop", {Json{{"_id", "s2"}, {"n", 1}}}).ok());
  ResetMemberCaches();
  const auto members = cachedCollectionMembers(*r_, "shop");
  ASSERT_EQ(members.size(), 2u);

  auto res = declareCollectionMeta(*r_, "shop", Json{{"cluster", nullptr}, {"unique", {"sku"}}});
  ASSERT_TRUE(res.ok()) << res.status().message();
  Json m = Manifest("shop");
  EXPECT_FALSE(m.contains("cluster"));
  EXPECT_EQ(m["unique"], Json::array({"sku"}));
  EXPECT_EQ(m["note"], "kept");
  EXPECT_EQ(m["counters"], Json::array({"n"}));
  EXPECT_FALSE(m.contains("compacted"));
  EXPECT_EQ(m["members"].get<std::vector<std::string>>(), members);

  for (const Json& patch : {Json{{"merge", "field"}}, Json{{"counters", nullptr}}, Json{{"indexes", {"price"}}},
                            Json{{"geoIndex", "loc"}}}) {
    auto bad = declareCollectionMeta(*r_, "shop", patch);
    ASSERT_FALSE(bad.ok()) << patch.dump();
    EXPECT_NE(bad.status().message().find("\"shop\""), std::string_view::npos) << bad.status().message();
    EXPECT_NE(bad.status().message().find("\"" + patch.begin().key() + "\""), std::string_view::npos);
  }
  // The same value again changes nothing and passes.
  EXPECT_TRUE(declareCollectionMeta(*r_, "shop", Json{{"counters", {"n"}}}).ok());
  // The put after the declarations still writes.
  EXPECT_TRUE(DocPut(*r_, "shop", {Json{{"_id", "s3"}, {"n", 1}}}).ok());

  // declareCollectionPolicy writes the manifest key and one policy document per key.
  auto pol = declareCollectionPolicy(*r_, "shop", Json{{"unique", {"code"}}, {"cluster", nullptr}});
  ASSERT_TRUE(pol.ok()) << pol.status().message();
  EXPECT_EQ(Manifest("shop")["unique"], Json::array({"code"}));
  EXPECT_EQ(policyValue(*r_, "shop", "unique").first, Json::array({"code"}));
  auto cleared = policyValue(*r_, "shop", "cluster");
  EXPECT_TRUE(cleared.second);
  EXPECT_FALSE(cleared.first.has_value());
}

}  // namespace
}  // namespace vexil::lake
