// Two engine nodes on loopback: B joined A's library with A's invitation and is A's known peer. A
// runs small test services set through its Tune hook; B asks A for every kind of request: peek,
// push (pulled from B's seed, and streamed inline), query partials, estimates, update and
// replicate triggers, recall, document find, rendezvous and connect, channel puts and waits over a
// secure session, and subscriptions. A third node D serves with nothing set; unknown nodes, missing
// credentials and forged hellos are refused across the kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "invite/invite.h"
#include "merkle/merkle.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "peersync/replica.h"
#include "sync/client.h"
#include "sync/frames.h"
#include "sync/requests.h"
#include "sync/session.h"
#include "sync/subs.h"
#include "xfer/fetch.h"

namespace vexil {
namespace {

using namespace std::chrono_literals;
using node::testing::Lines;
using node::testing::TempDir;
using node::testing::Bytes;
using node::testing::Desktop;

constexpr auto kT = 20s;
const char* kLoop = "127.0.0.1";

sync::SecCfg SecOf(repo::Repo& r, const std::string& expect) {
  sync::SecCfg s;
  s.PrivSeed = *base::HexDecode(r.Config().PrivateKey);
  s.Pub = *base::HexDecode(r.Config().PublicKey);
  s.ExpectNodeID = expect;
  return s;
}

sync::Identity IdOf(repo::Repo& r) {
  sync::Identity id;
  id.NodeID = r.Config().NodeID;
  id.NodeName = r.Config().NodeName;
  return id;
}

// Refuses the node ids in its set at the secure handshake and at every hello.
class Bans : public sync::AccessGuard {
 public:
  Admission Admit(const std::string&) override {
    Admission a;
    a.Admitted = true;
    return a;
  }
  std::unique_ptr<base::Listener> Listener(std::unique_ptr<base::Listener> l) override { return l; }
  Verdict NodeOK(const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    Verdict v;
    v.Allowed = banned.count(id) == 0;
    if (!v.Allowed) v.Reason = "banned";
    return v;
  }
  void Ban(const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    banned.insert(id);
  }

 private:
  std::mutex mu;
  std::set<std::string> banned;
};

// What A's services saw.
struct Seen {
  std::mutex mu;
  std::vector<std::string> chanClients;
  std::vector<int64_t> waits;
  std::vector<std::string> rendezvousAddrs;
  std::promise<std::pair<sync::Introduction, std::thread::id>> connected;
  std::thread::id dialogueThread;
};

class PeerRequests : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Progress every second, so that a query partial outlasts its client's silence limit only
    // thanks to them (before any thread runs).
    setenv("VEXIL_QUERY_PROGRESS_EVERY", "1", 0);
    dir = new TempDir();
    logA = new Lines();
    logB = new Lines();
    logD = new Lines();
    seen = new Seen();
    bans = std::make_shared<Bans>();
    subs = std::make_shared<sync::Subs>();
    subs->Granted = [](const std::string&, const std::string& coll) {
      return coll != "secrets" && !(coll == "revocable" && revoked.load());
    };
    subs->Log = [](std::string_view line) { logA->Logger()(line); };
    subs->QueueBytes = 1 << 20;

    node::Config ca = Desktop(dir->Sub("a"), "team-library", "alpha", logA->Logger());
    ca.Tune = [](sync::Server& s) { Serve(s); };
    auto a = node::Node::Start(ca);
    ASSERT_TRUE(a.ok()) << a.status().message();
    A = a->release();

    auto link = A->Invite(fmt::format("127.0.0.1:{}", A->Port()));
    ASSERT_TRUE(link.ok());
    auto inv = invite::Parse(*link);
    ASSERT_TRUE(inv.ok());
    library = inv->Library;

    repoB = repo::Repo::Init(dir->Sub("b"), library, "beta")->release();
    node::Config cb = Desktop("", "", "", logB->Logger());
    cb.Repo = repoB;
    B = node::Node::Start(cb)->release();
    sync::ListenPort.Set(B->Port());
    auto [joined, err] = peersync::ConvergeWithin(base::Context::Background(), *repoB, kLoop, A->Port(), inv->Secret);
    ASSERT_TRUE(err.ok()) << err.message();

    // D serves the same library with nothing set; B joins it too.
    node::Config cd = Desktop(dir->Sub("d"), library, "delta", logD->Logger());
    auto d = node::Node::Start(cd);
    ASSERT_TRUE(d.ok()) << d.status().message();
    D = d->release();
    auto linkD = invite::Parse(*D->Invite(fmt::format("127.0.0.1:{}", D->Port())));
    auto [joinedD, errD] =
        peersync::ConvergeWithin(base::Context::Background(), *repoB, kLoop, D->Port(), linkD->Secret);
    ASSERT_TRUE(errD.ok()) << errD.message();
    sync::ListenPort.Reset();

    idB = IdOf(*repoB);
    secB = SecOf(*repoB, A->Repo().Config().NodeID);
  }

  static void TearDownTestSuite() {
    if (D != nullptr) (void)D->Stop(base::Context::Background());
    if (B != nullptr) (void)B->Stop(base::Context::Background());
    if (A != nullptr) (void)A->Stop(base::Context::Background());
    delete D;
    delete B;
    delete A;
    if (repoB != nullptr) (void)repoB->Close();
    delete repoB;
    delete seen;
    delete logA;
    delete logB;
    delete logD;
    delete dir;
    D = B = A = nullptr;
    repoB = nullptr;
    seen = nullptr;
    logA = logB = logD = nullptr;
    dir = nullptr;
  }

