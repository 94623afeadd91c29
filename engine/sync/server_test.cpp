// The sync server and the sync round over loopback: convergence both ways over the secure wire,
// batches cut by the batch limit, admission of hellos, snapshots, and the edges of the dialogue.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/loopback_test.h"
#include "base/net.h"
#include "mse/initiator_test.h"
#include "sync/frames.h"
#include "sync/client.h"
#include "sync/memreplica_test.h"
#include "sync/round.h"
#include "secure/secure.h"
#include "sync/requests.h"
#include "sync/server.h"
#include "wire/wire.h"

namespace vexil::sync {
namespace {

using testing::Lines;
using testing::MemReplica;
using testing::Node;
using namespace std::chrono_literals;

constexpr auto kTimeout = std::chrono::seconds(10);

// A server of one library on a free loopback port, serving in a thread of its own.
class Running {
 public:
  explicit Running(Server& s) : s_(s) {
    EXPECT_TRUE(s_.Listen().ok());
    th_ = std::thread([this] { s_.Serve(); });
  }
  ~Running() {
    s_.Close();
    th_.join();
  }
  int Port() const { return s_.Port; }

 private:
  Server& s_;
  std::thread th_;
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::InitCrypto();
    a = Node::Make();
    b = Node::Make();
    replicaB = std::make_shared<MemReplica>();
    srv.Library = "lib-test";
    srv.Identity.NodeID = b.ID;
    srv.Identity.NodeName = "bee";
    srv.Local = replicaB;
    srv.PrivSeed = b.Seed;
    srv.Pub = b.Pub;
    srv.Log = lines.Logger();
    srv.IsKnownPeer = [this](const std::string& id) { return known.count(id) > 0; };
    srv.OnHello = [this](const HelloInfo& h) {
      std::lock_guard<std::mutex> lk(mu);
      hellos.push_back(h);
    };
    idA.NodeID = a.ID;
    idA.NodeName = "ay";
    secA.PrivSeed = a.Seed;
    secA.Pub = a.Pub;
    secA.ExpectNodeID = b.ID;
  }
  void TearDown() override { synctest::SetBatchLimit(0); }

  base::Result<Result> Round(const SecCfg* sec) {
    return SyncWithSecure("127.0.0.1", srv.Port, srv.Library, idA, replicaA, kTimeout, sec);
  }
  size_t Hellos() {
    std::lock_guard<std::mutex> lk(mu);
    return hellos.size();
  }

  Node a, b;
  MemReplica replicaA;
  std::shared_ptr<MemReplica> replicaB;
  Lines lines;
  std::set<std::string> known;
  std::mutex mu;
  std::vector<HelloInfo> hellos;
  Identity idA;
  SecCfg secA;
  // Last, so that it goes first: its destructor waits for connection handlers that may still log
  // into lines and call back into the members above.
  Server srv;
};

TEST_F(SyncTest, OneSecureRoundCarriesOperationsBothWays) {
  known.insert(a.ID);
  replicaA.Author(a, 40);
  replicaB->Author(b, 25, 3000);  // large enough that the server's frame travels gzipped
  Running run(srv);

  auto r = Round(&secA);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->Secured);
  EXPECT_EQ(r->PeerNode, b.ID);
  EXPECT_EQ(r->PeerName, "bee");
  EXPECT_EQ(r->PeerTls, 1);
  EXPECT_EQ(r->PeerKh, 0);
  EXPECT_EQ(r->Received, 25);
  EXPECT_EQ(r->Sent, 40);
  EXPECT_FALSE(r->Backlog());
  EXPECT_TRUE(r->MoreKnown);

  EXPECT_EQ(replicaA.Vector(), replicaB->Vector());
  EXPECT_EQ(replicaA.Size(), 65u);

  ASSERT_EQ(Hellos(), 1u);
  EXPECT_EQ(hellos[0].NodeID, a.ID);
  EXPECT_EQ(hellos[0].Name, "ay");
  EXPECT_EQ(hellos[0].Host, "127.0.0.1");
  EXPECT_EQ(hellos[0].Tls, 1);

  // A second round between converged replicas moves nothing and leaves no backlog.
  auto again = Round(&secA);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->Sent, 0);
  EXPECT_EQ(again->Received, 0);
  EXPECT_FALSE(again->Backlog());
}

TEST_F(SyncTest, BatchLimitSpreadsABacklogOverRounds) {
  known.insert(a.ID);
  synctest::SetBatchLimit(4096);
  replicaA.Author(a, 60, 200);
  replicaB->Author(b, 45, 200);
  Running run(srv);

  int rounds = 0;
  for (;;) {
    ASSERT_LT(rounds, 100);
    auto r = Round(&secA);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ++rounds;
    EXPECT_LE(r->Sent, 20);
    EXPECT_LE(r->Received, 20);
    if (!r->Backlog()) break;
  }
  EXPECT_GT(rounds, 2);
  EXPECT_EQ(replicaA.Vector(), replicaB->Vector());
  EXPECT_EQ(replicaB->Size(), 105u);
  EXPECT_TRUE(lines.Has("batch limit;"));
}

TEST_F(SyncTest, RejectedOperationsAreCountedNotStored) {
  known.insert(a.ID);
  // A server that also offers an operation whose body was changed after signing: the client
  // verifies what it ingests and rejects it.
  struct Forging : MemReplica {
    ops::Op bad;
    std::vector<ops::Op> OpsSince(const VersionVector& v) override {
      auto out = MemReplica::OpsSince(v);
      out.push_back(bad);
      return out;
    }
  };
  auto forging = std::make_shared<Forging>();
  forging->Author(b, 3);
  forging->bad = Node::Make().MakeOp(1);
  forging->bad.Body = "{\"k\":\"changed\"}";
  srv.Local = forging;
  Running run(srv);
  auto r = Round(&secA);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Received, 3);
  EXPECT_EQ(r->Rejected, 1);
  EXPECT_EQ(replicaA.Size(), 3u);
}

// ---- Admission ------------------------------------------------------------------------------

TEST_F(SyncTest, UnknownNodeWithoutInvitationIsRefusedAndNotRemembered) {
  replicaA.Author(a, 5);
  replicaB->Author(b, 5);
  Running run(srv);
  auto r = Round(&secA);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("peer refused: not a known peer"), std::string::npos)
      << r.status().message();
  EXPECT_EQ(Hellos(), 0u);
  EXPECT_EQ(replicaB->Size(), 5u);
  EXPECT_EQ(replicaA.Size(), 5u);
  EXPECT_TRUE(lines.Has("refused " + a.ID.substr(0, 8) + " from 127.0.0.1"));
}

TEST_F(SyncTest, AdmissionHookDecidesByProvedIdAndInvitation) {
  std::mutex hm;
  std::vector<std::pair<std::string, std::string>> asked;
  srv.AdmitHello = [&](const std::string& id, const std::string& inv) {
    std::lock_guard<std::mutex> lk(hm);
    asked.emplace_back(id, inv);
    HelloVerdict v;
    v.Admitted = inv == "good-secret";
    if (!v.Admitted) v.Reason = "node holds no valid invitation";
    return v;
  };
  known.insert(a.ID);  // the hook, when set, decides alone
  replicaA.Author(a, 2);
  Running run(srv);

  auto bad = Round(&secA);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("node holds no valid invitation"), std::string::npos);
  EXPECT_EQ(Hellos(), 0u);
  EXPECT_EQ(replicaB->Size(), 0u);

  idA.Invite = "good-secret";
  auto good = Round(&secA);
  ASSERT_TRUE(good.ok()) << good.status().message();
  EXPECT_EQ(replicaB->Size(), 2u);
  EXPECT_EQ(Hellos(), 1u);
  std::lock_guard<std::mutex> lk(hm);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::make_pair(a.ID, std::string()));
  EXPECT_EQ(asked[1], std::make_pair(a.ID, std::string("good-secret")));
}

TEST_F(SyncTest, PlainWireClientNamingAKnownNodeGetsNothingAndPushesNothing) {
  known.insert(a.ID);
  replicaA.Author(a, 7);
  replicaB->Author(b, 9);
  Running run(srv);
  auto r = Round(nullptr);  // plain wire, hello names a's id
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("peer refused"), std::string::npos) << r.status().message();
  EXPECT_EQ(replicaA.Size(), 7u);
  EXPECT_EQ(replicaB->Size(), 9u);
  EXPECT_EQ(replicaB->IngestCalls(), 0);
  EXPECT_EQ(Hellos(), 0u);
}

// A raw client of the dialogue, for openings that the round never makes.
struct RawClient {
  std::unique_ptr<base::Conn> conn;
  std::unique_ptr<wire::Conn> wc;
  uint8_t ext = 0;

  static RawClient Open(int port, const std::string& library, const SecCfg* sec) {
    RawClient c;
    auto d = base::DialTCP(base::JoinHostPort("127.0.0.1", port), 5s);
    EXPECT_TRUE(d.ok());
    c.conn = std::move(d).value();
    c.conn->SetDeadline(base::DeadlineIn(10s));
    if (sec != nullptr) {
      auto s = SecureClient(std::move(c.conn), *sec);
      EXPECT_TRUE(s.ok()) << s.status().message();
      c.conn = std::move(s->conn);
    }
    c.wc = std::make_unique<wire::Conn>(*c.conn);
    EXPECT_TRUE(c.wc->Handshake(TopicInfohash(library), makePeerID()).ok());
    bencode::Dict names;
    names["vexil_sync"] = 1;
    EXPECT_TRUE(c.wc->ExtHandshake(names).ok());
    for (;;) {
      auto m = c.wc->ReadExt();
      EXPECT_TRUE(m.ok());
      if (!m.ok() || m->ID == 0) {
        if (m.ok()) c.ext = wire::PeerExtID(m->Dict, "vexil_sync");
        break;
      }
    }
    return c;
  }
  base::Status Send(bencode::Dict d) { return wc->WriteExt(ext, d); }
  // The next message that is not a hello.
  base::Result<bencode::Dict> Next() {
    for (;;) {
      auto m = wc->ReadExt();
      if (!m.ok()) return m.status();
      if (DictText(m->Dict, "t") == "hello") continue;
      return m->Dict;
    }
  }
};

