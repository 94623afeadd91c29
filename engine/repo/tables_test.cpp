// Table manifest commits: the manifest's byte form, the commit protocol and the base check.
#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "merkle/merkle.h"
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using testing::MustInit;
using testing::TempDir;

// Checks the manifest's bytes by encoding entries directly, and the commit rules by running
// CommitTables on a fresh repository and reading back its references, tags, metadata and SQL
// tables. The manifest tests compare a fully filled entry with a literal text and hash, then go
// through cases where statistics must vanish. The commit tests build on one another's state within
// a test: a first version is committed, then repeated, refused and replaced. The number of rows in
// ops shows whether a call recorded anything, since a commit adds one row however many entries it
// holds.
TableEntry Full() {
  TableEntry e;
  e.Name = "db.t<1>.table";
  e.Members = std::vector<std::string>{"aa", "bb"};
  e.Stats = std::map<std::string, std::map<std::string, std::vector<double>>>{
      {"aa", {{"x", {1e-7, 1e+21, 0.5, 3}}}}};
  e.StrStats = std::map<std::string, std::map<std::string, std::vector<std::string>>>{
      {"aa", {{"s", {"a&b", ""}}}}};
  e.Schema = {{"id", "BIGINT"}, {"n", "VARCHAR"}};
  e.Compacted = true;
  e.Indexes = {"id"};
  e.IxText = {"n"};
  e.TextIndex = {"body"};
  // The first two keys clash with typed fields and must lose. The third has z before a and a
  // trailing zero in 1.50, which shows that raw text is neither sorted nor reformatted.
  e.Extra = {{"name", "\"ignored\""}, {"members", "[]"}, {"aliasFor", "{\"z\":1.50,\"a\":[]}"}};
  return e;
}

// Pins the layout byte for byte, with no line break at the end. A change in spacing, key order,
// escaping or number format would give unchanged tables a new hash, and their next commit would
// then record a new version.
TEST(Manifest, EveryKeyPinnedWithItsBlobName) {
  auto m = EncodeManifest(Full());
  ASSERT_TRUE(m.ok()) << m.status().message();
  const std::string want =
      "{\n"
      " \"aliasFor\": {\n"
      "  \"z\": 1.50,\n"
      "  \"a\": []\n"
      " },\n"
      " \"compacted\": true,\n"
      " \"indexes\": [\n"
      "  \"id\"\n"
      " ],\n"
      " \"ixText\": [\n"
      "  \"n\"\n"
      " ],\n"
      " \"members\": [\n"
      "  \"aa\",\n"
      "  \"bb\"\n"
      " ],\n"
      " \"name\": \"db.t\\u003c1\\u003e.table\",\n"
      " \"schema\": [\n"
      "  {\n"
      "   \"name\": \"id\",\n"
      "   \"type\": \"BIGINT\"\n"
      "  },\n"
      "  {\n"
      "   \"name\": \"n\",\n"
      "   \"type\": \"VARCHAR\"\n"
      "  }\n"
      " ],\n"
      " \"stats\": {\n"
      "  \"aa\": {\n"
      "   \"x\": [\n"
      "    1e-7,\n"
      "    1e+21,\n"
      "    0.5,\n"
      "    3\n"
      "   ]\n"
      "  }\n"
      " },\n"
      " \"strStats\": {\n"
      "  \"aa\": {\n"
      "   \"s\": [\n"
      "    \"a\\u0026b\",\n"
      "    \"\"\n"
      "   ]\n"
      "  }\n"
      " },\n"
      " \"textIndex\": [\n"
      "  \"body\"\n"
      " ],\n"
      " \"vexilTable\": 1\n"
      "}";
  EXPECT_EQ(*m, want);
  // The hash covers the same bytes as the text above, so a deliberate change of format must update
  // both.
  EXPECT_EQ(base::HexEncode(merkle::HashBytes(merkle::PlainRoot(*m))),
            "f9af07f2135b6dab730ef91c8a3b8de2492d5fa787c4d3e0a279104bdb6124c8");
}