  // A's test services.
  static void Serve(sync::Server& s) {
    s.Access = bans;
    s.Subs = subs;
    s.OnQuery = [](const std::string& sql, const std::vector<sync::ViewSpec>& views, int threads) {
      sync::QueryAnswer a;
      if (sql == "slow") {
        std::this_thread::sleep_for(12s);  // longer than the client's silence limit
        a.Path = dir->Sub("slow.bin");
        EXPECT_TRUE(base::WriteFile(a.Path, "late").ok());
      } else if (sql == "big") {
        a.Path = dir->Sub(fmt::format("result-{}.bin", threads));
        EXPECT_TRUE(base::WriteFile(a.Path, Bytes(20 << 20, 7)).ok());
        a.InRows = 12345;
      } else if (sql == "fail") {
        a.Err = base::Error("table gone");
      } else if (sql == "flaky") {
        a.Err = base::Error(std::string(5000, 'x'));
        a.Retryable = true;
      } else {
        a.Path = dir->Sub("small.bin");
        EXPECT_TRUE(base::WriteFile(a.Path, fmt::format("{} view(s)", views.size())).ok());
      }
      return a;
    };
    s.OnEstimate = [](const std::string& shape, int64_t n, int64_t budget) {
      sync::EstimateAnswer e;
      e.Take = n + budget;
      e.Secs = shape == "inf" ? std::numeric_limits<double>::infinity() : shape == "huge" ? 1e300 : 1.2345;
      return e;
    };
    s.OnUpdateNow = [] { return std::string("updating now"); };
    s.OnReplicate = [](const std::string& table) { return "replicating " + table; };
    s.OnRecall = [](const std::string& coll, const std::string& text, int64_t k, int64_t maxChars, bool scatter,
                    const std::string& from, const std::string& agent) {
      sync::RecallAnswer r;
      r.Previews = fmt::format("{}|{}|{}|{}|{}|{}|{}", coll, text, k, maxChars, scatter, from, agent);
      r.EmbedMs = 3;
      r.QueryMs = 4;
      return r;
    };
    s.OnDocFind = [](const std::string& coll, const std::string& filter, const std::string& members, int64_t limit,
                     bool count) {
      sync::DocFindAnswer r;
      if (coll == "missing") {
        r.Err = "no such collection";
        return r;
      }
      r.Docs = fmt::format("[{}]", filter);
      r.Dists = "[0.5]";
      r.Tss = "[7]";
      r.N = limit + (count ? 1000 : 0) + static_cast<int64_t>(members.size());
      return r;
    };
    s.OnChanPut = [](const std::string& client, const std::string& channel, const std::string& msgs) {
      {
        std::lock_guard<std::mutex> l(seen->mu);
        seen->chanClients.push_back(client);
      }
      sync::ChanAnswer a;
      if (channel == "closed") {
        a.Err = "channel closed is not open";
      } else {
        a.Text = fmt::format("{{\"acked\":{}}}", msgs);
      }
      return a;
    };
    s.OnChanWait = [](const std::string& client, const std::string& channel, int64_t after, int64_t wait) {
      {
        std::lock_guard<std::mutex> l(seen->mu);
        seen->chanClients.push_back(client);
        seen->waits.push_back(wait);
      }
      sync::ChanAnswer a;
      a.Text = fmt::format("[\"{}@{}\"]", channel, after);
      return a;
    };
    s.OnRendezvous = [](const std::string& target, const std::vector<std::string>& addrs,
                        int64_t token) -> base::Result<std::vector<std::string>> {
      {
        std::lock_guard<std::mutex> l(seen->mu);
        seen->rendezvousAddrs = addrs;
      }
      if (target == "nobody") return base::Error("no such node");
      (void)token;
      return std::vector<std::string>{"192.0.2.7:4000", "192.0.2.8:4001"};
    };
    s.OnConnect = [](const sync::Introduction& in) {
      seen->connected.set_value({in, std::this_thread::get_id()});
      return base::Error("no punching in this test");
    };
    s.OnPull = [](const std::string& hash, const std::string& host, int port) {
      xfer::Endpoint ep;
      ep.Host = host;
      ep.Port = port;
      ep.Sec = SecOf(A->Repo(), repoB->Config().NodeID);
      return xfer::WireFetchSwarm(A->Repo(), hash, {ep}, kT);
    };
    s.OnPullInline = [](const std::string& hash, const std::function<base::Result<sync::InlinePart>()>& next) {
      return TakeInline(hash, next);
    };
  }

  // Writes the streamed parts to a temporary file, never past the catalog's length for the hash,
  // checks the root and adopts the blob.
  static base::Status TakeInline(const std::string& hash, const std::function<base::Result<sync::InlinePart>()>& next) {
    auto rec = A->Repo().FileRecord(hash);
    const std::string tmp = dir->Sub("inline-" + hash.substr(0, 8));
    struct Cleanup {
      const std::string& p;
      ~Cleanup() { std::remove(p.c_str()); }
    } cleanup{tmp};
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    int64_t got = 0;
    for (;;) {
      auto part = next();
      if (!part.ok()) return part.status();
      if (part->End) break;
      got += static_cast<int64_t>(part->Data.size());
      if (!rec.ok() || got > rec->Length) return base::Error("more bytes than the catalog's length");
      out.write(part->Data.data(), static_cast<std::streamsize>(part->Data.size()));
    }
    out.close();
    if (!rec.ok()) return base::Wrap(rec.status(), "no catalog record");
    auto blocks = merkle::HashBlocksFile(tmp);
    if (!blocks.ok()) return blocks.status();
    auto tree = merkle::FileTree(blocks->Blocks, blocks->Length, rec->PieceLength);
    if (!tree.ok()) return tree.status();
    if (base::HexEncode(tree->PiecesRoot) != hash) return base::Error("root mismatch");
    return A->Repo().AdoptBlob(hash, tmp);
  }

