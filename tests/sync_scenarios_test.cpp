// Two real libraries, each served by its own sync server on loopback over the secure wire, sync
// with each other through convergence: a large backlog over several full rounds, both directions,
// an empty library starting from a snapshot, and what each side records about the other.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "keys/keys.h"
#include "ops/ops.h"
#include "peersync/peersync.h"
#include "peersync/replica.h"
#include "peersync/testutil_test.h"
#include "repo/repo.h"
#include "repo/testutil_test.h"
#include "sync/dial.h"
#include "sync/frames.h"
#include "sync/server.h"

namespace vexil {
namespace {

using namespace std::chrono_literals;
using repo::testing::DumpRows;
using repo::testing::KnowsPeer;
using repo::testing::QueryInt;
using repo::testing::TempDir;

std::unique_ptr<repo::Repo> NewLib(const std::string& dir, const std::string& name,
                                   std::optional<bool> txnBatch = std::nullopt) {
  repo::Options o;
  o.commit_sync = "off";
  o.txn_batch = txnBatch;
  auto r = repo::Repo::Init(dir, "family-vault", name, o);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

// The replicated catalog as text, in key order.
std::string Catalog(repo::Repo& r) {
  std::string out;
  for (const char* q : {
           "SELECT hash, quote(name), quote(length), quote(mime), deleted, quote(ts), quote(origin) FROM files "
           "ORDER BY hash",
           "SELECT hash, key, quote(value), deleted, quote(ts), quote(origin) FROM meta ORDER BY hash, key",
           "SELECT hash, tag, deleted, quote(ts), quote(origin) FROM tags ORDER BY hash, tag",
           "SELECT from_hash, to_hash, type, deleted, quote(ts), quote(origin) FROM relations "
           "ORDER BY from_hash, to_hash, type",
       }) {
    out += DumpRows(r, q);
    out += "--\n";
  }
  return out;
}

std::optional<repo::PeerInfo> KnownPeer(repo::Repo& r, const std::string& id) {
  auto peers = r.KnownPeers(0);
  EXPECT_TRUE(peers.ok());
  for (const auto& p : *peers) {
    if (p.NodeID == id) return p;
  }
  return std::nullopt;
}

// Signs n operations of the library's own identity (sequence numbers after those it holds) on
// both cores and stores them straight into its log in one transaction, then rebuilds its catalog
// from the log. A fixture shortcut: the receiving side verifies and applies every one of them
// through the sync dialogue as usual.
void BulkAuthor(repo::Repo& r, int n) {
  const repo::Config& c = r.Config();
  const std::string seed = *base::HexDecode(c.PrivateKey);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  const int64_t first = QueryInt(r, "SELECT COALESCE(MAX(seq), 0) FROM ops WHERE node_id = '" + c.NodeID + "'") + 1;
  std::vector<ops::Op> list(static_cast<size_t>(n));
  auto sign = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ops::Op& op = list[static_cast<size_t>(i)];
      op.NodeID = c.NodeID;
      op.Seq = first + i;
      op.TS = 1'700'000'000'000 + first + i;
      op.Type = "tag_add";
      op.Body = base::CanonicalJson(base::Json{{"hash", base::Sha256Hex(std::to_string(i % 97))},
                                               {"tag", "login-" + std::to_string(i)}});
      op.Pubkey = c.PublicKey;
      const std::string payload = ops::OpPayload(op);
      unsigned char sig[crypto_sign_BYTES];
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                           payload.size(), sk);
      op.Sig = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    }
  };
  std::thread half([&] { sign(0, n / 2); });
  sign(n / 2, n);
  half.join();
  {
    auto lease = r.DB().Acquire();
    ASSERT_TRUE(lease.ok());
    auto tx = repo::sql::Tx::Begin(**lease);
    ASSERT_TRUE(tx.ok());
    for (const auto& op : list) {
      ASSERT_TRUE(tx->conn()
                      .Exec("INSERT INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES (?, ?, ?, ?, ?, ?, ?)",
                            op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey)
                      .ok());
    }
    ASSERT_TRUE(tx->Commit().ok());
  }
  ASSERT_TRUE(r.ReplayOps().ok());
}