// A requester counts as holding the library key only when its hello proves it on this very
// connection: a "kh" claim, a wrong key or a proof made for another session counts for nothing.
TEST_F(SyncTest, AQueryIsFromAKeyHolderOnlyWhenTheConnectionProvesIt) {
  known.insert(a.ID);
  const std::string key = "0123456789abcdef0123456789abcdef";
  srv.HolderKey = [&] { return key; };
  std::mutex qmu;
  std::vector<std::pair<std::string, bool>> seen;
  srv.OnQueryFrom = [&](const std::string& requester, bool keyHolder, const std::string&,
                        const std::vector<ViewSpec>&, int) {
    std::lock_guard<std::mutex> l(qmu);
    seen.emplace_back(requester, keyHolder);
    QueryAnswer q;
    q.Err = base::Error("noted");
    return q;
  };
  Running run(srv);
  const std::string spill = ::testing::TempDir() + "/keyproof.parquet";
  ViewSpec v;
  v.View = "t";
  auto ask = [&](const std::string& holderKey) {
    SecCfg sec = secA;
    sec.HolderKey = holderKey;
    auto r = QueryPeer("127.0.0.1", srv.Port, srv.Library, "SELECT 1", {v}, spill, kTimeout, 0, &sec);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "noted");
  };
  ask(key);
  ask("another key entirely, 32 bytes!!");
  ask("");
  // An older peer (or a liar) that only says "kh", and one that replays a proof of another session.
  for (const std::string& proof : {std::string(), secure::KeyHolderProof(key, std::string(32, 'x'), a.ID, b.ID)}) {
    RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);
    bencode::Dict hello = ShortHello(ProvedIdentity(secA));
    hello["kh"] = 1;
    if (!proof.empty()) hello["khp"] = proof;
    ASSERT_TRUE(c.Send(hello).ok());
    bencode::Dict q;
    q["t"] = "query";
    q["id"] = 1;
    q["sql"] = "SELECT 1";
    q["views"] = ViewsJSON({v});
    ASSERT_TRUE(c.Send(q).ok());
    auto reply = c.Next();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(DictText(*reply, "error"), "noted");
  }
  std::lock_guard<std::mutex> l(qmu);
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].first, a.ID);
    EXPECT_EQ(seen[i].second, i == 0) << "query " << i;
  }
}

// Introductions make this node send probes, so only this node itself and its known peers may
// ask for them; a node admitted by its invitation alone is told no.
TEST_F(SyncTest, ConnectPunchesOnlyForKnownPeers) {
  std::mutex im;
  std::vector<Introduction> intros;
  srv.OnConnect = [&](const Introduction& in) {
    std::lock_guard<std::mutex> lk(im);
    intros.push_back(in);
    return base::OkStatus();
  };
  srv.AdmitHello = [&](const std::string& id, const std::string& inv) {
    HelloVerdict v;
    v.Admitted = known.count(id) > 0 || inv == "good-secret";
    return v;
  };
  Running run(srv);
  bencode::Dict req{{"t", "connect"}, {"node", "n9"}, {"addrs", bencode::List{"192.0.2.1:4000"}}, {"token", 3}};

  idA.Invite = "good-secret";
  RawClient guest = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(guest.Send(ClientHello(idA)).ok());
  ASSERT_TRUE(guest.Send(req).ok());
  auto reply = guest.Next();
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(DictText(*reply, "t"), "punch-error");
  EXPECT_EQ(DictText(*reply, "error"), "this node punches only for itself and its known peers");

  known.insert(a.ID);
  idA.Invite.clear();
  RawClient peer = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(peer.Send(ClientHello(idA)).ok());
  ASSERT_TRUE(peer.Send(req).ok());
  reply = peer.Next();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(DictInt(*reply, "ack"), 1);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lk(im);
      if (!intros.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lk(im);
  ASSERT_EQ(intros.size(), 1u);
  EXPECT_EQ(intros[0].NodeID, "n9");
  EXPECT_EQ(intros[0].Token, 3u);
}

TEST_F(SyncTest, RequestsBeforeAHelloAreRefusedAndClose) {
  known.insert(a.ID);
  replicaB->Author(b, 4);
  Running run(srv);
  for (const char* kind : {"vector", "ops", "shape", "snapshot", "pull", "reverse-open", "ping"}) {
    SCOPED_TRACE(kind);
    RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);  // even on the secure wire
    bencode::Dict req;
    req["t"] = kind;
    req["v"] = "{}";
    req["ops"] = OpsJSON({a.MakeOp(1)});
    ASSERT_TRUE(c.Send(req).ok());
    auto reply = c.Next();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(DictText(*reply, "t"), "error");
    EXPECT_EQ(DictText(*reply, "error"), "this node answers nothing before an admitted hello");
    EXPECT_FALSE(c.Next().ok());  // closed
  }
  EXPECT_EQ(replicaB->IngestCalls(), 0);
}

TEST_F(SyncTest, HelloMustNameTheProvedNode) {
  known.insert(a.ID);
  Node other = Node::Make();
  known.insert(other.ID);
  Running run(srv);
  Identity liar = idA;
  liar.NodeID = other.ID;
  bencode::Dict req;
  req["t"] = "update-now";
  auto reply = RequestOnce("127.0.0.1", srv.Port, srv.Library, liar, req, kTimeout, &secA);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(DictText(*reply, "t"), "error");
  EXPECT_EQ(DictText(*reply, "error"), "the hello names another node than the secure wire proved");
  EXPECT_EQ(Hellos(), 0u);
}

class Refusing : public AccessGuard {
 public:
  explicit Refusing(std::string id) : id_(std::move(id)) {}
  Admission Admit(const std::string&) override { return {nullptr, true, ""}; }
  std::unique_ptr<base::Listener> Listener(std::unique_ptr<base::Listener> l) override { return l; }
  Verdict NodeOK(const std::string& id) override {
    asked++;
    if (id != id_) return {true, "", false, {}};
    Verdict v{false, "removed from this vault", true, {}};
    v.Tell["by"] = "desk";
    v.Tell["at"] = int64_t{1700000000123};
    v.Tell["t"] = "not this";  // the message's own keys stand
    return v;
  }
  std::atomic<int> asked{0};

 private:
  std::string id_;
};

TEST_F(SyncTest, NodeRefusedByTheGuardIsToldWhyAndServedNothingElse) {
  known.insert(a.ID);
  auto guard = std::make_shared<Refusing>(a.ID);
  srv.Access = guard;
  replicaA.Author(a, 3);
  Running run(srv);
  auto r = Round(&secA);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "peer refused: removed from this vault");
  const Refusal* why = r.status().As<Refusal>();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->Reason, "removed from this vault");
  EXPECT_EQ(why->ProvedNode, b.ID);
  EXPECT_EQ(DictText(why->Fields, "by"), "desk");
  EXPECT_EQ(DictInt(why->Fields, "at"), 1700000000123);
  EXPECT_EQ(why->Fields.count("t"), 0u);
  EXPECT_EQ(replicaB->Size(), 0u);
  EXPECT_EQ(Hellos(), 0u);
  EXPECT_GE(guard->asked.load(), 1);
  EXPECT_TRUE(lines.Has("refused " + a.ID.substr(0, 8) + " from 127.0.0.1"));
  EXPECT_TRUE(lines.Has("removed from this vault"));

  // Past the handshakes the refused node gets the refusal alone: no hello, no answer to a request.
  {
    RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);
    auto first = c.wc->ReadExt();
    ASSERT_TRUE(first.ok()) << first.status().message();
    EXPECT_EQ(DictText(first->Dict, "t"), "error");
    EXPECT_EQ(DictText(first->Dict, "error"), "removed from this vault");
    bencode::Dict req;
    req["t"] = "update-now";
    (void)c.Send(req);
    EXPECT_FALSE(c.wc->ReadExt().ok());
  }

  // The plain wire's hello naming the refused id is closed at the hello, without an answer.
  RawClient c = RawClient::Open(srv.Port, srv.Library, nullptr);
  auto hello = ClientHello(idA);
  ASSERT_TRUE(c.Send(hello).ok());
  EXPECT_FALSE(c.Next().ok());
}

TEST_F(SyncTest, OwnNodeIsAdmittedWithoutBeingKnown) {
  // Another process of the same node (same keys) syncing with this server.
  SecCfg self;
  self.PrivSeed = b.Seed;
  self.Pub = b.Pub;
  Identity idB;
  idB.NodeID = b.ID;
  replicaA.Author(b, 2);
  Running run(srv);
  auto r = SyncWithSecure("127.0.0.1", srv.Port, srv.Library, idB, replicaA, kTimeout, &self);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(replicaB->Size(), 2u);
}

// ---- One-shot requests ----------------------------------------------------------------------