  std::string AddFile(repo::Repo& r, const std::string& name, const std::string& data) {
    std::string src = dir->Sub(name);
    EXPECT_TRUE(base::WriteFile(src, data).ok());
    auto h = r.AddFile(src, {"e2e"}, {});
    EXPECT_TRUE(h.ok()) << h.status().message();
    return h.ok() ? *h : "";
  }

  static int PortA() { return A->Port(); }

  static inline TempDir* dir = nullptr;
  static inline Lines* logA = nullptr;
  static inline Lines* logB = nullptr;
  static inline Lines* logD = nullptr;
  static inline Seen* seen = nullptr;
  static inline std::shared_ptr<Bans> bans;
  static inline std::atomic<bool> revoked{false};
  static inline std::shared_ptr<sync::Subs> subs;
  static inline node::Node* A = nullptr;
  static inline node::Node* B = nullptr;
  static inline node::Node* D = nullptr;
  static inline repo::Repo* repoB = nullptr;
  static inline std::string library;
  static inline sync::Identity idB;
  static inline sync::SecCfg secB;
};

TEST_F(PeerRequests, PeekDescribesTheLibraryToAKnownPeerAndToAnInvitedStranger) {
  for (bool withCatalog : {false, true}) {
    auto r = sync::Peek(kLoop, PortA(), library, idB, kT, &secB, withCatalog);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->Library, library);
    EXPECT_EQ(r->PeerNode, A->Repo().Config().NodeID);
    EXPECT_EQ(r->PeerName, "alpha");
    EXPECT_EQ(r->Snapshot.empty(), !withCatalog);
    if (withCatalog) {
      auto raw = sync::gunzipBytes(r->Snapshot, 64 << 20);
      ASSERT_TRUE(raw.ok()) << raw.status().message();
      EXPECT_TRUE(base::ParseJson(raw->view()).ok());
    }
  }

  // A stranger with a valid invitation may look before joining.
  auto repoC = repo::Repo::Init(dir->Sub("c-peek"), library, "gamma");
  ASSERT_TRUE(repoC.ok());
  sync::Identity idC = IdOf(**repoC);
  sync::SecCfg secC = SecOf(**repoC, "");
  auto refused = sync::Peek(kLoop, PortA(), library, idC, kT, &secC, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "peer refused: this node is not a known peer and holds no invitation");
  auto inv = invite::Parse(*A->Invite(fmt::format("127.0.0.1:{}", PortA())));
  idC.Invite = inv->Secret;
  auto r = sync::Peek(kLoop, PortA(), library, idC, kT, &secC, true);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->PeerNode, A->Repo().Config().NodeID);
  EXPECT_FALSE(r->Snapshot.empty());
  EXPECT_TRUE((*repoC)->Close().ok());
}

TEST_F(PeerRequests, PushIsPulledFromTheSeedOrStreamedInline) {
  // Pulled from B's seed: A dials B back and fetches the blob.
  const std::string seeded = AddFile(*repoB, "seeded.bin", Bytes((1 << 20) + 777, 3));
  auto local = peersync::Replica(*repoB);
  base::Status st = sync::PushWith(kLoop, PortA(), library, idB, *local, seeded, B->Port(), &secB, kT, nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(A->Repo().HasBlobLocal(seeded));

  // Streamed inline: A cannot dial port 0 back, so it asks for the bytes on the connection.
  const std::string data = Bytes(2'621'440, 4);
  const std::string inlined = AddFile(*repoB, "inline.bin", data);
  sync::PushOptions opt;
  opt.BlobPath = repoB->BlobPath(inlined);
  std::vector<std::pair<int64_t, int64_t>> progress;
  opt.Progress = [&](int64_t sent, int64_t total) { progress.emplace_back(sent, total); };
  st = sync::PushWith(kLoop, PortA(), library, idB, *local, inlined, 0, &secB, kT, &opt);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{
                          {1'048'576, 2'621'440}, {2'097'152, 2'621'440}, {2'621'440, 2'621'440}}));
  ASSERT_TRUE(A->Repo().HasBlobLocal(inlined));
  EXPECT_EQ(*base::ReadFile(A->Repo().BlobPath(inlined)), data);

  // An empty blob streams no part and only "blob-end"; A has no record of it and refuses it.
  const std::string empty = dir->Sub("empty.bin");
  ASSERT_TRUE(base::WriteFile(empty, "").ok());
  const std::string noSuch(64, 'e');
  opt.BlobPath = empty;
  progress.clear();
  st = sync::PushWith(kLoop, PortA(), library, idB, *local, noSuch, 0, &secB, kT, &opt);
  EXPECT_TRUE(progress.empty());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("peer pull failed: no catalog record", 0), 0u) << st.message();
  EXPECT_FALSE(A->Repo().HasBlobLocal(noSuch));

  // Without bytes to stream the push ends at the peer's request for them.
  st = sync::PushWith(kLoop, PortA(), library, idB, *local, inlined, 0, &secB, kT, nullptr);
  EXPECT_EQ(st.message(), "peer cannot dial back and this push carries no bytes");
}

