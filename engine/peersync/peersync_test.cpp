// Convergence between two real libraries over loopback through the sync server, and what a round
// records about the peer.
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "peersync/peersync.h"
#include "peersync/replica.h"
#include "peersync/testutil_test.h"
#include "repo/repo.h"
#include "repo/testutil_test.h"
#include "sync/dial.h"
#include "sync/server.h"

namespace vexil::peersync {
namespace {

using namespace std::chrono_literals;
using repo::testing::DumpCatalog;
using repo::testing::KnowsPeer;
using repo::testing::TempDir;

std::unique_ptr<repo::Repo> NewLib(const std::string& dir, const std::string& library = "lib-conv",
                                   const std::string& name = "node") {
  repo::Options o;
  o.commit_sync = "off";
  auto r = repo::Repo::Init(dir, library, name, o);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

// n local operations, each a tag on one made-up file.
void Author(repo::Repo& r, int n, const std::string& tag = "t") {
  for (int i = 0; i < n; ++i) {
    auto op = r.AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", tag + std::to_string(i)}});
    ASSERT_TRUE(op.ok()) << op.status().message();
  }
}

// Gives an empty library a history (one operation of another author), so that its rounds move
// operations instead of starting it from a snapshot.
void GiveHistory(repo::Repo& r) {
  repo::testing::Author other('h');
  auto res = r.IngestOps({other.Make(1, 1, "tag_add", {{"hash", std::string(64, 'f')}, {"tag", "h"}})});
  ASSERT_TRUE(res.Err.ok());
  ASSERT_EQ(res.Added, 1);
}

int64_t OpCount(repo::Repo& r) { return repo::testing::QueryInt(r, "SELECT COUNT(*) FROM ops"); }

// Makes r know the node id at host:port (as a finished round or an accepted hello would).
void Learn(repo::Repo& r, const std::string& id, int port) {
  repo::PeerInfo p;
  p.NodeID = id;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.WireTls = 1;
  ASSERT_TRUE(r.RememberPeer(p).ok());
}

// Serves a library the way the engine node does: its replica and inventory, its keys, and hellos
// admitted for its known peers.
class Serving {
 public:
  explicit Serving(repo::Repo& r) : repo(r) {
    replica = testing::ServeLibrary(srv, r);
    srv.IsKnownPeer = [&r](const std::string& id) { return KnowsPeer(r, id); };
  }
  void Start() {
    ASSERT_TRUE(srv.Listen().ok());
    th = std::thread([this] { (void)srv.Serve(); });
  }
  ~Serving() {
    srv.Close();
    if (th.joinable()) th.join();
  }
  repo::Repo& repo;
  std::shared_ptr<RepoReplica> replica;
  sync::Server srv;
  std::thread th;
};

class ConvergeTest : public ::testing::Test {
 protected:
  void SetUp() override { sync::dialtest::Reset(); }
  void TearDown() override {
    sync::synctest::SetBatchLimit(0);
    sync::dialtest::Reset();
    Reverse.Reset();
  }
  TempDir dir;
};

TEST_F(ConvergeTest, TwoLibrariesConvergeBothWaysOverSeveralRounds) {
  auto a = NewLib(dir.Sub("a"));
  auto b = NewLib(dir.Sub("b"), "lib-conv", "bee");
  Author(*a, 300, "a");
  Author(*b, 200, "b");
  auto held = b->AddFile(repo::testing::WriteTemp(dir, "held.txt", "held by b"), {}, {});
  ASSERT_TRUE(held.ok());
  Learn(*b, a->Config().NodeID, 1);  // b admits a as a known peer
  Serving server(*b);
  server.Start();
  const int port = server.srv.Port;
  Learn(*a, b->Config().NodeID, port);

  sync::synctest::SetBatchLimit(32 * 1024);
  auto [res, err] = Converge(*a, "127.0.0.1", port);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(res.Converged);
  EXPECT_GT(res.Rounds, 1);
  EXPECT_TRUE(res.Secured);
  EXPECT_EQ(res.PeerNode, b->Config().NodeID);
  EXPECT_EQ(res.Sent, 300);
  EXPECT_EQ(res.Received, 201);

  EXPECT_EQ(*a->Vector(), *b->Vector());
  EXPECT_EQ(OpCount(*a), 501);
  EXPECT_EQ(DumpCatalog(*a), DumpCatalog(*b));

  // What the rounds recorded about b.
  auto peers = a->KnownPeers(0);
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->size(), 1u);
  const repo::PeerInfo& p = (*peers)[0];
  EXPECT_EQ(p.NodeID, b->Config().NodeID);
  EXPECT_EQ(p.Host, "127.0.0.1");
  EXPECT_EQ(p.Port, port);
  EXPECT_EQ(p.WireTls, 1);
  EXPECT_EQ(p.Name, "bee");
  EXPECT_GT(p.LastSeen, 0);
  auto addrs = a->PeerAddrs(b->Config().NodeID);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_GT(addrs[0].LastOk, 0);
  EXPECT_EQ(addrs[0].Fails, 0);
  EXPECT_EQ(a->PeerBlobDigest(b->Config().NodeID), repo::BlobListDigest({*held}));
  auto holders = a->BlobHolders(*held);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].NodeID, b->Config().NodeID);
  EXPECT_EQ(sync::NodeFor(base::JoinHostPort("127.0.0.1", port)), b->Config().NodeID);
}