TEST_F(SyncTest, RequestOnceGetsNotSupportedAnswers) {
  known.insert(a.ID);
  Running run(srv);
  struct Case {
    const char* kind;
    const char* answer;
    const char* key;
    const char* text;
  } cases[] = {
      {"update-now", "update-now-result", "msg", "this node does not support update-now"},
      {"replicate", "replicate-result", "msg", "this node does not support replicate"},
      {"recall", "recall-result", "err", "this node does not support recall"},
      {"docfind", "docfind-result", "err", "this node does not support docfind"},
      {"query", "query-result", "error", "peer does not serve SQL (serve --sql)"},
      {"chan-put", "chan-put-result", "err", "this node does not serve channels"},
      {"rendezvous", "punch-error", "error", "this node does not relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    bencode::Dict req;
    req["t"] = c.kind;
    req["id"] = 7;
    auto reply = RequestOnce("127.0.0.1", srv.Port, srv.Library, idA, req, kTimeout, &secA);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(DictText(*reply, "t"), c.answer);
    EXPECT_EQ(DictText(*reply, c.key), c.text);
  }
  // Without the secure wire the request is refused.
  bencode::Dict req;
  req["t"] = "update-now";
  auto reply = RequestOnce("127.0.0.1", srv.Port, srv.Library, idA, req, kTimeout);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(DictText(*reply, "t"), "error");
}

TEST_F(SyncTest, RequestOnceToANodeWithoutTheExtension) {
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::thread peer([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    wire::Conn wc(**c);
    (void)wc.ReadHandshake();
    (void)wc.WriteHandshake(TopicInfohash("x"), makePeerID());
    bencode::Dict names;
    names["ut_metadata"] = 3;
    (void)wc.ExtHandshake(names);
    (void)wc.ReadExt();
  });
  bencode::Dict req;
  req["t"] = "connect";
  auto reply = RequestOnce("127.0.0.1", (*l)->Port(), "x", idA, req, kTimeout);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), "peer does not support vexil_sync");
  (*l)->Close();
  peer.join();
}

// ---- Dialogue edges -------------------------------------------------------------------------

TEST_F(SyncTest, UnchangedInventoryIsAnsweredSame) {
  known.insert(a.ID);
  std::vector<std::string> blobs = {std::string(64, 'a'), std::string(64, 'b')};
  srv.Blobs = [&] { return blobs; };
  srv.BlobsDigest = [&] { return BlobDigest(blobs); };
  Running run(srv);
  RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(c.Send(ClientHello(idA)).ok());
  for (bool same : {false, true}) {
    bencode::Dict v;
    v["t"] = "vector";
    v["v"] = "{}";
    if (same) v["hd"] = BlobDigest(blobs);
    ASSERT_TRUE(c.Send(v).ok());
    auto vec = c.Next();
    ASSERT_TRUE(vec.ok());
    EXPECT_EQ(DictText(*vec, "t"), "vector");
    auto have = c.Next();
    ASSERT_TRUE(have.ok());
    EXPECT_EQ(DictText(*have, "t"), "have");
    if (same) {
      EXPECT_EQ(DictInt(*have, "same"), 1);
      EXPECT_EQ(DictText(*have, "hashes"), "[]");
    } else {
      EXPECT_EQ(bencode::Find(*have, "same"), nullptr);
      EXPECT_NE(DictText(*have, "hashes").find(blobs[1]), std::string::npos);
    }
    auto ops = c.Next();
    ASSERT_TRUE(ops.ok());
    EXPECT_EQ(DictText(*ops, "t"), "ops");
    EXPECT_EQ(DictInt(*ops, "more", -1), 0);
  }
  // After admission, an unknown kind is ignored and the dialogue goes on.
  bencode::Dict ping;
  ping["t"] = "ping";
  ASSERT_TRUE(c.Send(ping).ok());
  bencode::Dict shape;
  shape["t"] = "shape";
  ASSERT_TRUE(c.Send(shape).ok());
  auto sh = c.Next();
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(DictText(*sh, "t"), "shape");
  EXPECT_EQ(DictText(*sh, "error"), "this node cannot describe its library");
}

TEST_F(SyncTest, MalformedPeerDataClosesWithoutIngesting) {
  known.insert(a.ID);
  Running run(srv);
  struct Case {
    const char* name;
    bencode::Dict msg;
  };
  std::vector<Case> cases;
  {
    bencode::Dict d;
    d["t"] = "vector";
    d["v"] = "[1,2]";
    cases.push_back({"vector not an object", d});
  }
  {
    bencode::Dict d;
    d["t"] = "ops";
    d["ops"] = "[{\"seq\":\"one\"}]";
    cases.push_back({"ops record of the wrong type", d});
  }
  {
    bencode::Dict d;
    d["t"] = "ops";
    d["z"] = "not gzip at all";
    cases.push_back({"ops not gzip", d});
  }
  {
    // A small frame that would inflate beyond what one message can carry.
    bencode::Dict d;
    d["t"] = "ops";
    d["z"] = gzipBytes(std::string(kMaxOpsBody + 1, ' '));
    cases.push_back({"ops inflating too far", d});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl = RawClient::Open(srv.Port, srv.Library, &secA);
    ASSERT_TRUE(cl.Send(ClientHello(idA)).ok());
    ASSERT_TRUE(cl.Send(c.msg).ok());
    EXPECT_FALSE(cl.Next().ok());
  }
  EXPECT_EQ(replicaB->IngestCalls(), 0);
}

// A replica that serves and takes snapshots (the snapshot is its operations, gzipped).
class SnapReplica : public MemReplica, public SnapshotSource, public Snapshotter {
 public:
  base::Result<bencode::Dict> Shape() override {
    bencode::Dict d;
    d["files"] = static_cast<int64_t>(Size());
    return d;
  }
  base::Result<std::string> Snapshot() override { return gzipBytes(OpsJSON(All())); }
  base::Result<int> ApplySnapshot(const std::string& gz) override {
    auto body = gunzipBytes(gz, kMaxOpsBody);
    if (!body.ok()) return body.status();
    auto recs = DecodeOps(body->view());
    if (!recs.ok()) return recs.status();
    Ingest(*recs);
    applied = true;
    return static_cast<int>(recs->size());
  }
  bool NeedsSnapshot() override { return needs && Size() == 0; }
  bool needs = true;
  bool applied = false;
};

TEST_F(SyncTest, EmptyLibraryStartsFromTheServersSnapshot) {
  known.insert(a.ID);
  auto src = std::make_shared<SnapReplica>();
  src->Author(b, 30);
  srv.Local = src;
  SnapReplica fresh;
  Running run(srv);

  // A server too old to describe its library: no shape, straight to the vector.
  EngineVersion.Set("2.170.3");
  auto old = SyncWithSecure("127.0.0.1", srv.Port, srv.Library, idA, fresh, kTimeout, &secA);
  EngineVersion.Reset();
  ASSERT_TRUE(old.ok()) << old.status().message();
  EXPECT_FALSE(fresh.applied);
  EXPECT_EQ(old->Received, 30);

  SnapReplica fresh2;
  auto r = SyncWithSecure("127.0.0.1", srv.Port, srv.Library, idA, fresh2, kTimeout, &secA);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(fresh2.applied);
  EXPECT_EQ(r->SnapshotFiles, 30);
  EXPECT_EQ(DictInt(r->Shape, "files"), 30);
  EXPECT_EQ(r->Received, 0);  // the snapshot already held everything
  EXPECT_EQ(fresh2.Vector(), src->Vector());

  // A declined shape ends the round with ErrDeclined.
  ConfirmShape.Set([](const bencode::Dict&) { return false; });
  SnapReplica fresh3;
  auto declined = SyncWithSecure("127.0.0.1", srv.Port, srv.Library, idA, fresh3, kTimeout, &secA);
  ConfirmShape.Reset();
  ASSERT_FALSE(declined.ok());
  EXPECT_TRUE(declined.status().Is(ErrDeclined));
}

TEST_F(SyncTest, WrongExpectedNodeFailsTheSecureWire) {
  known.insert(a.ID);
  Running run(srv);
  SecCfg wrong = secA;
  wrong.ExpectNodeID = a.ID;
  auto r = Round(&wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "secure: secure handshake: server identity mismatch");
}

TEST_F(SyncTest, DialFailureIsRecorded) {
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = (*l)->Port();
  (*l)->Close();
  auto r = SyncWithSecure("127.0.0.1", port, "lib", idA, replicaA, 2s, &secA);
  ASSERT_FALSE(r.ok());
  bool found = false;
  for (const auto& s : DialFailures()) {
    if (s.Op == "sync" && s.Peer == base::JoinHostPort("127.0.0.1", port)) found = true;
  }
  EXPECT_TRUE(found);
}

// ---- Pushes and reverse channels ------------------------------------------------------------