TEST_F(PeerRequests, QueryPartialsStreamTheirResultAndReportErrors) {
  const std::string spill = dir->Sub("spill.bin");
  // A query that runs longer than the client's 8-second silence limit, which only its progress
  // messages (every second) keep from passing, even on a machine that holds the server up a while.
  auto r = sync::QueryPeer(kLoop, PortA(), library, "slow", {}, spill, 8s, 0, &secB);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*base::ReadFile(spill), "late");

  // 20 MiB in parts of 8 MiB.
  r = sync::QueryPeer(kLoop, PortA(), library, "big", {}, spill, kT, 3, &secB);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Bytes, 20 << 20);
  EXPECT_EQ(r->InRows, 12345);
  EXPECT_EQ(*base::ReadFile(spill), Bytes(20 << 20, 7));
  EXPECT_FALSE(base::FileExists(dir->Sub("result-3.bin")));  // the server removed its result

  // The member count must match when some view reads paths.
  sync::ViewSpec v;
  v.View = "t";
  v.Hashes = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
  v.Paths = {"s3://bucket/x.parquet"};
  v.Key = "never travels";
  r = sync::QueryPeer(kLoop, PortA(), library, "small", {v}, spill, kT, 0, &secB);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*base::ReadFile(spill), "1 view(s)");

  struct Case {
    std::string sql, msg;
    bool retry;
  } cases[] = {
      {"fail", "table gone", false},
      {"flaky", std::string(4000, 'x'), true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFile(spill, "old").ok());
    auto e = sync::QueryPeer(kLoop, PortA(), library, c.sql, {}, spill, kT, 0, &secB);
    ASSERT_FALSE(e.ok()) << c.sql;
    const auto* qe = e.status().As<sync::QueryError>();
    ASSERT_NE(qe, nullptr) << c.sql;
    EXPECT_EQ(qe->Msg, c.msg) << c.sql;
    EXPECT_EQ(qe->Retryable, c.retry) << c.sql;
    EXPECT_FALSE(base::FileExists(spill)) << c.sql;
  }
}

TEST_F(PeerRequests, SmallOneShotsAndRequestOnceKinds) {
  auto est = sync::EstimatePeer(kLoop, PortA(), library, "scan", 5, 100, kT, &secB);
  ASSERT_TRUE(est.ok()) << est.status().message();
  EXPECT_EQ(est->Take, 105);
  EXPECT_DOUBLE_EQ(est->Secs, 1.234);
  for (const char* shape : {"inf", "huge"}) {
    est = sync::EstimatePeer(kLoop, PortA(), library, shape, 1, 1, kT, &secB);
    ASSERT_TRUE(est.ok()) << est.status().message();
    EXPECT_EQ(est->Secs, -1) << shape;
  }
  auto msg = sync::UpdateNowPeer(kLoop, PortA(), library, kT, &secB);
  ASSERT_TRUE(msg.ok()) << msg.status().message();
  EXPECT_EQ(*msg, "updating now");
  msg = sync::ReplicatePeer(kLoop, PortA(), library, "orders", kT, &secB);
  ASSERT_TRUE(msg.ok()) << msg.status().message();
  EXPECT_EQ(*msg, "replicating orders");

  auto once = [&](bencode::Dict req) {
    auto r = sync::RequestOnce(kLoop, PortA(), library, idB, req, kT, &secB);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : bencode::Dict{};
  };
  bencode::Dict recall{{"t", "recall"}, {"collection", "notes"}, {"text", "hi"}, {"k", 3},
                       {"maxChars", 80}, {"scatter", 1}, {"fromNode", "n1"}, {"agent", "bot"}};
  auto r = once(recall);
  EXPECT_EQ(sync::DictText(r, "t"), "recall-result");
  EXPECT_EQ(sync::DictText(r, "previews"), "notes|hi|3|80|true|n1|bot");
  EXPECT_EQ(sync::DictInt(r, "embedMs"), 3);
  EXPECT_EQ(sync::DictText(r, "err"), "");

  r = once({{"t", "docfind"}, {"collection", "notes"}, {"filter", "{}"}, {"members", "ab"}, {"limit", 5},
            {"count", 1}});
  EXPECT_EQ(sync::DictText(r, "docs"), "[{}]");
  EXPECT_EQ(sync::DictInt(r, "n"), 1007);
  r = once({{"t", "docfind"}, {"collection", "missing"}, {"count", "not a number"}});
  EXPECT_EQ(sync::DictText(r, "err"), "no such collection");

  // Rendezvous: the address A observed comes first; addresses are strings only, nothing dials.
  r = once({{"t", "rendezvous"}, {"target", "n2"}, {"addrs", bencode::List{"198.51.100.1:27930", 5}},
            {"token", int64_t{0x1'0000'0007}}});
  EXPECT_EQ(sync::DictText(r, "t"), "connect");
  EXPECT_EQ(sync::DictText(r, "node"), "n2");
  EXPECT_EQ(sync::DictText(r, "addr"), "192.0.2.7:4000");
  EXPECT_EQ(sync::DictInt(r, "token"), 7);
  {
    std::lock_guard<std::mutex> l(seen->mu);
    EXPECT_EQ(seen->rendezvousAddrs, (std::vector<std::string>{"127.0.0.1:27930", "198.51.100.1:27930"}));
  }
  r = once({{"t", "rendezvous"}, {"target", "nobody"}, {"addr", "127.0.0.1:9"}});
  EXPECT_EQ(sync::DictText(r, "t"), "punch-error");
  EXPECT_EQ(sync::DictText(r, "error"), "no such node");

  // Connect: acknowledged at once; the punch runs on a thread of its own.
  r = once({{"t", "connect"}, {"node", "n3"}, {"addr", "192.0.2.9:1"}});
  EXPECT_EQ(sync::DictInt(r, "ack"), 1);
  auto fut = seen->connected.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto [intro, tid] = fut.get();
  EXPECT_EQ(intro.NodeID, "n3");
  EXPECT_EQ(intro.Addr(), "192.0.2.9:1");
  EXPECT_NE(tid, std::this_thread::get_id());
  r = once({{"t", "connect"}, {"node", "n3"}});
  EXPECT_EQ(sync::DictText(r, "error"), "connect message names no address to punch to");
}