TEST_F(ConvergeTest, RoundLimitEndsARunThatIsNotConverged) {
  // An author that the serving side lists before its own operations: b's node id is random, so
  // b is made again until some author's id sorts below it.
  std::optional<repo::testing::Author> early;
  auto a = NewLib(dir.Sub("a"));
  auto b = NewLib(dir.Sub("b"));
  for (int i = 0; !early; ++i) {
    for (char f = 'A'; f <= 'Z' && !early; ++f) {
      repo::testing::Author x(f);
      if (x.id() < b->Config().NodeID) early.emplace(x);
    }
    if (!early) {
      ASSERT_LT(i, 50) << "no author sorts below the serving node";
      b = NewLib(dir.Sub("b" + std::to_string(i)));
    }
  }
  GiveHistory(*a);
  GiveHistory(*b);
  Author(*b, 100);
  Learn(*b, a->Config().NodeID, 1);
  Serving server(*b);
  server.Start();
  sync::synctest::SetBatchLimit(4096);  // about a dozen operations a round
  setenv("VEXIL_SYNC_ROUNDS", "3", 1);
  auto [res, err] = Converge(*a, "127.0.0.1", server.srv.Port);
  unsetenv("VEXIL_SYNC_ROUNDS");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Rounds, 3);
  EXPECT_FALSE(res.Converged);
  EXPECT_GT(res.Received, 0);
  EXPECT_LT(res.Received, 100);
  EXPECT_EQ(OpCount(*a), 1 + res.Received);
}

// The serving side reads a round's answer ahead while the peer takes in the batch before it. When
// its log gains an operation meanwhile, the next round reads the log afresh: an operation listed
// before the rest goes in that round, not the answer read before it came.
TEST_F(ConvergeTest, AnAnswerReadAheadGivesWayToAMovedLog) {
  // An author that the serving side lists before its own operations: b's node id is random, so
  // b is made again until some author's id sorts below it.
  std::optional<repo::testing::Author> early;
  auto a = NewLib(dir.Sub("a"));
  auto b = NewLib(dir.Sub("b"));
  for (int i = 0; !early; ++i) {
    for (char f = 'A'; f <= 'Z' && !early; ++f) {
      repo::testing::Author x(f);
      if (x.id() < b->Config().NodeID) early.emplace(x);
    }
    if (!early) {
      ASSERT_LT(i, 50) << "no author sorts below the serving node";
      b = NewLib(dir.Sub("b" + std::to_string(i)));
    }
  }
  GiveHistory(*a);
  GiveHistory(*b);
  Author(*b, 100);
  Learn(*b, a->Config().NodeID, 1);
  Serving server(*b);
  server.Start();
  const int port = server.srv.Port;
  sync::synctest::SetBatchLimit(4096);  // about a dozen operations a round
  RepoReplica local(*a);
  auto first = Once(*a, local, "127.0.0.1", port);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(first->MoreToReceive);

  auto added = b->IngestOps({early->Make(1, 5, "tag_add", {{"hash", std::string(64, 'e')}, {"tag", "early"}})});
  ASSERT_EQ(added.Added, 1);
  const std::string countEarly = "SELECT COUNT(*) FROM ops WHERE node_id = '" + early->id() + "'";

  auto second = Once(*a, local, "127.0.0.1", port);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(repo::testing::QueryInt(*a, countEarly), 1);

  auto [res, err] = Converge(*a, "127.0.0.1", port);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(res.Converged);
  EXPECT_EQ(*a->Vector(), *b->Vector());
  EXPECT_EQ(OpCount(*a), 102);
}

TEST_F(ConvergeTest, RecordedAddressMustProveTheRecordedNode) {
  auto a = NewLib(dir.Sub("a"));
  auto b = NewLib(dir.Sub("b"));
  auto c = NewLib(dir.Sub("c"));
  Learn(*b, a->Config().NodeID, 1);
  Author(*b, 5);
  Serving server(*b);
  server.Start();
  // a believes c lives at b's address.
  Learn(*a, c->Config().NodeID, server.srv.Port);
  auto [res, err] = Converge(*a, "127.0.0.1", server.srv.Port);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "secure: secure handshake: server identity mismatch");
  EXPECT_EQ(res.Rounds, 1);
  EXPECT_EQ(OpCount(*a), 0);
  EXPECT_FALSE(KnowsPeer(*a, b->Config().NodeID));
  auto addrs = a->PeerAddrs(c->Config().NodeID);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].LastOk, 0);  // not marked as working
}

