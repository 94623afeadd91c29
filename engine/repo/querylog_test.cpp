// The query log, store roots and shared roots; the batched application of transactions.
#include <map>

#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using testing::Author;
using testing::MustInit;
using testing::TempDir;

// ID, participants, error and origin keep their defaults; a start time of 0 makes LogQuery fill in
// the current time.
QueryRecord Rec(int64_t started, double secs, std::string sql, int64_t rows, bool scattered = false) {
  QueryRecord r;
  r.Started = started;
  r.Secs = secs;
  r.SQL = std::move(sql);
  r.Rows = rows;
  r.Scattered = scattered;
  return r;
}

// A library whose environment is a map the test sets.
struct EnvLib {
  TempDir dir;
  std::map<std::string, std::string> env;
  // Declared last so that it is destroyed first, while the directory and the map its lookup reads
  // still exist.
  std::unique_ptr<Repo> r;
  EnvLib() {
    Options o;
    // The lookup holds a pointer to this object, so an EnvLib must stay where it was built.
    // Reading the map at call time lets a test change a setting on an open library.
    o.env = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      // Unset in the map means unset for the library; the environment of the test process has no
      // influence on these settings.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    r = MustInit(dir.Sub("lib"), o);
  }
};

TEST(QueryLog, KeepSettingTable) {
  EnvLib lib;
  // Only "0" and " 7 " are accepted as written, the second after trimming. The empty text, the
  // negative number, the word and the number too large for 64 bits all give the default.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 2000}, {"0", 0}, {" 7 ", 7}, {"-5", 2000}, {"abc", 2000}, {"99999999999999999999", 2000}};
  for (const auto& [v, want] : cases) {
    lib.env["VEXIL_QUERYLOG_KEEP"] = v;
    EXPECT_EQ(lib.r->QueryLogKeep(), want) << v;
  }
  // With nothing to keep, LogQuery returns before the insert, so the table stays empty instead of
  // being filled and then trimmed.
  lib.env["VEXIL_QUERYLOG_KEEP"] = "0";
  lib.r->LogQuery(Rec(0, 0.1, "select 1", 1));
  EXPECT_EQ(testing::QueryInt(*lib.r, "SELECT COUNT(*) FROM query_log"), 0);
}

TEST(QueryLog, CutsTextByBytesAndTrims) {
  EnvLib lib;
  struct Case {
    const char* chars;
    std::string sql;
    std::string want;
  };
  // The first two rows sit on both sides of the limit: 11 bytes are cut to 10 and marked, exactly
  // 10 stay as they are. A limit of 0 is not accepted, so 4001 characters are cut at the default
  // of 4000. In the last two rows each accented letter takes two bytes: a limit of 2 keeps one
  // whole letter, and 3 also keeps the first byte of the next.
  const Case cases[] = {
      {"10", "select 1234", "select 123\u2026"},
      {"10", "select 123", "select 123"},
      {"0", std::string(4001, 'x'), std::string(4000, 'x') + "\u2026"},
      // The cut may fall inside a character; every encoding of the text stays valid UTF-8.
      {"2", "\u00e9\u00e9", "\u00e9\u2026"},
      {"3", "\u00e9\u00e9", "\u00e9\xc3\u2026"},
  };
  for (const auto& c : cases) {
    lib.env["VEXIL_QUERYLOG_SQL_CHARS"] = c.chars;
    lib.r->LogQuery(Rec(0, 0.1, c.sql, 1));
    // The log is shared by all cases, but the newest row comes first, so a limit of 1 returns the
    // one just written.
    auto got = lib.r->Queries(1);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].SQL, c.want) << c.chars;
    auto enc = base::EncodeJson(ToJson((*got)[0]));
    ASSERT_TRUE(enc.ok());
    // The stored text may end in half a character, but ToJson replaces the stray byte, so a second
    // pass over the encoded text must change nothing.
    EXPECT_EQ(base::ValidUtf8(*enc), *enc);
  }
  // Both settings go back to their defaults, so the loop below runs against a limit of 2000 rows.
  lib.env.clear();
  // One row more than is kept, on top of the rows from the cases above; the trim after each insert
  // leaves exactly the newest 2000. The equal start times show that order and trimming follow the
  // id.
  for (int i = 0; i < 2001; ++i) lib.r->LogQuery(Rec(5, 0, "q" + std::to_string(i), i));
  EXPECT_EQ(testing::QueryInt(*lib.r, "SELECT COUNT(*) FROM query_log"), 2000);
  // One value below and one above the accepted range; both must give 200 rows, starting with the
  // last one logged.
  for (int limit : {0, 6000}) {
    auto got = lib.r->Queries(limit);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 200u);
    EXPECT_EQ((*got)[0].SQL, "q2000");
  }
}

