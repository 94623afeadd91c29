// Applying operations: the last-writer-wins rule, tombstones, txn and store-share.
#include <algorithm>

#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using testing::Author;
using testing::DumpCatalog;
using testing::Hex64;
using testing::MustInit;
using testing::QueryInt;
using testing::TempDir;

// Ingests the operations, one call per operation, in the given order, into a fresh library and
// returns its catalog dump.
class Fixture : public ::testing::Test {
 protected:
  // Each library gets its own directory, and dirs_ keeps it until the fixture is destroyed, after
  // the repos local to the test body are gone. The unique_ptr keeps a TempDir at a fixed address
  // while the vector grows.
  std::unique_ptr<Repo> Fresh() {
    dirs_.push_back(std::make_unique<TempDir>());
    return MustInit(dirs_.back()->path());
  }
  // Failures are reported with EXPECT because ASSERT needs a function that returns void. Passing
  // one operation per call makes the vector's order the arrival order.
  std::string DumpAfter(const std::vector<ops::Op>& order) {
    auto r = Fresh();
    for (const auto& op : order) {
      auto res = r->IngestOps({op});
      EXPECT_TRUE(res.Err.ok()) << res.Err.message();
      EXPECT_EQ(res.Rejected, 0);
    }
    return DumpCatalog(*r);
  }
  // The dump is the same for every permutation of ops; returns it.
  std::string SameInEveryOrder(std::vector<ops::Op> list) {
    // next_permutation stops at the last ordering, so only a sorted start visits them all. The
    // pair (NodeID, Seq) must differ between the operations, or some orders would count as equal
    // and be skipped.
    std::sort(list.begin(), list.end(), [](const ops::Op& a, const ops::Op& b) {
      return std::tie(a.NodeID, a.Seq) < std::tie(b.NodeID, b.Seq);
    });
    std::string first;
    bool have = false;
    // Each round builds a fresh library, so n operations cost n! of them: 6 for three operations,
    // 24 for four. Keep the lists short.
    do {
      std::string d = DumpAfter(list);
      if (!have) {
        first = d;
        have = true;
      } else {
        EXPECT_EQ(d, first);
      }
    } while (std::next_permutation(list.begin(), list.end(), [](const ops::Op& a, const ops::Op& b) {
      // This must be the same ordering as in the sort above, or the loop could end before it has
      // tried all permutations.
      return std::tie(a.NodeID, a.Seq) < std::tie(b.NodeID, b.Seq);
    }));
    return first;
  }

  Author x{'x'}, y{'y'};
  std::vector<std::unique_ptr<TempDir>> dirs_;
};

// Builds a file_add body without a piece layer; tests that need one set layer_b64 themselves.
// Length and piece length are fixed, so additions of one hash differ only in name.
Json FileAdd(const std::string& hash, const std::string& name) {
  return Json{{"hash", hash}, {"name", name}, {"length", 5}, {"piece_length", 1048576}, {"mime", "text/plain"}};
}

TEST_F(Fixture, EqualTimestampsGreaterNodeWins) {
  // The letters given to the authors do not show which id is greater, so the roles are picked at
  // run time. With both timestamps at 100, the id alone decides the row.
  const Author& big = x.id() > y.id() ? x : y;
  const Author& small = x.id() > y.id() ? y : x;
  auto a = big.Make(1, 100, "meta_set", Json{{"hash", "h"}, {"key", "k"}, {"value", "big"}});
  auto b = small.Make(1, 100, "meta_set", Json{{"hash", "h"}, {"key", "k"}, {"value", "small"}});
  std::string dump = SameInEveryOrder({a, b});
  EXPECT_NE(dump.find("'big'"), std::string::npos) << dump;
}

