// The peer, network and job routes in-process over a real library: status and body tables, the
// release lookup with signed manifests, and the job starting rule.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/loopback_test.h"
#include "base/net.h"
#include "hostres/nodestate.h"
#include "invite/invite.h"
#include "repo/repo.h"
#include "sync/announce.h"
#include "sync/dial.h"
#include "sync/seed.h"
#include "ui/routes_test.h"
#include "ui/server.h"
#include "update/update.h"
#include "util/util.h"
#include "wire/wire.h"
#include "xfer/fixture_test.h"

namespace vexil::ui {
namespace {

using namespace std::chrono_literals;

// Runs the server's handler in-process over a fresh library in a temporary directory, with a clock
// that moves only when a test advances it. Peers are written straight into the library, and the
// addresses tests dial are loopback ones.
class PeerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dial failures and utilization samples are process-wide, so entries left by an earlier test
    // would show up in this one's replies.
    sync::dialtest::Reset();
    util::ResetSamplesForTest();
    dir = *base::MakeTempDir("ui-peers");
    repo::Options opts;
    opts.commit_sync = "off";
    auto r = repo::Repo::Init(dir + "/lib", "lib", "node", opts);
    ASSERT_TRUE(r.ok()) << r.status().message();
    // The server gets a plain pointer to the library, which the fixture owns and must keep open
    // until the server is gone.
    rp = std::move(*r);
    srv = std::make_unique<Server>();
    srv->Repo = rp.get();
    srv->Library = "lib";
    srv->Identity.NodeID = rp->Config().NodeID;
    // Cache ages, miss waits and job times follow this clock, so tests can cross their limits
    // without sleeping.
    srv->Clock = &clock;
    h = srv->Handler();
  }
  void TearDown() override {
    srv.reset();  // its jobs end before the library closes
    if (rp) (void)rp->Close();
    (void)base::RemoveAll(dir);
  }
  // Adds a file through the library's normal path and returns its hash, or an empty string after
  // recording a test failure.
  std::string add(const std::string& name, const std::string& data, std::vector<std::string> tags = {}) {
    // The counter gives each source file its own path, so one call does not overwrite the source
    // of another.
    const std::string p = dir + "/src-" + std::to_string(++n);
    EXPECT_TRUE(base::WriteFile(p, data).ok());
    repo::AddOpts o;
    o.Name = name;
    o.Tags = std::move(tags);
    auto got = rp->AddFileFull(p, o);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? got->Hash : "";
  }
  // Makes the blob of a catalog file absent here.
  void dropBlob(const std::string& hash) {
    // Only the blob goes; the catalog record stays, which is the state of a file known here but
    // held elsewhere. The assertion also catches a removal that failed, since ec is not looked at.
    std::error_code ec;
    std::filesystem::remove(rp->BlobPath(hash), ec);
    ASSERT_FALSE(rp->HasBlob(hash));
  }
  Recorder call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(h, method, target, body);
  }
  base::Json json(const Recorder& w) {
    return BodyJson(w);
  }
  // Leaves the optional fields at their defaults, which the row tests rely on to see nulls. A port
  // of 0 makes a peer that is known but cannot be dialled.
  void peer(const std::string& id, const std::string& host, int port, const std::string& version) {
    repo::PeerInfo p;
    p.NodeID = id;
    p.Host = host;
    p.Port = port;
    p.Name = "name-" + id;
    p.Version = version;
    ASSERT_TRUE(rp->RememberPeer(p).ok());
  }
  // A job's record once it left "running".
  base::Json waitJob(const std::string& key) {
    // Polls in real time, because jobs run on their own threads and the fake clock does not drive
    // them. 600 rounds of 50 ms give up after about 30 seconds with a null value, which fails the
    // caller's status check.
    for (int i = 0; i < 600; ++i) {
      auto j = srv->jobCopy(key);
      if (j && j->Status != "running") return JobJson(*j);
      std::this_thread::sleep_for(50ms);
    }
    return base::Json();
  }

  // Members are destroyed in reverse order, so the server goes before the clock and the library it
  // points to.
  std::string dir;
  std::unique_ptr<repo::Repo> rp;
  base::FakeClock clock;
  std::unique_ptr<Server> srv;
  Handler h;
  int n = 0;
};

