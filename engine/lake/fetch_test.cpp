#include "lake/fetch/fetch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"

namespace vexil::lake {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSec = 1000;

class TempDir {
 public:
  TempDir() : path_(*base::MakeTempDir("lake-fetch-test")) {}
  ~TempDir() { (void)base::RemoveAll(path_); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string NodeID(char c) { return std::string(64, c); }

// A library whose peer records are stamped by a clock the test moves.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo::Options o;
    o.commit_sync = "off";
    o.clock = &clock_;
    auto r = repo::Repo::Init(dir_.Sub("lib"), "lake-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
  }
  void TearDown() override {
    Reverse.Reset();
    if (r_) (void)r_->Close();
  }

  repo::PeerInfo Remember(char id, const std::string& host, int port, int tls = -1) {
    repo::PeerInfo p;
    p.NodeID = NodeID(id);
    p.Host = host;
    p.Port = port;
    p.Name = std::string("peer-") + id;
    p.WireTls = tls;
    EXPECT_TRUE(r_->RememberPeer(p).ok());
    clock_.Advance(1s);
    return Known(id);
  }

  repo::PeerInfo Known(char id) {
    auto peers = r_->KnownPeers(0);
    EXPECT_TRUE(peers.ok());
    for (const auto& p : *peers) {
      if (p.NodeID == NodeID(id)) return p;
    }
    ADD_FAILURE() << "no known peer " << id;
    return {};
  }

  repo::PeerAddr Addr(char id, const std::string& host, int port) {
    for (const auto& a : r_->PeerAddrs(NodeID(id))) {
      if (a.Host == host && a.Port == port) return a;
    }
    ADD_FAILURE() << "no address " << host << ":" << port;
    return {};
  }

  void Fail(char id, const std::string& host, int port, int times) {
    for (int i = 0; i < times; ++i) {
      r_->MarkAddrFail(NodeID(id), host, port);
      clock_.Advance(1s);
    }
  }

  TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<repo::Repo> r_;
};

std::vector<std::string> Hosts(const std::vector<repo::PeerAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(base::JoinHostPort(a.Host, a.Port));
  return out;
}

std::vector<std::string> Names(const std::vector<repo::PeerInfo>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.Name);
  return out;
}

// ---- The down rule --------------------------------------------------------------------------

TEST(PeerDown, Boundaries) {
  const int64_t now = 1'700'000'000'000;
  struct Case {
    const char* what;
    int fails;
    int64_t lastOk;    // 0: never
    int64_t lastFail;
    bool down;
  };
  const Case cases[] = {
      {"3 failures 599 s ago, never worked", 3, 0, now - 599 * kSec, true},
      {"3 failures 600 s ago", 3, 0, now - 600 * kSec, false},
      {"3 failures 601 s ago", 3, 0, now - 601 * kSec, false},
      {"worked 119 s before the last failure", 3, now - 10 * kSec - 119 * kSec, now - 10 * kSec, false},
      {"worked 120 s before the last failure", 3, now - 10 * kSec - 120 * kSec, now - 10 * kSec, true},
      {"2 recent failures", 2, 0, now - 1 * kSec, false},
      {"many failures, last success newer", 9, now - 1 * kSec, now - 5 * kSec, false},
      {"last success at the same instant as the failure", 3, now - 5 * kSec, now - 5 * kSec, false},
      {"never dialled", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    repo::PeerAddr a;
    a.Fails = c.fails;
    a.LastOk = c.lastOk;
    a.LastFail = c.lastFail;
    EXPECT_EQ(peerDownAt(a, now), c.down) << c.what;
  }
}

// ---- Candidates and the ranked dial ---------------------------------------------------------

TEST_F(FetchTest, UnstoredPeerIsDialledOnceAtItsRecordedAddressAndTheSuccessIsStored) {
  repo::PeerInfo p;
  p.NodeID = NodeID('a');
  p.Host = "10.1.1.1";
  p.Port = 7000;
  std::vector<std::string> tried;
  base::Status st = WithRankedDial(*r_, p, [&](const std::string& host, int port) {
    tried.push_back(base::JoinHostPort(host, port));
    return base::Status();
  });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(tried, std::vector<std::string>{"10.1.1.1:7000"});
  auto addrs = r_->PeerAddrs(NodeID('a'));
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].LearnedFrom, "dial");
  EXPECT_EQ(addrs[0].LastOk, clock_.UnixMillis());
}