TEST_F(PeerRequests, SecureSessionCarriesChannelRequests) {
  auto s = sync::OpenSecureSession(kLoop, PortA(), library, idB, &secB, kT);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->PeerNode(), A->Repo().Config().NodeID);
  auto acked = s->ChanPut("jobs", "[1,2]", kT);
  ASSERT_TRUE(acked.ok()) << acked.status().message();
  EXPECT_EQ(*acked, "{\"acked\":[1,2]}");

  // A refusal is a ChanRefused, and the session stays usable.
  auto refused = s->ChanPut("closed", "[]", kT);
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.status().As<sync::ChanRefused>(), nullptr);
  EXPECT_EQ(refused.status().message(), "channel closed is not open");

  struct Wait {
    std::chrono::milliseconds sent;
    int64_t passed;
  } waits[] = {{0ms, 0}, {1500ms, 1500}, {90000ms, 25000}};
  for (const Wait& w : waits) {
    auto msgs = s->ChanWait("jobs", -3, w.sent);
    ASSERT_TRUE(msgs.ok()) << msgs.status().message();
    EXPECT_EQ(*msgs, "[\"jobs@-3\"]");
    std::lock_guard<std::mutex> l(seen->mu);
    EXPECT_EQ(seen->waits.back(), w.passed);
  }
  {
    std::lock_guard<std::mutex> l(seen->mu);
    for (const auto& c : seen->chanClients) EXPECT_EQ(c, repoB->Config().NodeID);
  }
  EXPECT_LT(s->Idle(), 5s);
  s->Close();
}

TEST_F(PeerRequests, ANodeWithNothingSetSaysSoForEveryKind) {
  const int port = D->Port();
  sync::SecCfg sec = SecOf(*repoB, D->Repo().Config().NodeID);
  auto q = sync::QueryPeer(kLoop, port, library, "select 1", {}, dir->Sub("d.spill"), kT, 0, &sec);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.status().message(), "peer does not serve SQL (serve --sql)");
  EXPECT_TRUE(q.status().As<sync::QueryError>()->Retryable);
  auto est = sync::EstimatePeer(kLoop, port, library, "x", 1, 1, kT, &sec);
  ASSERT_TRUE(est.ok());
  EXPECT_EQ(est->Take, 0);
  EXPECT_EQ(est->Secs, -1);
  EXPECT_EQ(*sync::UpdateNowPeer(kLoop, port, library, kT, &sec), "this node does not support update-now");
  EXPECT_EQ(*sync::ReplicatePeer(kLoop, port, library, "t", kT, &sec), "this node does not support replicate");
  struct Kind {
    const char* t;
    const char* key;
    const char* text;
  } kinds[] = {
      {"recall", "err", "this node does not support recall"},
      {"docfind", "err", "this node does not support docfind"},
      {"rendezvous", "error", "this node does not relay"},
      {"chan-put", "err", "this node does not serve channels"},
  };
  for (const Kind& k : kinds) {
    auto r = sync::RequestOnce(kLoop, port, library, idB, {{"t", k.t}}, kT, &sec);
    ASSERT_TRUE(r.ok()) << k.t;
    EXPECT_EQ(sync::DictText(*r, k.key), k.text) << k.t;
  }
  auto s = sync::OpenSecureSession(kLoop, port, library, idB, &sec, kT);
  ASSERT_TRUE(s.ok());
  auto w = s->ChanWait("c", 0, 10ms);
  ASSERT_NE(w.status().As<sync::ChanRefused>(), nullptr);
  EXPECT_EQ(w.status().message(), "this node does not serve channels");
  // "connect" gets no answer, and the next request is answered.
  ASSERT_TRUE(s->Wire().WriteExt(s->Ext(), {{"t", "connect"}, {"addr", "192.0.2.1:1"}}).ok());
  ASSERT_TRUE(s->Wire().WriteExt(s->Ext(), {{"t", "update-now"}}).ok());
  for (;;) {
    auto m = s->Wire().ReadExt();
    ASSERT_TRUE(m.ok()) << m.status().message();
    std::string t = sync::DictText(m->Dict, "t");
    if (t == "hello" || m->ID == 0) continue;
    EXPECT_EQ(t, "update-now-result");
    break;
  }
  auto sub = s->Do({{"t", "sub"}, {"colls", bencode::List{"notes"}}}, "sub-refused", kT);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sync::DictText(*sub, "why"), "subscriptions need the secure wire and a node that serves them");
  s->Close();

  const std::string h = AddFile(*repoB, "to-d.bin", "for delta");
  auto local = peersync::Replica(*repoB);
  base::Status st = sync::PushWith(kLoop, port, library, idB, *local, h, B->Port(), &sec, kT, nullptr);
  EXPECT_EQ(st.message(), "peer pull failed: push not supported");
}