// Sends requests to a library with no peers and no hooks set, so each row shows a refusal, an
// empty list or the reply for an unset hook. The cases run in order on one server.
TEST_F(PeerRoutes, RequestStatusBodyTable) {
  const std::string held = add("a.txt", "held bytes");
  // Well formed as a hash, but no file in the library has it.
  const std::string unknown(64, 'e');
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // exact body; a trailing "*" compares the prefix
  };
  std::vector<Case> cases = {
      {"GET", "/api/peers", "", 200, "[]"},
      {"POST", "/api/peers", "", 404, R"({"error":"no such endpoint"})"},
      {"PUT", "/api/jobs", "", 404, R"({"error":"no such endpoint"})"},
      {"GET", "/api/update-self", "", 404, R"({"error":"no such endpoint"})"},
      {"POST", "/api/update-peer", "[1]", 400,
       R"j({"error":"invalid JSON body (or larger than the 1048576-byte limit)"})j"},
      {"POST", "/api/update-peer", "{}", 400, R"({"error":"host and port required"})"},
      {"POST", "/api/update-peer", R"({"host":"h","port":"80"})", 400, R"({"error":"host and port required"})"},
      {"POST", "/api/update-peer", R"({"host":"","port":80})", 400, R"({"error":"host and port required"})"},
      {"POST", "/api/update-self", "", 200, R"({"msg":"auto-update is not wired on this node"})"},
      {"POST", "/api/table/replicate", "[1]", 400, R"({"error":"table, host and port required"})"},
      {"POST", "/api/table/replicate", R"({"table":"  "})", 400, R"({"error":"table, host and port required"})"},
      {"POST", "/api/table/replicate", R"({"table":"t"})", 200,
       R"j({"error":"this node cannot replicate to itself (no serve loop)"})j"},
      {"POST", "/api/table/replicate", R"({"table":"t","host":"h"})", 400,
       R"({"error":"table, host and port required"})"},
      {"POST", "/api/table/replicate", R"({"table":"t","port":9})", 400,
       R"({"error":"table, host and port required"})"},
      {"GET", "/api/reverse", "", 200, R"({"channels":[],"keeping":null,"verdicts":[]})"},
      {"GET", "/api/unreachable", "", 200, R"({"failures":[]})"},
      {"GET", "/api/utilization?since=x", "", 200, R"({"intervalMs":5000,"samples":[]})"},
      {"GET", "/api/jobs", "", 200, "{}"},
      {"GET", "/api/transfers", "", 200, "[]"},
      {"POST", "/api/sync", "", 200, R"({"synced":[]})"},
      {"POST", "/api/sync", "not json", 200, R"({"synced":[]})"},
      {"POST", "/api/join", R"({"link":"nope"})", 400, R"({"error":"that is not an invite link: *)"},
      {"POST", "/api/join", "[]", 400, R"({"error":"that is not an invite link: *)"},
      {"POST", "/api/invite/accept", R"({"code":"x"})", 400, R"({"error":"that is not a reply code*)"},
      {"POST", "/api/push", R"({"hash":")" + unknown + R"("})", 404, R"({"error":"unknown file"})"},
      {"POST", "/api/push", "{}", 404, R"({"error":"unknown file"})"},
      {"POST", "/api/push", R"({"hash":")" + held + R"("})", 400, R"({"error":"no peers known"})"},
      {"POST", "/api/fetch", R"({"hash":")" + unknown + R"("})", 404, R"({"error":"unknown file"})"},
      {"POST", "/api/fetch", R"({"hash":")" + held + R"("})", 200, R"({"status":"done"})"},
  };
  // The request is printed with each mismatch, since a bare status would not tell which row
  // failed.
  for (const auto& c : cases) {
    Recorder w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.target << " " << c.body << " -> " << w.Body;
    // The prefix form is for messages that end in a parser's own wording, which this test does not
    // pin down.
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(w.Body.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.target << " -> " << w.Body;
    } else {
      EXPECT_EQ(w.Body, c.want) << c.method << " " << c.target << " " << c.body;
    }
  }
  // A fetch of a held blob lists no job.
  EXPECT_EQ(call("GET", "/api/jobs").Body, "{}");

  // The hooks answer when set.
  srv->UpdateSelf = [] { return std::string("updating to v9"); };
  // The hook echoes the table name, so the reply shows what the handler passed to it.
  srv->ReplicateHere = [](const std::string& t) { return "replicating " + t; };
  EXPECT_EQ(call("POST", "/api/update-self").Body, R"({"msg":"updating to v9"})");
  // The name arrives trimmed, and a blank host counts as none, so the request is handled by this
  // node.
  EXPECT_EQ(call("POST", "/api/table/replicate", R"({"table":" t1 ","host":" "})").Body,
            R"({"msg":"replicating t1"})");
}

// Checks that a failed dial is reported in the reply of each of the three routes instead of as an
// HTTP error.
TEST_F(PeerRoutes, PeerAnswersWhenThePeerIsDown) {
  // A port nothing listens on: the requests fail and say so in the answer.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Listening on port 0 lets the system choose a free port; closing the listener at once leaves a
  // number that refuses connections.
  const int port = (*l)->Port();
  (void)(*l)->Close();
  const std::string body = R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}";
  EXPECT_EQ(call("POST", "/api/update-peer", body).Body, R"j({"msg":"no answer (peer may be too old to support this)"})j");
  EXPECT_EQ(call("POST", "/api/table/replicate",
                 R"({"table":"t","host":"127.0.0.1","port":)" + std::to_string(port) + "}")
                .Body,
            R"j({"msg":"no answer (peer may be too old to support this)"})j");
  // The body names a host and port, so just that address is tried although the library knows no
  // peers.
  base::Json synced = json(call("POST", "/api/sync", body));
  ASSERT_EQ(synced["synced"].size(), 1u) << synced.dump();
  EXPECT_EQ(synced["synced"][0]["host"], "127.0.0.1");
  EXPECT_EQ(synced["synced"][0]["sent"], 0);
  EXPECT_FALSE(synced["synced"][0]["error"].get<std::string>().empty());
  // A target given by address has no recorded name, and the row leaves the key out instead of
  // sending an empty one.
  EXPECT_FALSE(synced["synced"][0].contains("name"));
}