TEST_F(SyncTest, PullIsServedByTheHooks) {
  known.insert(a.ID);
  bencode::Dict pull;
  pull["t"] = "pull";
  pull["hash"] = std::string(64, 'd');
  pull["port"] = 0;

  {
    // No OnPull: not supported, also when only the inline hook is set.
    srv.OnPullInline = [](const std::string&, const std::function<base::Result<InlinePart>()>&) {
      return base::OkStatus();
    };
    Running run(srv);
    RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);
    ASSERT_TRUE(c.Send(ClientHello(idA)).ok());
    ASSERT_TRUE(c.Send(pull).ok());
    auto done = c.Next();
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(DictText(*done, "t"), "pull-done");
    EXPECT_EQ(DictText(*done, "error"), "push not supported");
  }

  std::mutex pm;
  std::vector<std::string> pulled, parts;
  srv.OnPull = [&](const std::string& hash, const std::string& host, int port) {
    std::lock_guard<std::mutex> lk(pm);
    pulled.push_back(hash + "@" + base::JoinHostPort(host, port));
    return base::OkStatus();
  };
  srv.OnPullInline = [&](const std::string&, const std::function<base::Result<InlinePart>()>& next) {
    for (;;) {
      auto p = next();
      if (!p.ok()) return p.status();
      if (p->End) return base::OkStatus();
      std::lock_guard<std::mutex> lk(pm);
      parts.push_back(p->Data);
    }
  };
  Running run(srv);

  // The pusher cannot be dialled back (port 0): it streams the blob inline.
  {
    RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);
    ASSERT_TRUE(c.Send(ClientHello(idA)).ok());
    ASSERT_TRUE(c.Send(pull).ok());
    auto inl = c.Next();
    ASSERT_TRUE(inl.ok());
    EXPECT_EQ(DictText(*inl, "t"), "pull-inline");
    for (const char* data : {"abc", "def"}) {
      bencode::Dict part;
      part["t"] = "blob-part";
      part["data"] = data;
      ASSERT_TRUE(c.Send(part).ok());
    }
    bencode::Dict end;
    end["t"] = "blob-end";
    end["bytes"] = 6;
    ASSERT_TRUE(c.Send(end).ok());
    auto done = c.Next();
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(DictInt(*done, "ok"), 1);

    // An aborted stream fails with the pusher's text.
    ASSERT_TRUE(c.Send(pull).ok());
    ASSERT_TRUE(c.Next().ok());  // pull-inline
    bencode::Dict abort;
    abort["t"] = "pull-abort";
    abort["error"] = "disk gone";
    ASSERT_TRUE(c.Send(abort).ok());
    auto failed = c.Next();
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(DictText(*failed, "error"), "pusher: disk gone");
  }
  // A pusher that can be dialled back is pulled from.
  auto sink = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(sink.ok());
  {
    RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);
    ASSERT_TRUE(c.Send(ClientHello(idA)).ok());
    pull["port"] = (*sink)->Port();
    ASSERT_TRUE(c.Send(pull).ok());
    auto done = c.Next();
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(DictText(*done, "t"), "pull-done");
    EXPECT_EQ(DictInt(*done, "ok"), 1);
  }
  std::lock_guard<std::mutex> lk(pm);
  EXPECT_EQ(parts, (std::vector<std::string>{"abc", "def"}));
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0], std::string(64, 'd') + "@" + base::JoinHostPort("127.0.0.1", (*sink)->Port()));
}

class FakeReachback : public Reachback {
 public:
  void Note(const HelloInfo& h) override {
    std::lock_guard<std::mutex> lk(mu);
    noted.push_back(h.NodeID);
  }
  Verdict WantsReverse(const std::string&) override { return {true, true}; }
  std::mutex mu;
  std::vector<std::string> noted;
};

class FakeHub : public ReverseHub {
 public:
  void Adopt(const std::string& node, wire::Conn&, base::Conn&) override {
    std::lock_guard<std::mutex> lk(mu);
    adopted.push_back(node);
  }
  std::mutex mu;
  std::vector<std::string> adopted;
};

TEST_F(SyncTest, ReachabilityAndReverseChannels) {
  known.insert(a.ID);
  auto rb = std::make_shared<FakeReachback>();
  auto hub = std::make_shared<FakeHub>();
  srv.Reachback = rb;
  srv.Reverse = hub;
  Running run(srv);

  auto r = Round(&secA);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->PeerRev, 1);
  {
    std::lock_guard<std::mutex> lk(rb->mu);
    EXPECT_EQ(rb->noted, std::vector<std::string>{a.ID});
  }

  RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(c.Send(ClientHello(idA)).ok());
  bencode::Dict open;
  open["t"] = "reverse-open";
  open["node"] = "whatever-the-message-names";
  open["name"] = "ay";
  ASSERT_TRUE(c.Send(open).ok());
  // The revwant that follows the hello, then the end: the channel ended and the connection closed.
  auto rev = c.Next();
  ASSERT_TRUE(rev.ok());
  EXPECT_EQ(DictText(*rev, "t"), "revwant");
  EXPECT_EQ(DictInt(*rev, "want"), 1);
  EXPECT_FALSE(c.Next().ok());
  std::lock_guard<std::mutex> lk(hub->mu);
  EXPECT_EQ(hub->adopted, std::vector<std::string>{a.ID});  // the proved id
  EXPECT_EQ(Hellos(), 3u);  // two hellos and the reverse-open
}

// ---- Openings and routing -------------------------------------------------------------------

// A plain BitTorrent opening of the connection to the server on some infohash.
std::unique_ptr<base::Conn> DialPlain(int port) {
  auto d = base::DialTCP(base::JoinHostPort("127.0.0.1", port), 5s);
  EXPECT_TRUE(d.ok());
  auto c = std::move(d).value();
  c->SetDeadline(base::DeadlineIn(10s));
  return c;
}

TEST_F(SyncTest, ForeignInfohashIsSeededWhenTheResolverKnowsIt) {
  std::string dir = *base::MakeTempDir("sync-seed");
  SeedFile f;
  f.Name = "blob";
  f.Path = dir + "/blob";
  f.Length = 40000;
  f.PieceLength = 16384;
  ASSERT_TRUE(base::WriteFile(f.Path, std::string(40000, 'q')).ok());
  const std::string known_ih(20, '\x42');
  std::atomic<int> resolved{0};
  srv.ResolveFile = [&](std::string_view ih) -> std::optional<SeedFile> {
    resolved++;
    if (ih == known_ih) return f;
    return std::nullopt;
  };
  std::atomic<bool> allow{true};
  srv.SeedAllowed = [&](const std::string& remote) {
    EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
    return allow.load();
  };
  Running run(srv);

  {
    auto c = DialPlain(srv.Port);
    wire::Conn wc(*c);
    auto hs = wc.Handshake(known_ih, makePeerID());
    ASSERT_TRUE(hs.ok()) << hs.status().message();
    EXPECT_EQ(hs->substr(28, 20), known_ih);
    bool bitfield = false;
    for (int i = 0; i < 4 && !bitfield; ++i) {
      auto m = wc.ReadMessage();
      ASSERT_TRUE(m.ok()) << m.status().message();
      bitfield = m->ID == kMsgBitfield;
    }
    EXPECT_TRUE(bitfield);
  }
  {
    // An infohash nobody seeds: closed without a word.
    auto c = DialPlain(srv.Port);
    wire::Conn wc(*c);
    EXPECT_FALSE(wc.Handshake(std::string(20, '\x01'), makePeerID()).ok());
  }
  EXPECT_FALSE(lines.Has("refusing"));
  {
    allow = false;
    int before = resolved.load();
    auto c = DialPlain(srv.Port);
    wire::Conn wc(*c);
    EXPECT_FALSE(wc.Handshake(known_ih, makePeerID()).ok());
    EXPECT_EQ(resolved.load(), before);
    EXPECT_TRUE(lines.Has("refusing to seed to unknown peer 127.0.0.1:"));
  }
  base::RemoveAll(dir);
}

// A stream-encrypted opening through the server's sniff: the library's infohash reaches the
// dialogue and a blob's infohash the seeder, each answered with its BitTorrent handshake under RC4.
TEST_F(SyncTest, StreamEncryptedOpeningsAreRoutedByInfohash) {
  std::string dir = *base::MakeTempDir("sync-mse");
  SeedFile f;
  f.Name = "blob";
  f.Path = dir + "/blob";
  f.Length = 1000;
  f.PieceLength = 16384;
  ASSERT_TRUE(base::WriteFile(f.Path, std::string(1000, 'q')).ok());
  const std::string blob_ih(20, '\x42');
  srv.ResolveFile = [&](std::string_view ih) -> std::optional<SeedFile> {
    if (ih == blob_ih) return f;
    return std::nullopt;
  };
  srv.SeedInfohashes = [&] { return std::vector<std::string>{blob_ih}; };
  Running run(srv);

  const std::string library_ih = TopicInfohash(srv.Library);
  for (const std::string& ih : {library_ih, blob_ih}) {
    SCOPED_TRACE(ih == library_ih ? "library" : "blob");
    mse::testing::Options o;
    o.skey = ih;
    o.pad_a = 37;
    o.ia = wire::HandshakeBytes(ih, makePeerID());
    auto out = mse::testing::RunInitiator(DialPlain(srv.Port), o, wire::kHandshakeLen);
    ASSERT_TRUE(out.select.has_value()) << "no answer to the handshake";
    EXPECT_EQ(*out.select, mse::kCryptoRC4);
    ASSERT_EQ(out.reply.size(), wire::kHandshakeLen);
    EXPECT_EQ(out.reply.substr(0, 20), std::string(wire::kProtocolHeader));
    EXPECT_EQ(out.reply.substr(28, 20), ih);
  }
  EXPECT_TRUE(lines.Has("encrypted (MSE) connection from 127.0.0.1:"));

  // An infohash the node does not serve gets no answer.
  mse::testing::Options o;
  o.skey = std::string(20, '\x07');
  o.ia = wire::HandshakeBytes(o.skey, makePeerID());
  auto out = mse::testing::RunInitiator(DialPlain(srv.Port), o, wire::kHandshakeLen);
  EXPECT_FALSE(out.select.has_value());
  base::RemoveAll(dir);
}