TEST_F(FetchTest, CancelledAttemptMarksNothing) {
  Remember('q', "10.0.0.1", 7000);
  ASSERT_TRUE(r_->AddPeerAddr(NodeID('q'), "10.0.0.2", 7001, "hello").ok());
  repo::PeerInfo p = Known('q');
  std::vector<std::string> tried;
  for (int i = 0; i < 3; ++i) {  // repeated stops
    base::Status st = WithRankedDial(*r_, p, [&](const std::string& host, int port) {
      tried.push_back(base::JoinHostPort(host, port));
      return base::ErrCanceled;
    });
    EXPECT_TRUE(st.Is(base::ErrCanceled));
  }
  EXPECT_EQ(tried, (std::vector<std::string>(3, "10.0.0.1:7000")));
  for (const repo::PeerAddr& a : r_->PeerAddrs(NodeID('q'))) {
    EXPECT_EQ(a.Fails, 0) << a.Host;
    EXPECT_EQ(a.LastFail, 0) << a.Host;
  }
}

TEST_F(FetchTest, DialTriesBestFirstMarksEveryOutcomeAndMovesTheRecordedAddress) {
  // Recorded at A (its first hello). C once worked, B never tried, D failed before.
  Remember('p', "10.0.0.1", 7000);
  r_->MarkAddrOK(NodeID('p'), "203.0.113.7", 7003);  // C worked ...
  clock_.Advance(1s);
  r_->MarkAddrOK(NodeID('p'), "10.0.0.1", 7000);  // ... then A again, which stays recorded
  clock_.Advance(1s);
  ASSERT_TRUE(r_->AddPeerAddr(NodeID('p'), "192.168.1.5", 7001, "hello").ok());
  Fail('p', "10.0.0.9", 7004, 1);

  repo::PeerInfo p = Known('p');
  EXPECT_EQ(Hosts(candidateAddrs(*r_, p)),
            (std::vector<std::string>{"10.0.0.1:7000", "203.0.113.7:7003", "192.168.1.5:7001", "10.0.0.9:7004"}));

  std::vector<std::string> tried;
  base::Status st = WithRankedDial(*r_, p, [&](const std::string& host, int port) {
    tried.push_back(base::JoinHostPort(host, port));
    if (host == "10.0.0.9") return base::Status();
    return base::Errorf("refused at {}", host);
  });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(tried, (std::vector<std::string>{"10.0.0.1:7000", "203.0.113.7:7003", "192.168.1.5:7001",
                                             "10.0.0.9:7004"}));
  const int64_t now = clock_.UnixMillis();
  for (auto [host, port] : std::vector<std::pair<std::string, int>>{
           {"10.0.0.1", 7000}, {"203.0.113.7", 7003}, {"192.168.1.5", 7001}}) {
    repo::PeerAddr a = Addr('p', host, port);
    EXPECT_EQ(a.Fails, 1) << host;
    EXPECT_EQ(a.LastFail, now) << host;
  }
  repo::PeerAddr d = Addr('p', "10.0.0.9", 7004);
  EXPECT_EQ(d.Fails, 0);
  EXPECT_EQ(d.LastOk, now);

  // The address that answered is now the recorded one, so the next dial starts there.
  repo::PeerInfo after = Known('p');
  EXPECT_EQ(base::JoinHostPort(after.Host, after.Port), "10.0.0.9:7004");
  tried.clear();
  EXPECT_TRUE(WithRankedDial(*r_, after, [&](const std::string& host, int port) {
                tried.push_back(base::JoinHostPort(host, port));
                return base::Status();
              }).ok());
  EXPECT_EQ(tried, std::vector<std::string>{"10.0.0.9:7004"});
}

