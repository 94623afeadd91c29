// Encrypted collections between two engine nodes on loopback. Node A holds the library's master
// keys and writes member Parquet files encrypted by DuckDB; node B syncs the manifests and fetches
// the members over the secure wire. B reads nothing without the keys, says which key it lacks
// with other keys, and reads both collections (the one keyed by the master key itself and the one
// whose data key is wrapped under an earlier master key) once it holds them. Then both nodes
// write: their heads merge, a fork committed below a compacted version survives it, and a
// collection whose newest version nobody can serve is read from an older one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "invite/invite.h"
#include "keys/keys.h"
#include "lake/tables/catalog.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/fetch/fetch.h"
#include "lake/docs/members.h"
#include "lake/tables/views.h"
#include "lake/wrapkey_test.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"

namespace vexil {
namespace {

using base::Json;
using node::testing::Desktop;
using node::testing::Lines;
using node::testing::TempDir;
using Strings = std::vector<std::string>;

// Rows of a member: n documents whose passwords carry the marker text "hunter".
std::string Rows(const std::string& prefix, int n, int ts) {
  return fmt::format(
      "SELECT '{0}' || i AS _id, {2}::BIGINT AS _ts, false AS _deleted, "
      "json_object('site', '{0}' || i, 'pw', 'hunter-{0}-' || i)::VARCHAR AS doc FROM range({1}) t(i)",
      prefix, n, ts);
}

class LakeEncryption : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::InitCrypto().ok());
    lake::SetEnvLookup([](const std::string& name) -> std::optional<std::string> {
      if (name == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
      return std::nullopt;
    });
    lake::ResetCatalogState();
    lake::ResetMemberCaches();
  }
  void TearDown() override {
    lake::SetFetchManifestFn(nullptr);
    lake::SetEnvLookup(nullptr);
    lake::ResetCatalogState();
    lake::ResetMemberCaches();
  }

  // Writes a member with the stand-in (encrypted under key when not empty) and imports it.
  std::string Member(repo::Repo& r, const std::string& name, const std::string& key, const std::string& select) {
    const std::string path = d_.Sub(name + ".parquet");
    Strings stmts;
    std::string opt;
    if (!key.empty()) {
      stmts.push_back(lake::addParquetKeyStmt(lake::collectionKeyName, key));
      opt = lake::writeKeyOption(lake::collectionKeyName);
    }
    auto out = lake::runDuckTimed(lake::DuckdbBinary(), stmts,
                                  "COPY (" + select + ") TO " + lake::sqlQuote(path) + " (FORMAT parquet" + opt + ")",
                                  false, std::chrono::nanoseconds::zero());
    EXPECT_TRUE(out.ok()) << out.status().message();
    return Import(r, path, name);
  }
  // Copies a member file into the blob store; its file_add rides in the next commit on r, as
  // the document write path does it.
  std::string Import(repo::Repo& r, const std::string& path, const std::string& name) {
    auto imp = r.ImportFile(path, name + ".parquet");
    EXPECT_TRUE(imp.ok()) << imp.status().message();
    if (!imp.ok()) return "";
    pending_[&r].push_back(repo::SubOpRec{"file_add", imp->Body});
    return imp->Hash;
  }
  // Commits a collection version carrying the marker; its manifest hash.
  std::string Commit(repo::Repo& r, const std::string& coll, const Strings& members, const Json& marker,
                     bool compacted = false) {
    repo::TableEntry e;
    e.Name = lake::CollectionName(coll);
    e.Members = members;
    e.Encrypted = marker;
    e.Compacted = compacted;
    e.PreSubs = std::move(pending_[&r]);
    pending_.erase(&r);
    auto res = r.CommitTables({e});
    EXPECT_TRUE(res.ok()) << res.status().message();
    return res.ok() ? (*res)[0].Hash : "";
  }
  // The merged members of a collection on a node after fetching every member it lacks.
  Strings Fetched(repo::Repo& r, const std::string& coll) {
    auto cm = lake::collectionMembers(r, coll, false, true);
    EXPECT_TRUE(cm.ok() && cm->has_value()) << coll;
    if (!cm.ok() || !cm->has_value()) return {};
    for (const auto& m : (*cm)->Members) {
      if (r.HasBlob(m)) continue;
      base::Status st = lake::FetchBlob(r, m);
      EXPECT_TRUE(st.ok()) << m << ": " << st.message();
    }
    return (*cm)->Members;
  }
  // One JSON query over a keyed view of the collection's merged members.
  base::Result<Json> Query(repo::Repo& r, const std::string& coll, const std::string& select) {
    Strings members = Fetched(r, coll);
    ASSIGN_OR_RETURN(std::string key, lake::collKey(r, coll));
    const std::string view = lake::ViewNameOf(lake::CollectionName(coll));
    ASSIGN_OR_RETURN(std::string out, lake::runWithViewsKeyedStmts(r, view, members, key, {},
                                                                   fmt::format(fmt::runtime(select), view), true));
    return base::ParseJson(out);
  }