TEST_F(ConvergeTest, UnrecordedAddressSyncsSecurelyWithWhoeverProvesItself) {
  auto a = NewLib(dir.Sub("a"));
  auto b = NewLib(dir.Sub("b"));
  Learn(*b, a->Config().NodeID, 1);
  Author(*b, 5);
  GiveHistory(*a);
  GiveHistory(*b);
  Serving server(*b);
  server.Start();
  RepoReplica local(*a);
  auto round = Once(*a, local, "127.0.0.1", server.srv.Port);
  ASSERT_TRUE(round.ok()) << round.status().message();
  EXPECT_TRUE(round->Secured);
  EXPECT_EQ(round->PeerNode, b->Config().NodeID);
  EXPECT_EQ(round->Received, 5);
  EXPECT_EQ(OpCount(*a), 6);
  EXPECT_TRUE(KnowsPeer(*a, b->Config().NodeID));
}

TEST_F(ConvergeTest, RoundWithOurOwnNodeRecordsNothing) {
  auto a = NewLib(dir.Sub("a"));
  // A second library with the same identity.
  ASSERT_TRUE(base::MakeDirs(dir.Sub("self/.vexil/blobs"), 0755).ok());
  auto cfg = base::ReadFile(base::JoinPath(a->Root(), "config.json"));
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(base::WriteFile(dir.Sub("self/.vexil/config.json"), *cfg).ok());
  auto self = repo::Repo::Open(dir.Sub("self"));
  ASSERT_TRUE(self.ok()) << self.status().message();
  ASSERT_EQ((*self)->Config().NodeID, a->Config().NodeID);
  // Operations of a's identity made elsewhere: signed with the same key at sequence numbers a
  // does not hold yet.
  Author(**self, 3);
  GiveHistory(*a);
  GiveHistory(**self);
  Serving server(**self);
  server.Start();
  auto round = Once(*a, "127.0.0.1", server.srv.Port);
  ASSERT_TRUE(round.ok()) << round.status().message();
  EXPECT_EQ(round->Received, 3);
  EXPECT_EQ(OpCount(*a), 4);
  auto peers = a->KnownPeers(0);
  ASSERT_TRUE(peers.ok());
  EXPECT_TRUE(peers->empty());
  EXPECT_TRUE(a->PeerAddrs(a->Config().NodeID).empty());
}

TEST_F(ConvergeTest, UnknownNodeIsRefusedAndNotRemembered) {
  auto a = NewLib(dir.Sub("a"));
  auto b = NewLib(dir.Sub("b"));
  Author(*a, 4);
  Serving server(*b);
  server.Start();
  auto [res, err] = Converge(*a, "127.0.0.1", server.srv.Port);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("peer refused"), std::string::npos) << err.message();
  EXPECT_EQ(OpCount(*b), 0);
  EXPECT_FALSE(KnowsPeer(*b, a->Config().NodeID));
}

class Keeper : public sync::ReverseKeeper {
 public:
  void Apply(const std::string& host, int port, int rev, const std::string& node_id) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(base::JoinHostPort(host, port) + "=" + std::to_string(rev));
    nodes.push_back(node_id);
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> nodes;
};

TEST_F(ConvergeTest, KeeperIsToldTheRevwantAnswer) {
  auto a = NewLib(dir.Sub("a"));
  auto b = NewLib(dir.Sub("b"));
  Learn(*b, a->Config().NodeID, 1);
  Serving server(*b);
  server.Start();
  auto keeper = std::make_shared<Keeper>();
  Reverse.Set(keeper);
  auto round = Once(*a, "127.0.0.1", server.srv.Port);
  ASSERT_TRUE(round.ok()) << round.status().message();
  std::lock_guard<std::mutex> lk(keeper->mu);
  ASSERT_EQ(keeper->calls.size(), 1u);
  EXPECT_EQ(keeper->calls[0], base::JoinHostPort("127.0.0.1", server.srv.Port) + "=-1");
  EXPECT_EQ(keeper->nodes[0], b->Config().NodeID) << "the keeper is told the node the round proved";
}

TEST_F(ConvergeTest, ExpiredContextStopsBeforeARound) {
  auto a = NewLib(dir.Sub("a"));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto [res, err] = ConvergeWithin(ctx, *a, "127.0.0.1", 1, "");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(res.Rounds, 0);
}