// A library served on loopback the way the engine node serves it: its replica and blob
// inventory, its keys, hellos admitted for its known peers (by the admission hook or the
// known-peer test), and every admitted hello remembered.
class Served {
 public:
  Served(repo::Repo& r, bool admissionHook) : repo(r) {
    replica = peersync::testing::ServeLibrary(srv, r);
    if (admissionHook) {
      srv.AdmitHello = [&r](const std::string& id, const std::string& invite) {
        sync::HelloVerdict v;
        v.Admitted = invite.empty() && KnowsPeer(r, id);
        if (!v.Admitted) v.Reason = "not a known peer";
        return v;
      };
    } else {
      srv.IsKnownPeer = [&r](const std::string& id) { return KnowsPeer(r, id); };
    }
    srv.OnHello = [&r](const sync::HelloInfo& h) {
      repo::PeerInfo p;
      p.NodeID = h.NodeID;
      p.Name = h.Name;
      p.Host = h.Host;
      p.Port = h.ListenPort;
      p.Version = h.Version;
      p.XferPort = h.XferPort;
      p.WireTls = h.Tls;
      p.KeyHolder = h.Kh;
      (void)r.RememberPeer(p);
    };
    EXPECT_TRUE(srv.Listen().ok());
    th = std::thread([this] { (void)srv.Serve(); });
  }
  ~Served() {
    srv.Close();
    if (th.joinable()) th.join();
  }
  int Port() const { return srv.Port; }

  repo::Repo& repo;
  std::shared_ptr<peersync::RepoReplica> replica;
  sync::Server srv;
  std::thread th;
};

// Makes r know the peer at its served address.
void Introduce(repo::Repo& r, repo::Repo& peer, int port) {
  repo::PeerInfo p;
  p.NodeID = peer.Config().NodeID;
  p.Name = peer.Config().NodeName;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.WireTls = 1;
  ASSERT_TRUE(r.RememberPeer(p).ok());
}

// The backlog of the large scenario. The full case is 200,000 operations over standard 8 MiB
// rounds (QF_SYNC_SCENARIO_OPS=200000, about half a minute in an optimised build); by default a
// smaller backlog keeps the sanitizer build quick, with the batch limit scaled down by the same
// factor so that the run still takes as many full rounds.
constexpr int kFullBacklog = 200000;
int BacklogOps() {
  if (const char* v = std::getenv("QF_SYNC_SCENARIO_OPS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 12000;
}

class SyncScenario : public ::testing::Test {
 protected:
  void SetUp() override { sync::dialtest::Reset(); }
  void TearDown() override {
    sync::synctest::SetBatchLimit(0);
    sync::dialtest::Reset();
  }
  TempDir dir;
};

TEST_F(SyncScenario, LargeBacklogConvergesOverSeveralFullRoundsBothWays) {
  auto laptop = NewLib(dir.Sub("laptop"), "laptop");
  auto phone = NewLib(dir.Sub("phone"), "phone");
  ASSERT_TRUE(laptop && phone);
  const int n = BacklogOps();
  if (n < kFullBacklog) {
    sync::synctest::SetBatchLimit(static_cast<size_t>(sync::kBatchLimit * (static_cast<double>(n) / kFullBacklog)));
  }
  BulkAuthor(*laptop, n);
  auto laptopBlob = laptop->AddFile(base::JoinPath(laptop->Root(), "config.json"), {"keys"}, {});
  ASSERT_TRUE(laptopBlob.ok());
  // The phone has a little history of its own, so it syncs by operations.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(phone->AppendOp("meta_set", {{"hash", std::string(64, 'p')}, {"key", "k" + std::to_string(i)},
                                             {"value", i}})
                    .ok());
  }
  const int64_t phoneOps = QueryInt(*phone, "SELECT COUNT(*) FROM ops");

  Served laptopSrv(*laptop, /*admissionHook=*/true);
  Served phoneSrv(*phone, /*admissionHook=*/false);
  Introduce(*laptop, *phone, phoneSrv.Port());
  Introduce(*phone, *laptop, laptopSrv.Port());

  // The phone pulls the laptop's backlog (and sends its own history in the same rounds).
  auto [res, err] = peersync::ConvergeWithin(base::Context::Background(), *phone, "127.0.0.1",
                                             laptopSrv.Port(), "");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(res.Converged);
  EXPECT_GT(res.Rounds, 1);
  EXPECT_TRUE(res.Secured);
  EXPECT_EQ(res.PeerNode, laptop->Config().NodeID);
  EXPECT_EQ(res.Received, n + 1);
  EXPECT_EQ(res.Sent, phoneOps);
  // Each round carries at most one batch of the limit: the backlog's JSON over the limit.
  const int64_t backlogBytes = QueryInt(*laptop, "SELECT SUM(LENGTH(body) + LENGTH(sig) + LENGTH(pubkey) + 100) FROM ops");
  EXPECT_GE(res.Rounds, backlogBytes / static_cast<int64_t>(sync::BatchLimit()));
  EXPECT_GE(res.Rounds, 8);

  // The other way: new work on the laptop reaches the phone through the laptop's own run.
  ASSERT_TRUE(laptop->AppendOp("tag_add", {{"hash", std::string(64, 'p')}, {"tag", "from-laptop"}}).ok());
  ASSERT_TRUE(phone->AppendOp("tag_add", {{"hash", std::string(64, 'p')}, {"tag", "from-phone"}}).ok());
  auto [back, backErr] = peersync::ConvergeWithin(base::Context::Background(), *laptop, "127.0.0.1",
                                                  phoneSrv.Port(), "");
  ASSERT_TRUE(backErr.ok()) << backErr.message();
  EXPECT_TRUE(back.Converged);
  EXPECT_EQ(back.Rounds, 1);
  EXPECT_EQ(back.Sent, 1);
  EXPECT_EQ(back.Received, 1);

  EXPECT_EQ(*laptop->Vector(), *phone->Vector());
  EXPECT_EQ(QueryInt(*phone, "SELECT COUNT(*) FROM ops"), QueryInt(*laptop, "SELECT COUNT(*) FROM ops"));
  EXPECT_EQ(Catalog(*phone), Catalog(*laptop));

  // What the phone's runs recorded about the laptop: its hello facts, the address that answered,
  // and the blobs it holds.
  auto lp = KnownPeer(*phone, laptop->Config().NodeID);
  ASSERT_TRUE(lp.has_value());
  EXPECT_EQ(lp->Name, "laptop");
  EXPECT_EQ(lp->Host, "127.0.0.1");
  EXPECT_EQ(lp->Port, laptopSrv.Port());
  EXPECT_EQ(lp->WireTls, 1);
  EXPECT_GT(lp->LastSeen, 0);
  auto addrs = phone->PeerAddrs(laptop->Config().NodeID);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_GT(addrs[0].LastOk, 0);
  EXPECT_EQ(addrs[0].LastFail, 0);
  EXPECT_EQ(phone->PeerBlobDigest(laptop->Config().NodeID), repo::BlobListDigest({*laptopBlob}));
  auto holders = phone->BlobHolders(*laptopBlob);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].NodeID, laptop->Config().NodeID);
  EXPECT_EQ(holders[0].Name, "laptop");
  // And the laptop remembered the phone from its hellos and its own run.
  auto pp = KnownPeer(*laptop, phone->Config().NodeID);
  ASSERT_TRUE(pp.has_value());
  EXPECT_EQ(pp->Name, "phone");
  EXPECT_EQ(pp->Port, phoneSrv.Port());
}