TEST_F(PeerRequests, RefusalsAcrossTheKinds) {
  auto repoC = repo::Repo::Init(dir->Sub("c-refused"), library, "stranger");
  ASSERT_TRUE(repoC.ok());
  sync::Identity idC = IdOf(**repoC);
  sync::SecCfg secC = SecOf(**repoC, "");
  auto local = peersync::Replica(**repoC);
  const std::string unknown = "peer refused: this node is not a known peer and holds no invitation";
  const std::string plain = "peer refused: a hello needs the secure wire: this connection proved no node id";
  const std::string early = "peer refused: this node answers nothing before an admitted hello";
  sync::Identity other = idB;
  other.NodeID = idC.NodeID;  // B's keys, another node's id

  struct Case {
    std::string what;
    std::function<base::Status()> run;
    std::string want;  // empty: any error that is no refusal (the connection just closes)
  };
  auto query = [&](const sync::SecCfg* sec) {
    return sync::QueryPeer(kLoop, PortA(), library, "small", {}, dir->Sub("r.spill"), kT, 0, sec).status();
  };
  auto estimate = [&](const sync::SecCfg* sec) {
    return sync::EstimatePeer(kLoop, PortA(), library, "x", 1, 1, kT, sec).status();
  };
  auto session = [&](const sync::Identity& id, const sync::SecCfg* sec) -> base::Status {
    auto s = sync::OpenSecureSession(kLoop, PortA(), library, id, sec, kT);
    if (!s.ok()) return s.status();
    auto r = s->ChanPut("jobs", "[]", kT);
    EXPECT_EQ(r.ok() ? nullptr : r.status().As<sync::ChanRefused>(), nullptr);
    return r.status();
  };
  std::vector<Case> cases = {
      {"peek, unknown", [&] { return sync::Peek(kLoop, PortA(), library, idC, kT, &secC, false).status(); }, unknown},
      {"push, unknown",
       [&] { return sync::PushWith(kLoop, PortA(), library, idC, *local, std::string(64, 'a'), 0, &secC, kT, nullptr); },
       unknown},
      {"query, unknown", [&] { return query(&secC); }, unknown},
      {"estimate, unknown", [&] { return estimate(&secC); }, unknown},
      {"update-now, unknown",
       [&] { return sync::UpdateNowPeer(kLoop, PortA(), library, kT, &secC).status(); }, unknown},
      {"replicate, unknown",
       [&] { return sync::ReplicatePeer(kLoop, PortA(), library, "t", kT, &secC).status(); }, unknown},
      {"session, unknown", [&] { return session(idC, &secC); }, unknown},
      {"peek, no keys", [&] { return sync::Peek(kLoop, PortA(), library, idB, kT, nullptr, false).status(); }, plain},
      {"push, plain wire",
       [&] { return sync::PushWith(kLoop, PortA(), library, idB, *local, std::string(64, 'a'), 0, nullptr, kT, nullptr); },
       plain},
      {"query, no keys", [&] { return query(nullptr); }, early},
      {"estimate, no keys", [&] { return estimate(nullptr); }, early},
      {"session, no keys", [&] { return session(idB, nullptr); },
       "the secure wire needs this node's keys (VEXIL_WIRE_TLS=0, or a library with none)"},
      {"session, forged hello", [&] { return session(other, &secB); },
       "peer refused: the hello names another node than the secure wire proved"},
  };
  for (const Case& c : cases) {
    base::Status st = c.run();
    EXPECT_EQ(st.message(), c.want) << c.what;
    if (c.what == "query, unknown") {
      ASSERT_NE(st.As<sync::QueryError>(), nullptr);
      EXPECT_TRUE(st.As<sync::QueryError>()->Retryable);
    }
  }
  // A request before any hello gets the refusal as its reply.
  auto r = sync::RequestOnce(kLoop, PortA(), library, idB, {{"t", "recall"}}, kT, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sync::DictText(*r, "error"), "this node answers nothing before an admitted hello");

  // A node NodeOK refuses is closed without a word.
  bans->Ban(idC.NodeID);
  base::Status st = estimate(&secC);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("peer refused"), std::string::npos) << st.message();

  // A remembers none of it.
  auto peers = A->Repo().KnownPeers(0);
  ASSERT_TRUE(peers.ok());
  for (const auto& p : *peers) EXPECT_NE(p.NodeID, idC.NodeID);
  EXPECT_TRUE((*repoC)->Close().ok());
}

// A subscriber over a secure session, reading "pub" frames.
struct Subscriber {
  sync::SecureSession s;
  base::Result<bencode::Dict> ok = base::Error("not subscribed");

  static Subscriber Open(const std::vector<std::string>& colls, int shard = 0, int shards = 1) {
    Subscriber sub;
    auto s = sync::OpenSecureSession(kLoop, PeerRequests::PortA(), PeerRequests::library, PeerRequests::idB,
                                     &PeerRequests::secB, kT);
    EXPECT_TRUE(s.ok()) << s.status().message();
    if (!s.ok()) return sub;
    sub.s = std::move(s).value();
    bencode::List l;
    for (const auto& c : colls) l.emplace_back(c);
    sub.ok = sub.s.Do({{"t", "sub"}, {"colls", l}, {"shard", shard}, {"shards", shards}}, "sub-ok", kT);
    return sub;
  }
  // The next "pub" frame. The standard wait is a hang guard: a frame of tens of MiB takes a busy
  // machine's sanitised build long to cut and send.
  base::Result<bencode::Dict> Next(std::chrono::nanoseconds within = 300s) {
    s.Sock().SetDeadline(base::DeadlineIn(within));
    for (;;) {
      auto m = s.Wire().ReadExt();
      if (!m.ok()) return m.status();
      if (sync::DictText(m->Dict, "t") == "pub") return std::move(m->Dict);
    }
  }
};