// Follows two peers through the routes that list them: node-b with hardly anything recorded and
// node-c with its transport fields filled in.
TEST_F(PeerRoutes, PeerRowsQueriesAndSync) {
  // Every address is a closed loopback port: nothing here leaves this machine.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const int closed = (*l)->Port();
  (void)(*l)->Close();
  // Port 0 keeps this peer out of the sync at the end while it still appears in the lists.
  peer("node-b", "127.0.0.1", 0, "v1.0.0");
  repo::PeerInfo q;
  q.NodeID = "node-c";
  q.Host = "127.0.0.1";
  q.Port = closed;
  q.QuicPort = 7001;
  q.QuicHost = "127.0.0.9";
  q.QuicPub = 40000;
  q.QuicN = 3;
  q.WireTls = 1;
  // Zero must come back as 0, not null: the peer did answer, and the answer was no.
  q.KeyHolder = 0;
  q.XferPort = 7100;
  ASSERT_TRUE(rp->RememberPeer(q).ok());
  base::Json rows = json(call("GET", "/api/peers"));
  ASSERT_EQ(rows.size(), 2u);
  // Keyed by node id, so the checks do not depend on the order of the rows.
  std::map<std::string, base::Json> byId;
  for (const auto& r : rows) byId[r["node_id"]] = r;
  EXPECT_EQ(byId["node-b"]["quic"], base::Json::array());  // never null
  EXPECT_EQ(byId["node-b"]["wire_tls"], nullptr);
  EXPECT_EQ(byId["node-b"]["key_holder"], nullptr);
  EXPECT_EQ(byId["node-b"]["xfer_port"], nullptr);
  // No count was set for node-b; 1 is what an untouched record reads back as.
  EXPECT_EQ(byId["node-b"]["quic_ports"], 1);
  EXPECT_EQ(byId["node-b"]["stale"], false);
  // No trusted keys are configured, so no release is known and no peer can be stale.
  EXPECT_EQ(byId["node-b"]["latest"], "");
  // Both endpoints are listed: the peer's host with QuicPort first, then QuicHost with QuicPub.
  EXPECT_EQ(byId["node-c"]["quic"], base::Json::parse(R"(["127.0.0.1:7001","127.0.0.9:40000"])"));
  EXPECT_EQ(byId["node-c"]["quic_ports"], 3);
  EXPECT_EQ(byId["node-c"]["wire_tls"], 1);
  EXPECT_EQ(byId["node-c"]["key_holder"], 0);
  EXPECT_EQ(byId["node-c"]["xfer_port"], 7100);

  // The query log, with a limit that is not a number.
  repo::QueryRecord rec;
  rec.SQL = "select 1";
  rec.Origin = "ui";
  rp->LogQuery(rec);
  // Zero, text and no limit at all fall back to the same default, so the single logged query is
  // returned each time.
  for (const char* t : {"/api/queries?limit=0", "/api/queries?limit=x", "/api/queries"}) {
    base::Json qj = json(call("GET", t));
    ASSERT_EQ(qj["queries"].size(), 1u) << t;
    EXPECT_EQ(qj["queries"][0]["sql"], "select 1");
    EXPECT_EQ(qj["keep"], rp->QueryLogKeep());
  }

  // Reachability lists the same rows and this node's transport settings.
  base::Json reach = json(call("GET", "/api/reachability"));
  EXPECT_EQ(reach["peers"].size(), 2u);
  // Without a known release this node cannot be behind one either.
  EXPECT_EQ(reach["self_stale"], false);
  EXPECT_TRUE(reach["self"].contains("quic_port"));
  // The public address appears only when both its host and port are set, and this test sets
  // neither.
  EXPECT_FALSE(reach["self"].contains("public_udp"));
  EXPECT_EQ(reach["channels"], base::Json::array());
  EXPECT_EQ(reach["keeping"], nullptr);

  // /api/sync without a body goes to every known peer with a port, never to this node's own
  // record: only node-c, whose port is closed.
  peer(rp->Config().NodeID, "127.0.0.1", 1, "");
  base::Json synced = json(call("POST", "/api/sync"));
  ASSERT_EQ(synced["synced"].size(), 1u) << synced.dump();
  // Indexing a missing key of a mutable JSON object gives null, so this holds because the row has
  // no name.
  EXPECT_EQ(synced["synced"][0]["name"], nullptr);  // node-c has no name
  EXPECT_EQ(synced["synced"][0]["port"], closed);
  EXPECT_TRUE(synced["synced"][0].contains("error"));
}