TEST(QueryLog, RecordsReadBackWithTheirJson) {
  EnvLib lib;
  QueryRecord plain = Rec(0, 1.5, "select 2", 3);
  plain.Origin = "ui";
  lib.r->LogQuery(plain);
  QueryRecord scattered = Rec(1234, 2.25, "select 3", 4, true);
  // The first part has no error, the second no input rows and no basis, so both kinds of left-out
  // keys go through storage and back.
  scattered.Participants = {{"n1", 2, 0.5, "", 10, "owner"}, {"n2", 1, 0.25, "boom", 0, ""}};
  scattered.Err = "failed";
  lib.r->LogQuery(scattered);
  auto got = lib.r->Queries(10);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  QueryRecord want = scattered;
  // The database assigns the id, so it is copied before the whole records are compared.
  want.ID = (*got)[0].ID;
  EXPECT_EQ((*got)[0], want);
  EXPECT_GT((*got)[1].Started, 0);  // 0 became now
  EXPECT_EQ(ToJson((*got)[1]).contains("participants"), false);
  EXPECT_EQ(ToJson((*got)[1]).contains("err"), false);
  // The oldest row is the plain one: without participants the column holds an empty text, not
  // "[]".
  EXPECT_EQ(testing::DumpRows(*lib.r, "SELECT participants FROM query_log ORDER BY id LIMIT 1"), "|\n");
  // The second part had 0 input rows and an empty basis, so neither key appears.
  EXPECT_EQ(base::CanonicalJson(ToJson((*got)[0].Participants[1])),
            R"({"err":"boom","members":1,"name":"n2","secs":0.25})");
}

TEST(StoreRoots, AddShareRemoveAndPublish) {
  TempDir d;
  auto a = MustInit(d.Sub("a"));
  ASSERT_TRUE(a->AddStoreRoot("s3://b/p").ok());
  ASSERT_TRUE(a->SetStoreShared("s3://b/p", true).ok());
  auto first = a->StoreRoots();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(a->AddStoreRoot("s3://b/p").ok());  // kept as it was
  // Compares whole records, so the second add must have left both the time and the shared flag
  // alone.
  EXPECT_EQ(*a->StoreRoots(), *first);
  EXPECT_TRUE((*first)[0].Shared);
  // Changing or removing a root that was never added succeeds and does nothing.
  ASSERT_TRUE(a->SetStoreShared("/nowhere", true).ok());
  ASSERT_TRUE(a->RemoveStoreRoot("/nowhere").ok());

  ASSERT_TRUE(a->PublishStoreShare("s3://b/p", "alpha", true).ok());
  // Withdrawing a root that was never shared still writes its operation, but leaves no row in
  // shared_stores, which is why the count below is 1.
  ASSERT_TRUE(a->PublishStoreShare("/data", "alpha", false).ok());
  EXPECT_EQ(testing::DumpRows(*a, "SELECT type, body FROM ops ORDER BY seq"),
            "store-share|{\"by\":\"alpha\",\"root\":\"s3://b/p\"}|\n"
            "store-share|{\"by\":\"alpha\",\"deleted\":true,\"root\":\"/data\"}|\n");
  // Applied here too, but never listed to this node itself.
  EXPECT_EQ(testing::QueryInt(*a, "SELECT COUNT(*) FROM shared_stores"), 1);
  EXPECT_TRUE(a->SharedStores(a->Config().NodeID)->empty());
  // Any other id lets this node's row through, which shows that the empty list above comes from
  // the filter and not from a missing row.
  auto others = a->SharedStores("someone-else");
  ASSERT_TRUE(others.ok());
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ((*others)[0].ByName, "alpha");
  EXPECT_EQ((*others)[0].ByNode, a->Config().NodeID);
}