class Subscriptions : public PeerRequests {
 public:
  // Each test starts with no subscriber: one left by a test before it would be counted as its own
  // (and would read the settings meant for the next).
  void SetUp() override { WaitCount(0); }
  static void WaitCount(int n) {
    for (int i = 0; i < 3000 && subs->Count() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(subs->Count(), n);
  }
  static sync::Frame Pub(const std::string& coll, int i, int docs) {
    sync::Frame f;
    f.Collection = coll;
    f.Commit = fmt::format("c{}", i);
    for (int j = 0; j < docs; ++j) f.Docs.push_back(fmt::format(R"({{"_id":"d{}-{}","i":{}}})", i, j, i));
    return f;
  }
};

int64_t Commit(const bencode::Dict& d) { return std::stoll(sync::DictText(d, "commit").substr(1)); }

TEST_F(Subscriptions, TwoLanesReceiveEveryPublicationInOrder) {
  Subscriber lane0 = Subscriber::Open({"notes", "secrets"}, 0, 2);
  ASSERT_TRUE(lane0.ok.ok()) << lane0.ok.status().message();
  const bencode::List* refused = bencode::GetList(*lane0.ok, "refused");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(*refused, (bencode::List{"secrets"}));
  Subscriber lane1 = Subscriber::Open({"notes"}, 1, 2);
  ASSERT_TRUE(lane1.ok.ok());
  WaitCount(2);
  EXPECT_TRUE(subs->Wants("notes"));
  EXPECT_FALSE(subs->Wants("secrets"));

  // A subscriber that floods its lane changes nothing.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(lane1.s.Wire().WriteExt(lane1.s.Ext(), {{"t", "noise"}}).ok());

  constexpr int kPubs = 10000;
  std::atomic<bool> failed{false};
  auto reader = [&](Subscriber& sub, int shard) {
    for (int i = 0; i < kPubs && !failed; ++i) {
      auto f = sub.Next();
      if (!f.ok()) {
        ADD_FAILURE() << "lane " << shard << ": " << f.status().message();
        failed = true;
        return;
      }
      int want = 0;
      for (int j = 0; j < 3; ++j) {
        want += sync::ShardOfDoc(fmt::format(R"({{"_id":"d{}-{}","i":{}}})", i, j, i), "", 2) == shard ? 1 : 0;
      }
      if (Commit(*f) != i || sync::DictInt(*f, "n") != want || sync::DictInt(*f, "total") != want ||
          bencode::Find(*f, "gap") != nullptr) {
        ADD_FAILURE() << "lane " << shard << " frame " << i << " is commit " << Commit(*f);
        failed = true;
        return;
      }
    }
  };
  std::thread r0(reader, std::ref(lane0), 0), r1(reader, std::ref(lane1), 1);
  for (int i = 0; i < kPubs && !failed; ++i) {
    while (subs->Queued().first > 256 && !failed) std::this_thread::sleep_for(1ms);
    auto [queued, dropped] = subs->Publish(Pub("notes", i, 3));
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(dropped, 0);
  }
  r0.join();
  r1.join();
  EXPECT_EQ(subs->Publish(Pub("elsewhere", 0, 1)), (std::pair<int64_t, int64_t>{0, 0}));
  lane0.s.Close();
  lane1.s.Close();
  WaitCount(0);
}

TEST_F(Subscriptions, AGrantWithdrawnEndsTheSubscriptionAtTheNextPublication) {
  Subscriber sub = Subscriber::Open({"revocable"});
  ASSERT_TRUE(sub.ok.ok());
  WaitCount(1);
  EXPECT_EQ(subs->Publish(Pub("revocable", 0, 2)).first, 1);
  auto f = sub.Next();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(sync::DictInt(*f, "total"), 2);
  revoked = true;
  EXPECT_EQ(subs->Publish(Pub("revocable", 1, 2)), (std::pair<int64_t, int64_t>{0, 0}));
  WaitCount(0);
  EXPECT_FALSE(sub.Next(5s).ok());
  EXPECT_TRUE(logA->AnyContains("no longer granted revocable — closing")) << logA->Text();
  revoked = false;
}

TEST_F(Subscriptions, ASubscriberThatStopsReadingIsEndedByItsWriteDeadline) {
  subs->WriteTimeout = 1s;
  Subscriber sub = Subscriber::Open({"stuck"});
  ASSERT_TRUE(sub.ok.ok());
  WaitCount(1);
  subs->WriteTimeout = {};
  // Publications go on until the subscriber is ended. Its queue takes what its writer has not yet
  // moved to the socket and drops the rest, so how much reaches the socket depends on how the two
  // are scheduled: only going on until more than the socket buffers hold has been written makes a
  // write block while nothing is read. Its 1 s deadline then ends it, well before the standard
  // minute would; the hang guard is for "is it ended at all".
  const auto start = std::chrono::steady_clock::now();
  const auto guard = start + 180s;
  for (int i = 0; subs->Count() != 0 && std::chrono::steady_clock::now() < guard; ++i) {
    sync::Frame f;
    f.Collection = "stuck";
    f.Commit = fmt::format("c{}", i);
    f.Docs = {fmt::format(R"({{"_id":"{}","pad":"{}"}})", i, std::string(64000, 'q'))};
    subs->Publish(f);
    // No faster than the writer can take them while it moves frames.
    if (subs->Queued().first > 4) std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(subs->Count(), 0) << "the subscriber was never ended";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "ended by more than its write deadline";
  // The line follows the subscriber's removal from the count.
  EXPECT_TRUE(logA->WaitContains("frame(s) dropped over its life)")) << logA->Text();
}

TEST_F(Subscriptions, LargeDocumentsAreCutByBytes) {
  subs->QueueBytes = 0;  // the standard 64 MiB: room for both frames of the publication
  Subscriber sub = Subscriber::Open({"blobs"});
  ASSERT_TRUE(sub.ok.ok());
  WaitCount(1);
  subs->QueueBytes = 1 << 20;
  // 40 documents of 1 MiB do not fit one message; one of 33 MiB travels in none.
  sync::Frame f;
  f.Collection = "blobs";
  f.Commit = "c0";
  const std::string mib(1 << 20, 'z');
  for (int i = 0; i < 20; ++i) f.Docs.push_back(fmt::format(R"({{"_id":"{}","v":"{}"}})", i, mib));
  f.Docs.push_back(fmt::format(R"({{"_id":"huge","v":"{}"}})", std::string(33 << 20, 'h')));
  for (int i = 20; i < 40; ++i) f.Docs.push_back(fmt::format(R"({{"_id":"{}","v":"{}"}})", i, mib));
  std::thread pub([&] { subs->Publish(f); });
  int64_t docs = 0, gaps = 0;
  int frames = 0;
  while (docs < 40) {
    auto fr = sub.Next();
    if (!fr.ok()) {
      ADD_FAILURE() << fr.status().message() << "\n" << logA->Text();
      break;
    }
    ++frames;
    EXPECT_EQ(sync::DictInt(*fr, "total"), 41);
    const std::string text = sync::DictText(*fr, "docs");
    int64_t inText = 0;
    for (size_t at = text.find("{\"_id\""); at != std::string::npos; at = text.find("{\"_id\"", at + 1)) ++inText;
    EXPECT_EQ(inText, sync::DictInt(*fr, "n"));
    EXPECT_TRUE(text.front() == '[' && text.back() == ']');
    docs += sync::DictInt(*fr, "n");
    gaps += sync::DictInt(*fr, "gap");
  }
  pub.join();
  EXPECT_EQ(docs, 40);
  EXPECT_GE(frames, 2);
  EXPECT_EQ(gaps, 1);
  EXPECT_TRUE(logA->AnyContains("1 document(s) of blobs too large for one frame")) << logA->Text();
  sub.s.Close();
  WaitCount(0);
}

TEST_F(Subscriptions, AStalledSubscriberIsToldWhatItMissedAndReconnectsWithoutSilentLoss) {
  Subscriber sub = Subscriber::Open({"feed"});
  ASSERT_TRUE(sub.ok.ok());
  WaitCount(1);

  // The subscriber reads nothing while 3,000 publications of about 16 KiB go out (more than the
  // socket buffers and the 1 MiB queue hold): the publisher never waits, and the queue stays
  // within its byte bound. Meanwhile the server keeps moving frames to the socket as far as its
  // buffers take them, so publications are queued between the drops too.
  auto pubOf = [&](int i, size_t pad = 4000) {
    sync::Frame f;
    f.Collection = "feed";
    f.Commit = fmt::format("c{}", i);
    f.Docs = {fmt::format(R"({{"_id":"{}","pad":"{}"}})", i, std::string(pad, 'p'))};
    return f;
  };
  int next = 0;
  int64_t dropped = 0, queued = 0, published = 0, whileNone = 0;
  for (; next < 3000; ++next) {
    auto [q, d] = subs->Publish(pubOf(next, 16000));
    EXPECT_EQ(q + d, 1);
    queued += q;
    dropped += d;
    ++published;
    EXPECT_LE(subs->Queued().second, int64_t{1} << 20);
  }
  EXPECT_GT(dropped, 0);
  int fullLines = 0;
  for (const auto& l : logA->All()) fullLines += l.find("queue full (512 frames) on feed") != std::string::npos;
  EXPECT_EQ(fullLines, 1);

  // Reading again: every queued publication arrives, in order, and each one that did not is
  // counted once, in the "gap" of the first frame that follows it: a frame's gap is exactly the
  // number of publications between it and the one before it.
  int64_t received = 0, gaps = 0, last = -1;
  auto take = [&]() -> bool {
    auto f = sub.Next();
    if (!f.ok()) {
      ADD_FAILURE() << "after commit " << last << ": " << f.status().message();
      return false;
    }
    const int64_t gap = sync::DictInt(*f, "gap");
    EXPECT_EQ(Commit(*f) - last - 1, gap) << "commit " << Commit(*f) << " after " << last;
    last = Commit(*f);
    ++received;
    gaps += gap;
    return true;
  };
  while (received < queued && take()) {
  }
  EXPECT_EQ(received, queued);
  EXPECT_LE(gaps, dropped);
  // The next publication carries what is still owed, and then nothing is.
  subs->Publish(pubOf(next++));
  ++published;
  ASSERT_TRUE(take());
  EXPECT_EQ(last, next - 1);
  EXPECT_EQ(gaps, dropped);
  EXPECT_EQ(received + gaps, published);

  // The connection is cut; publications meanwhile reach nobody; a new subscription takes up, and
  // nothing tells it what it missed.
  sub.s.Sock().Close();
  WaitCount(0);
  EXPECT_TRUE(logA->WaitContains(fmt::format("gone ({} frame(s) dropped over its life)", dropped))) << logA->Text();
  for (int i = 0; i < 50; ++i, ++next) {
    EXPECT_EQ(subs->Publish(pubOf(next)), (std::pair<int64_t, int64_t>{0, 0}));
    ++whileNone;
    ++published;
  }
  Subscriber again = Subscriber::Open({"feed"});
  ASSERT_TRUE(again.ok.ok());
  WaitCount(1);
  last = next - 1;
  for (int i = 0; i < 100; ++i, ++next) {
    EXPECT_EQ(subs->Publish(pubOf(next)), (std::pair<int64_t, int64_t>{1, 0}));
    ++published;
  }
  sub.s = std::move(again.s);
  while (last < next - 1 && take()) {
  }
  EXPECT_EQ(last, next - 1);
  EXPECT_EQ(received + gaps + whileNone, published);
  // Nothing more was sent.
  EXPECT_FALSE(sub.Next(1s).ok());

  // Stopping the node with a subscription and a session open returns within its bounds.
  auto session = sync::OpenSecureSession(kLoop, PortA(), library, idB, &secB, kT);
  ASSERT_TRUE(session.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(A->Stop(base::Context::Background()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, node::StopWait + 5s);
  EXPECT_FALSE(sub.Next(5s).ok());
}

}  // namespace
}  // namespace vexil