// Goes through the three sources of the link's address: none, the request body, and the node-state
// file.
TEST_F(PeerRoutes, InviteUsesTheLibraryDirectory) {
  // Without a node-state file and without a host the link cannot be made.
  Recorder none = call("POST", "/api/invite", "{}");
  EXPECT_EQ(none.Code(), 400) << none.Body;
  // A host override makes a link to that address.
  base::Json with = json(call("POST", "/api/invite", R"({"host":" 127.0.0.1:7000 "})"));
  ASSERT_TRUE(with.contains("link")) << with.dump();
  EXPECT_NE(with["link"].get<std::string>().find("127.0.0.1:7000"), std::string::npos) << with.dump();
  // The node-state file of the library directory counts, whatever the working directory is; its
  // port is replaced by the console's sync port.
  ASSERT_TRUE(hostres::UpdateNodeState(srv->libraryDir(), [](hostres::NodeState& s) {
                // This port must not reach the link, since WirePort replaces it whenever a state
                // file exists.
                s.Port = 1111;
                s.UDP = "127.0.0.1:5555";
              }).ok());
  // Differs from the port in the file, so the link shows which of the two was used.
  srv->WirePort = 2222;
  base::Json state = json(call("POST", "/api/invite", "{}"));
  ASSERT_TRUE(state.contains("link")) << state.dump();
  EXPECT_NE(state["link"].get<std::string>().find("2222"), std::string::npos) << state.dump();
  // Finding 2222 is not enough on its own, as a link could carry both ports.
  EXPECT_EQ(state["link"].get<std::string>().find("1111"), std::string::npos) << state.dump();
  // The secret was recorded where the accepting side looks for it.
  EXPECT_TRUE(std::filesystem::exists(srv->libraryDir() + "/.vexil") );
}

TEST_F(PeerRoutes, HumanBytes) {
  struct Case {
    int64_t n;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1 KB"},
                                         {1535, "1 KB"},
                                         {1536, "2 KB"},
                                         {1048575, "1024 KB"},
                                         {1048576, "1.0 MB"},
                                         {1073741824, "1.0 GB"},
                                         {int64_t(5) << 30, "5.0 GB"}}) {
    EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
  }
}

// ---- Peer liveness ---------------------------------------------------------------------------------

TEST(PeerLiveness, TheNewestWordDecides) {
  // An arbitrary present in milliseconds; the cases are offsets from it, so the real time does not
  // matter.
  constexpr int64_t kNow = 1'800'000'000'000;
  // Builds an address record from its last success and last failure, where 0 means it never
  // happened.
  auto at = [](const std::string& host, int64_t ok, int64_t fail, int port = 7000) {
    repo::PeerAddr a;
    a.NodeID = "n";
    a.Host = host;
    a.Port = port;
    a.LastOk = ok;
    a.LastFail = fail;
    a.Fails = fail > ok ? 1 : 0;
    return a;
  };
  // An empty failedAt is expected wherever the peer counts as reachable, since only the failing
  // branch fills that field.
  struct Case {
    const char* name;
    int64_t lastSeen;
    std::vector<repo::PeerAddr> addrs;
    bool channel;
    bool reachable, heard;
    const char* failedAt;
  };
  // One second in milliseconds, so 59 * s and 61 * s fall on either side of the one-minute window.
  const int64_t s = 1000;
  // For the stale address, the success 4 s ago is newer than the failure 5 s ago, so the peer
  // stays reachable. In the last failing case port 7001 failed most recently, at 4 s, but the
  // recorded port 7000 failed at 6 s, after the hello at 30 s, and is the one named.
  for (const Case& c : std::vector<Case>{
           {"never dialled, heard now", kNow - 2 * s, {}, false, true, true, ""},
           {"never heard nor dialled", 0, {}, false, true, false, ""},
           {"heard 59 s ago", kNow - 59 * s, {at("10.0.0.1", kNow - 59 * s, 0)}, false, true, true, ""},
           {"heard 61 s ago", kNow - 61 * s, {at("10.0.0.1", kNow - 61 * s, 0)}, false, true, false, ""},
           {"dial failed after its hello and success", kNow - 13 * s,
            {at("10.0.0.1", kNow - 13 * s, kNow - 2 * s)}, false, false, false, "10.0.0.1:7000"},
           {"hello after the failed dial", kNow - 1 * s, {at("10.0.0.1", kNow - 13 * s, kNow - 2 * s)}, false,
            true, true, ""},
           {"a stale address failed, another answered later", kNow - 20 * s,
            {at("10.0.0.9", 0, kNow - 5 * s), at("10.0.0.1", kNow - 4 * s, 0)}, false, true, true, ""},
           {"every address failed, the newest names it", kNow - 30 * s,
            {at("10.0.0.9", 0, kNow - 5 * s), at("10.0.0.8", kNow - 40 * s, kNow - 4 * s)}, false, false, false,
            "10.0.0.8:7000"},
           {"every address failed, the recorded one names it", kNow - 30 * s,
            {at("10.0.0.1", kNow - 40 * s, kNow - 6 * s), at("10.0.0.1", 0, kNow - 4 * s, 7001)}, false, false,
            false, "10.0.0.1:7000"},
           {"a reverse channel held here", kNow - 30 * s, {at("10.0.0.1", 0, kNow - 4 * s)}, true, true, true, ""},
       }) {
    // The host and port are the same in all cases, so which address gets named depends on the
    // address list alone.
    repo::PeerInfo p;
    p.NodeID = "n";
    p.Host = "10.0.0.1";  // the recorded address
    p.Port = 7000;
    p.LastSeen = c.lastSeen;
    PeerLiveness got = peerLiveness(p, c.addrs, c.channel, kNow);
    EXPECT_EQ(got.Reachable, c.reachable) << c.name;
    EXPECT_EQ(got.Heard, c.heard) << c.name;
    EXPECT_EQ(got.FailedAt, c.failedAt) << c.name;
  }
}

// ---- Releases ------------------------------------------------------------------------------------