TEST_F(Fixture, TagTombstoneAndRevival) {
  auto add1 = x.Make(1, 100, "tag_add", Json{{"hash", "h"}, {"tag", "t"}});
  auto rm = y.Make(1, 200, "tag_rm", Json{{"hash", "h"}, {"tag", "t"}});
  auto add2 = x.Make(2, 300, "tag_add", Json{{"hash", "h"}, {"tag", "t"}});
  {
    auto r = Fresh();
    ASSERT_TRUE(r->IngestOps({rm}).Err.ok());
    ASSERT_TRUE(r->IngestOps({add1}).Err.ok());  // older: loses to the tombstone
    EXPECT_TRUE(r->GetTags("h").empty());
    // The row must exist with its deleted flag set: an absent row would also give an empty tag
    // list, but would have nothing to hold off the older addition.
    EXPECT_EQ(QueryInt(*r, "SELECT deleted FROM tags"), 1);
    ASSERT_TRUE(r->IngestOps({add2}).Err.ok());  // newer: revives
    EXPECT_EQ(r->GetTags("h"), (std::vector<std::string>{"t"}));
  }
  // Only the equality of the six dumps matters here, so the returned dump is dropped.
  SameInEveryOrder({add1, rm, add2});
}

TEST_F(Fixture, RemovalsOfMissingRowsLeaveTombstones) {
  auto adds = std::vector<ops::Op>{
      x.Make(1, 10, "meta_set", Json{{"hash", "h"}, {"key", "k"}, {"value", 1}}),
      x.Make(2, 11, "rel_add", Json{{"from", "a"}, {"to", "b"}, {"rel", "cites"}}),
      x.Make(3, 12, "tag_add", Json{{"hash", "h"}, {"tag", "t"}}),
  };
  // Each removal is newer than its addition (50 against 10, 51 against 11, 52 against 12) but is
  // ingested first, when there is no row to mark. It has to insert a row that is already deleted.
  auto rms = std::vector<ops::Op>{
      y.Make(1, 50, "meta_del", Json{{"hash", "h"}, {"key", "k"}}),
      y.Make(2, 51, "rel_rm", Json{{"from", "a"}, {"to", "b"}, {"rel", "cites"}}),
      y.Make(3, 52, "tag_rm", Json{{"hash", "h"}, {"tag", "t"}}),
  };
  auto r = Fresh();
  ASSERT_TRUE(r->IngestOps(rms).Err.ok());
  ASSERT_TRUE(r->IngestOps(adds).Err.ok());
  EXPECT_TRUE(r->GetMeta("h").empty());
  EXPECT_TRUE(r->GetTags("h").empty());
  EXPECT_TRUE(r->RelationsOf("a").first.empty());
  // This meta_del carries no value, so its row holds NULL. The late meta_set loses and must not
  // fill in its value 1 either.
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM meta WHERE deleted = 1 AND value IS NULL"), 1);
}

// A file_rm that arrives before its file_add: the removal is kept, the older addition cannot revive
// the file, and both arrival orders give the same catalog.
TEST_F(Fixture, FileRemovalBeforeItsAddition) {
  const std::string h = Hex64('c');
  auto add = x.Make(1, 100, "file_add", FileAdd(h, "a.txt"));
  auto rm = y.Make(1, 200, "file_rm", Json{{"hash", h}});
  auto r = Fresh();
  ASSERT_TRUE(r->IngestOps({rm}).Err.ok());
  // Before any addition the tombstone is not a file anywhere.
  EXPECT_EQ(r->ListFilesAny()->size(), 0u);
  // A full hash and a shortened one fail with different messages, so both lookups are checked
  // against the nameless tombstone.
  EXPECT_EQ(r->ResolveRef(h).status().message(), "no file with hash " + h);
  EXPECT_EQ(r->ResolveRef(h.substr(0, 8)).status().message(), "no file matching \"" + h.substr(0, 8) + "\"");
  EXPECT_EQ(r->FileRecord(h).status().message(), "unknown file " + h);
  // RenameFile reads the row through FileRecord, whose query skips rows with a NULL name, so it
  // fails before it can append a file_add that would revive the file.
  EXPECT_FALSE(r->RenameFile(h, "b.txt").ok());
  EXPECT_TRUE(r->Versions(h).empty());
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM fts"), 0);

  ASSERT_TRUE(r->IngestOps({add}).Err.ok());
  EXPECT_EQ(r->ListFiles(true)->size(), 0u);
  EXPECT_EQ(r->ListFilesNamed("a.txt")->size(), 0u);
  EXPECT_EQ(r->Search("a.txt", "", true, 10)->size(), 0u);
  auto rec = r->FileRecord(h);
  ASSERT_TRUE(rec.ok());
  // FileRecord filters on the name and not on the deleted flag. Once the losing addition has
  // supplied a name, the removed file is found: its name comes from the operation at 100, its
  // timestamp from the removal at 200.
  EXPECT_TRUE(rec->Deleted);
  EXPECT_EQ(rec->Name, "a.txt");
  EXPECT_EQ(rec->Ts, 200);

  EXPECT_EQ(DumpCatalog(*r), DumpAfter({add, rm}));

  // A newer addition does revive it.
  auto again = x.Make(2, 300, "file_add", FileAdd(h, "b.txt"));
  ASSERT_TRUE(r->IngestOps({again}).Err.ok());
  ASSERT_EQ(r->ListFiles(false)->size(), 1u);
  EXPECT_EQ(r->ListFiles(false)->at(0).Name, "b.txt");
}