// A node that starts from a snapshot learns the roots shared before it, and keeps them when the
// catalog is rebuilt from the snapshot and the log.
TEST(StoreRoots, SharesReachANodeStartedFromASnapshot) {
  TempDir d;
  auto a = MustInit(d.Sub("a"));
  auto b = MustInit(d.Sub("b"));
  ASSERT_TRUE(a->PublishStoreShare("s3://bucket/lake", "alpha", true).ok());
  // Shared and then withdrawn before the snapshot, so only the first root may appear in it.
  ASSERT_TRUE(a->PublishStoreShare("/gone", "alpha", true).ok());
  ASSERT_TRUE(a->PublishStoreShare("/gone", "alpha", false).ok());
  auto gz = a->Snapshot();
  ASSERT_TRUE(gz.ok());
  auto doc = DecodeSnapshot(*gz);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->shared_stores.size(), 1u);
  ASSERT_TRUE(b->ApplySnapshot(*gz).ok());
  // The first pass checks the state right after the snapshot is applied, the second the state
  // after ReplayOps has rebuilt the catalog. The last replay is only checked for success.
  for (int pass = 0; pass < 2; ++pass) {
    auto got = b->SharedStores(b->Config().NodeID);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Root, "s3://bucket/lake");
    EXPECT_EQ((*got)[0].ByNode, a->Config().NodeID);
    EXPECT_EQ((*got)[0].ByName, "alpha");
    ASSERT_TRUE(b->ReplayOps().ok());
  }
  // A library with no shared roots writes no such key, so older readers see the same document.
  EXPECT_EQ(EncodeSnapshot(Snapshot{}).find("shared_stores"), std::string::npos);
}

// ---- Batched transactions -----------------------------------------------------------------

Options Batching(bool on) {
  Options o;
  o.txn_batch = on;
  return o;
}

// The form of one entry in the "ops" list of a txn operation.
Json Sub(const char* type, Json body) { return Json{{"type", type}, {"body", std::move(body)}}; }

// Ingests the same operations into a batching and a sequential library and returns both dumps
// (catalog, piece layers, holdings).
std::pair<std::string, std::string> Both(const TempDir& d, const std::vector<ops::Op>& ops,
                                         const std::string& tag) {
  std::string out[2];
  // Index 0 is the sequential library and 1 the batching one; the tag plus this index gives each
  // its own directory.
  for (int on = 0; on < 2; ++on) {
    auto r = MustInit(d.Sub(tag + std::to_string(on)), Batching(on == 1));
    auto res = r->IngestOps(ops);
    // This function returns a value, so it cannot use the ASSERT macros; a failed ingest is
    // reported and the dumps are still compared by the caller.
    EXPECT_TRUE(res.Err.ok()) << res.Err.message();
    // The added queries have a fixed order, so two libraries with the same rows give the same
    // text.
    out[on] = testing::DumpCatalog(*r) +
              testing::DumpRows(*r, "SELECT hash, hex(layer) FROM piece_layers ORDER BY hash") +
              testing::DumpRows(*r, "SELECT node_id, hash FROM peer_blobs ORDER BY hash, node_id");
  }
  return {out[0], out[1]};
}