const std::string kSeed(32, '\x07');

// Returns a signed manifest as the text a release file would hold. The artifact is filler, because
// the tests look only at the version and the signature.
std::string manifest(const std::string& version, const std::string& seed = kSeed) {
  update::Manifest m;
  m.Version = version;
  m.Released = 1765700000;
  m.Artifacts["linux-amd64"] = {std::string(64, 'a'), std::string(64, 'b'), 10};
  // The version must be set before signing: changed afterwards, it would no longer match the
  // signature.
  EXPECT_TRUE(update::Sign(m, seed).ok());
  return *update::Marshal(m);
}

// Signing fills in Signer, so a throwaway manifest is enough to learn the public key of a seed.
std::string pubOf(const std::string& seed) {
  update::Manifest m;
  m.Version = "v0.0.1";
  EXPECT_TRUE(update::Sign(m, seed).ok());
  return m.Signer;
}

// Covers the version comparison and the choice among signed documents without a server or library.
TEST(Releases, StaleAgainstAndNewestVersion) {
  EXPECT_FALSE(staleAgainst("", "v1.0.0"));
  EXPECT_FALSE(staleAgainst("v1.0.0", ""));
  EXPECT_FALSE(staleAgainst("v1.0.0", "v1.0.0"));
  EXPECT_TRUE(staleAgainst("v1.0.0", "v1.0.1"));
  // A release candidate ranks below the final release with the same numbers.
  EXPECT_TRUE(staleAgainst("v1.1.0-rc1", "v1.1.0"));
  EXPECT_FALSE(staleAgainst("v2.0.0", "v1.0.0"));  // newer than the release
  EXPECT_FALSE(staleAgainst("dev", "v1.0.0"));      // not a release version

  // The spaces check that a key with stray blanks around it, as in a settings file, still matches.
  const std::vector<std::string> trusted = {" " + pubOf(kSeed) + " "};
  // A second signing seed whose public key is not in the trusted list.
  const std::string other(32, '\x09');
  // The best verified release wins; one signed by an untrusted key or naming a non-release
  // version is passed over even when its version is higher; equal versions keep the first.
  EXPECT_EQ(newestVersion({manifest("v1.0.0"), manifest("v1.2.0"), manifest("v1.1.0")}, trusted), "v1.2.0");
  EXPECT_EQ(newestVersion({manifest("v1.0.0"), manifest("v9.0.0", other)}, trusted), "v1.0.0");
  // The signature of the second document is good; it loses because "v9.x" is not a release
  // version.
  EXPECT_EQ(newestVersion({manifest("v1.0.0"), manifest("v9.x")}, trusted), "v1.0.0");
  EXPECT_EQ(newestVersion({manifest("v1.0.0"), manifest("v1.0.0")}, trusted), "v1.0.0");
  // Fails on both counts: the first text does not parse, and with no keys the second cannot
  // verify.
  EXPECT_EQ(newestVersion({"not json", manifest("v1.0.0")}, {}), "");
  EXPECT_EQ(newestVersion({}, trusted), "");
}

// Takes a release from a tagged file in the library to the latest and stale fields of the peer
// rows.
TEST_F(PeerRoutes, SignedReleaseSetsLatestAndStale) {
  peer("node-old", "127.0.0.1", 0, "v1.0.0");
  peer("node-new", "127.0.0.1", 0, "v1.3.0");
  add("vexil-v1.3.0.json", manifest("v1.3.0"), {"vexil-release"});
  // Carries the right tag and a higher version but another signer, so v1.3.0 must still win.
  add("evil.json", manifest("v7.0.0", std::string(32, '\x01')), {"vexil-release"});
  // No trusted key: nothing is ever reported.
  base::Json rows = json(call("GET", "/api/peers"));
  for (const auto& r : rows) {
    EXPECT_EQ(r["latest"], "");
    EXPECT_EQ(r["stale"], false);
  }
  // The keys can be set between calls because a lookup without keys returns before it touches the
  // cache; otherwise the empty answer would be served again here.
  srv->TrustedKeys = {pubOf(kSeed)};
  rows = json(call("GET", "/api/peers"));
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r["latest"], "v1.3.0");
    // v1.0.0 is behind v1.3.0 and so is stale; the peer already on v1.3.0 is not.
    EXPECT_EQ(r["stale"], r["node_id"] == "node-old") << r.dump();
  }
  base::Json reach = json(call("GET", "/api/reachability"));
  EXPECT_EQ(reach["latest"], "v1.3.0");
}