// A removed version shows the name of its greatest addition, whatever came first.
TEST_F(Fixture, TombstoneDescriptionIsOrderIndependent) {
  const std::string h = Hex64('d');
  // The additions are at 100, 200 and 300, so the name must come from the one at 300. Author y's
  // sequence numbers run against its timestamps, which shows that the timestamp decides and not
  // the sequence.
  std::string dump = SameInEveryOrder({
      x.Make(1, 100, "file_add", FileAdd(h, "first.txt")),
      y.Make(1, 300, "file_add", FileAdd(h, "second.txt")),
      x.Make(2, 500, "file_rm", Json{{"hash", h}}),
      y.Make(2, 200, "file_add", FileAdd(h, "middle.txt")),
  });
  EXPECT_NE(dump.find("'second.txt'"), std::string::npos) << dump;
  // 500 is the removal's timestamp: the row keeps the removal's version even though its name comes
  // from an addition.
  EXPECT_NE(dump.find("|1|500|"), std::string::npos) << dump;
}

TEST_F(Fixture, LosingAdditionStillRecordsLayerAndHolder) {
  const std::string h = Hex64('e');
  auto r = Fresh();
  ASSERT_TRUE(r->IngestOps({y.Make(1, 900, "file_rm", Json{{"hash", h}})}).Err.ok());
  Json body = FileAdd(h, "big.bin");
  body["layer_b64"] = base::Base64Encode(std::string(64, '\x07'));
  // At 100 this addition loses the file row to the removal at 900, yet its layer and its author as
  // holder are recorded. The holder's timestamp is the addition's own 100, not the row's 900.
  ASSERT_TRUE(r->IngestOps({x.Make(1, 100, "file_add", body)}).Err.ok());
  auto layer = r->PieceLayer(h);
  ASSERT_TRUE(layer.ok());
  EXPECT_EQ(*layer, std::string(64, '\x07'));
  auto holders = r->BlobHolders(h);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].NodeID, x.id());
  EXPECT_EQ(holders[0].Ts, 100);

  // The first layer stored stays; a layer that is not Base64 stores nothing.
  body["layer_b64"] = base::Base64Encode(std::string(64, '\x09'));
  // At 1000 this addition is newer than the removal and the first addition, so keeping the old
  // layer is not a matter of losing by timestamp.
  ASSERT_TRUE(r->IngestOps({x.Make(2, 1000, "file_add", body)}).Err.ok());
  EXPECT_EQ(*r->PieceLayer(h), std::string(64, '\x07'));
  Json bad = FileAdd(Hex64('f'), "x");
  bad["layer_b64"] = "***";
  // The ingest itself must succeed: a bad layer costs only the layer, not the operation.
  ASSERT_TRUE(r->IngestOps({x.Make(3, 1001, "file_add", bad)}).Err.ok());
  EXPECT_FALSE(r->PieceLayer(Hex64('f')).ok());
}

TEST_F(Fixture, OwnAdditionRecordsNoHolder) {
  TempDir d;
  auto r = MustInit(d.path());
  // AddFile appends to the log itself instead of going through IngestOps. The content must not be
  // empty, since ImportFile refuses empty files.
  auto h = r->AddFile(testing::WriteTemp(d, "a.txt", "abc"), {}, {});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM peer_blobs"), 0);
}

