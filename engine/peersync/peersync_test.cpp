// Convergence between two in-memory libraries over loopback through the sync server, and what a
// round records about the peer.
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "peersync/peersync.h"
#include "sync/dial.h"
#include "sync/memreplica_test.h"
#include "sync/server.h"

namespace vexil::peersync {
namespace {

using sync::testing::MemReplica;
using sync::testing::Node;
using namespace std::chrono_literals;

// A repository as convergence sees it: configuration, known peers and their records, and an
// in-memory replica as its sync adapter.
class FakeRepo : public Repo {
 public:
  explicit FakeRepo(const Node& n, std::string library = "lib-conv") : node(n) {
    cfg.Library = std::move(library);
    cfg.NodeID = n.ID;
    cfg.NodeName = "node-" + n.ID.substr(0, 4);
    cfg.PrivateKey = base::HexEncode(n.Seed);
    cfg.PublicKey = base::HexEncode(n.Pub);
  }
  LibraryConfig Config() override { return cfg; }
  base::Result<std::vector<PeerInfo>> KnownPeers(int) override {
    std::lock_guard<std::mutex> lk(mu);
    return known;
  }
  base::Status RememberPeer(const PeerInfo& p) override {
    std::lock_guard<std::mutex> lk(mu);
    remembered.push_back(p);
    return base::OkStatus();
  }
  base::Status StorePeerBlobs(const std::string& id, const std::vector<std::string>& hashes) override {
    std::lock_guard<std::mutex> lk(mu);
    blobs[id] = hashes;
    return base::OkStatus();
  }
  void MarkAddrOK(const std::string& id, const std::string& host, int port) override {
    std::lock_guard<std::mutex> lk(mu);
    marked.push_back(id + "@" + base::JoinHostPort(host, port));
  }
  sync::Peer& Adapter() override { return replica; }

  bool Knows(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& p : known) {
      if (p.NodeID == id) return true;
    }
    return false;
  }

  Node node;
  LibraryConfig cfg;
  MemReplica replica;
  std::mutex mu;
  std::vector<PeerInfo> known;
  std::vector<PeerInfo> remembered;
  std::map<std::string, std::vector<std::string>> blobs;
  std::vector<std::string> marked;
};

// Serves a FakeRepo's library the way the engine node does: its replica, its keys, its known peers.
class Serving {
 public:
  explicit Serving(FakeRepo& r) : repo(r), replica(&r.replica, [](sync::Peer*) {}) {
    srv.Library = r.cfg.Library;
    srv.Identity.NodeID = r.cfg.NodeID;
    srv.Identity.NodeName = r.cfg.NodeName;
    srv.Local = replica;
    srv.PrivSeed = r.node.Seed;
    srv.Pub = r.node.Pub;
    srv.IsKnownPeer = [&r](const std::string& id) { return r.Knows(id); };
  }
  void Start() {
    ASSERT_TRUE(srv.Listen().ok());
    th = std::thread([this] { srv.Serve(); });
  }
  ~Serving() {
    srv.Close();
    if (th.joinable()) th.join();
  }
  FakeRepo& repo;
  std::shared_ptr<sync::Peer> replica;
  sync::Server srv;
  std::thread th;
};

PeerInfo Known(const FakeRepo& r, int port) {
  PeerInfo p;
  p.NodeID = r.cfg.NodeID;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.WireTls = 1;
  return p;
}

class ConvergeTest : public ::testing::Test {
 protected:
  void SetUp() override { sync::dialtest::Reset(); }
  void TearDown() override {
    sync::synctest::SetBatchLimit(0);
    sync::dialtest::Reset();
    Reverse.Reset();
  }
};

TEST_F(ConvergeTest, TwoLibrariesConvergeBothWaysOverSeveralRounds) {
  FakeRepo a(Node::Make()), b(Node::Make());
  a.replica.Author(a.node, 300, 300);
  b.replica.Author(b.node, 200, 300);
  b.known.push_back(Known(a, 1));  // b admits a as a known peer
  Serving server(b);
  std::vector<std::string> inventory = {std::string(64, 'c')};
  server.srv.Blobs = [&] { return inventory; };
  server.Start();
  a.known.push_back(Known(b, server.srv.Port));

  sync::synctest::SetBatchLimit(32 * 1024);
  auto [res, err] = Converge(a, "127.0.0.1", server.srv.Port);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(res.Converged);
  EXPECT_GT(res.Rounds, 1);
  EXPECT_TRUE(res.Secured);
  EXPECT_EQ(res.PeerNode, b.cfg.NodeID);
  EXPECT_EQ(res.Sent, 300);
  EXPECT_EQ(res.Received, 200);

  EXPECT_EQ(a.replica.Vector(), b.replica.Vector());
  auto all = a.replica.All();
  EXPECT_EQ(all, b.replica.All());
  EXPECT_EQ(all.size(), 500u);

  std::lock_guard<std::mutex> lk(a.mu);
  ASSERT_FALSE(a.remembered.empty());
  EXPECT_EQ(a.remembered.back().NodeID, b.cfg.NodeID);
  EXPECT_EQ(a.remembered.back().Host, "127.0.0.1");
  EXPECT_EQ(a.remembered.back().Port, server.srv.Port);
  EXPECT_EQ(a.remembered.back().WireTls, 1);
  EXPECT_EQ(a.remembered.back().Name, b.cfg.NodeName);
  EXPECT_EQ(a.blobs[b.cfg.NodeID], inventory);
  ASSERT_FALSE(a.marked.empty());
  EXPECT_EQ(a.marked.back(), b.cfg.NodeID + "@" + base::JoinHostPort("127.0.0.1", server.srv.Port));
  EXPECT_EQ(sync::NodeFor(base::JoinHostPort("127.0.0.1", server.srv.Port)), b.cfg.NodeID);
}

TEST_F(ConvergeTest, RoundLimitEndsARunThatIsNotConverged) {
  FakeRepo a(Node::Make()), b(Node::Make());
  b.replica.Author(b.node, 100, 300);
  b.known.push_back(Known(a, 1));
  Serving server(b);
  server.Start();
  sync::synctest::SetBatchLimit(4096);  // about ten operations a round
  setenv("VEXIL_SYNC_ROUNDS", "3", 1);
  auto [res, err] = Converge(a, "127.0.0.1", server.srv.Port);
  unsetenv("VEXIL_SYNC_ROUNDS");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.Rounds, 3);
  EXPECT_FALSE(res.Converged);
  EXPECT_GT(res.Received, 0);
  EXPECT_LT(res.Received, 100);
  EXPECT_EQ(a.replica.Size(), static_cast<size_t>(res.Received));
}