// Steps the fake clock across the 60-second cache and the 300-second miss wait, counting calls of
// the fetch hook to tell which of them answered.
TEST_F(PeerRoutes, AMissingManifestIsFetchedAgainOnlyAfter300Seconds) {
  srv->TrustedKeys = {pubOf(kSeed)};
  const std::string held = add("vexil-v1.0.0.json", manifest("v1.0.0"), {"vexil-release"});
  const std::string gone = add("vexil-v2.0.0.json", manifest("v2.0.0"), {"vexil-release"});
  // The newer manifest is saved before its blob is dropped, so the hook can later hand out the
  // path of a real copy.
  const std::string copy = dir + "/fetched.json";
  ASSERT_TRUE(base::WriteFile(copy, *base::ReadFile(rp->BlobPath(gone))).ok());
  dropBlob(gone);
  int calls = 0;
  // The hook captures this by reference, so the test can switch it from failing to answering.
  bool fail = true;
  srv->FetchManifest = [&](const std::string& hash) -> base::Result<std::string> {
    ++calls;
    // The held manifest is read from its own blob, so the hook must be asked for the missing one
    // only.
    EXPECT_EQ(hash, gone);
    if (fail) return base::Error("no holder answered");
    return copy;
  };
  // The failed fetch does not spoil the lookup: the held v1.0.0 is reported and the miss is noted.
  EXPECT_EQ(srv->latestRelease(), "v1.0.0");
  EXPECT_EQ(calls, 1);
  // Cached while the operation log stands still (60 seconds).
  clock.Advance(59s);
  EXPECT_EQ(srv->latestRelease(), "v1.0.0");
  EXPECT_EQ(calls, 1);
  // Computed again when the log grows, but the miss is remembered for 300 seconds.
  clock.Advance(240s);  // 299 s after the miss
  add("other.txt", "grows the log");
  EXPECT_EQ(srv->latestRelease(), "v1.0.0");
  // The answer was computed again, yet 299 is below 300 and the hook was not called.
  EXPECT_EQ(calls, 1);
  // From here a fetch would succeed, so only the miss wait can still hold the newer version back.
  fail = false;
  clock.Advance(2s);  // 301 s
  // The last computation is just 2 s old, so without a new operation the cache would still answer
  // v1.0.0.
  add("other2.txt", "grows the log again");
  // At 301 s the wait is over: the second call fetches the copy and its version wins.
  EXPECT_EQ(srv->latestRelease(), "v2.0.0");
  EXPECT_EQ(calls, 2);
  (void)held;
}

// ---- Jobs ------------------------------------------------------------------------------------------

TEST_F(PeerRoutes, FetchWithNoPeerEndsInError) {
  // The record stays in the catalog while the blob goes, so the fetch has something to look for
  // and no peer to ask.
  const std::string h1 = add("b.txt", "bytes nobody else has");
  dropBlob(h1);
  Recorder w = call("POST", "/api/fetch", R"({"hash":")" + h1 + R"("})");
  ASSERT_EQ(w.Code(), 200) << w.Body;
  // The request itself succeeds, because the failure happens later in the job.
  EXPECT_EQ(json(w)["status"], "running");
  // Fetch jobs are keyed by the bare hash; push jobs carry a "push:" prefix.
  base::Json j = waitJob(h1);
  EXPECT_EQ(j["status"], "error") << j.dump();
  EXPECT_EQ(j["error"], "no peer known to fetch from");
  // No peer means no address to name, hence the two spaces in a row.
  EXPECT_EQ(j["note"], "no path to  from here; the holder can push it instead");
  base::Json all = json(call("GET", "/api/jobs"));
  // A failed job stays in the list, so its error can be read after it has ended.
  EXPECT_EQ(all[h1]["status"], "error");
}

TEST_F(PeerRoutes, FetchRefusesARecordWithoutPieceLength) {
  const std::string h0(64, 'a');
  // Written as a raw operation, since this record needs a piece length of 0 and has no file behind
  // it.
  base::Json body = {{"hash", h0}, {"name", "zero.bin"}, {"length", 10}, {"piece_length", 0}};
  ASSERT_TRUE(rp->AppendOp("file_add", body).ok());
  auto rec = rp->FileRecord(h0);
  ASSERT_TRUE(rec.ok());
  // Makes sure the zero survived in the catalog; a default filled in here would make the rest of
  // the test meaningless.
  ASSERT_EQ(rec->PieceLength, 0);
  peer("node-z", "127.0.0.1", 9, "");  // an endpoint; never dialled
  ASSERT_EQ(call("POST", "/api/fetch", R"({"hash":")" + h0 + R"("})").Code(), 200);
  // The job has to end on the record itself, before any transfer begins.
  base::Json j = waitJob(h0);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["error"], "bad catalog record: piece length 0");
  EXPECT_EQ(j["note"], "no path to 127.0.0.1:9 from here; the holder can push it instead")
      << j.dump();
}