TEST_F(ConvergeTest, ContextDeadlineShorterThanTheRoundTimeoutBoundsTheRound) {
  // A round timeout far past the hang guard below.
  setenv("VEXIL_SYNC_TIMEOUT", "600", 1);
  struct Restore {
    ~Restore() { unsetenv("VEXIL_SYNC_TIMEOUT"); }
  } restore;
  auto a = NewLib(dir.Sub("a"));
  // A peer that takes the connection and never says a word.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::unique_ptr<base::Conn> held;
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    if (c.ok()) held = std::move(c).value();
  });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto [res, err] = ConvergeWithin(ctx, *a, "127.0.0.1", (*l)->Port(), "");
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  acceptor.join();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(res.Rounds, 1);
  EXPECT_LT(took, 120s) << "the round ran to its own timeout";
  (void)(*l)->Close();
}

TEST_F(ConvergeTest, ExpectedNodeIsRequiredAtAnyAddressAndNothingElseIsRecorded) {
  auto a = NewLib(dir.Sub("a"));
  auto b = NewLib(dir.Sub("b"));
  auto c = NewLib(dir.Sub("c"));
  Learn(*b, a->Config().NodeID, 1);
  Author(*b, 5);
  GiveHistory(*a);
  Author(*a, 3);
  Serving server(*b);
  server.Start();
  // b's address is no recorded address of any peer of a; a asks for c there.
  const int64_t before = OpCount(*a), theirs = OpCount(*b);
  RepoReplica local(*a);
  auto round = OnceWithin(*a, local, "127.0.0.1", server.srv.Port, Timeout(), "", c->Config().NodeID);
  ASSERT_FALSE(round.ok());
  EXPECT_EQ(round.status().message(), "secure: secure handshake: server identity mismatch");
  auto [res, err] = ConvergeWithin(base::Context::Background(), *a, "127.0.0.1", server.srv.Port, "",
                                   c->Config().NodeID);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(OpCount(*a), before);
  EXPECT_EQ(OpCount(*b), theirs);
  EXPECT_FALSE(KnowsPeer(*a, b->Config().NodeID));
  // Asking for b itself there syncs.
  auto ok = OnceWithin(*a, local, "127.0.0.1", server.srv.Port, Timeout(), "", b->Config().NodeID);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE(KnowsPeer(*a, b->Config().NodeID));
}

TEST(Replica, ConvertsTheAdaptersAnswers) {
  TempDir d;
  auto r = NewLib(d.Sub("r"));
  ASSERT_TRUE(r->AppendOp("file_add", {{"hash", std::string(64, '1')}, {"name", "x.table"}, {"length", 4}}).ok());
  RepoReplica rep(*r);
  auto shape = rep.Shape();
  ASSERT_TRUE(shape.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *shape) {
    keys.push_back(k);
    EXPECT_NE(v.int_if(), nullptr) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "catalog_bytes", "collections", "files", "ops", "tables"}));
  EXPECT_EQ(*shape->at("tables").int_if(), 1);
  EXPECT_EQ(*shape->at("bytes").int_if(), 4);
  EXPECT_FALSE(rep.NeedsSnapshot());
  EXPECT_EQ(rep.Vector(), (sync::VersionVector{{r->Config().NodeID, 1}}));
  EXPECT_EQ(rep.LocalBlobDigest(), repo::BlobListDigest({}));
  auto snap = rep.Snapshot();
  ASSERT_TRUE(snap.ok());
  auto fresh = NewLib(d.Sub("fresh"));
  RepoReplica empty(*fresh);
  EXPECT_TRUE(empty.NeedsSnapshot());
  auto n = empty.ApplySnapshot(*snap);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(empty.NeedsSnapshot());
}

TEST(Settings, RoundsAndTimeoutFromTheEnvironment) {
  struct Case {
    const char* value;
    int rounds;
    int seconds;
  } cases[] = {{nullptr, 50, 15}, {"3", 3, 3}, {" 30 ", 30, 30}, {"0", 50, 15},
               {"-1", 50, 15},   {"x", 50, 15}, {"abc", 50, 15}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("VEXIL_SYNC_ROUNDS");
      unsetenv("VEXIL_SYNC_TIMEOUT");
    } else {
      setenv("VEXIL_SYNC_ROUNDS", c.value, 1);
      setenv("VEXIL_SYNC_TIMEOUT", c.value, 1);
    }
    EXPECT_EQ(MaxRounds(), c.rounds) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(Timeout(), std::chrono::seconds(c.seconds)) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VEXIL_SYNC_ROUNDS");
  unsetenv("VEXIL_SYNC_TIMEOUT");
}

}  // namespace
}  // namespace vexil::peersync