TEST_F(ConvergeTest, RecordedAddressMustProveTheRecordedNode) {
  FakeRepo a(Node::Make()), b(Node::Make()), c(Node::Make());
  b.known.push_back(Known(a, 1));
  b.replica.Author(b.node, 5);
  Serving server(b);
  server.Start();
  // a believes c lives at b's address.
  a.known.push_back(Known(c, server.srv.Port));
  auto [res, err] = Converge(a, "127.0.0.1", server.srv.Port);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "secure: secure handshake: server identity mismatch");
  EXPECT_EQ(res.Rounds, 1);
  EXPECT_EQ(a.replica.Size(), 0u);
  std::lock_guard<std::mutex> lk(a.mu);
  EXPECT_TRUE(a.remembered.empty());
  EXPECT_TRUE(a.marked.empty());
}

TEST_F(ConvergeTest, UnrecordedAddressSyncsSecurelyWithWhoeverProvesItself) {
  FakeRepo a(Node::Make()), b(Node::Make());
  b.known.push_back(Known(a, 1));
  b.replica.Author(b.node, 5);
  Serving server(b);
  server.Start();
  auto round = Once(a, a.replica, "127.0.0.1", server.srv.Port);
  ASSERT_TRUE(round.ok()) << round.status().message();
  EXPECT_TRUE(round->Secured);
  EXPECT_EQ(round->PeerNode, b.cfg.NodeID);
  EXPECT_EQ(a.replica.Size(), 5u);
}

TEST_F(ConvergeTest, RoundWithOurOwnNodeRecordsNothing) {
  Node n = Node::Make();
  FakeRepo a(n), self(n);
  self.replica.Author(n, 3);
  Serving server(self);
  server.Start();
  auto round = Once(a, a.replica, "127.0.0.1", server.srv.Port);
  ASSERT_TRUE(round.ok()) << round.status().message();
  EXPECT_EQ(a.replica.Size(), 3u);
  std::lock_guard<std::mutex> lk(a.mu);
  EXPECT_TRUE(a.remembered.empty());
  EXPECT_TRUE(a.marked.empty());
}

TEST_F(ConvergeTest, UnknownNodeIsRefused) {
  FakeRepo a(Node::Make()), b(Node::Make());
  a.replica.Author(a.node, 4);
  Serving server(b);
  server.Start();
  auto [res, err] = Converge(a, "127.0.0.1", server.srv.Port);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("peer refused"), std::string::npos) << err.message();
  EXPECT_EQ(b.replica.Size(), 0u);
}

class Keeper : public sync::ReverseKeeper {
 public:
  void Apply(const std::string& host, int port, int rev) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(base::JoinHostPort(host, port) + "=" + std::to_string(rev));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(ConvergeTest, KeeperIsToldTheRevwantAnswer) {
  FakeRepo a(Node::Make()), b(Node::Make());
  b.known.push_back(Known(a, 1));
  Serving server(b);
  server.Start();
  auto keeper = std::make_shared<Keeper>();
  Reverse.Set(keeper);
  auto round = Once(a, a.replica, "127.0.0.1", server.srv.Port);
  ASSERT_TRUE(round.ok()) << round.status().message();
  std::lock_guard<std::mutex> lk(keeper->mu);
  ASSERT_EQ(keeper->calls.size(), 1u);
  EXPECT_EQ(keeper->calls[0], base::JoinHostPort("127.0.0.1", server.srv.Port) + "=-1");
}

TEST_F(ConvergeTest, ExpiredContextStopsBeforeARound) {
  FakeRepo a(Node::Make());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto [res, err] = ConvergeWithin(ctx, a, "127.0.0.1", 1, "");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(res.Rounds, 0);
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