// A holder that serves piece 0 of a blob and, asked for any other piece, holds the request until
// released and then drops the connection, as a holder killed mid-transfer does.
class DyingHolder {
 public:
  // Holds the bytes of the first piece only; a request for any other piece is never answered with
  // data.
  explicit DyingHolder(std::string piece0) : piece0_(std::move(piece0)) {}
  // Frees handlers still waiting, so a test that stops early does not leave them blocked on
  // members about to be destroyed.
  ~DyingHolder() { Release(); }
  int Port() const { return ln_.Port(); }
  // Waits until n requests for a later piece are held (false after a generous while).
  bool WaitHeld(int n) {
    std::unique_lock<std::mutex> g(mu_);
    // The predicate is tested before waiting, so requests held before this call count too.
    return cv_.wait_for(g, 60s, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    // Never reset: a later request for another piece is dropped at once instead of being held.
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Handles one connection. The fetch may open several at once, so held_ and released_ are shared
  // under mu_.
  void serve(std::unique_ptr<base::Conn> sock) {
    (void)sock->SetDeadline(base::DeadlineIn(120s));
    wire::Conn w(*sock);
    auto hs = w.ReadHandshake();
    // The 20 bytes at offset 28 of the caller's handshake are sent back, so the holder agrees to
    // whatever blob was asked for.
    if (!hs.ok() || !w.WriteHandshake(hs->substr(28, 20), std::string(20, 'h')).ok()) return;
    if (!w.WriteMessage(sync::kMsgUnchoke, {}).ok()) return;
    while (true) {
      auto m = w.ReadMessage();
      if (!m.ok()) return;
      // Messages other than requests are skipped. The size test guards the three 32-bit reads
      // below, which take 12 bytes.
      if (m->ID != sync::kMsgRequest || m->Payload.size() < 12) continue;
      const uint32_t idx = wire::GetU32(m->Payload, 0), off = wire::GetU32(m->Payload, 4),
                     len = wire::GetU32(m->Payload, 8);
      if (idx == 0) {
        // The answer repeats the index and offset ahead of the data, so the fetching side can
        // place the block.
        std::string piece;
        wire::PutU32(piece, idx);
        wire::PutU32(piece, off);
        piece += piece0_.substr(off, len);
        if (!w.WriteMessage(sync::kMsgPiece, piece).ok()) return;
        continue;
      }
      std::unique_lock<std::mutex> g(mu_);
      ++held_;
      // Wakes WaitHeld, which shares this condition variable with the handlers; that is why
      // notify_all is used in both places.
      cv_.notify_all();
      // Waiting gives up mu_, so other connections can be counted while this one is held.
      cv_.wait(g, [&] { return released_; });
      (void)sock->Close();
      return;
    }
  }

  std::string piece0_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  // Declared last so that it starts accepting after the other members exist and is destroyed
  // before them, since its callback uses them all.
  base::LoopbackAcceptor ln_{[this](std::unique_ptr<base::Conn> sock) { serve(std::move(sock)); }};
};

// A fetch whose holder dies mid-transfer ends, and its transfers entry says so: the error, with
// the half it kept, listed for a minute after it ended however long it ran.
TEST_F(PeerRoutes, AFetchWhoseHolderDiesEndsWithItsErrorInTheTransfers) {
  xfer::testing::TempDir d;
  // Twice 16384 bytes in pieces of 16384 makes exactly two pieces: one the holder serves and one
  // it never does.
  const xfer::testing::BlobInfo blob = xfer::testing::Describe(xfer::testing::Data(2 * 16384, 5), 16384);
  xfer::testing::AddToLib(*rp, d, blob, false, "half.bin");
  DyingHolder holder(blob.piece(0));
  // The only known peer, so when it dies the fetch has nowhere else to go.
  peer("node-h", "127.0.0.1", holder.Port(), "");
  const std::string body = R"({"hash":")" + blob.hash + R"("})";
  ASSERT_EQ(call("POST", "/api/fetch", body).Code(), 200);
  // Piece 0 arrived; both streams wait on piece 1. The transfer has run for ten minutes when
  // the holder dies.
  ASSERT_TRUE(holder.WaitHeld(2));
  // Advanced before the release, so the recorded run lasts ten minutes on the fake clock though
  // little real time passes.
  clock.Advance(10min);
  holder.Release();
  base::Json j = waitJob(blob.hash);
  ASSERT_EQ(j["status"], "error") << j.dump();

  // Gives null unless exactly one transfer is listed, so the caller's is_object check catches both
  // a missing and an extra entry.
  auto entry = [&] {
    base::Json list = json(call("GET", "/api/transfers"));
    EXPECT_TRUE(list.is_array()) << list.dump();
    return list.size() == 1 ? list[0] : base::Json();
  };
  base::Json t = entry();
  ASSERT_TRUE(t.is_object()) << "the ended fetch is not listed";
  EXPECT_EQ(t["status"], "error") << t.dump();
  EXPECT_EQ(t["name"], "half.bin");
  // The job and the transfers list must tell the same story about one failure.
  EXPECT_EQ(t["error"], j["error"]) << t.dump();
  const std::string err = t["error"].is_string() ? t["error"].get<std::string>() : "";
  // One piece of two was kept, and the message says so ahead of the cause.
  EXPECT_EQ(err.rfind("mid-fetch (1/2 pieces, partial kept for resume): ", 0), 0u) << err;
  // The cause names the holder's address and the piece that was being asked for.
  EXPECT_NE(err.find(fmt::format("127.0.0.1:{}: piece 1: ", holder.Port())), std::string::npos) << err;
  // One full piece of 16384 out of 32768 bytes.
  EXPECT_EQ(t["done"], 16384) << t.dump();
  EXPECT_EQ(t["total"], 2 * 16384);
  // The average covers the run only (ten minutes), not the time since.
  clock.Advance(59s);
  t = entry();
  ASSERT_TRUE(t.is_object()) << "dropped within a minute of its end";
  // Over 600 s the average is 27 bytes a second. Counting the 59 s since the end as well would
  // give 16384 / 659, which is 24.
  EXPECT_EQ(t["avg"], 16384 / 600) << t.dump();
  // 61 s after the end, just past the minute for which an ended transfer is listed.
  clock.Advance(2s);
  EXPECT_EQ(json(call("GET", "/api/transfers")), base::Json::array());
}

// Pushes a held file to one peer that refuses the connection and one that has no port to dial.
TEST_F(PeerRoutes, PushToDownPeersEndsInErrorWithEveryFailure) {
  const std::string h1 = add("c.txt", "push me");
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const int port = (*l)->Port();
  (void)(*l)->Close();
  peer("node-x", "127.0.0.1", port, "");
  peer("node-y", "127.0.0.2", 0, "");  // no port: skipped
  Recorder w = call("POST", "/api/push", R"({"hash":")" + h1 + R"("})");
  ASSERT_EQ(w.Code(), 200) << w.Body;
  base::Json started = json(w);
  // The total counts both known peers, including the one without a port.
  EXPECT_EQ(started["total"], 2);
  base::Json j = waitJob("push:" + h1);
  EXPECT_EQ(j["status"], "error") << j.dump();
  EXPECT_EQ(j["done"], 0);
  // Each failure in the error text starts with the host it belongs to.
  EXPECT_EQ(j["error"].get<std::string>().rfind("127.0.0.1: ", 0), 0u) << j.dump();
  // A skipped peer is not a failure, so its host must not be mentioned.
  EXPECT_EQ(j["error"].get<std::string>().find("127.0.0.2"), std::string::npos) << j.dump();
}

// Covers the starting rule of jobs: one per key while it runs, and a fresh one once it has ended.
TEST_F(PeerRoutes, SecondPushReturnsTheRunningOneThenANewOneReplacesIt) {
  const std::string h1 = add("d.txt", "push me slowly");
  // A peer that takes the connection and says nothing: the push waits on it.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  peer("node-silent", "127.0.0.1", (*l)->Port(), "");
  // Keeps the accepted connection open after the thread has ended; letting it go is how the peer
  // hangs up later.
  std::unique_ptr<base::Conn> held;
  // Accept blocks, and the push that connects is started by this thread, so it needs a thread of
  // its own.
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    if (c.ok()) held = std::move(*c);
  });
  const std::string body = R"({"hash":")" + h1 + R"("})";
  base::Json first = json(call("POST", "/api/push", body));
  EXPECT_EQ(first["status"], "running");
  acceptor.join();  // the push is on the line now
  clock.Advance(20ms);  // a new job would have a later start
  base::Json second = json(call("POST", "/api/push", body));
  EXPECT_EQ(second["status"], "running");
  // Same start time although the clock moved 20 ms, so this is the first job and not a new one.
  EXPECT_EQ(second["startedAt"], first["startedAt"]);
  // The peer hangs up: the push fails, and the next push starts afresh.
  held.reset();
  (void)(*l)->Close();
  base::Json ended = waitJob("push:" + h1);
  EXPECT_EQ(ended["status"], "error") << ended.dump();
  // The listener is closed too, so this push cannot hang like the first.
  base::Json again = json(call("POST", "/api/push", body));
  EXPECT_EQ(again["status"], "running");
  // The new job does not inherit the error of the one it replaces.
  EXPECT_EQ(again["error"], nullptr);
  // Lets the last push end here, before the fixture is taken down.
  waitJob("push:" + h1);
}