TEST_F(FetchTest, DialOfAnUnreachablePeerReturnsTheLastErrorAndTriesEachAddressOnce) {
  Remember('q', "10.0.0.1", 7000);
  ASSERT_TRUE(r_->AddPeerAddr(NodeID('q'), "192.168.9.9", 7001, "hello").ok());
  int calls = 0;
  base::Status st = WithRankedDial(*r_, Known('q'), [&](const std::string& host, int) {
    ++calls;
    return base::Errorf("no answer from {}", host);
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(st.message(), "no answer from 192.168.9.9");
  EXPECT_EQ(Addr('q', "10.0.0.1", 7000).Fails, 1);
  EXPECT_EQ(Addr('q', "192.168.9.9", 7001).Fails, 1);
}

// ---- Reachable peers ------------------------------------------------------------------------

TEST_F(FetchTest, ReachablePeersLeaveOutDownAndAddresslessPeersHealthyFirst) {
  Remember('a', "10.0.0.1", 7000);  // healthy: never dialled
  Remember('b', "10.0.0.2", 7000);  // ailing: one failure
  Fail('b', "10.0.0.2", 7000, 1);
  Remember('c', "10.0.0.3", 7000);  // down: three failures, never worked
  Fail('c', "10.0.0.3", 7000, 3);
  Remember('d', "", 0);  // no address
  Remember('e', "10.0.0.5", 7000);  // healthy, seen last
  r_->MarkAddrOK(NodeID('e'), "10.0.0.5", 7000);

  // Listing order is most recently seen first: e, d, c, b, a.
  EXPECT_EQ(Names(reachablePeersAt(*r_, clock_.UnixMillis())),
            (std::vector<std::string>{"peer-e", "peer-a", "peer-b"}));
  // Once c's last failure is 600 seconds old it is tried again (as ailing).
  const int64_t cLastFail = Addr('c', "10.0.0.3", 7000).LastFail;
  EXPECT_EQ(Names(reachablePeersAt(*r_, cLastFail + 600 * kSec)),
            (std::vector<std::string>{"peer-e", "peer-a", "peer-c", "peer-b"}));
}

// ---- Endpoints of a blob's holders ----------------------------------------------------------

const std::string kHash(64, 'f');

std::vector<std::string> EndpointTexts(const std::vector<xfer::Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.String());
  return out;
}

TEST_F(FetchTest, EndpointsFollowTheHoldersAndListEachAddressOnce) {
  Remember('a', "10.0.0.1", 7000, /*tls=*/1);
  ASSERT_TRUE(r_->AddPeerAddr(NodeID('a'), "100.64.0.1", 7000, "hello").ok());
  Remember('b', "10.0.0.1", 7000);  // another node answering at the same address
  Remember('c', "10.0.0.3", 7000);  // known, but holds nothing

  ASSERT_TRUE(r_->NotePeerBlob(NodeID('a'), kHash).ok());
  clock_.Advance(1s);
  ASSERT_TRUE(r_->NotePeerBlob(NodeID('b'), kHash).ok());  // recorded last: listed first
  clock_.Advance(1s);

  auto eps = memberEndpoints(*r_, kHash);
  EXPECT_EQ(EndpointTexts(eps), (std::vector<std::string>{"10.0.0.1:7000", "100.64.0.1:7000"}));
  ASSERT_EQ(eps.size(), 2u);
  // The address came through b (no secure wire announced); a's other address carries a's
  // credentials, expecting a.
  EXPECT_FALSE(eps[0].Sec.has_value());
  ASSERT_TRUE(eps[1].Sec.has_value());
  EXPECT_EQ(eps[1].Sec->ExpectNodeID, NodeID('a'));
  EXPECT_EQ(eps[1].Sec->PrivSeed.size(), 32u);
}

TEST_F(FetchTest, HoldersWithoutAddressFallBackToEveryPeerThatIsNotDown) {
  Remember('a', "10.0.0.1", 7000);
  Fail('a', "10.0.0.1", 7000, 1);  // ailing
  Remember('b', "10.0.0.2", 7000);  // down
  Fail('b', "10.0.0.2", 7000, 3);
  Remember('c', "10.0.0.3", 7000);  // healthy
  ASSERT_TRUE(r_->NotePeerBlob(NodeID('x'), kHash).ok());  // a holder nobody knows

  EXPECT_EQ(EndpointTexts(memberEndpointsAt(*r_, kHash, clock_.UnixMillis())),
            (std::vector<std::string>{"10.0.0.3:7000", "10.0.0.1:7000"}));
}

// ---- The fleet fetch ------------------------------------------------------------------------

TEST_F(FetchTest, WithNoPeerTheFetchFailsAndSoDoesTheReversePath) {
  base::Status st = FetchBlob(*r_, kHash);
  EXPECT_EQ(st.message(), "no peer to fetch from");
  EXPECT_EQ(fetchMemberReverse(*r_, kHash).message(), "no reverse channels here");
}

TEST_F(FetchTest, ABatchWithNoPeerFailsEachBlobAsTheSingleFetchDoes) {
  auto sts = FetchBlobs(*r_, {kHash, std::string(64, 'b')});
  ASSERT_EQ(sts.size(), 2u);
  for (const auto& st : sts) EXPECT_EQ(st.message(), "no peer to fetch from");
}

// A loopback port that refuses every connection: bound, never listening, held until the end.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// When no holder of a blob is a node this one knows an address of, the fetch asks every known peer
// and, when that fails, says that no known node holds it and how to reach the one that wrote it,
// not just the error of a peer that never held it. A holder known at an address fails with that
// holder's own error.
TEST_F(FetchTest, AFetchThatOnlyReachedNonHoldersSaysNoKnownNodeHoldsIt) {
  RefusingPort a;
  ASSERT_GT(a.port(), 0);
  const std::string none = "no known node holds it — ";
  const std::string unknownHolder =
      "no known node holds it (held by xxxxxxxxxx…, at no address this node has learnt) — ";
  const std::string how = "joining the library with an invite from the node that wrote it reaches it; "
                          "every known peer was asked: ";
  struct Case {
    const char* what;
    std::vector<char> holders;  // recorded as holding the blob
    std::string prefix;         // what the error begins with; empty: not the no-holder text
  };
  const std::vector<Case> cases = {
      {"a holder this node never heard from", {'x'}, unknownHolder + how},
      {"no holder recorded at all", {}, none + how},
      {"the holder is the known peer itself", {'a'}, ""},
  };
  Remember('a', "127.0.0.1", a.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file of this library whose bytes are not here.
    const std::string src = dir_.Sub(std::string("f") + c.what[0] + std::to_string(c.holders.size()));
    ASSERT_TRUE(base::WriteFile(src, std::string("bytes of ") + c.what).ok());
    auto added = r_->AddFile(src, {}, {});
    ASSERT_TRUE(added.ok()) << added.status().message();
    const std::string hash = *added;
    ASSERT_TRUE(base::RemoveAll(r_->BlobPath(hash)).ok());
    ASSERT_FALSE(r_->HasBlobLocal(hash));
    for (char h : c.holders) ASSERT_TRUE(r_->NotePeerBlob(NodeID(h), hash).ok());
    const std::string single(FetchBlob(*r_, hash).message());
    auto batch = FetchBlobs(*r_, {hash});
    ASSERT_EQ(batch.size(), 1u);
    for (const std::string& got : {single, std::string(batch[0].message())}) {
      if (c.prefix.empty()) {
        EXPECT_EQ(got.find("no known node"), std::string::npos) << got;
        EXPECT_NE(got.find(std::to_string(a.port())), std::string::npos) << got;
      } else {
        EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix) << got;
        EXPECT_GT(got.size(), c.prefix.size()) << "what asking the known peer met follows: " << got;
      }
    }
  }
}