TEST_F(SyncTest, OpeningsThatAreClosed) {
  srv.SeedAllowed = [](const std::string&) { return false; };
  Running run(srv);
  {
    // Too short an opening: closed at the deadline or when the peer leaves, nothing logged.
    auto c = DialPlain(srv.Port);
    ASSERT_TRUE(c->Write(std::string(19, 'x')).ok());
    c->Close();
  }
  {
    // Neither the secure magic nor the BitTorrent header, from an address that may not seed:
    // refused before any stream-encryption byte is sent.
    auto c = DialPlain(srv.Port);
    ASSERT_TRUE(c->Write(std::string(96, '\x07')).ok());
    char b;
    auto n = c->Read(&b, 1);
    EXPECT_FALSE(n.ok());
  }
  EXPECT_TRUE(lines.Has("refusing encrypted connection from unknown peer 127.0.0.1:"));

  Server plain;  // no keys: the secure wire is refused silently
  plain.Library = "lib-test";
  Lines quiet;
  plain.Log = quiet.Logger();
  Running run2(plain);
  {
    auto c = DialPlain(plain.Port);
    auto s = SecureClient(std::move(c), secA);
    EXPECT_FALSE(s.ok());
  }
  std::lock_guard<std::mutex> lk(quiet.mu);
  ASSERT_EQ(quiet.v.size(), 1u);  // only the listening line
  EXPECT_EQ(quiet.v[0], fmt::format("sync: listening on :{}", plain.Port));
}

TEST(ServerLifecycle, ServeBeforeListenAndClose) {
  Server s;
  EXPECT_EQ(s.Serve().message(), "sync: Serve before Listen");
  ASSERT_TRUE(s.Listen().ok());
  EXPECT_GT(s.Port, 0);
  std::thread t([&] { EXPECT_TRUE(s.Serve().ok()); });
  s.Close();
  t.join();
}

TEST(ServerDeadline, FromTheEnvironment) {
  struct Case {
    const char* value;
    int seconds;
  } cases[] = {{nullptr, 60}, {"5", 5}, {" 7 ", 7}, {"0", 60}, {"-3", 60}, {"x", 60}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VEXIL_SYNC_TIMEOUT", c.value, 1);
    } else {
      unsetenv("VEXIL_SYNC_TIMEOUT");
    }
    EXPECT_EQ(Server::serverDeadline(), std::chrono::seconds(c.seconds)) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VEXIL_SYNC_TIMEOUT");
}

TEST_F(SyncTest, OneSyncSlotHoldsBackASecondExchange) {
  setenv("VEXIL_SYNC_SLOTS", "1", 1);
  known.insert(a.ID);
  replicaB->Author(b, 2);
  Running run(srv);
  bencode::Dict vec;
  vec["t"] = "vector";
  vec["v"] = "{}";

  RawClient first = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(first.Send(ClientHello(idA)).ok());
  ASSERT_TRUE(first.Send(vec).ok());
  ASSERT_TRUE(first.Next().ok());  // "vector": the first holds the one slot now
  unsetenv("VEXIL_SYNC_SLOTS");

  RawClient second = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(second.Send(ClientHello(idA)).ok());
  // Requests other than vector and ops need no slot.
  bencode::Dict shape;
  shape["t"] = "shape";
  ASSERT_TRUE(second.Send(shape).ok());
  auto sh = second.Next();
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(DictText(*sh, "t"), "shape");
  ASSERT_TRUE(second.Send(vec).ok());
  second.conn->SetReadDeadline(base::DeadlineIn(300ms));
  auto held = second.Next();
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(held.status().Is(base::ErrTimeout)) << held.status().message();

  // The slot frees when the first connection ends; the second is answered then.
  first.conn->Close();
  second.conn->SetReadDeadline(base::DeadlineIn(10s));
  auto answered = second.Next();
  ASSERT_TRUE(answered.ok()) << answered.status().message();
  EXPECT_EQ(DictText(*answered, "t"), "vector");
}

// ---- What a connection gets before admission -----------------------------------------------

TEST_F(SyncTest, BeforeAdmissionOnlySmallMessagesAreRead) {
  known.insert(a.ID);
  Running run(srv);
  const std::string pad(kUnadmittedMessage, 'p');

  // A hello of a known, proved node that is too long is not read: the connection closes unanswered
  // and the node is not admitted.
  {
    RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);
    bencode::Dict hello = ClientHello(idA);
    hello["pad"] = pad;
    (void)c.Send(hello);  // the server may close before it has taken every byte
    auto reply = c.Next();
    ASSERT_FALSE(reply.ok()) << DictText(*reply, "t");
    EXPECT_FALSE(reply.status().Is(base::ErrTimeout)) << "left open";
    EXPECT_EQ(Hellos(), 0u);
  }
  // Once admitted, the connection reads messages of any size up to the wire's limit.
  {
    RawClient c = RawClient::Open(srv.Port, srv.Library, &secA);
    ASSERT_TRUE(c.Send(ClientHello(idA)).ok());
    bencode::Dict vec;
    vec["t"] = "vector";
    vec["v"] = "{}";
    vec["pad"] = pad + pad;
    ASSERT_TRUE(c.Send(vec).ok());
    auto reply = c.Next();
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(DictText(*reply, "t"), "vector");
    EXPECT_EQ(Hellos(), 1u);
  }
}

// A TCP connection to 127.0.0.1:port from the loopback address source (any of 127.0.0.0/8).
std::unique_ptr<base::Conn> DialFrom(const std::string& source, int port) {
  auto c = base::DialLoopbackFrom(source, port);
  EXPECT_NE(c, nullptr) << source << ": " << std::strerror(errno);
  if (c == nullptr) return nullptr;
  c->SetDeadline(base::DeadlineIn(10s));
  return c;
}

// Whether the server has closed a connection that sent nothing (else it still holds it).
bool ClosedAtOnce(base::Conn& c) {
  c.SetReadDeadline(base::DeadlineIn(500ms));
  char b;
  auto n = c.Read(&b, 1);
  EXPECT_FALSE(n.ok());
  return !n.ok() && !n.status().Is(base::ErrTimeout);
}

// A plain BitTorrent opening on library from the loopback address source, returned once the
// server answered its handshake (so the server has read the whole opening), or once it closed it.
std::unique_ptr<base::Conn> OpenedFrom(const std::string& source, int port, const std::string& library) {
  auto c = DialFrom(source, port);
  if (c == nullptr) return c;
  std::string hs = std::string(wire::kProtocolHeader) + std::string(8, '\0') + TopicInfohash(library) + makePeerID();
  if (c->Write(hs).ok()) (void)base::ReadFull(*c, hs.data(), hs.size());
  return c;
}

// Whether the server has closed c (else it still holds it), whatever it sent before.
bool Gone(base::Conn& c) {
  for (;;) {
    c.SetReadDeadline(base::DeadlineIn(500ms));
    char b[4096];
    auto n = c.Read(b, sizeof b);
    if (!n.ok()) return !n.status().Is(base::ErrTimeout);
  }
}

TEST_F(SyncTest, ConnectionsAwaitingAdmissionAreCapped) {
  synctest::SetMaxUnadmitted(2);
  struct Restore {
    ~Restore() { synctest::SetMaxUnadmitted(0); }
  } restore;
  known.insert(a.ID);
  Running run(srv);
  bencode::Dict vec;
  vec["t"] = "vector";
  vec["v"] = "{}";

  // An admitted connection holds no place.
  RawClient admitted = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(admitted.Send(ClientHello(idA)).ok());
  ASSERT_TRUE(admitted.Send(vec).ok());
  ASSERT_TRUE(admitted.Next().ok());

  // Three connections that sent their openings: two wait for their hellos, one is closed at once.
  std::vector<std::unique_ptr<base::Conn>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(OpenedFrom("127.0.0.1", srv.Port, srv.Library));
  int closed = 0;
  for (auto& c : silent) closed += Gone(*c) ? 1 : 0;
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(lines.Has("closed a connection from 127.0.0.1 that proved nothing yet, for a newer one from there"));

  // The admitted connection is still served, and places free up as the silent ones leave.
  ASSERT_TRUE(admitted.Send(vec).ok());
  bool answered = false;
  for (int i = 0; i < 5 && !answered; ++i) {
    auto again = admitted.Next();
    ASSERT_TRUE(again.ok()) << again.status().message();
    answered = DictText(*again, "t") == "vector";
  }
  EXPECT_TRUE(answered);
  for (auto& c : silent) c->Close();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto d = base::DialTCP(base::JoinHostPort("127.0.0.1", srv.Port), 5s);
    ASSERT_TRUE(d.ok());
    auto s = SecureClient(std::move(d).value(), secA);
    served = s.ok();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

class Limited : public SyncTest {
 protected:
  void Limit(const ConnLimits& l) { synctest::SetConnLimits(l); }
  // The standard limits, but with deadlines no test reaches: the connections a test opens stay
  // until it is done, none closed for its pace, and none that sent its whole opening taken over.
  static ConnLimits Lasting() {
    ConnLimits l;
    l.FirstByte = 60s;
    l.Opening = 60s;
    return l;
  }
  void TearDown() override {
    synctest::ResetConnLimits();
    SyncTest::TearDown();
  }
};

TEST_F(Limited, OneSourceHoldsFewWaitingPlacesAndKnownPeersKeepRoom) {
  ConnLimits l = Lasting();
  l.Unadmitted = 8;
  l.PerSource = 3;
  l.KeptForKnown = 2;
  Limit(l);
  known.insert(a.ID);
  std::atomic<int> asked{0};
  srv.KnownAddr = [&](const std::string& remote) {
    ++asked;
    return HostOf(remote) == "127.0.0.1";
  };
  Running run(srv);

  // Every connection sends its whole opening (a BitTorrent handshake); a newer one takes the place
  // of an older one when its source holds every place it may, or when every place open to strangers
  // is taken and another source holds more.
  struct Step {
    const char* source;
    int conns;
    int closed;       // of them, closed as soon as they are taken in
    int olderClosed;  // of those held before, closed for them
  };
  const Step steps[] = {
      {"127.0.0.2", 5, 2, 0},  // a source holds three places at most: its newest take its oldest's
      {"127.0.0.3", 3, 0, 0},  // the room open to strangers (8 less the 2 kept) is full then
      {"127.0.0.4", 2, 0, 2},  // ...so the sources holding the most (three each) give one up each
      {"127.0.0.4", 1, 1, 0},  // two each: none gives one up to a third
  };
  std::vector<std::unique_ptr<base::Conn>> held;
  for (const Step& st : steps) {
    std::vector<std::unique_ptr<base::Conn>> conns;
    for (int i = 0; i < st.conns; ++i) conns.push_back(OpenedFrom(st.source, srv.Port, srv.Library));
    int closed = 0, olderClosed = 0;
    for (auto& c : conns) closed += Gone(*c) ? 1 : 0;
    EXPECT_EQ(closed, st.closed) << st.source;
    for (auto& c : held) {
      if (c != nullptr && Gone(*c)) {
        ++olderClosed;
        c.reset();
      }
    }
    EXPECT_EQ(olderClosed, st.olderClosed) << st.source;
    for (auto& c : conns) held.push_back(Gone(*c) ? nullptr : std::move(c));
  }
  EXPECT_TRUE(lines.Has("closed a connection from 127.0.0.2 that proved nothing yet, for a newer one from there"))
      << "the place taken over within a source is not logged";
  EXPECT_TRUE(lines.Has("which holds the most, for one from 127.0.0.4"));
  EXPECT_TRUE(lines.Has("refused a connection from 127.0.0.4:"));
  EXPECT_TRUE(lines.Has("too many connections await admission"));
  EXPECT_GT(asked.load(), 0);

  // The known peer's address takes a kept place and syncs; a whole round runs.
  replicaA.Author(a, 3);
  auto r = Round(&secA);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Sent, 3);
  EXPECT_EQ(replicaB->Size(), 3u);
}