// Each case sets one encryption value and one statistic and lists which keys must survive. A bad
// number removes only stats, while encryption removes strStats too. An encrypted value of false
// keeps both and is still written as a key.
TEST(Manifest, EncryptionAndStatisticsTable) {
  struct Case {
    const char* what;
    std::optional<Json> encrypted;
    double stat;
    bool stats, strStats, encKey;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"not encrypted", std::nullopt, 1, true, true, false},
      {"encrypted true", Json(true), 1, false, false, true},
      {"encrypted false", Json(false), 1, true, true, true},
      {"encrypted marker object", Json{{"k", 1}}, 1, false, false, true},
      {"statistic not finite", std::nullopt, nan, false, true, false},
      {"statistic infinite", std::nullopt, std::numeric_limits<double>::infinity(), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableEntry e;
    e.Name = "t.table";
    e.Stats = std::map<std::string, std::map<std::string, std::vector<double>>>{{"m", {{"c", {c.stat}}}}};
    // An empty map that is present is still written, as {}, so the key's absence can only come
    // from the encryption rule.
    e.StrStats = std::map<std::string, std::map<std::string, std::vector<std::string>>>{};
    e.Encrypted = c.encrypted;
    auto m = EncodeManifest(e);
    ASSERT_TRUE(m.ok()) << m.status().message();
    auto parsed = base::ParseJson(*m);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->contains("stats"), c.stats);
    EXPECT_EQ(parsed->contains("strStats"), c.strStats);
    EXPECT_EQ(parsed->contains("encrypted"), c.encKey);
    EXPECT_TRUE((*parsed)["members"].is_null());
  }
  // Statistics carried in Extra go too when the table is encrypted.
  TableEntry e;
  e.Name = "t.table";
  e.Encrypted = Json(true);
  // No typed statistics are set here, so these Extra values do reach the manifest's key map and
  // have to be erased from it afterwards.
  e.Extra = {{"stats", "{}"}, {"strStats", "{}"}};
  auto m = EncodeManifest(e);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->find("stats"), std::string::npos);
  // An unclosed object under a key that no typed field uses, so it gets as far as the parse and
  // fails there.
  e.Extra = {{"bad", "{"}};
  EXPECT_FALSE(EncodeManifest(e).ok());
}

class CommitTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must come after dir, whose path its initializer uses. Members are destroyed in reverse order,
  // so the repository goes before the directory.
  std::unique_ptr<Repo> r = MustInit(dir.Sub("lib"));

  // A new repository starts at 0, which lets the tests below compare with absolute counts.
  int64_t Ops() { return testing::QueryInt(*r, "SELECT COUNT(*) FROM ops"); }
};

TEST_F(CommitTest, VersionsLinkCarryTagsAndMetadata) {
  TableEntry e;
  e.Name = "db.t.table";
  // Base is still empty, so the guard passes only because no table of this name exists yet.
  e.Guard = true;
  e.Members = std::vector<std::string>{"m1"};
  e.Schema = {{"id", "BIGINT"}, {"n", "VARCHAR"}};
  auto first = r->CommitTables({e});
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_EQ(first->size(), 1u);
  const TableResult v1 = (*first)[0];
  EXPECT_TRUE(v1.Prev.empty());
  EXPECT_FALSE(v1.Unchanged);
  EXPECT_GT(v1.ManifestBytes, 0);
  EXPECT_TRUE(r->HasBlobLocal(v1.Hash));
  EXPECT_EQ(*r->ResolveRef("db.t.table"), v1.Hash);
  EXPECT_EQ(r->GetMeta(v1.Hash)["members"], "1");
  EXPECT_EQ(r->GetMeta(v1.Hash)["schema"], "id BIGINT, n VARCHAR");
  // A first version has nothing to link to, so no prev-version relation is written.
  EXPECT_EQ(testing::QueryInt(*r, "SELECT COUNT(*) FROM relations"), 0);
  // The tag and the owner are attached to the first version outside a table commit, so finding
  // them on the second version proves that the commit copied them.
  ASSERT_TRUE(r->AppendOp("tag_add", Json{{"hash", v1.Hash}, {"tag", "gold"}}).ok());
  ASSERT_TRUE(r->AppendOp("meta_set", Json{{"hash", v1.Hash}, {"key", "owner"}, {"value", "ann"}}).ok());

  // Committing the same manifest again changes nothing and appends nothing.
  const int64_t before = Ops();
  // The guard is still on, so the base must name the current version before the unchanged test is
  // reached.
  e.Base = v1.Hash;
  auto same = r->CommitTables({e});
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE((*same)[0].Unchanged);
  EXPECT_EQ((*same)[0].Hash, v1.Hash);
  EXPECT_EQ((*same)[0].ManifestBytes, 0);
  EXPECT_EQ(Ops(), before);

  // A first-version guard against a table that now exists is a stale base.
  e.Base.clear();
  e.Members = std::vector<std::string>{"m1", "m2"};
  auto stale = r->CommitTables({e});
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.status().Is(ErrStaleBase));
  // The base is empty, hence the two blanks after "from". The current hash is cut to its first 10
  // characters.
  EXPECT_EQ(stale.status().message(),
            "stale base: db.t.table moved from  to " + v1.Hash.substr(0, 10) +
                " while this commit was being built");

  e.Base = v1.Hash;
  auto second = r->CommitTables({e});
  ASSERT_TRUE(second.ok()) << second.status().message();
  const TableResult v2 = (*second)[0];
  EXPECT_EQ(v2.Prev, v1.Hash);
  EXPECT_EQ(*r->ResolveRef("db.t.table"), v2.Hash);
  EXPECT_EQ(r->GetTags(v2.Hash), std::vector<std::string>{"gold"});
  auto meta = r->GetMeta(v2.Hash);
  EXPECT_EQ(meta["owner"], "ann");
  // Counted from the new entry rather than copied, as the first version's value was 1.
  EXPECT_EQ(meta["members"], "2");
  EXPECT_EQ(meta["schema"], "id BIGINT, n VARCHAR");
  // The link runs from the new version to the old one. Each column in the dump is followed by a
  // bar and each row by a line break.
  EXPECT_EQ(testing::DumpRows(*r, "SELECT from_hash, to_hash, type FROM relations WHERE deleted = 0"),
            v2.Hash + "|" + v1.Hash + "|prev-version|\n");
}