// A hub that holds channels of some nodes and serves one blob's bytes over them.
class FakeHub : public ReverseFetcher {
 public:
  std::map<std::string, std::string> channels;  // node id -> bytes it serves
  std::vector<std::string> asked;
  bool Has(const std::string& id) override { return channels.count(id) > 0; }
  base::Status FetchReverse(const std::string& id, const std::string&, const std::string& dest,
                            std::chrono::nanoseconds) override {
    asked.push_back(id);
    return base::WriteFile(dest, channels[id]);
  }
  base::Result<std::vector<std::string>> BlobsReverse(const std::string&, std::chrono::nanoseconds) override {
    return base::Status::Error("not asked here");
  }
  base::Result<sync::QueryOutcome> QueryReverse(const std::string&, const std::string&,
                                                const std::vector<sync::ViewSpec>&, const std::string&,
                                                std::chrono::nanoseconds, int) override {
    return base::Status::Error("no queries here");
  }
  int64_t EstimateReverse(const std::string&, const std::string&, int64_t, int64_t,
                          std::chrono::nanoseconds) override {
    return 0;
  }
};

TEST_F(FetchTest, ReversePathAdoptsTheBlobFromAHolderWithAChannel) {
  // A one-block blob and its catalog record.
  const std::string data = "reverse channel bytes";
  std::string src = dir_.Sub("src");
  ASSERT_TRUE(base::WriteFile(src, data).ok());
  auto imp = r_->ImportFile(src, "r.txt");
  ASSERT_TRUE(imp.ok()) << imp.status().message();
  const std::string hash = imp->Hash;
  ASSERT_TRUE(base::RemoveAll(r_->BlobPath(hash)).ok());
  ASSERT_FALSE(r_->HasBlobLocal(hash));

  ASSERT_TRUE(r_->NotePeerBlob(NodeID('a'), hash).ok());
  clock_.Advance(1s);
  ASSERT_TRUE(r_->NotePeerBlob(NodeID('b'), hash).ok());
  auto hub = std::make_shared<FakeHub>();
  hub->channels[NodeID('a')] = data;
  Reverse.Set(hub);

  // No holder has an address, so only the reverse path can succeed; b has no channel.
  base::Status st = FetchBlob(*r_, hash);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(hub->asked, std::vector<std::string>{NodeID('a')});
  EXPECT_TRUE(r_->HasBlobLocal(hash));
  EXPECT_EQ(*base::ReadFile(r_->BlobPath(hash)), data);

  // A batch falls back to the reverse path for each blob the wire did not bring.
  ASSERT_TRUE(base::RemoveAll(r_->BlobPath(hash)).ok());
  hub->asked.clear();
  auto sts = FetchBlobs(*r_, {hash, kHash});
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_TRUE(sts[0].ok()) << sts[0].message();
  EXPECT_EQ(sts[1].message(), "no peer to fetch from");
  EXPECT_EQ(hub->asked, std::vector<std::string>{NodeID('a')});
  EXPECT_EQ(*base::ReadFile(r_->BlobPath(hash)), data);
}

TEST_F(FetchTest, ReversePathWithoutAnOpenChannelSaysSo) {
  ASSERT_TRUE(r_->NotePeerBlob(NodeID('a'), kHash).ok());
  Reverse.Set(std::make_shared<FakeHub>());
  EXPECT_EQ(fetchMemberReverse(*r_, kHash).message(), "no holder has a channel open here");
  // The fleet fetch reports its own error, not the reverse path's.
  EXPECT_EQ(FetchBlob(*r_, kHash).message(), "no peer to fetch from");
}

}  // namespace
}  // namespace vexil::lake