TEST(BatchedTxn, SameCatalogAsOneByOneInTheEdgeCases) {
  TempDir d;
  Author a('a'), b('b');
  const std::string h1 = testing::Hex64('1'), h2 = testing::Hex64('2');
  struct Case {
    const char* what;
    std::vector<ops::Op> ops;
  };
  Json many = Json::array();
  // The same hash with 450 different tags, so that no entry repeats the key of another and all of
  // them have to be stored.
  for (int i = 0; i < 450; ++i) many.push_back(Sub("tag_add", Json{{"hash", h1}, {"tag", "t" + std::to_string(i)}}));
  // Each case is a list of operations whose result must not depend on batching or on arrival
  // order. The second argument of Make is the timestamp the case names speak of: a removal at 50
  // is newer than additions at 10 and 20, and two operations at 10 are decided by origin. The last
  // case also carries an unknown type and a bare number, which both paths must treat alike.
  const Case cases[] = {
      {"repeated keys: the first counts",
       {a.Make(1, 10, "txn", Json{{"ops", Json::array({
                                 Sub("meta_set", Json{{"hash", h1}, {"key", "k"}, {"value", "first"}}),
                                 Sub("meta_set", Json{{"hash", h1}, {"key", "k"}, {"value", "second"}}),
                                 Sub("tag_add", Json{{"hash", h1}, {"tag", "x"}}),
                                 Sub("tag_rm", Json{{"hash", h1}, {"tag", "x"}}),
                                 Sub("rel_add", Json{{"from", h1}, {"to", h2}, {"rel", "r"}}),
                                 Sub("rel_rm", Json{{"from", h1}, {"to", h2}, {"rel", "r"}})})}})}},
      {"a layer on the second file_add; length as text",
       {a.Make(1, 10, "txn", Json{{"ops", Json::array({
                                 Sub("file_add", Json{{"hash", h1}, {"name", "a"}, {"length", "12"}}),
                                 Sub("file_add", Json{{"hash", h1}, {"name", "b"}, {"layer_b64", "bGF5ZXI="}}),
                                 Sub("file_add", Json{{"hash", h2}, {"name", "c"}, {"length", 3.9}})})}})}},
      {"an older addition after a tombstone still names the removed file",
       {b.Make(1, 50, "file_rm", Json{{"hash", h1}}),
        a.Make(1, 10, "txn", Json{{"ops", Json::array({
                                 Sub("file_add", Json{{"hash", h1}, {"name", "old"}, {"length", 5}})})}}),
        a.Make(2, 20, "txn", Json{{"ops", Json::array({
                                 Sub("file_add", Json{{"hash", h1}, {"name", "newer"}, {"length", 6}})})}})}},
      {"a newer stored row wins; the layer and the holding are still recorded",
       {b.Make(1, 50, "file_add", Json{{"hash", h1}, {"name", "kept"}}),
        a.Make(1, 10, "txn", Json{{"ops", Json::array({
                                 Sub("file_add", Json{{"hash", h1}, {"name", "lost"}, {"layer_b64", "bGF5ZXI="}})})}})}},
      {"equal timestamps: the greater origin wins",
       {a.Make(1, 10, "txn", Json{{"ops", Json::array({
                                 Sub("meta_set", Json{{"hash", h1}, {"key", "k"}, {"value", "from a"}})})}}),
        b.Make(1, 10, "txn", Json{{"ops", Json::array({
                                 Sub("meta_set", Json{{"hash", h1}, {"key", "k"}, {"value", "from b"}})})}})}},
      {"450 tags in chunks", {a.Make(1, 10, "txn", Json{{"ops", many}})}},
      {"a file_rm sends the whole txn the sequential way",
       {a.Make(1, 10, "txn", Json{{"ops", Json::array({
                                 Sub("file_add", Json{{"hash", h1}, {"name", "x"}}),
                                 Sub("file_rm", Json{{"hash", h2}}),
                                 Sub("bogus", Json::object()), Json(3)})}})}},
  };
  // Raised twice per case, giving c0, r1, c2, r3 and so on, so no two runs share a directory.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [seq, batch] = Both(d, c.ops, "c" + std::to_string(i++));
    EXPECT_EQ(batch, seq);
    // The same operations arriving last to first. Both results are compared with the forward
    // sequential dump, so a winner picked by arrival instead of by timestamp and origin would show
    // up. Cases with a single operation simply run again.
    std::vector<ops::Op> rev(c.ops.rbegin(), c.ops.rend());
    auto [seq2, batch2] = Both(d, rev, "r" + std::to_string(i++));
    EXPECT_EQ(batch2, seq);
    EXPECT_EQ(seq2, seq);
  }
}

// A stored row from a snapshot may carry no origin; an operation at the same time with any
// origin then wins, on both paths.
TEST(BatchedTxn, NullOriginComparesAsEmpty) {
  TempDir d;
  Author a('a');
  const std::string h1 = testing::Hex64('1');
  std::string dumps[2];
  for (int on = 0; on < 2; ++on) {
    auto r = MustInit(d.Sub("l" + std::to_string(on)), Batching(on == 1));
    {
      // The row is written directly into the table, because it has to have no origin. The block
      // ends the lease before the operations are ingested.
      auto lease = r->DB().Acquire();
      ASSERT_TRUE(lease.ok());
      ASSERT_TRUE((*lease)->Exec("INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES (?, 'x', 1, 10, NULL)", h1).ok());
    }
    // Has the same timestamp, 10, as the stored tombstone, so only the comparison of origins can
    // decide.
    auto res = r->IngestOps({a.Make(1, 10, "txn", Json{{"ops", Json::array({Sub("tag_add", Json{{"hash", h1}, {"tag", "x"}})})}})});
    ASSERT_TRUE(res.Err.ok());
    dumps[on] = testing::DumpCatalog(*r);
  }
  EXPECT_EQ(dumps[1], dumps[0]);
  // Equal dumps alone would also pass if both paths kept the tombstone. The 0 after the tag is the
  // deleted flag, so this shows that the addition won.
  EXPECT_NE(dumps[0].find("|x|0|10|"), std::string::npos) << dumps[0];
}

}  // namespace
}  // namespace vexil::repo