TEST_F(SyncScenario, EmptyLibraryStartsFromASnapshotThenConverges) {
  auto desktop = NewLib(dir.Sub("desktop"), "desktop");
  auto fresh = NewLib(dir.Sub("fresh"), "fresh");
  ASSERT_TRUE(desktop && fresh);
  BulkAuthor(*desktop, 3000);
  auto blob = desktop->AddFile(base::JoinPath(desktop->Root(), "config.json"), {"keys"}, {{"site", "example.org"}});
  ASSERT_TRUE(blob.ok());
  ASSERT_TRUE(desktop->TombstoneFiles({*blob}).ok());
  auto kept = desktop->AddFile(base::JoinPath(dir.Sub("desktop"), ".vexil/db.sqlite"), {}, {});
  ASSERT_TRUE(kept.ok());
  const int64_t history = QueryInt(*desktop, "SELECT COUNT(*) FROM ops");

  Served desktopSrv(*desktop, /*admissionHook=*/false);
  Introduce(*desktop, *fresh, 1);
  Introduce(*fresh, *desktop, desktopSrv.Port());
  ASSERT_TRUE(fresh->NeedsSnapshot());

  auto [res, err] = peersync::ConvergeWithin(base::Context::Background(), *fresh, "127.0.0.1",
                                             desktopSrv.Port(), "");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(res.Converged);
  EXPECT_EQ(res.Received, 0);  // the snapshot carried the whole catalog; no operation was replayed
  EXPECT_EQ(QueryInt(*fresh, "SELECT COUNT(*) FROM ops"), 0);
  EXPECT_EQ(QueryInt(*fresh, "SELECT COUNT(*) FROM snapshot"), 1);
  EXPECT_FALSE(fresh->NeedsSnapshot());
  EXPECT_EQ(*fresh->Vector(), *desktop->Vector());
  EXPECT_EQ(Catalog(*fresh), Catalog(*desktop));
  auto holders = fresh->BlobHolders(*kept);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].NodeID, desktop->Config().NodeID);

  // From then on only newer operations travel, in both directions.
  ASSERT_TRUE(desktop->AppendOp("tag_add", {{"hash", *kept}, {"tag", "later"}}).ok());
  ASSERT_TRUE(fresh->AppendOp("meta_set", {{"hash", *kept}, {"key", "seen-by"}, {"value", "fresh"}}).ok());
  auto [more, moreErr] = peersync::ConvergeWithin(base::Context::Background(), *fresh, "127.0.0.1",
                                                  desktopSrv.Port(), "");
  ASSERT_TRUE(moreErr.ok()) << moreErr.message();
  EXPECT_TRUE(more.Converged);
  EXPECT_EQ(more.Received, 1);
  EXPECT_EQ(more.Sent, 1);
  EXPECT_EQ(QueryInt(*fresh, "SELECT COUNT(*) FROM ops"), 2);
  EXPECT_EQ(QueryInt(*desktop, "SELECT COUNT(*) FROM ops"), history + 2);
  EXPECT_EQ(Catalog(*fresh), Catalog(*desktop));

  // A rebuild of the fresh library's catalog starts again from the snapshot it kept.
  ASSERT_TRUE(fresh->ReplayOps().ok());
  EXPECT_EQ(Catalog(*fresh), Catalog(*desktop));
}