TEST_F(CommitTest, OneTxnForAllEntriesOrNone) {
  TableEntry a;
  a.Name = "a.table";
  // Different tags mark whose sub-operations these are, so the order check below can tell the two
  // entries apart.
  a.PreSubs = {{"tag_add", Json{{"hash", testing::Hex64('1')}, {"tag", "pre-a"}}}};
  TableEntry b;
  b.Name = "b.collection";
  b.PreSubs = {{"tag_add", Json{{"hash", testing::Hex64('2')}, {"tag", "pre-b"}}}};
  auto res = r->CommitTables({a, b});
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(Ops(), 1);
  const std::string text = testing::DumpRows(*r, "SELECT body FROM ops");
  auto parsed = base::ParseJson(text.substr(0, text.size() - 2));  // drop "|\n"
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> order;
  for (const auto& s : (*parsed)["ops"]) {
    // Labels a sub-operation by its tag, else its name, else its key, so a file_add shows its
    // table and a meta_set shows its key.
    order.push_back(s["type"].get<std::string>() + ":" +
                    s["body"].value("tag", s["body"].value("name", s["body"].value("key", ""))));
  }
  // Each entry's own PreSubs come directly before its file_add, and entries keep their input
  // order. Neither has a schema, so members is the only metadata set.
  EXPECT_EQ(order, (std::vector<std::string>{"tag_add:pre-a", "file_add:a.table", "meta_set:members",
                                             "tag_add:pre-b", "file_add:b.collection",
                                             "meta_set:members"}));

  // A later entry's failed base check records nothing for the earlier one.
  a.Members = std::vector<std::string>{"x"};
  // Only the second entry is guarded, so the first one has already passed through the loop and
  // queued its sub-operations when the call fails.
  b.Guard = true;
  b.Base = "0000000000";
  auto failed = r->CommitTables({a, b});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.status().Is(ErrStaleBase));
  EXPECT_EQ(Ops(), 1);
  // No temporary manifest is left behind.
  EXPECT_FALSE(base::FileExists(fmt::format("{}/.commit-{}-0.json", r->Root(), ::getpid())));
  // Index 1 is the entry that failed its base check after its file was written, so this covers the
  // cleanup on an early return.
  EXPECT_FALSE(base::FileExists(fmt::format("{}/.commit-{}-1.json", r->Root(), ::getpid())));

  auto empty = r->CommitTables({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), "nothing to commit \u2014 no table changed");
}

TEST_F(CommitTest, TooLargeForOneMessageRecordsNothing) {
  TableEntry e;
  e.Name = "big.table";
  // 9000 names of 4096 characters come to 36,864,000 characters before any other text, all in a
  // single operation.
  const std::string longName(4096, 'n');
  for (int i = 0; i < 9000; ++i) {
    // The index padded to 64 hex digits gives each sub-operation its own hash; 255 becomes 62
    // zeros followed by ff.
    e.PreSubs.push_back({"file_add", Json{{"hash", fmt::format("{:064x}", i)}, {"name", longName}}});
  }
  auto res = r->CommitTables({e});
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status().message().find("operation too large to sync"), std::string::npos);
  // The size error comes from the append, after the manifest was encoded and imported, and still
  // no row may appear in ops.
  EXPECT_EQ(Ops(), 0);
}

}  // namespace
}  // namespace vexil::repo