TEST_F(Fixture, MetaValueForms) {
  struct Case {
    Json value;
    // quote() keeps SQL types apart: text 3 reads as '3' with quotes, an integer would read as 3,
    // and a real NULL differs from the text 'NULL'.
    std::string stored;  // quote() of the column
  };
  // Numbers are stored as text, with 3.0 losing its fraction and 1e21 keeping an exponent. Objects
  // are stored without spaces and with sorted keys at each level, so "a" comes before "b" although
  // the input has them reversed.
  std::vector<Case> cases = {
      {Json(3), "'3'"},
      {Json(3.0), "'3'"},
      {Json(1.5), "'1.5'"},
      {Json(1e21), "'1e+21'"},
      {Json(0.000001), "'0.000001'"},
      {Json("text"), "'text'"},
      {Json(true), "'true'"},
      {Json(nullptr), "NULL"},
      {Json::parse(R"({"b": [1, {"d": 2, "c": null}], "a": "x"})"), R"('{"a":"x","b":[1,{"c":null,"d":2}]}')"},
  };
  auto r = Fresh();
  int64_t seq = 0;
  for (const auto& c : cases) {
    ++seq;
    // The counter serves as sequence, timestamp and key suffix, so each case writes a row of its
    // own and none competes with an earlier one.
    ASSERT_TRUE(r->IngestOps({x.Make(seq, seq, "meta_set", Json{{"hash", "h"}, {"key", "k" + std::to_string(seq)}, {"value", c.value}})}).Err.ok());
    auto lease = r->DB().Acquire();
    auto st = (*lease)->Query("SELECT quote(value) FROM meta WHERE key = ?", "k" + std::to_string(seq));
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(0), c.stored) << c.value.dump();
  }
  // A meta_set without a value stores NULL; a meta_del keeps the value it carries.
  ++seq;
  ASSERT_TRUE(r->IngestOps({x.Make(seq, seq, "meta_set", Json{{"hash", "h"}, {"key", "none"}})}).Err.ok());
  ++seq;
  ASSERT_TRUE(r->IngestOps({x.Make(seq, seq, "meta_del", Json{{"hash", "h"}, {"key", "gone"}, {"value", 7}})}).Err.ok());
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM meta WHERE key = 'none' AND value IS NULL AND deleted = 0"), 1);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM meta WHERE key = 'gone' AND value = '7' AND deleted = 1"), 1);
}