// A stranger holds every place of a known peer's address, however far its connections got: the
// peer's round still runs, its connection taking the place of one of the stranger's.
TEST_F(Limited, AStrangersPlacesYieldToTheKnownPeerOnItsAddress) {
  struct Case {
    const char* name;
    size_t sent;  // bytes of a BitTorrent opening each of the stranger's connections sent
  } cases[] = {
      {"silent", 0},
      {"a paced opening's first bytes", 12},
      {"whole openings", 20},
      {"whole BitTorrent handshakes, answered", 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnLimits l = Lasting();
    l.PerSource = 2;
    Limit(l);
    known.insert(a.ID);
    // A server of its own for each case, set up as the fixture's.
    Server one;
    one.Library = srv.Library;
    one.Identity = srv.Identity;
    one.Local = std::make_shared<MemReplica>();
    one.PrivSeed = srv.PrivSeed;
    one.Pub = srv.Pub;
    one.Log = srv.Log;
    one.IsKnownPeer = srv.IsKnownPeer;
    Running run(one);
    std::vector<std::unique_ptr<base::Conn>> stranger;
    for (int i = 0; i < 2; ++i) {
      if (c.sent >= 68) {
        stranger.push_back(OpenedFrom("127.0.0.1", one.Port, one.Library));
        continue;
      }
      stranger.push_back(DialPlain(one.Port));
      if (c.sent > 0) {
        const std::string hs = std::string(wire::kProtocolHeader) + std::string(48, 'h');
        ASSERT_TRUE(stranger.back()->Write(hs.data(), c.sent).ok());
      }
    }
    for (auto& s : stranger) EXPECT_FALSE(Gone(*s));
    auto r = SyncWithSecure("127.0.0.1", one.Port, one.Library, idA, replicaA, kTimeout, &secA);
    EXPECT_TRUE(r.ok()) << r.status().message();
    int closed = 0;
    for (auto& s : stranger) closed += Gone(*s) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    for (auto& s : stranger) s->Close();
  }
}

// A known peer's rounds run, nearly every one, while a stranger on its address opens connections
// as fast as it can, each sending the whole 20-byte opening and then nothing. Its places go to one
// another, never to the peer's connection that went on with its handshake.
TEST_F(Limited, AKnownPeerSyncsWhileAStrangerOnItsAddressFloodsOpenings) {
  known.insert(a.ID);
  Running run(srv);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    const std::string opening = std::string(wire::kProtocolHeader) + std::string(48, 'h');
    std::deque<std::unique_ptr<base::Conn>> open;
    while (!stop) {
      auto c = base::DialLoopbackFrom("127.0.0.1", srv.Port);
      if (c == nullptr) continue;
      c->SetDeadline(base::DeadlineIn(10s));
      if (c->Write(opening.data(), 20).ok()) ++opened;
      open.push_back(std::move(c));
      // Kept open until the server closes it, or well past the time a place could be held.
      if (open.size() > 64) open.pop_front();
    }
  });
  int rounds = 0;
  for (int i = 0; i < 10; ++i) {
    replicaA.Author(a, 1);
    auto r = Round(&secA);
    if (r.ok()) ++rounds;
  }
  const int flooded = opened.load();
  stop = true;
  flood.join();
  EXPECT_GE(rounds, 9) << "the stranger kept " << 10 - rounds << " of 10 rounds out";
  EXPECT_GT(flooded, 2 * kUnadmittedPerSource) << "the stranger hardly flooded";
  // Once the flood is over, the peer's operations are all there.
  ASSERT_TRUE(Round(&secA).ok());
  EXPECT_EQ(replicaB->Size(), 10u);
}

// When every place is taken, a new connection takes a place from the sources that hold the most,
// as long as they hold more than its own source: the one of theirs, chosen at random, that got
// least far in its opening.
TEST_F(Limited, WhenEveryPlaceIsTakenTheSourcesHoldingTheMostGiveOneUp) {
  ConnLimits l = Lasting();
  l.Unadmitted = 5;
  l.PerSource = 3;
  l.KeptForKnown = 0;
  Limit(l);
  Running run(srv);
  struct Held {
    std::string source;
    std::unique_ptr<base::Conn> c;
    bool closed = false;
  };
  std::vector<Held> held;
  auto open = [&](const std::string& source, bool opened) {
    held.push_back({source, opened ? OpenedFrom(source, srv.Port, srv.Library) : DialFrom(source, srv.Port)});
  };
  // Closed since the last look, by source, once at least `least` of them are (or the hang guard
  // passed).
  auto closedSince = [&](int least) {
    std::map<std::string, int> n;
    int seen = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
      for (auto& h : held) {
        if (!h.closed && Gone(*h.c)) {
          h.closed = true;
          ++n[h.source];
          ++seen;
        }
      }
    } while (seen < least && std::chrono::steady_clock::now() < until);
    return n;
  };
  using Closed = std::map<std::string, int>;
  for (int i = 0; i < 3; ++i) open("127.0.0.2", false);
  open("127.0.0.3", true);
  open("127.0.0.3", true);
  EXPECT_EQ(closedSince(0), Closed{});  // every place is taken
  struct Step {
    const char* source;
    Closed closed;
  } steps[] = {
      {"127.0.0.4", {{"127.0.0.2", 1}}},  // 3 against none
      {"127.0.0.4", {{"127.0.0.2", 1}}},  // 2 and 2 against 1: a silent one before an opened one
      {"127.0.0.5", {{"127.0.0.4", 1}}},  // 2 and 2 against none: again the silent one
      {"127.0.0.6", {{"127.0.0.3", 1}}},  // 2 against none: an opened one
      {"127.0.0.6", {{"127.0.0.6", 1}}},  // 1 each: the newcomer is refused
  };
  for (const Step& st : steps) {
    open(st.source, false);
    EXPECT_EQ(closedSince(1), st.closed) << st.source;
  }
  EXPECT_TRUE(lines.Has("closed a connection from 127.0.0.2, which holds the most, for one from 127.0.0.4"));
}

// A known node's connections that proved it and have not said hello yet hold as few places as a
// source: its newest takes the place of its oldest, and the other places stay open to others.
TEST_F(Limited, AProvenNodeHoldsAsFewPlacesAsASource) {
  ConnLimits l = Lasting();
  l.Unadmitted = 4;
  l.PerSource = 2;
  l.KeptForKnown = 0;
  Limit(l);
  known.insert(a.ID);
  Running run(srv);
  std::vector<RawClient> proven;
  for (int i = 0; i < 4; ++i) proven.push_back(RawClient::Open(srv.Port, srv.Library, &secA));
  // Closed, or still waiting for the hello.
  const bool want[] = {true, true, false, false};
  for (size_t i = 0; i < proven.size(); ++i) EXPECT_EQ(Gone(*proven[i].conn), want[i]) << "connection " << i;
  EXPECT_TRUE(lines.Has("closed the oldest connection of " + std::string(base::Short(a.ID, 8)) + " that has not said hello yet"));
  // Two places are left for strangers.
  std::vector<std::unique_ptr<base::Conn>> others;
  for (const char* src : {"127.0.0.2", "127.0.0.3"}) others.push_back(DialFrom(src, srv.Port));
  for (auto& c : others) EXPECT_FALSE(ClosedAtOnce(*c));
  // The newest proven connections are served.
  proven[3].conn->SetDeadline(base::DeadlineIn(10s));
  ASSERT_TRUE(proven[3].Send(ClientHello(idA)).ok());
  bencode::Dict vec;
  vec["t"] = "vector";
  vec["v"] = "{}";
  ASSERT_TRUE(proven[3].Send(vec).ok());
  auto answer = proven[3].Next();
  EXPECT_TRUE(answer.ok()) << answer.status().message();
}