// Table commits travel as one txn each; a batching and a one-by-one library that commit versions
// of the same tables converge to byte-identical catalogs, equal to a third library's that applies
// every operation one by one.
TEST_F(SyncScenario, TableCommitsConvergeWhateverEachNodeBatches) {
  auto batching = NewLib(dir.Sub("batching"), "batching", true);
  auto sequential = NewLib(dir.Sub("sequential"), "sequential", false);
  ASSERT_TRUE(batching && sequential);
  auto commit = [](repo::Repo& r, const std::string& who, int members, const std::string& table) {
    repo::TableEntry e;
    e.Name = table;
    e.Members = std::vector<std::string>();
    for (int i = 0; i < members; ++i) {
      const std::string h = base::Sha256Hex(who + table + std::to_string(i));
      e.Members->push_back(h);
      e.PreSubs.push_back({"file_add", base::Json{{"hash", h}, {"name", who + "-" + std::to_string(i) + ".parquet"},
                                                  {"length", 100 + i}, {"piece_length", 1048576},
                                                  {"mime", "application/octet-stream"}}});
      e.PreSubs.push_back({"tag_add", base::Json{{"hash", h}, {"tag", "member"}}});
    }
    e.Schema = {{"id", "BIGINT"}, {"who", "VARCHAR"}};
    e.Stats = std::map<std::string, std::map<std::string, std::vector<double>>>{{e.Members->front(), {{"id", {0, 1e-7, 1e21}}}}};
    e.Extra = {{"aliasFor", "\"" + who + "\""}};
    if (table == "secret.table") e.Encrypted = base::Json(true);
    auto cur = r.ResolveRef(table);
    e.Guard = true;
    e.Base = cur.ok() ? *cur : "";
    auto res = r.CommitTables({e});
    ASSERT_TRUE(res.ok()) << res.status().message();
  };
  commit(*batching, "b", 2000, "db.shared.table");
  commit(*sequential, "s", 1500, "db.shared.table");  // a concurrent version of the same table
  commit(*batching, "b", 10, "secret.table");
  commit(*sequential, "s", 3, "db.other.table");

  Served srv(*sequential, /*admissionHook=*/false);
  Introduce(*sequential, *batching, 1);
  Introduce(*batching, *sequential, srv.Port());
  auto [res, err] = peersync::ConvergeWithin(base::Context::Background(), *batching, "127.0.0.1", srv.Port(), "");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(res.Converged);
  const std::string want = Catalog(*sequential);
  EXPECT_EQ(Catalog(*batching), want);
  EXPECT_NE(want.find("db.shared.table"), std::string::npos);

  auto replay = NewLib(dir.Sub("replay"), "replay", false);
  ASSERT_TRUE(replay);
  auto all = sequential->OpsSince({});
  ASSERT_TRUE(all.ok());
  auto ingested = replay->IngestOps(*all);
  ASSERT_TRUE(ingested.Err.ok()) << ingested.Err.message();
  EXPECT_EQ(Catalog(*replay), want);
}

}  // namespace
}  // namespace vexil