TEST_F(Fixture, TxnAppliesAllowedSubOperationsUnderOneTimestamp) {
  // Of these eight entries only the first meta_set and the tag_add for "kept" may show.
  // Sub-operations share the timestamp and author of the txn, so a second one on the same row
  // cannot win; store-share, a nested txn and malformed entries are skipped without failing the
  // rest.
  Json ops = Json::array();
  ops.push_back(Json{{"type", "meta_set"}, {"body", Json{{"hash", "h"}, {"key", "k"}, {"value", "first"}}}});
  ops.push_back(Json{{"type", "meta_set"}, {"body", Json{{"hash", "h"}, {"key", "k"}, {"value", "second"}}}});
  ops.push_back(Json{{"type", "store-share"}, {"body", Json{{"root", "s3://x"}, {"by", "n"}}}});
  ops.push_back(Json{{"type", "txn"}, {"body", Json{{"ops", Json::array({Json{{"type", "tag_add"}, {"body", Json{{"hash", "h"}, {"tag", "nested"}}}}})}}}});
  ops.push_back(Json("not an object"));
  ops.push_back(Json{{"type", "tag_add"}, {"body", "not an object"}});
  ops.push_back(Json{{"type", "tag_add"}, {"body", Json{{"hash", "h"}, {"tag", "kept"}}}});
  ops.push_back(Json{{"type", "tag_rm"}, {"body", Json{{"hash", "h"}, {"tag", "kept"}}}});  // same row: loses
  auto r = Fresh();
  ASSERT_TRUE(r->IngestOps({x.Make(1, 77, "txn", Json{{"ops", ops}})}).Err.ok());
  EXPECT_EQ(r->GetMeta("h"), (std::map<std::string, std::string>{{"k", "first"}}));
  EXPECT_EQ(r->GetTags("h"), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM shared_stores"), 0);
  // The sub-operations carry no timestamp, so 77 can only come from the enclosing txn. A count of
  // one also shows that the nested tag left no row.
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM tags WHERE ts = 77"), 1);
}

TEST_F(Fixture, BodiesThatChangeNothing) {
  auto r = Fresh();
  ops::Op notObject = x.Make(1, 1, "tag_add", Json::array({1, 2}));
  ops::Op garbage = x.Make(2, 2, "tag_add", Json::object());
  garbage.Body = "{not json";
  // The body was replaced after Make, so it is signed again; otherwise the operation could be
  // rejected for its signature and the unreadable body would never be reached.
  ops::Sign(garbage, std::string(32, 'x'));
  ops::Op unknown = x.Make(3, 3, "future_kind", Json{{"hash", "h"}});
  auto res = r->IngestOps({notObject, garbage, unknown});
  // Added counts operations taken in, whether or not they change the catalog, so the unknown kind
  // counts too.
  EXPECT_EQ(res.Added, 3);
  EXPECT_EQ(res.Rejected, 0);
  EXPECT_EQ(DumpCatalog(*r), "");
  // Fields of the wrong type count as empty or zero.
  ASSERT_TRUE(r->IngestOps({x.Make(4, 4, "file_add", Json{{"hash", Hex64('a')}, {"name", 5}, {"length", "x"}, {"piece_length", 2.9}})}).Err.ok());
  // The name 5 becomes empty, the length "x" becomes 0, and 2.9 is cut to 2, not rounded to 3.
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM files WHERE name = '' AND length = 0 AND piece_length = 2"), 1);
}

TEST_F(Fixture, StoreShareIsAppliedInArrivalOrder) {
  auto r = Fresh();
  ASSERT_TRUE(r->IngestOps({x.Make(1, 50, "store-share", Json{{"root", "s3://b/p"}, {"by", "laptop"}})}).Err.ok());
  // This has an older timestamp than the share before it (10 against 50) but arrives later, so it
  // replaces the name and moves the row's timestamp back to 10.
  ASSERT_TRUE(r->IngestOps({x.Make(2, 10, "store-share", Json{{"root", "s3://b/p"}, {"by", "renamed"}})}).Err.ok());
  ASSERT_TRUE(r->IngestOps({y.Make(1, 5, "store-share", Json{{"root", "s3://b/p"}, {"by", "desk"}})}).Err.ok());
  ASSERT_TRUE(r->IngestOps({y.Make(2, 6, "store-share", Json{{"root", ""}, {"by", "x"}})}).Err.ok());
  // Rows are kept per root and author: x's two shares make one row, y's share of the same root
  // makes another, and the empty root adds none.
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM shared_stores"), 2);
  EXPECT_EQ(QueryInt(*r, "SELECT ts FROM shared_stores WHERE by_name = 'renamed'"), 10);
  // Even at timestamp 1 the deletion takes effect, because it arrives last. It removes only x's
  // row, so y's share of the same root remains.
  ASSERT_TRUE(r->IngestOps({x.Make(3, 1, "store-share", Json{{"root", "s3://b/p"}, {"deleted", true}})}).Err.ok());
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM shared_stores"), 1);
}

TEST_F(Fixture, ApplyingTheSameVersionTwiceChangesNothing) {
  // Two operations with the same (ts, origin) cannot both win one row.
  auto r = Fresh();
  ASSERT_TRUE(r->IngestOps({x.Make(1, 10, "meta_set", Json{{"hash", "h"}, {"key", "k"}, {"value", "a"}})}).Err.ok());
  // The higher sequence number does not break the tie, so the value applied first, "a", stays.
  ASSERT_TRUE(r->IngestOps({x.Make(2, 10, "meta_set", Json{{"hash", "h"}, {"key", "k"}, {"value", "b"}})}).Err.ok());
  EXPECT_EQ(r->GetMeta("h").at("k"), "a");
  const std::string before = DumpCatalog(*r);
  // The whole dump is compared, so replaying the log must neither let "b" win nor alter any other
  // row.
  ASSERT_TRUE(r->ReplayOps().ok());
  EXPECT_EQ(DumpCatalog(*r), before);
}

}  // namespace
}  // namespace vexil::repo
