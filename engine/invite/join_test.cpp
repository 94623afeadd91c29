/*
 * Runs joins end to end on loopback: an in-process inviting node serves a real library, a link
 * with an issued secret is parsed and joined, and the catalogs, peer records, log lines and error
 * texts that result are compared. The fixture supplies a temporary tree, a log collector and one
 * local STUN server shared by the suite. The announced QUIC and sync ports are process-wide
 * values, so they are reset after each test, and a test that changes the STUN list puts it back.
 * Inviters are locals of a test body and so are gone before the fixture removes the tree beneath
 * them.
 */
#include "invite/join.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "peersync/testutil_test.h"
#include "repo/repo.h"
#include "stun/coturn_test.h"
#include "sync/server.h"

namespace vexil::invite {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class TempDir {
 public:
  TempDir() : path_(*base::MakeTempDir("join-test")) {}
  ~TempDir() { (void)base::RemoveAll(path_); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An inviting node: a library served over loopback that admits its own id, known peers and
// holders of a secret it issued.
class Inviter {
 public:
  // The hooks capture this, so an Inviter must stay where it was built. They are set before Start,
  // while no server thread exists to read them.
  Inviter(const std::string& dir, const std::string& library) : dir_(dir) {
    r = std::move(repo::Repo::Init(dir, library, "inviter")).value();
    replica = peersync::testing::ServeLibrary(srv, *r);
    srv.AdmitHello = [this](const std::string& id, const std::string& secret) {
      sync::HelloVerdict v;
      // A stranger gets in by an issued secret alone; an empty one is turned down before IsIssued
      // is asked. The node's own id passes too, which is the identity the Accept test greets the
      // server with.
      v.Admitted = id == r->Config().NodeID || known(id) || (!secret.empty() && IsIssued(dir_, secret));
      if (!v.Admitted) v.Reason = "not admitted";
      return v;
    };
    srv.IsKnownPeer = [this](const std::string& id) { return known(id); };
  }
  void Start() {
    // Listening happens on the caller's thread, so the port is there for Link once Start returns,
    // with no wait for Serve. If it fails, no thread is started and the destructor has none to
    // join.
    ASSERT_TRUE(srv.Listen().ok());
    th = std::thread([this] { (void)srv.Serve(); });
  }
  ~Inviter() {
    // Close comes first because it makes Serve return; joining before it would hang. The library
    // is closed last, since the hooks read it from the server's thread. A test that already closed
    // and joined finds nothing joinable here.
    srv.Close();
    if (th.joinable()) th.join();
    (void)r->Close();
  }
  void AddFile(const std::string& name, const std::string& data) {
    // The source is written beside the library's directory, not inside it, and still falls within
    // the temporary tree that is removed at the end.
    std::string src = dir_ + "/../" + name + ".src";
    ASSERT_TRUE(base::WriteFile(src, data).ok());
    ASSERT_TRUE(r->AddFile(src, {}, {}).ok());
  }
  // A link with a freshly issued secret.
  std::string Link(const std::string& node_id = "") {
    // Each call issues another secret, so links from two calls differ. Passing node_id keeps the
    // secret good but names another node, which isolates the identity check.
    auto secret = Issue(dir_);
    EXPECT_TRUE(secret.ok());
    return FormatFull("127.0.0.1", srv.Port, r->Config().Library, node_id.empty() ? r->Config().NodeID : node_id,
                      "", *secret);
  }
  bool known(const std::string& id) {
    auto peers = r->KnownPeers(1000);
    // An unreadable peer list counts as not known, so the admission hook then falls back on the
    // secret.
    if (!peers.ok()) return false;
    for (const auto& p : *peers) {
      if (p.NodeID == id) return true;
    }
    return false;
  }
  // The config holds the keys as hex text and the wire wants raw bytes. The expected node is this
  // node itself, because the Accept test talks to its own server.
  sync::SecCfg Keys() const {
    sync::SecCfg s;
    s.PrivSeed = *base::HexDecode(r->Config().PrivateKey);
    s.Pub = *base::HexDecode(r->Config().PublicKey);
    s.ExpectNodeID = r->Config().NodeID;
    return s;
  }
  sync::Identity Self() const {
    sync::Identity id;
    id.NodeID = r->Config().NodeID;
    id.NodeName = r->Config().NodeName;
    return id;
  }

  // Members are destroyed in reverse order, so the server and the replica go before the repo they
  // were built on.
  std::string dir_;
  std::unique_ptr<repo::Repo> r;
  std::shared_ptr<peersync::RepoReplica> replica;
  sync::Server srv;
  std::thread th;
};

// Pairs each name with its content hash and sorts the result, so two libraries compare equal only
// when names and contents match, whatever order they list their files in.
Strings names(repo::Repo& r) {
  Strings out;
  auto files = r.ListFiles(false);
  EXPECT_TRUE(files.ok());
  if (!files.ok()) return out;
  for (const auto& f : *files) out.push_back(f.Name + "/" + f.Hash);
  std::sort(out.begin(), out.end());
  return out;
}

// Only for links a test has built well formed: the result is dereferenced without a check.
Invite parse(const std::string& link) { return *Parse(link); }

class JoinTest : public ::testing::Test {
 protected:
  // One STUN server: its answer alone is no agreed mapping, and no test reaches public servers.
  static void SetUpTestSuite() {
    stun_ = new stun::testing::Coturn();
    ASSERT_EQ(stun_->Start(), "");
    stun::SetServers({stun_->Addr()});
  }
  static void TearDownTestSuite() {
    // The list is emptied before the server is deleted, so nothing is sent to an address that no
    // longer answers.
    stun::SetServers({});
    delete stun_;
  }
  void TearDown() override {
    // These outlive a test. A mapping left over from the punch test, for example, would give the
    // next test a public address it should not have.
    sync::QuicHost.Reset();
    sync::QuicPubPort.Reset();
    sync::ListenPort.Reset();
  }
  static stun::testing::Coturn* stun_;
  TempDir tmp;
  Strings lines;
  base::Logger log = [this](std::string_view l) { lines.emplace_back(l); };
  bool logged(std::string_view prefix) const {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // callers leave off a tail that varies, such as the cause of a failure.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};
stun::testing::Coturn* JoinTest::stun_ = nullptr;

TEST_F(JoinTest, FreshDirectoryJoinsAndConverges) {
  Inviter inv(tmp.Sub("a"), "circle");
  inv.AddFile("one", "first file");
  // With the 10 bytes of the first file the library holds 5010 bytes, which is 4.9 KB and shows as
  // "5 KB" in the log line expected below.
  inv.AddFile("two", std::string(5000, 'x'));
  inv.Start();
  const std::string link = inv.Link();
  // Two agreeing servers: the join learns a mapping, which it withdraws with its endpoint.
  stun::testing::Coturn second;
  ASSERT_EQ(second.Start(), "");
  stun::SetServers({stun_->Addr(), second.Addr()});

  auto out = Join(tmp.Sub("b"), parse(link), "joiner", log, 4242);
  // Put back before the first assertion that can leave the test, since the second server dies with
  // this scope.
  stun::SetServers({stun_->Addr()});
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_TRUE(out.result.Initialised);
  EXPECT_GE(out.result.Rounds, 1);
  // Files may arrive as operations or within a snapshot, so the sum is what shows that something
  // came.
  EXPECT_GT(out.result.Recv + out.result.SnapshotFiles, 0) << out.result.Rounds;
  EXPECT_EQ(out.result.PeerNode, inv.r->Config().NodeID);
  EXPECT_EQ(out.result.PeerName, "inviter");
  EXPECT_EQ(sync::ListenPort.Get(), 4242) << "the hellos announce the node's own sync port";
  EXPECT_EQ(sync::QuicPort.Get(), 0) << "the join's endpoint is withdrawn when it returns";
  EXPECT_EQ(sync::QuicHost.Get(), "");
  EXPECT_TRUE(logged("initialised library \"circle\" here as node joiner"));
  EXPECT_TRUE(logged("library: 2 files (5 KB of data, fetched only on request)"));
  EXPECT_EQ(out.result.SnapshotFiles, 2);
  EXPECT_GE(out.result.Rounds, 2) << "a snapshot round moved the catalog; the join stopped after it";
  EXPECT_TRUE(logged("took the catalog as a snapshot of 2 file(s); the history behind it was not copied"));

  {
    // Opened only after the join has returned, and closed at the end of the block, before the
    // rerun uses the same directory.
    auto b = std::move(repo::Repo::Open(tmp.Sub("b"))).value();
    EXPECT_EQ(names(*b), names(*inv.r));
    auto peers = b->KnownPeers(10);
    ASSERT_TRUE(peers.ok());
    ASSERT_EQ(peers->size(), 1u);
    EXPECT_EQ((*peers)[0].NodeID, inv.r->Config().NodeID);
    EXPECT_EQ((*peers)[0].WireTls, 1);
    EXPECT_EQ((*peers)[0].Port, inv.srv.Port);
    (void)b->Close();
  }

  // A rerun in the same directory syncs what came since, without initialising.
  inv.AddFile("three", "later");
  lines.clear();
  // The same link serves again. No port is passed this time, so the announced one must be the
  // default rather than the 4242 of the first join.
  auto again = Join(tmp.Sub("b"), parse(link), "joiner", log);
  ASSERT_TRUE(again.status.ok()) << again.status.message();
  EXPECT_FALSE(again.result.Initialised);
  // Here Recv has to be positive by itself: the later file is not allowed to count through a
  // snapshot.
  EXPECT_GT(again.result.Recv, 0);
  EXPECT_EQ(sync::ListenPort.Get(), ListenPort);
  auto b = std::move(repo::Repo::Open(tmp.Sub("b"))).value();
  EXPECT_EQ(names(*b), names(*inv.r));
  (void)b->Close();
}

// STUN servers that take every request and never answer, three of them (asked in turn, 4 s each).
// The join's rounds do not wait for them: it is in before the first of them would have timed out,
// and it leaves no mapping behind.
TEST_F(JoinTest, SilentStunServersDoNotHoldTheJoinUp) {
  Inviter inv(tmp.Sub("a"), "circle");
  inv.AddFile("one", "first file");
  inv.Start();
  // The sockets stay open for the whole join, so requests are swallowed. A closed port could be
  // reported as unreachable, which would end the wait early and prove nothing.
  std::vector<std::unique_ptr<stun::UDPSocket>> silent;
  std::vector<std::string> servers;
  for (int i = 0; i < 3; ++i) {
    auto s = stun::UDPSocket::Listen(0);
    ASSERT_TRUE(s.ok()) << s.status().message();
    servers.push_back(fmt::format("127.0.0.1:{}", (*s)->Port()));
    silent.push_back(std::move(s).value());
  }
  stun::SetServers(servers);
  const auto began = std::chrono::steady_clock::now();
  auto out = Join(tmp.Sub("b"), parse(inv.Link()), "joiner", log);
  const auto took = std::chrono::steady_clock::now() - began;
  stun::SetServers({stun_->Addr()});
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  // Four seconds is what a single server is given, and three in turn would take twelve, so a join
  // that waited for even one of them fails here.
  EXPECT_LT(took, 4s) << "the join took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_EQ(out.result.PeerNode, inv.r->Config().NodeID);
  EXPECT_EQ(sync::QuicPort.Get(), 0) << "the join's endpoint is withdrawn when it returns";
  EXPECT_EQ(sync::QuicHost.Get(), "");
  EXPECT_EQ(sync::QuicPubPort.Get(), 0);
}

TEST_F(JoinTest, RefusedJoins) {
  Inviter inv(tmp.Sub("a"), "circle");
  inv.Start();

  // Another library's directory is left alone.
  { auto other = std::move(repo::Repo::Init(tmp.Sub("other"), "elsewhere", "x")).value(); (void)other->Close(); }
  auto wrong_lib = Join(tmp.Sub("other"), parse(inv.Link()), "", log);
  EXPECT_EQ(wrong_lib.status.message(),
            "this directory holds library \"elsewhere\"; the link is for \"circle\" — run join in a fresh "
            "directory (one library per circle)");
  {
    // Opened again from disk to show that the refusal did not rewrite the library's name.
    auto other = std::move(repo::Repo::Open(tmp.Sub("other"))).value();
    EXPECT_EQ(other->Config().Library, "elsewhere");
    (void)other->Close();
  }

  // Only this prefix is common to the refusals; the cause that follows differs from case to case.
  const std::string first = fmt::format("reaching 127.0.0.1:{}: ", inv.srv.Port);
  struct Case {
    std::string what, link;
  };
  // Sixty-four characters, the same length as the joiner id in the Accept test, so the link parses
  // and the refusal comes from the identity.
  const std::string other_node(64, 'e');
  // Each case spoils one thing. The first has a good secret but the wrong node, the second reaches
  // the admission hook with an empty secret, and the third brings a secret that IsIssued does not
  // find.
  const Case cases[] = {
      {"a node other than the link's", inv.Link(other_node)},
      {"no secret", Format("127.0.0.1", inv.srv.Port, "circle", inv.r->Config().NodeID)},
      {"a secret never issued", FormatFull("127.0.0.1", inv.srv.Port, "circle", inv.r->Config().NodeID, "", "00ff")},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets a directory of its own (j0, j1, j2), so what one attempt leaves behind
    // cannot influence the next.
    auto out = Join(tmp.Sub("j" + std::to_string(n++)), parse(c.link), "", log);
    EXPECT_EQ(out.status.message().rfind(first, 0), 0u) << c.what << ": " << out.status.message();
    EXPECT_EQ(out.result.Rounds, 0) << c.what;
    EXPECT_FALSE(inv.known(out.result.PeerNode.empty() ? "none" : out.result.PeerNode));
  }

  // Nobody listening.
  int dead = inv.srv.Port;
  inv.srv.Close();
  // Once the thread is joined the server is surely gone. Link still issues a good secret from the
  // directory, which leaves the absent listener as the only reason to fail.
  if (inv.th.joinable()) inv.th.join();
  auto out = Join(tmp.Sub("dead"), parse(inv.Link()), "", log);
  EXPECT_EQ(out.status.message().rfind(fmt::format("reaching 127.0.0.1:{}: ", dead), 0), 0u) << out.status.message();
}

TEST_F(JoinTest, JoinRunningChecksAndPunchFallback) {
  Inviter inv(tmp.Sub("a"), "circle");
  inv.AddFile("one", "from the inviter");
  inv.Start();
  auto me = std::move(repo::Repo::Init(tmp.Sub("b"), "circle", "me")).value();
  auto elsewhere = std::move(repo::Repo::Init(tmp.Sub("c"), "elsewhere", "c")).value();

  // The library and own-node checks give their own messages instead of a "reaching" error, though
  // the inviter is up and the links are good.
  EXPECT_EQ(JoinRunning(*elsewhere, parse(inv.Link()), 0, log, nullptr, nullptr).status.message(),
            "this node holds library \"elsewhere\"; the link is for \"circle\" — one library per circle, so join "
            "from a node in that library");
  EXPECT_EQ(JoinRunning(*inv.r, parse(inv.Link()), 0, log, nullptr, nullptr).status.message(),
            "that link is this node's own");

  // A dead inviter without a UDP mapping fails at once.
  const std::string node = inv.r->Config().NodeID;
  const std::string dead = FormatFull("127.0.0.1", 1, "circle", node, "", "s");
  EXPECT_EQ(JoinRunning(*me, parse(dead), 0, log, nullptr, nullptr).status.message().rfind("reaching 127.0.0.1:1: ", 0),
            0u);

  // With a UDP mapping but no public mapping of its own, it cannot punch.
  const std::string dead_udp = FormatFull("127.0.0.1", 1, "circle", node, "127.0.0.1:9", "s");
  // Collects what would be shown to the user as a reply code, so the test can count codes and
  // parse them.
  Strings codes;
  auto on_reply = [&](const std::string& c) { codes.push_back(c); };
  EXPECT_EQ(JoinRunning(*me, parse(dead_udp), 0, log, on_reply, nullptr).status.message(),
            "this node has no public UDP address to punch from (no STUN answer yet, or a symmetric NAT) — use "
            "Tailscale, or have your friend forward a port");
  // A reply code carries the address to punch toward, so without one no code may be handed out.
  EXPECT_TRUE(codes.empty());

  // With one it hands out exactly one reply code and gives up when the window has passed.
  sync::QuicHost.Set("127.0.0.1");
  sync::QuicPubPort.Set(4000);
  // The first of the two times is the window, shortened to keep the test quick; it is the 300ms
  // that the message repeats.
  auto gave_up = JoinRunning(*me, parse(dead_udp), 1, log, on_reply, nullptr, PunchTimes{300ms, 100ms});
  EXPECT_EQ(gave_up.status.message(),
            "gave up after 300ms: no punch came back — did your friend accept the reply code while this was "
            "waiting?");
  ASSERT_EQ(codes.size(), 1u);
  auto reply = ParseReply(codes[0]);
  ASSERT_TRUE(reply.ok()) << codes[0];
  EXPECT_EQ(reply->Addr, "127.0.0.1:4000");
  EXPECT_EQ(reply->NodeID, me->Config().NodeID);
  // Both sides work the token out from the link's secret "s", so the inviter can check it without
  // a further exchange.
  EXPECT_EQ(reply->Token, RendezvousToken("s"));
  EXPECT_TRUE(logged("could not reach 127.0.0.1:1 directly ("));

  // A reachable inviter: reached, converged.
  lines.clear();
  auto ok = JoinRunning(*me, parse(inv.Link()), 0, log, nullptr, nullptr);
  ASSERT_TRUE(ok.status.ok()) << ok.status.message();
  // The library existed before the call, so nothing was initialised even though this is the first
  // contact with the inviter.
  EXPECT_FALSE(ok.result.Initialised);
  EXPECT_TRUE(logged(fmt::format("reached 127.0.0.1:{}", inv.srv.Port)));
  EXPECT_EQ(names(*me), names(*inv.r));
  (void)me->Close();
  (void)elsewhere->Close();
}

TEST_F(JoinTest, AcceptAsksTheRunningNodeOverTheSecureWire) {
  Inviter inv(tmp.Sub("a"), "circle");
  std::mutex mu;
  std::vector<sync::Introduction> intros;
  // Runs on the server's side while the test thread reads the list, hence the mutex. It is set
  // before Start so that the server never sees it change.
  inv.srv.OnConnect = [&](const sync::Introduction& i) {
    std::lock_guard<std::mutex> lk(mu);
    intros.push_back(i);
    return base::Status();
  };
  inv.Start();
  const std::string joiner(64, 'b');
  // A reply code in full: the joiner's public address, its node id, and after the hash sign the
  // punch token, which must come out as 77 both in the result and in the introduction.
  const std::string code = "vexil-reply://192.0.2.7:4100/" + joiner + "#77";

  // Port 0 stands for no running node and is refused with its own message.
  EXPECT_EQ(Accept(code, 0, "circle", inv.Self(), inv.Keys()).status().message(),
            "no node is running here to punch with");
  EXPECT_EQ(Accept("vexil://nope", inv.srv.Port, "circle", inv.Self(), inv.Keys()).status().message().rfind(
                "that is not a reply code: ", 0),
            0u);

  auto r = Accept(code, inv.srv.Port, "circle", inv.Self(), inv.Keys());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Token, 77u);
  // The introduction may arrive after Accept has returned, so this polls up to 100 times at 20 ms,
  // about two seconds. The lock is released before each sleep, or the hook could never add its
  // entry.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!intros.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(intros.size(), 1u);
  EXPECT_EQ(intros[0].NodeID, joiner);
  EXPECT_EQ(intros[0].Addrs, (Strings{"192.0.2.7:4100"}));
  EXPECT_EQ(intros[0].Token, 77u);
}

TEST(ShapeLine, Table) {
  EXPECT_EQ(ShapeLine({}), "");
  struct Case {
    int64_t b;
    std::string want;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and rounds up to 1024. Negative sizes stay in bytes.
  const Case cases[] = {{1048576, "1.0 MB"}, {1048575, "1024 KB"}, {1023, "1023 B"}, {-5, "-5 B"},
                        {1024, "1 KB"},      {int64_t{1} << 30, "1.0 GB"}, {int64_t{3} << 40, "3.0 TB"}};
  for (const Case& c : cases) EXPECT_EQ(ShortBytes(c.b), c.want) << c.b;
  // Mixed on purpose: bytes is a floating-point number and still reads as 2 KB, tables is text and
  // counts as 0, and collections is absent and counts as 0 too.
  bencode::Dict shape{{"files", 3}, {"bytes", 2048.0}, {"tables", "x"}, {"ops", 12}, {"catalog_bytes", 100}};
  EXPECT_EQ(ShapeLine(shape),
            "3 files (2 KB of data, fetched only on request), 0 tables, 0 collections; catalog 12 ops (100 B)");
}

}  // namespace
}  // namespace vexil::invite
