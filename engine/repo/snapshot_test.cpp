/*
 * Exercises a snapshot from end to end: taken from one library, installed in an empty one, rebuilt
 * from together with later operations, and refused when malformed or when the target already has a
 * history. The fixture fills a_ with a mix of catalog records and leaves b_ empty, so most of its
 * checks compare b_ with a_ after the snapshot has crossed over. The tests outside the fixture pin
 * the exact JSON text or feed hand-written documents to a fresh library.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "base/encoding.h"
#include "repo/repo.h"
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using testing::Author;
using testing::DumpCatalog;
using testing::GzipText;
using testing::Hex64;
using testing::MustInit;
using testing::QueryInt;
using testing::TempDir;
using testing::WriteTemp;

// Window bits 15 + 16 select the largest window (32 KiB) and make zlib accept a gzip header only.
// The whole input is handed over at once, so the loop ends on the first code other than Z_OK.
// Input that is cut short ends it with an error code, and the Z_STREAM_END check below then fails.
// Decoding stops at the end of the first gzip member.
std::string GunzipText(const std::string& gz) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused: with 96 bytes left of 4096, the first 4000 are
    // appended.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// A library with a held file, a file described by an operation only, a tombstone, metadata, tags,
// a relation and a piece layer; and a remote author's operation.
class SnapshotTest : public ::testing::Test {
 protected:
  // The order of the operations matters: each test relies on the state they add up to, and b_ must
  // stay untouched so that it can still take a snapshot.
  void SetUp() override {
    a_ = MustInit(dir_.Sub("a"));
    b_ = MustInit(dir_.Sub("b"));
    ASSERT_TRUE(a_ && b_);
    auto h = a_->AddFile(WriteTemp(dir_, "held.txt", "the quick brown zebra"), {"animals"}, {{"k", "v"}});
    ASSERT_TRUE(h.ok()) << h.status().message();
    held_ = *h;
    // No blob is stored for this file, so a_ knows it from the operation alone. The layer bytes
    // come back as "LAYER" in the snapshot test.
    Append("file_add", {{"hash", Hex64('1')}, {"name", "remote.bin"}, {"length", 5}, {"piece_length", 16384},
                        {"mime", "application/octet-stream"}, {"layer_b64", base::Base64Encode("LAYER")}});
    // Added and then removed, so its tombstone keeps the name "gone.txt", unlike the bare one for
    // Hex64('3').
    Append("file_add", {{"hash", Hex64('2')}, {"name", "gone.txt"}, {"length", 1}});
    Append("file_rm", {{"hash", Hex64('2')}});
    Append("file_rm", {{"hash", Hex64('3')}});  // removal of an addition never seen here
    Append("meta_set", {{"hash", Hex64('1')}, {"key", "n"}, {"value", 3}});
    Append("meta_del", {{"hash", Hex64('1')}, {"key", "x"}});
    Append("rel_add", {{"from", held_}, {"to", Hex64('1')}, {"rel", "see-also"}});
    Author remote('r');
    auto res = a_->IngestOps({remote.Make(1, 5, "tag_add", {{"hash", Hex64('1')}, {"tag", "far"}})});
    ASSERT_TRUE(res.Err.ok());
    ASSERT_EQ(res.Added, 1);
    // Records another node as a holder of Hex64('1'). a_ has no blob for that file, so this peer
    // is the only holder the snapshot can name for it.
    ASSERT_TRUE(a_->StorePeerBlobs(Hex64('9'), {Hex64('1')}).ok());
  }
  // ASSERT_TRUE returns from this helper only. A failed append marks the test as failed, but the
  // caller carries on with its next line.
  void Append(const std::string& type, const Json& body) {
    auto op = a_->AppendOp(type, body);
    ASSERT_TRUE(op.ok()) << op.status().message();
  }

  TempDir dir_;
  std::unique_ptr<Repo> a_, b_;
  std::string held_;
};

// Installs a_'s snapshot in b_ and checks each part of the catalog that must travel, then that the
// same document cannot be applied twice.
TEST_F(SnapshotTest, EmptyLibraryStartsFromAPeersCatalog) {
  EXPECT_TRUE(b_->NeedsSnapshot());
  EXPECT_FALSE(a_->NeedsSnapshot());
  auto gz = a_->Snapshot();
  ASSERT_TRUE(gz.ok()) << gz.status().message();
  auto n = b_->ApplySnapshot(*gz);
  ASSERT_TRUE(n.ok()) << n.status().message();
  // The two live files are held_ and Hex64('1'); Hex64('2') and Hex64('3') are the tombstones.
  EXPECT_EQ(*n, 2);  // the tombstones travel but are not counted

  EXPECT_EQ(DumpCatalog(*b_), DumpCatalog(*a_));
  // The removal of a never-seen addition stays a bare tombstone, not a file with an empty name.
  auto all = b_->ListFiles(true);
  ASSERT_TRUE(all.ok());
  for (const auto& f : *all) EXPECT_NE(f.Hash, Hex64('3'));
  // The one row without a name is Hex64('3'). A count of 2 would mean that the name of the removed
  // Hex64('2') was lost on the way.
  EXPECT_EQ(QueryInt(*b_, "SELECT COUNT(*) FROM files WHERE name IS NULL"), 1);
  EXPECT_FALSE(b_->NeedsSnapshot());
  auto va = a_->Vector();
  auto vb = b_->Vector();
  ASSERT_TRUE(va.ok() && vb.ok());
  EXPECT_EQ(*vb, *va);
  // The operations themselves do not travel. The equal vectors above therefore have to come from
  // the snapshot's own vector, not from rows in the log.
  EXPECT_EQ(QueryInt(*b_, "SELECT COUNT(*) FROM ops"), 0);
  auto layer = b_->PieceLayer(Hex64('1'));
  ASSERT_TRUE(layer.ok());
  EXPECT_EQ(*layer, "LAYER");

  // Holders: a's recorded peer, a itself for the blob it holds; nobody for the other live file.
  auto holders = b_->BlobHolders(held_);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].NodeID, a_->Config().NodeID);
  auto far = b_->BlobHolders(Hex64('1'));
  // Collected into a set so that the check does not depend on the order in which holders are
  // returned.
  std::set<std::string> ids;
  for (const auto& h : far) ids.insert(h.NodeID);
  EXPECT_EQ(ids, (std::set<std::string>{Hex64('9')}));

  // The full-text index was refreshed for the installed files (names and tags: b holds no blob).
  auto found = b_->Search("anim", "", false, 10);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Hash, held_);

  // A second snapshot is refused: the library has a history now.
  auto again = b_->ApplySnapshot(*gz);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), "this library already has a history; a snapshot only starts an empty one");
}

// Checks that a rebuild starts from the stored snapshot and not from the log alone.
TEST_F(SnapshotTest, RebuildReinstallsTheStoredSnapshotThenTheLog) {
  auto gz = a_->Snapshot();
  ASSERT_TRUE(gz.ok());
  ASSERT_TRUE(b_->ApplySnapshot(*gz).ok());
  // Newer operations arrive through the log on top of the snapshot.
  Append("tag_add", {{"hash", held_}, {"tag", "later"}});
  Append("file_rm", {{"hash", Hex64('1')}});
  // Asking with b_'s vector gives back only the two operations appended since, which shows that
  // the vector taken from the snapshot works as a starting point for the log.
  auto missing = a_->OpsSince(*b_->Vector());
  ASSERT_TRUE(missing.ok());
  ASSERT_EQ(missing->size(), 2u);
  auto res = b_->IngestOps(*missing);
  ASSERT_TRUE(res.Err.ok());
  ASSERT_EQ(res.Added, 2);
  const std::string before = DumpCatalog(*b_);
  EXPECT_EQ(before, DumpCatalog(*a_));

  // b_'s log holds just those two operations. Replaying them over an empty catalog would lose
  // everything the snapshot brought, so an equal dump proves that it was installed again first.
  ASSERT_TRUE(b_->ReplayOps().ok());
  EXPECT_EQ(DumpCatalog(*b_), before);
}

// The live files are held_, Hex64('1'), Hex64('3') and Hex64('4'). Hex64('3') had only a tombstone
// until the addition here brings it to life.
TEST_F(SnapshotTest, ShapeCountsTheLibrary) {
  ASSERT_TRUE(a_->AppendOp("file_add", {{"hash", Hex64('3')}, {"name", "t.table"}, {"length", 7}}).ok());
  ASSERT_TRUE(a_->AppendOp("file_add", {{"hash", Hex64('4')}, {"name", "c.collection"}, {"length", 0}}).ok());
  auto s = a_->Shape();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Files, 4);
  // 21 is the length of the text in held.txt, 5 and 7 come from the operations, and the collection
  // adds 0. The removed Hex64('2') had length 1 and is left out, giving 33.
  EXPECT_EQ(s->Bytes, 21 + 5 + 7);
  EXPECT_EQ(s->Ops, QueryInt(*a_, "SELECT COUNT(*) FROM ops"));
  EXPECT_EQ(s->CatalogBytes, QueryInt(*a_, "SELECT SUM(LENGTH(body)) FROM ops"));
  EXPECT_EQ(s->Tables, 1);
  EXPECT_EQ(s->Collections, 1);
  auto empty = b_->Shape();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Shape{});
}

// Empty lists are written as null, not as [], and shared_stores does not appear at all. The
// comparison is exact, so a change of key order or spacing fails here.
TEST(SnapshotDoc, EmptyLibraryDocumentBytes) {
  TempDir d;
  auto r = MustInit(d.path());
  auto gz = r->Snapshot();
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(GunzipText(*gz),
            "{\"vector\":{},\"files\":null,\"meta\":null,\"tags\":null,\"relations\":null,"
            "\"piece_layers\":null,\"holders\":null}");
}

TEST(SnapshotDoc, RecordKeysInOrder) {
  Snapshot s;
  s.vector = {{"b", 2}, {"a", 1}};
  s.files = {snapFile{"h", "n<", "m", "o", 1, 2, 3, 0}};
  s.meta = {snapMeta{"h", "k", "o", std::nullopt, 1, 4}, snapMeta{"h", "k2", "o", "v", 0, 5}};
  s.tags = {snapTag{"h", "t", "o", 0, 6}};
  s.relations = {snapRel{"f", "t", "ty", "o", 1, 7}};
  s.piece_layers = {snapLayer{"h", "QUJD"}};
  s.holders = {snapHolder{"n", "h", 8}};
  EXPECT_EQ(EncodeSnapshot(s),
            "{\"vector\":{\"a\":1,\"b\":2},"
            "\"files\":[{\"Hash\":\"h\",\"Name\":\"n\\u003c\",\"Mime\":\"m\",\"Origin\":\"o\",\"Length\":1,"
            "\"PieceLength\":2,\"TS\":3,\"Deleted\":0}],"
            "\"meta\":[{\"Hash\":\"h\",\"Key\":\"k\",\"Origin\":\"o\",\"Value\":null,\"Deleted\":1,\"TS\":4},"
            "{\"Hash\":\"h\",\"Key\":\"k2\",\"Origin\":\"o\",\"Value\":\"v\",\"Deleted\":0,\"TS\":5}],"
            "\"tags\":[{\"Hash\":\"h\",\"Tag\":\"t\",\"Origin\":\"o\",\"Deleted\":0,\"TS\":6}],"
            "\"relations\":[{\"From\":\"f\",\"To\":\"t\",\"Type\":\"ty\",\"Origin\":\"o\",\"Deleted\":1,\"TS\":7}],"
            "\"piece_layers\":[{\"Hash\":\"h\",\"Layer\":\"QUJD\"}],"
            "\"holders\":[{\"NodeID\":\"n\",\"Hash\":\"h\",\"TS\":8}]}");
  // The way back must restore every list, including the difference between the missing Value and
  // "v".
  auto back = DecodeSnapshot(GzipText(EncodeSnapshot(s)));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->vector, s.vector);
  EXPECT_EQ(back->files, s.files);
  EXPECT_EQ(back->meta, s.meta);
  EXPECT_EQ(back->tags, s.tags);
  EXPECT_EQ(back->relations, s.relations);
  EXPECT_EQ(back->piece_layers, s.piece_layers);
  EXPECT_EQ(back->holders, s.holders);
}

// A document without records still counts as a start: the vector entry 42 is kept as the floor and
// the library no longer asks for a snapshot.
TEST(SnapshotApply, NullListsStillRecordTheFloorAndTheDocument) {
  TempDir d;
  auto r = MustInit(d.path());
  const std::string gz = GzipText(
      "{\"vector\":{\"" + Hex64('e') + "\":42},\"files\":null,\"meta\":null,\"tags\":null,"
      "\"relations\":null,\"piece_layers\":null,\"holders\":null}");
  auto n = r->ApplySnapshot(gz);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(r->NeedsSnapshot());
  auto v = r->Vector();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (VersionVector{{Hex64('e'), 42}}));
  // Declared before the statement, so it is destroyed after it: the statement goes back to its
  // connection before the connection goes back to the pool.
  auto lease = r->DB().Acquire();
  ASSERT_TRUE(lease.ok());
  auto st = (*lease)->Query("SELECT data FROM snapshot WHERE id = 1");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Bytes(0), gz);  // kept exactly as received
}

// The document also leaves out the vector, meta, tags and relations keys, which is accepted just
// as null is.
TEST(SnapshotApply, BadLayerIsSkippedAndOwnHoldingIsNotRecorded) {
  TempDir d;
  auto r = MustInit(d.path());
  const std::string self = r->Config().NodeID;
  const std::string doc =
      "{\"files\":[{\"Hash\":\"" + Hex64('1') + "\",\"Name\":\"x\",\"Deleted\":0}],"
      "\"piece_layers\":[{\"Hash\":\"" + Hex64('1') + "\",\"Layer\":\"not base64!\"},"
      "{\"Hash\":\"" + Hex64('2') + "\",\"Layer\":\"QUJD\"}],"
      "\"holders\":[{\"NodeID\":\"" + self + "\",\"Hash\":\"" + Hex64('1') + "\",\"TS\":1},"
      "{\"NodeID\":\"" + Hex64('7') + "\",\"Hash\":\"" + Hex64('1') + "\",\"TS\":2}]}";
  auto n = r->ApplySnapshot(GzipText(doc));
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 1);
  // The layer that remains belongs to Hex64('2'), although no file record names that hash. The
  // undecodable one is dropped without failing the rest.
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM piece_layers"), 1);
  // Of the two holders only Hex64('7') is stored; the entry naming this library's own node is
  // passed over.
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM peer_blobs"), 1);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM peer_blobs WHERE node_id = '" + self + "'"), 0);
}

// All cases run against the same library, so anything left behind by one refusal would show up in
// the checks that follow.
TEST(SnapshotApply, MalformedInputIsRefusedAndChangesNothing) {
  TempDir d;
  auto r = MustInit(d.path());
  std::string big(4096, ' ');
  struct Case {
    std::string name;
    std::string gz;
    size_t limit;
    std::string want;
  };
  std::string truncated = GzipText("{\"files\":null}");
  // A gzip member ends with an 8-byte trailer. Cutting 6 bytes leaves the compressed data whole
  // and only the trailer short, and even that must be refused.
  truncated.resize(truncated.size() - 6);
  const Case cases[] = {
      {"not gzip", "{\"files\":null}", kMaxSnapshotBytes, "snapshot: gzip: invalid header"},
      {"truncated", truncated, kMaxSnapshotBytes, "snapshot: unexpected EOF"},
      {"not json", GzipText("{files"), kMaxSnapshotBytes, "snapshot: invalid json"},
      {"array document", GzipText("[]"), kMaxSnapshotBytes, "snapshot: the document is not an object"},
      {"vector of text", GzipText("{\"vector\":{\"a\":\"1\"}}"), kMaxSnapshotBytes, "snapshot: vector.a"},
      {"fractional ts", GzipText("{\"files\":[{\"Hash\":\"h\",\"TS\":1.5}]}"), kMaxSnapshotBytes,
       "snapshot: files.TS"},
      {"hash of number", GzipText("{\"tags\":[{\"Hash\":1}]}"), kMaxSnapshotBytes, "snapshot: tags.Hash"},
      {"list of text", GzipText("{\"meta\":\"x\"}"), kMaxSnapshotBytes, "snapshot: meta is not a list"},
      {"over the cap", GzipText("{\"files\":null" + big + "}"), 1024,
       "snapshot: document larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto n = r->ApplySnapshot(c.gz, c.limit);
    ASSERT_FALSE(n.ok()) << c.name;
    // rfind at position 0 tests for a prefix, because a message may go on with details after the
    // expected text. In the last case the document is valid JSON padded with spaces, 13 + 4096 + 1
    // = 4110 bytes, so only the limit of 1024 can refuse it.
    EXPECT_EQ(n.status().message().rfind(c.want, 0), 0u) << c.name << ": " << n.status().message();
    EXPECT_NE(n.status().As<SnapshotRefused>(), nullptr) << c.name;
    EXPECT_TRUE(r->NeedsSnapshot()) << c.name;
  }
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM snapshot"), 0);
}

// Neither half is valid JSON by itself, so the decoder has to go on past the end of the first gzip
// member and join the output before parsing.
TEST(SnapshotApply, ConcatenatedMembersAreOneDocument) {
  std::string gz = GzipText("{\"vector\":{\"a\":1},") + GzipText("\"files\":null}");
  auto s = DecodeSnapshot(gz);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->vector, (VersionVector{{"a", 1}}));
}

}  // namespace
}  // namespace vexil::repo