  TempDir d_;
  std::map<repo::Repo*, std::vector<repo::SubOpRec>> pending_;
};

TEST_F(LakeEncryption, TwoNodes) {
  Lines logA, logB;
  const std::string cur = base::Base64Encode(base::RandomBytes(24));
  const std::string old1 = base::Base64Encode(base::RandomBytes(24));
  const std::string old2 = base::Base64Encode(base::RandomBytes(24));
  const std::string other = base::Base64Encode(base::RandomBytes(24));
  const std::string dataKey = base::Base64Encode(base::RandomBytes(32));

  auto a = node::Node::Start(Desktop(d_.Sub("a"), "vault-library", "alpha", logA.Logger()));
  ASSERT_TRUE(a.ok()) << a.status().message();
  node::Node& A = **a;
  repo::Repo& ra = A.Repo();
  ASSERT_TRUE(ra.SetEncryptionKey(cur, {old1, old2}).ok());

  // A's two encrypted collections: "notes" keyed by the master key itself, "vault" by a data key
  // wrapped under the second earlier master key.
  const Json markTrue = true;
  const Json markWrapped = {{"mk", keys::KeyID(old2)}, {"k", lake::testkeys::Wrap(old2, dataKey, "vault.collection")}};
  const std::string n1 = Member(ra, "n1", cur, Rows("note", 5, 1));
  const std::string v1 = Member(ra, "v1", dataKey, Rows("vault", 5, 1));
  Commit(ra, "notes", {n1}, markTrue);
  Commit(ra, "vault", {v1}, markWrapped);
  EXPECT_EQ(lake::collKey(ra, "vault").value(), dataKey);

  // B joins.
  auto link = A.Invite(fmt::format("127.0.0.1:{}", A.Port()));
  ASSERT_TRUE(link.ok()) << link.status().message();
  auto inv = invite::Parse(*link);
  ASSERT_TRUE(inv.ok());
  auto b = node::Node::Start(Desktop(d_.Sub("b"), inv->Library, "beta", logB.Logger()));
  ASSERT_TRUE(b.ok()) << b.status().message();
  node::Node& B = **b;
  repo::Repo& rb = B.Repo();
  sync::ListenPort.Set(B.Port());
  auto [joined, joinErr] = peersync::ConvergeWithin(base::Context::Background(), rb, inv->Host, inv->Port, inv->Secret);
  ASSERT_TRUE(joinErr.ok()) << joinErr.message();

  const std::string count = "SELECT count(*) AS n, min(json_extract_string(doc, '$.pw')) AS pw FROM \"{}\"";

  // Without a library key B cannot open either collection.
  for (const char* c : {"notes", "vault"}) {
    auto k = lake::collKey(rb, c);
    ASSERT_FALSE(k.ok()) << c;
    EXPECT_EQ(k.status().message(),
              fmt::format("\"{}.collection\" is encrypted and this node holds no library key — copy the "
                          "\"encryptionKey\" field from a key-holding peer's .vexil/config.json",
                          c));
  }
  auto keyless = lake::runWithViewsKeyedStmts(rb, "vault_collection", Fetched(rb, "vault"), "", {},
                                              "SELECT count(*) AS n FROM vault_collection", true);
  EXPECT_FALSE(keyless.ok());
  EXPECT_FALSE(lake::SqlRun(rb, "SELECT count(*) AS n FROM vault", true).ok());

  // With another key: the wrapped key names the master key it needs and the ones B holds; the
  // master-keyed collection gets the wrong key and DuckDB refuses it, never showing the key.
  ASSERT_TRUE(rb.SetEncryptionKey(other, {}).ok());
  lake::ResetMemberCaches();
  auto wrong = lake::collKey(rb, "vault");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message(),
            fmt::format("\"vault.collection\" is wrapped by master key {}; this node holds {} — copy the current "
                        "key from the rotating node",
                        keys::KeyID(old2), keys::KeyID(other)));
  auto bad = Query(rb, "notes", count);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().find(other), std::string::npos) << bad.status().message();

  // With the library's keys B reads both, through a keyed view and through SQL over all tables.
  ASSERT_TRUE(rb.SetEncryptionKey(cur, {old1, old2}).ok());
  lake::ResetMemberCaches();
  auto notes = Query(rb, "notes", count);
  ASSERT_TRUE(notes.ok()) << notes.status().message();
  EXPECT_EQ(*notes, Json::parse(R"([{"n":5,"pw":"hunter-note-0"}])"));
  auto vault = Query(rb, "vault", count);
  ASSERT_TRUE(vault.ok()) << vault.status().message();
  EXPECT_EQ(*vault, Json::parse(R"([{"n":5,"pw":"hunter-vault-0"}])"));
  auto joinedRows = lake::SqlRun(rb,
                                 "SELECT count(*) AS n FROM vault v JOIN notes n "
                                 "ON right(v._id, 1) = right(n._id, 1)",
                                 true);
  ASSERT_TRUE(joinedRows.ok()) << joinedRows.status().message();
  EXPECT_EQ(base::ParseJson(lake::lastJSONResult(*joinedRows)).value(), Json::parse(R"([{"n":5}])"));
  EXPECT_EQ(lake::collectionRowCount(rb, "vault"), 5);

  // Both nodes write to "vault" from the same head: the heads merge, newer first, alike on both.
  const std::string vb = Member(rb, "vb", lake::collKey(rb, "vault").value(), Rows("beta", 2, 2));
  const std::string hb = Commit(rb, "vault", {v1, vb}, markWrapped);
  const std::string va = Member(ra, "va", dataKey, Rows("alpha", 2, 3));
  const std::string ha = Commit(ra, "vault", {v1, va}, markWrapped);
  B.Sync();
  A.Sync();
  lake::ResetMemberCaches();
  const Strings merged{v1, va, vb};
  EXPECT_EQ(Fetched(ra, "vault"), merged);
  EXPECT_EQ(Fetched(rb, "vault"), merged);
  EXPECT_EQ(lake::collectionMembers(rb, "vault", true, true).value()->LatestHash, ha);
  EXPECT_EQ(lake::collectionRowCount(ra, "vault"), 9);
  (void)hb;

  // B adds to "notes" while A compacts its one member: B's version is older than the compacted
  // one but reaches A after it. Its new member survives the compaction; the folded member does not
  // come back.
  const std::string nf = Member(rb, "nf", lake::collKey(rb, "notes").value(), Rows("fork", 3, 4));
  Commit(rb, "notes", {n1, nf}, markTrue);
  const std::string folded = d_.Sub("folded.parquet");
  auto fold = lake::runWithViewsKeyedStmts(
      ra, "notes_collection", {n1}, cur, {},
      "COPY (SELECT * FROM notes_collection) TO " + lake::sqlQuote(folded) + " (FORMAT parquet" +
          lake::writeKeyOption(lake::collectionKeyName) + ")",
      false);
  ASSERT_TRUE(fold.ok()) << fold.status().message();
  const std::string fm = Import(ra, folded, "folded");
  const std::string compacted = Commit(ra, "notes", {fm}, markTrue, true);
  B.Sync();
  A.Sync();
  lake::ResetMemberCaches();
  EXPECT_EQ(Fetched(ra, "notes"), (Strings{fm, nf}));
  EXPECT_EQ(Fetched(rb, "notes"), (Strings{fm, nf}));
  EXPECT_EQ(lake::collectionMembers(ra, "notes", false, true).value()->LatestHash, compacted);
  for (repo::Repo* r : {&ra, &rb}) {
    auto all = Query(*r, "notes", "SELECT count(*) AS n, count(DISTINCT _id) AS ids FROM \"{}\"");
    ASSERT_TRUE(all.ok()) << all.status().message();
    EXPECT_EQ(*all, Json::parse(R"([{"n":8,"ids":8}])"));
  }

  // No member blob on either node holds a password in the clear.
  for (repo::Repo* r : {&ra, &rb}) {
    for (const std::string& m : {n1, v1, va, vb, nf, fm}) {
      if (!r->HasBlobLocal(m)) continue;
      auto body = base::ReadFile(r->BlobPath(m));
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(body->find("hunter"), std::string::npos) << m;
    }
  }

  // A collection whose newest version no node will serve is read from the version before it.
  const std::string w1 = Commit(ra, "log", {v1}, Json(false));
  const std::string w2 = Commit(ra, "log", {v1, va}, Json(false));
  B.Sync();
  lake::SetFetchManifestFn([&](repo::Repo& r, const std::string& h) {
    return h != w2 && lake::fetchManifestFromPeers(r, h);
  });
  auto older = lake::collectionMembers(rb, "log", false, true);
  ASSERT_TRUE(older.ok() && older->has_value());
  EXPECT_EQ(**older, (lake::CollMembers{{v1}, w1}));

  EXPECT_TRUE(B.Stop(base::Context::Background()).ok());
  EXPECT_TRUE(A.Stop(base::Context::Background()).ok());
  sync::ListenPort.Reset();
}

}  // namespace
}  // namespace vexil