TEST(SourceOf, AddressesAndSixtyFourBitPrefixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:4000", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:4000", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::1]:9", "2001:db8:1:2::/64"},
      {"[::1]:80", "::/64"},
      {"no-port", "no-port"},
  };
  for (const auto& [remote, want] : cases) EXPECT_EQ(SourceOf(remote), want) << remote;
}

TEST_F(Limited, ASilentConnectionIsClosedAtItsFirstByteDeadline) {
  ConnLimits l;
  l.FirstByte = 300ms;
  Limit(l);
  Running run(srv);
  auto silent = DialPlain(srv.Port);
  auto begun = DialPlain(srv.Port);
  ASSERT_TRUE(begun->Write("\x13", 1).ok());  // the first byte of a BitTorrent handshake
  char b;
  silent->SetReadDeadline(base::DeadlineIn(10s));
  auto n = silent->Read(&b, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_FALSE(n.status().Is(base::ErrTimeout)) << "a silent connection was kept";
  // A connection that has begun has the whole opening deadline for the rest.
  begun->SetReadDeadline(base::DeadlineIn(1s));
  n = begun->Read(&b, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.status().Is(base::ErrTimeout)) << n.status().message();
}

TEST_F(Limited, OpenConnectionsAreCapped) {
  ConnLimits l;
  l.Open = 3;
  l.FirstByte = 60s;
  l.Opening = 60s;
  Limit(l);
  known.insert(a.ID);
  Running run(srv);
  bencode::Dict vec;
  vec["t"] = "vector";
  vec["v"] = "{}";
  // Admitted connections count as well as waiting ones.
  RawClient admitted = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(admitted.Send(ClientHello(idA)).ok());
  ASSERT_TRUE(admitted.Send(vec).ok());
  ASSERT_TRUE(admitted.Next().ok());
  std::vector<std::unique_ptr<base::Conn>> waiting;
  for (int i = 0; i < 2; ++i) waiting.push_back(DialPlain(srv.Port));
  for (auto& c : waiting) EXPECT_FALSE(ClosedAtOnce(*c));
  auto over = DialPlain(srv.Port);
  EXPECT_TRUE(ClosedAtOnce(*over));
  EXPECT_TRUE(lines.Has("3 connections are open"));
  // A place frees when a connection ends.
  waiting[0]->Close();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto d = base::DialTCP(base::JoinHostPort("127.0.0.1", srv.Port), 5s);
    ASSERT_TRUE(d.ok());
    auto sc = SecureClient(std::move(d).value(), secA);
    served = sc.ok();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// Whether the server closes c while it sends one byte every 50 ms of its opening (an extension
// message of the dialogue that never ends); false when the connection is still open after
// hangGuard.
bool ClosedWhilePacing(base::Conn& c, const std::string& library, std::chrono::seconds hangGuard) {
  std::string opening = std::string(wire::kProtocolHeader) + std::string(8, '\0') + TopicInfohash(library) +
                        makePeerID();
  opening += std::string("\x00\x00\xff\x00\x14\x01", 6);  // a 65280-byte message begins
  const auto until = std::chrono::steady_clock::now() + hangGuard;
  for (size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const char b = i < opening.size() ? opening[i] : 'x';
    c.SetWriteDeadline(base::DeadlineIn(10s));
    if (!c.Write(&b, 1).ok()) return true;
    c.SetReadDeadline(base::DeadlineIn(50ms));
    char in[4096];
    auto n = c.Read(in, sizeof in);  // the server's handshakes, then nothing
    if (!n.ok() && !n.status().Is(base::ErrTimeout)) return true;
  }
  return false;
}

TEST_F(Limited, AnOpeningThatKeepsSendingEndsAtTheOpeningDeadline) {
  ConnLimits l;
  l.Opening = 1s;
  Limit(l);
  Running run(srv);
  auto paced = DialPlain(srv.Port);
  EXPECT_TRUE(ClosedWhilePacing(*paced, srv.Library, 40s)) << "a paced opening kept its place";
}

// The opening deadline itself: a connection that paces its opening forever is closed at the
// standard deadline of five seconds, neither before nor long after it.
TEST_F(Limited, AnOpeningThatKeepsSendingEndsAtTheStandardOpeningDeadline) {
  synctest::ResetConnLimits();
  Running run(srv);
  auto paced = DialPlain(srv.Port);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(ClosedWhilePacing(*paced, srv.Library, 120s)) << "a paced opening kept its place";
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 4800ms) << "closed before the opening deadline";
  EXPECT_LT(took, 7s) << "closed " << std::chrono::duration<double>(took).count()
                      << " s after it began; the opening deadline is five seconds";
}

TEST_F(Limited, AKnownPeerIsNotLockedOutByStrangersOnItsAddress) {
  ConnLimits l = Lasting();
  l.PerSource = 2;
  Limit(l);
  known.insert(a.ID);
  Running run(srv);

  // A stranger on the known peer's address holds every place of that address.
  std::vector<std::unique_ptr<base::Conn>> stranger;
  for (int i = 0; i < 2; ++i) stranger.push_back(DialPlain(srv.Port));
  for (auto& c : stranger) EXPECT_FALSE(ClosedAtOnce(*c));

  // The known peer still syncs: its connection takes over the stranger's oldest.
  replicaA.Author(a, 2);
  auto r = Round(&secA);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(replicaB->Size(), 2u);
  int closed = 0;
  for (auto& c : stranger) closed += ClosedAtOnce(*c) ? 1 : 0;
  EXPECT_GE(closed, 1);
  EXPECT_TRUE(lines.Has("closed a connection from 127.0.0.1 that proved nothing yet, for a newer one from there"));
}

TEST_F(Limited, AProvenKnownPeerNoLongerCountsAgainstItsAddress) {
  ConnLimits l = Lasting();
  l.PerSource = 2;
  Limit(l);
  known.insert(a.ID);
  Running run(srv);

  // Through the secure handshake, before its hello: proven, not yet admitted.
  RawClient proven = RawClient::Open(srv.Port, srv.Library, &secA);
  std::vector<std::unique_ptr<base::Conn>> stranger;
  for (int i = 0; i < 3; ++i) stranger.push_back(DialPlain(srv.Port));
  // The address's two places go to two of the stranger's connections: one of the three is closed
  // (the newest takes the place of the oldest, which sent nothing).
  int closed = 0;
  for (auto& c : stranger) closed += ClosedAtOnce(*c) ? 1 : 0;
  EXPECT_EQ(closed, 1);
  // The proven connection is admitted and served as usual.
  ASSERT_TRUE(proven.Send(ClientHello(idA)).ok());
  bencode::Dict vec;
  vec["t"] = "vector";
  vec["v"] = "{}";
  ASSERT_TRUE(proven.Send(vec).ok());
  auto answer = proven.Next();
  ASSERT_TRUE(answer.ok()) << answer.status().message();
}

// A connection handed to the server that is gone already: it has the given remote address (empty
// for a connection reset before it was accepted, which has none), sends what it holds and then
// ends. Counts how often it is closed, and notes its destruction in gone.
class EndedConn : public base::Conn {
 public:
  EndedConn(std::string remote, std::string bytes, std::atomic<int>& gone)
      : remote_(std::move(remote)), bytes_(std::move(bytes)), gone_(gone) {}
  ~EndedConn() override { ++gone_; }
  base::Result<size_t> Read(void* buf, size_t n) override {
    std::lock_guard<std::mutex> g(mu_);
    if (pos_ == bytes_.size()) return base::ErrEOF;
    n = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status Write(const void*, size_t) override { return base::ErrClosed; }
  base::Status Close() override { return base::OkStatus(); }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return remote_; }
  base::Status SetReadDeadline(base::Deadline) override { return base::OkStatus(); }
  base::Status SetWriteDeadline(base::Deadline) override { return base::OkStatus(); }

 private:
  std::mutex mu_;
  std::string remote_, bytes_;
  size_t pos_ = 0;
  std::atomic<int>& gone_;
};

// Every connection gives its place back when it ends, whatever its remote address and however far
// it got: many more connections than there are places come and go, and a stranger's connections
// from then on still find the places free (none taken over, none refused).
TEST_F(Limited, EveryEndedConnectionGivesItsPlaceBack) {
  const std::string opening = std::string(wire::kProtocolHeader) + std::string(48, 'h');
  struct Case {
    const char* name;
    const char* remote;
    size_t sent;  // bytes of a BitTorrent opening it sent before it ended
  } cases[] = {
      {"reset before it was accepted", "", 0},
      {"no address, half an opening", "", 10},
      {"no address, a whole handshake", "", 68},
      {"an address, nothing", "192.0.2.7:4000", 0},
      {"an address, a whole opening", "192.0.2.7:4000", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnLimits l = Lasting();
    l.Unadmitted = 3;
    l.PerSource = 3;
    l.KeptForKnown = 0;
    Limit(l);
    Server one;
    one.Library = srv.Library;
    one.Identity = srv.Identity;
    one.Local = std::make_shared<MemReplica>();
    one.Log = srv.Log;
    Running run(one);
    std::atomic<int> gone{0};
    for (int i = 0; i < 20; ++i) {
      one.handle(std::make_unique<EndedConn>(c.remote, opening.substr(0, c.sent), gone));
    }
    EXPECT_EQ(gone.load(), 20);
    std::vector<std::unique_ptr<base::Conn>> held;
    for (const char* src : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) held.push_back(DialFrom(src, one.Port));
    for (auto& h : held) EXPECT_FALSE(ClosedAtOnce(*h)) << "a place was kept for a connection that ended";
  }
}

// One node holds at most one of the sync slots at a time: its second exchange waits for its first
// while another node's exchange takes a free slot at once.
TEST_F(SyncTest, ANodeHoldsOneSyncSlotAtATime) {
  setenv("VEXIL_SYNC_SLOTS", "2", 1);
  Node c = Node::Make();
  known.insert(a.ID);
  known.insert(c.ID);
  Running run(srv);
  bencode::Dict vec;
  vec["t"] = "vector";
  vec["v"] = "{}";
  RawClient first = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(first.Send(ClientHello(idA)).ok());
  ASSERT_TRUE(first.Send(vec).ok());
  ASSERT_TRUE(first.Next().ok());  // "vector": a holds a slot now
  unsetenv("VEXIL_SYNC_SLOTS");

  RawClient second = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(second.Send(ClientHello(idA)).ok());
  ASSERT_TRUE(second.Send(vec).ok());
  second.conn->SetReadDeadline(base::DeadlineIn(300ms));
  auto held = second.Next();
  ASSERT_FALSE(held.ok()) << "one node took two sync slots";
  EXPECT_TRUE(held.status().Is(base::ErrTimeout)) << held.status().message();

  SecCfg secC = secA;
  secC.PrivSeed = c.Seed;
  secC.Pub = c.Pub;
  Identity idC;
  idC.NodeID = c.ID;
  idC.NodeName = "cee";
  RawClient other = RawClient::Open(srv.Port, srv.Library, &secC);
  ASSERT_TRUE(other.Send(ClientHello(idC)).ok());
  ASSERT_TRUE(other.Send(vec).ok());
  auto answered = other.Next();
  ASSERT_TRUE(answered.ok()) << "another node found no slot: " << answered.status().message();
  EXPECT_EQ(DictText(*answered, "t"), "vector");

  // a's own slot frees when its first connection ends; its second is answered then.
  first.conn->Close();
  second.conn->SetReadDeadline(base::DeadlineIn(10s));
  auto later = second.Next();
  ASSERT_TRUE(later.ok()) << later.status().message();
  EXPECT_EQ(DictText(*later, "t"), "vector");
}

// One node holds a few admitted connections at most: its newest takes the place of its oldest,
// which is closed, while the others are served on.
TEST_F(Limited, ANodeHoldsAFewAdmittedConnections) {
  ConnLimits l = Lasting();
  l.PerNode = 2;
  Limit(l);
  known.insert(a.ID);
  Running run(srv);
  bencode::Dict shape;
  shape["t"] = "shape";
  std::vector<RawClient> admitted;
  for (int i = 0; i < 3; ++i) {
    admitted.push_back(RawClient::Open(srv.Port, srv.Library, &secA));
    ASSERT_TRUE(admitted.back().Send(ClientHello(idA)).ok());
    ASSERT_TRUE(admitted.back().Send(shape).ok());
    ASSERT_TRUE(admitted.back().Next().ok()) << "connection " << i << " was not served";
  }
  EXPECT_TRUE(Gone(*admitted[0].conn)) << "the node's oldest admitted connection was kept";
  for (size_t i = 1; i < admitted.size(); ++i) {
    ASSERT_TRUE(admitted[i].Send(shape).ok());
    auto again = admitted[i].Next();
    EXPECT_TRUE(again.ok()) << "connection " << i << ": " << again.status().message();
  }
  EXPECT_TRUE(lines.Has("closed the oldest admitted connection of " + std::string(base::Short(a.ID, 8))));
}

// A snapshot source whose snapshot is bigger than one message can carry.
class HugeSnapReplica : public MemReplica, public SnapshotSource {
 public:
  base::Result<bencode::Dict> Shape() override { return bencode::Dict{{"files", int64_t{1}}}; }
  base::Result<std::string> Snapshot() override {
    // Incompressible bytes, as a gzipped snapshot is: a quick xorshift, eight bytes at a time.
    std::string out(wire::kMaxMessage, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(out.data() + i, &x, 8);
    }
    return out;
  }
};

TEST_F(SyncTest, SnapshotTooLargeForOneMessageLeavesTheLogToCatchUp) {
  known.insert(a.ID);
  auto src = std::make_shared<HugeSnapReplica>();
  src->Author(b, 12);
  srv.Local = src;
  SnapReplica fresh;
  Running run(srv);

  auto r = SyncWithSecure("127.0.0.1", srv.Port, srv.Library, idA, fresh, kTimeout, &secA);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(fresh.applied);
  EXPECT_EQ(r->Received, 12);
  EXPECT_EQ(fresh.Vector(), src->Vector());
  EXPECT_TRUE(lines.Has("too large for one message"));
}

TEST_F(SyncTest, SilentConnectionsAreClosedAtTheIdleDeadline) {
  setenv("VEXIL_SYNC_TIMEOUT", "1", 1);
  struct Restore {
    ~Restore() { unsetenv("VEXIL_SYNC_TIMEOUT"); }
  } restore;
  known.insert(a.ID);
  Running run(srv);

  // Silent before its opening bytes, after the extension handshake, and after an admitted hello.
  auto opening = DialPlain(srv.Port);
  RawClient handshaken = RawClient::Open(srv.Port, srv.Library, &secA);
  RawClient admitted = RawClient::Open(srv.Port, srv.Library, &secA);
  ASSERT_TRUE(admitted.Send(ClientHello(idA)).ok());

  auto closedSoon = [](const std::function<base::Status()>& read) {
    auto start = std::chrono::steady_clock::now();
    base::Status st = read();
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(st.Is(base::ErrTimeout)) << "the server left it open";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  };
  closedSoon([&] {
    char b;
    return opening->Read(&b, 1).status();
  });
  closedSoon([&] { return handshaken.Next().status(); });
  closedSoon([&] { return admitted.Next().status(); });
  EXPECT_EQ(Hellos(), 1u);
}

// A snapshot source with a snapshot of a given size (not a real one: only its travel counts).
class SizedSnapReplica : public MemReplica, public SnapshotSource {
 public:
  explicit SizedSnapReplica(size_t n) : n_(n) {}
  base::Result<bencode::Dict> Shape() override { return bencode::Dict{}; }
  base::Result<std::string> Snapshot() override { return std::string(n_, 's'); }

 private:
  size_t n_;
};

// Serves a snapshot answer of 160 KiB under VEXIL_SEED_LIMIT=64k and times its travel; 0 when it
// was held to the limit.
int SeedLimitedSnapshot() {
  setenv("VEXIL_SEED_LIMIT", "64k", 1);
  base::InitCrypto();
  Node a = Node::Make();
  Node b = Node::Make();
  Server srv;
  srv.Library = "lib-test";
  srv.Identity.NodeID = b.ID;
  srv.Local = std::make_shared<SizedSnapReplica>(160 * 1024);
  srv.PrivSeed = b.Seed;
  srv.Pub = b.Pub;
  srv.IsKnownPeer = [&a](const std::string& id) { return id == a.ID; };
  Running run(srv);
  SecCfg sec;
  sec.PrivSeed = a.Seed;
  sec.Pub = a.Pub;
  Identity id;
  id.NodeID = a.ID;
  RawClient c = RawClient::Open(srv.Port, srv.Library, &sec);
  (void)c.Send(ClientHello(id));
  bencode::Dict q;
  q["t"] = "snapshot";
  auto start = std::chrono::steady_clock::now();
  (void)c.Send(q);
  auto answer = c.Next();
  auto took = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "took %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // 160 KiB at 64 KiB a second after a 64 KiB burst: a second and a half at the least.
  return answer.ok() && DictText(*answer, "z").size() == 160 * 1024 && took >= 1200ms ? 0 : 1;
}

// VEXIL_SEED_LIMIT limits the writes of every connection the server accepts. The limit is read once
// per process, so the server runs in a child process that sets it first.
TEST(ServerSeedLimitDeathTest, WritesOfAcceptedConnectionsAreLimited) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(SeedLimitedSnapshot()), ::testing::ExitedWithCode(0), "took");
}

TEST(HelloCanShape, VersionRule) {
  struct Case {
    const char* ver;  // nullptr: no "ver" at all
    bool want;
  } cases[] = {{nullptr, false}, {"", true}, {"dev", true}, {"2.170.3", false},
               {"2.171.0", true}, {"v2.171.0", true}, {"3.0", true}, {"1.999", false}};
  for (const auto& c : cases) {
    bencode::Dict h;
    h["t"] = "hello";
    if (c.ver != nullptr) h["ver"] = c.ver;
    EXPECT_EQ(helloCanShape(h), c.want) << (c.ver ? c.ver : "(none)");
  }
}

TEST(ResultBacklog, Rules) {
  Result r;
  EXPECT_FALSE(r.Backlog());
  r.Received = 256;
  EXPECT_TRUE(r.Backlog());
  r.Received = 255;
  EXPECT_FALSE(r.Backlog());
  r.Received = 300;
  r.MoreKnown = true;
  EXPECT_FALSE(r.Backlog());
  r.MoreToReceive = true;
  EXPECT_TRUE(r.Backlog());
  Result s;
  s.SentMore = true;
  EXPECT_TRUE(s.Backlog());
}

}  // namespace
}  // namespace vexil::sync