TEST_F(PeerRoutes, SecondJoinReturnsTheRunningOneAndStopEndsIt) {
  // A link whose inviting node does not answer, with a UDP address: the join waits for a punch,
  // so it keeps running until the console stops.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const int port = (*l)->Port();
  (void)(*l)->Close();
  // Far longer than the test, so the join cannot end by running out of time; only the shutdown can
  // stop it.
  srv->TestPunchWindow = 10min;
  srv->TestPunchEvery = 100ms;
  // These settings are process-wide. They give this node a public UDP address for the punch and
  // are reset at the end of the test.
  sync::QuicHost.Set("127.0.0.1");
  sync::QuicPubPort.Set(9);
  // The TCP port is closed, so the direct way fails and the UDP address is the one left to try.
  const std::string link = invite::FormatUDP("127.0.0.1", port, "lib", std::string(20, 'f'), "127.0.0.1:9");
  Recorder first = call("POST", "/api/join", R"({"link":")" + link + R"("})");
  ASSERT_EQ(first.Code(), 200) << first.Body;
  base::Json j1 = json(first);
  EXPECT_EQ(j1["status"], "running");
  // The note is already there in the first reply, before the task has got anywhere.
  EXPECT_EQ(j1["note"], "connecting to 127.0.0.1");
  clock.Advance(20ms);  // a new job would have a later start
  Recorder second = call("POST", "/api/join", R"({"link":")" + link + R"("})");
  // An equal start time shows that the second request was given the running join.
  EXPECT_EQ(json(second)["startedAt"], j1["startedAt"]);
  // Shutdown ends the jobs' context; the join gives up promptly.
  auto t0 = std::chrono::steady_clock::now();
  // Limits the shutdown itself to 5 s of real time, so a join that ignores it fails the check
  // below instead of hanging.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  (void)srv->Shutdown(ctx);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The record can still be read after the shutdown, and an interrupted join ends as an error, not
  // as "running".
  auto j = srv->jobCopy("join");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Status, "error");
  // Later tests in this process expect no public address, such as the one that checks public_udp
  // is absent.
  sync::QuicHost.Reset();
  sync::QuicPubPort.Reset();
}

}  // namespace
}  // namespace vexil::ui
