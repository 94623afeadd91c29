#include "lake/sql/partialserve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/net.h"
#include "lake/duck.h"
#include "lake/libfixture_test.h"
#include "lake/sql/partial.h"
#include "sync/requests.h"
#include "sync/server.h"

namespace vexil::lake {
namespace {

using Strings = std::vector<std::string>;
using testing::kDuck;

class ServeTest : public testing::LakeLib {
 protected:
  void SetUp() override {
    LakeLib::SetUp();
    std::string path = dir_ + "/m.parquet";
    ASSERT_TRUE(runDuckTimed(kDuck, {}, "COPY (SELECT range AS x FROM range(7)) TO " + sqlQuote(path) + " (FORMAT parquet)",
                             false, std::chrono::seconds(60))
                    .ok());
    repo::AddOpts o;
    o.Name = "m.parquet";
    hash_ = r_->AddFileFull(path, o)->Hash;
    repo::TableEntry e;
    e.Name = "events.table";
    e.Members = Strings{hash_};
    ASSERT_TRUE(r_->CommitTables({e}).ok());
    ResetMemberCaches();
    repo::PeerInfo p;
    p.NodeID = std::string(64, 'b');
    p.Name = "b";
    p.Host = "10.9.9.9";
    p.Port = 1;
    ASSERT_TRUE(r_->RememberPeer(p).ok());
  }
  sync::ViewSpec view(Strings hashes) {
    sync::ViewSpec v;
    v.View = "events";
    v.Hashes = std::move(hashes);
    return v;
  }
  std::string hash_;
};

TEST_F(ServeTest, AServedPartialIsAPrivateFileInTheSpillDirectory) {
  auto a = servePartial(*r_, std::string(64, 'b'), false, "SELECT sum(x) AS s FROM events", {view({hash_})}, 64);
  ASSERT_TRUE(a.Err.ok()) << a.Err.message();
  EXPECT_EQ(a.InRows, 7);
  EXPECT_EQ(a.Path.rfind(r_->Root() + "/tmp/served-", 0), 0u) << a.Path;
  struct stat sb {};
  ASSERT_EQ(::stat(a.Path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  (void)base::RemoveAll(a.Path);

  auto e = serveEstimate(*r_, "no-such-shape", 4, 0);
  EXPECT_EQ(e.Take, 1);
  EXPECT_EQ(e.Secs, -1);
}

// A served partial whose run directory cannot be made says it is the spill directory that failed.
TEST_F(ServeTest, ASpillDirectoryThatCannotBeMadeIsNamedInTheError) {
  const std::string spill = r_->Root() + "/tmp";
  ASSERT_TRUE(base::RemoveAll(spill).ok());
  ASSERT_TRUE(base::WriteFile(spill, "not a directory").ok());
  auto a = servePartial(*r_, std::string(64, 'b'), false, "SELECT count(*) AS n FROM events", {view({hash_})}, 0);
  ASSERT_FALSE(a.Err.ok());
  EXPECT_EQ(a.Err.message().rfind("partial spill dir: ", 0), 0u) << a.Err.message();
  EXPECT_EQ(*base::ReadFile(spill), "not a directory");
}

// A member source is honoured at a known peer's address only: several peers may share a host (all
// of them on loopback here), so another port on a peer's host is no peer, and nothing dials it.
TEST_F(ServeTest, ASourceOnAPeersHostButAnotherPortIsNeverDialled) {
  repo::PeerInfo p;
  p.NodeID = std::string(64, 'd');
  p.Name = "d";
  p.Host = "127.0.0.1";
  p.Port = 1;
  ASSERT_TRUE(r_->RememberPeer(p).ok());
  auto trap = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(trap.ok());
  std::atomic<int> dialled{0};
  std::thread th([&] {
    while ((*trap)->Accept().ok()) dialled++;
  });
  sync::ViewSpec v = view({std::string(64, 'c')});
  v.From[std::string(64, 'c')] = "127.0.0.1:" + std::to_string((*trap)->Port());
  auto a = servePartial(*r_, std::string(64, 'b'), false, "SELECT count(*) AS n FROM events", {v}, 0);
  (void)(*trap)->Close();
  th.join();
  ASSERT_FALSE(a.Err.ok());
  EXPECT_NE(a.Err.message().find("from the fleet: "), std::string::npos) << a.Err.message();
  EXPECT_EQ(dialled.load(), 0);
}

// A served partial left by a killed process holds decrypted rows: the first partial this process
// serves from the library removes it (and a query directory left beside it), never its own file.
TEST_F(ServeTest, LeftoversOfAKilledServerGoAtTheFirstServe) {
  auto spill = spillDir(*r_);
  ASSERT_TRUE(spill.ok());
  const std::string left = *spill + "/served-Ab12Cd.parquet";
  const std::string dir = *spill + "/vexil-scatter-Xy34Zw";
  ASSERT_TRUE(base::WriteFile(left, "PAR1 rows of another run", 0600).ok());
  ASSERT_TRUE(base::MakeDirs(dir, 0700).ok());
  ASSERT_TRUE(base::WriteFile(dir + "/partial-0.parquet", "PAR1", 0600).ok());
  auto a = servePartial(*r_, std::string(64, 'b'), false, "SELECT count(*) AS n FROM events", {view({hash_})}, 0);
  ASSERT_TRUE(a.Err.ok()) << a.Err.message();
  EXPECT_FALSE(base::FileExists(left));
  EXPECT_FALSE(base::FileExists(dir));
  EXPECT_TRUE(base::FileExists(a.Path));
  (void)base::RemoveAll(a.Path);
}

// A served partial runs in a private directory of its own: this node's own spill files (the
// decrypted partials and merges of its distributed queries) and other served runs' are out of reach.
TEST_F(ServeTest, AServedRunReachesNoOtherRunsFiles) {
  const std::string own = r_->Root() + "/tmp/vexil-scatter-mine";
  ASSERT_TRUE(base::MakeDirs(own, 0700).ok());
  const std::string secret = own + "/p0.parquet";
  ASSERT_TRUE(runDuckTimed(kDuck, {}, "COPY (SELECT 'decrypted' AS s) TO " + sqlQuote(secret) + " (FORMAT parquet)",
                           false, std::chrono::seconds(60))
                  .ok());
  auto first = servePartial(*r_, std::string(64, 'b'), false, "SELECT x FROM events", {view({hash_})}, 0);
  ASSERT_TRUE(first.Err.ok()) << first.Err.message();
  ASSERT_FALSE(first.Dir.empty());
  EXPECT_EQ(first.Path, first.Dir + "/out.parquet");
  for (const std::string& path : {secret, first.Path}) {
    auto a = servePartial(*r_, std::string(64, 'b'), false, "SELECT * FROM read_parquet(" + sqlQuote(path) + ")",
                          {view({hash_})}, 0);
    ASSERT_FALSE(a.Err.ok()) << path;
    EXPECT_NE(a.Err.message().find("disabled"), std::string::npos) << a.Err.message();
  }
  (void)base::RemoveAll(first.Dir);
}

TEST_F(ServeTest, Refusals) {
  const std::string b(64, 'b');
  sync::ViewSpec withPaths = view({hash_});
  withPaths.Paths = {"/etc/passwd"};
  sync::ViewSpec strange = view({"../../etc/passwd"});
  sync::ViewSpec upper = view({std::string(64, 'A')});
  // A member this node lacks, with a source that is no known peer's address: never dialled; the
  // fleet fetch finds no holder.
  sync::ViewSpec from = view({std::string(64, 'c')});
  from.From[std::string(64, 'c')] = "127.0.0.1:9";
  struct Case {
    const char* name;
    std::string sql;
    std::vector<sync::ViewSpec> views;
    std::string want;
    bool retry;
  } cases[] = {
      {"paths", "SELECT 1 AS x FROM events", {withPaths}, "paths are not served", false},
      {"a hash that is no hash", "SELECT 1 AS x FROM events", {strange},
       "view \"events\": \"../../etc/passwd\" is not a member hash", false},
      {"upper-case hex", "SELECT 1 AS x FROM events", {upper}, "is not a member hash", false},
      {"a source that is no peer", "SELECT 1 AS x FROM events", {from},
       "view \"events\": fetching member cccccccccc… from the fleet: ", true},
      {"a paren that ends the copy", "SELECT 1) TO '/tmp/served-x.csv' (FORMAT csv", {view({hash_})},
       "partial refused: parentheses or quotes do not balance", false},
      {"read_text", "SELECT content FROM read_text('/etc/hostname')", {view({hash_})}, "disabled", false},
      {"a plain partial", "SELECT x FROM events", {view({hash_})}, "", false},
  };
  for (const auto& c : cases) {
    auto a = servePartial(*r_, b, false, c.sql, c.views, 0);
    if (c.want.empty()) {
      EXPECT_TRUE(a.Err.ok()) << c.name << ": " << a.Err.message();
      (void)base::RemoveAll(a.Path);
      continue;
    }
    ASSERT_FALSE(a.Err.ok()) << c.name;
    EXPECT_NE(a.Err.message().find(c.want), std::string::npos) << c.name << ": " << a.Err.message();
    EXPECT_EQ(a.Retryable, c.retry) << c.name;
  }
  EXPECT_FALSE(base::FileExists("/tmp/served-x.csv"));
}

TEST_F(ServeTest, EncryptedTablesOnlyForKeyHolders) {
  ASSERT_TRUE(r_->MintEncryptionKey().ok());
  // Mark the table encrypted with this library's key.
  auto key = r_->EncryptionKey();
  ASSERT_FALSE(key.empty());
  repo::TableEntry e;
  e.Name = "vault.table";
  e.Members = Strings{hash_};
  e.Encrypted = base::Json(true);
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  ResetMemberCaches();
  sync::ViewSpec v;
  v.View = "vault";
  v.Hashes = {hash_};
  v.Key = "a key from the wire is never used";
  auto a = servePartial(*r_, std::string(64, 'b'), false, "SELECT count(*) AS n FROM vault", {v}, 0);
  ASSERT_FALSE(a.Err.ok());
  EXPECT_EQ(a.Err.message(), "view \"vault\" is encrypted and served only to peers that hold the library key");
  // Unknown requesters are no key holders either.
  a = servePartial(*r_, "", true, "SELECT count(*) AS n FROM vault", {v}, 0);
  EXPECT_FALSE(a.Err.ok());
  // A key holder is served with the key this node resolves (the fixture's member is plain, so
  // DuckDB says the key was set on a file without encryption); the member must belong to that table.
  repo::PeerInfo p;
  p.NodeID = std::string(64, 'b');
  p.Name = "b";
  p.Host = "10.9.9.9";
  p.Port = 1;
  p.KeyHolder = 1;
  ASSERT_TRUE(r_->RememberPeer(p).ok());
  // The record alone is no proof: a requester that did not prove the key on its connection is
  // refused whatever its record (or its hello) says.
  a = servePartial(*r_, p.NodeID, false, "SELECT count(*) AS n FROM vault", {v}, 0);
  EXPECT_EQ(a.Err.message(), "view \"vault\" is encrypted and served only to peers that hold the library key");
  a = servePartial(*r_, p.NodeID, true, "SELECT count(*) AS n FROM vault", {v}, 0);
  EXPECT_NE(a.Err.message().find("is not encrypted, but 'encryption_config' was set"), std::string::npos)
      << a.Err.message();
  v.Hashes = {std::string(64, 'd')};
  a = servePartial(*r_, p.NodeID, true, "SELECT count(*) AS n FROM vault", {v}, 0);
  EXPECT_EQ(a.Err.message(), "view \"vault\": member dddddddddd… is not a member of that table");
}


// Over the wire: a requester that says it holds the key but cannot prove it on the connection gets
// no decrypting run; one that proves it does (the fixture's member is plain, so DuckDB's complaint
// that a key was set shows the run used it).
TEST_F(ServeTest, OverTheWireTheKeyIsProvedNotClaimed) {
  ASSERT_TRUE(r_->MintEncryptionKey().ok());
  repo::TableEntry e;
  e.Name = "vault.table";
  e.Members = Strings{hash_};
  e.Encrypted = base::Json(true);
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  ResetMemberCaches();
  const repo::Config& c = r_->Config();
  auto seed = base::HexDecode(c.PrivateKey);
  auto pub = base::HexDecode(c.PublicKey);
  ASSERT_TRUE(seed.ok() && pub.ok());
  sync::Server srv;
  srv.Library = c.Library;
  srv.Identity.NodeID = c.NodeID;
  srv.PrivSeed = *seed;
  srv.Pub = *pub;
  InstallPartialService(srv, *r_);
  ASSERT_TRUE(srv.Listen().ok());
  std::thread serving([&] { srv.Serve(); });
  sync::ViewSpec v;
  v.View = "vault";
  v.Hashes = {hash_};
  struct Case {
    std::string holderKey;
    std::string want;
  } cases[] = {
      {"", "is encrypted and served only to peers that hold the library key"},
      {"a key that is not the library's", "is encrypted and served only to peers that hold the library key"},
      {r_->EncryptionKey(), "is not encrypted, but 'encryption_config' was set"},
  };
  for (const auto& k : cases) {
    // This node itself as the requester: admitted as its own node.
    sync::SecCfg sec{*seed, *pub, c.NodeID, k.holderKey};
    auto res = sync::QueryPeer("127.0.0.1", srv.Port, c.Library, "SELECT count(*) AS n FROM vault", {v},
                               dir_ + "/spill.parquet", std::chrono::seconds(60), 0, &sec);
    ASSERT_FALSE(res.ok()) << k.holderKey;
    EXPECT_NE(res.status().message().find(k.want), std::string::npos) << k.holderKey << ": " << res.status().message();
  }
  srv.Close();
  serving.join();
}

}  // namespace
}  // namespace vexil::lake
