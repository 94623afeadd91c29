/*
 * Checks the peer records against a real repository in a temporary directory, driven by a clock
 * that moves only when a test advances it, so stored times can be compared exactly. Most fixture
 * tests write through the repository's methods and read back through others. Raw SQL serves where
 * those cannot show or cause something: NULL columns, planted rows, altered times and a refused
 * insert. The ranking tests need no repository and sort hand-built lists.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/crypto.h"
#include "repo/repo.h"
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using namespace std::chrono_literals;
using testing::Hex64;
using testing::QueryInt;
using testing::TempDir;

// Gives each test a fresh repository. The members are destroyed in reverse order, so r_, declared
// last, goes before the clock it points to and its directory.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options hold only a pointer to clock_, and it must be set before the repository is
    // created with them. A fatal failure here keeps the test body from running.
    opts_.clock = &clock_;
    r_ = testing::MustInit(dir_.path(), opts_);
    ASSERT_NE(r_, nullptr);
  }
  // Fields not set here keep their sentinels, so the hello announces nothing but a name and an
  // address.
  PeerInfo Hello(const std::string& host, int port) {
    PeerInfo p;
    p.NodeID = Hex64('a');
    p.Host = host;
    p.Port = port;
    p.Name = "laptop";
    return p;
  }
  std::optional<PeerInfo> Known(const std::string& id) {
    // A limit of 0 lists every peer. A failed read also gives nullopt, but fails the test first.
    auto list = r_->KnownPeers(0);
    EXPECT_TRUE(list.ok()) << list.status().message();
    if (!list.ok()) return std::nullopt;
    for (auto& p : *list) {
      if (p.NodeID == id) return p;
    }
    return std::nullopt;
  }
  // The pointer leads into addrs and is valid only as long as that vector is neither changed nor
  // destroyed.
  const PeerAddr* Find(const std::vector<PeerAddr>& addrs, const std::string& host, int port) {
    for (const auto& a : addrs) {
      if (a.Host == host && a.Port == port) return &a;
    }
    return nullptr;
  }

  TempDir dir_;
  base::FakeClock clock_;
  Options opts_;
  std::unique_ptr<Repo> r_;
};

TEST_F(PeersTest, SentinelsNeverOverwriteAndAddressStaysPut) {
  PeerInfo first = Hello("192.168.1.5", 7000);
  first.XferPort = 6881;
  first.WireTls = 1;
  // 0 is an announced value here, unlike -1, and must survive the second hello.
  first.KeyHolder = 0;
  first.Version = "1.2.3";
  first.QuicN = 3;
  first.Res = "c4";
  ASSERT_TRUE(r_->RememberPeer(first).ok());
  const int64_t t0 = clock_.UnixMillis();

  clock_.Advance(5s);
  // Comes from another address and announces none of the optional facts, so each of them reaches
  // the upsert as NULL.
  PeerInfo second = Hello("10.0.0.9", 7001);
  second.Name = "";  // a name is always written, even when empty
  ASSERT_TRUE(r_->RememberPeer(second).ok());

  auto p = Known(Hex64('a'));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Host, "192.168.1.5");
  EXPECT_EQ(p->Port, 7000);
  EXPECT_EQ(p->Name, "");
  EXPECT_EQ(p->XferPort, 6881);
  EXPECT_EQ(p->WireTls, 1);
  EXPECT_EQ(p->KeyHolder, 0);
  EXPECT_EQ(p->Version, "1.2.3");
  EXPECT_EQ(p->QuicN, 3);
  EXPECT_EQ(p->Res, "c4");
  EXPECT_EQ(p->LastSeen, t0 + 5000);

  auto addrs = r_->PeerAddrs(Hex64('a'));
  // Although the peer did not move, the second address is on record as a candidate for dialling.
  ASSERT_EQ(addrs.size(), 2u);
  const PeerAddr* added = Find(addrs, "10.0.0.9", 7001);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->LearnedFrom, "hello");
  EXPECT_EQ(added->LastOk, 0);
  EXPECT_EQ(added->Fails, 0);
}

TEST_F(PeersTest, EmptyColumnsReadBackAsSentinels) {
  ASSERT_TRUE(r_->RememberPeer(Hello("", 0)).ok());
  auto p = Known(Hex64('a'));
  ASSERT_TRUE(p.has_value());
  PeerInfo want = Hello("", 0);
  // The clock has not moved since the hello, so the stored time equals the current one and the
  // whole struct can be compared.
  want.LastSeen = clock_.UnixMillis();
  EXPECT_EQ(*p, want);
  // No address to record without a host and port.
  EXPECT_TRUE(r_->PeerAddrs(Hex64('a')).empty());
  // Reading back through KnownPeers cannot tell a stored sentinel from NULL; the raw query shows
  // that the columns really are NULL.
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM known_peers WHERE quic_n IS NULL AND wire_tls IS NULL"), 1);
}

TEST_F(PeersTest, MarkAddrOKAndFail) {
  ASSERT_TRUE(r_->RememberPeer(Hello("192.168.1.5", 7000)).ok());
  // All three failures fall in the same millisecond, so Fails counts calls and not distinct times.
  for (int i = 0; i < 3; ++i) r_->MarkAddrFail(Hex64('a'), "192.168.1.5", 7000);
  const int64_t failedAt = clock_.UnixMillis();
  auto addrs = r_->PeerAddrs(Hex64('a'));
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].Fails, 3);
  EXPECT_EQ(addrs[0].LastFail, failedAt);

  clock_.Advance(1s);
  r_->MarkAddrOK(Hex64('a'), "192.168.1.5", 7000);
  addrs = r_->PeerAddrs(Hex64('a'));
  ASSERT_EQ(addrs.size(), 1u);
  // The success updates the row made by the hello: its source and last failure remain, and only
  // the count drops from 3 to 0.
  EXPECT_EQ(addrs[0].LearnedFrom, "hello");
  EXPECT_EQ(addrs[0].Fails, 0);
  EXPECT_EQ(addrs[0].LastFail, failedAt);
  EXPECT_EQ(addrs[0].LastOk, failedAt + 1000);

  // A working dial to a new address records it as learned from a dial and moves the peer there.
  r_->MarkAddrOK(Hex64('a'), "fd00::7", 7010);
  const PeerAddr* fresh = nullptr;
  addrs = r_->PeerAddrs(Hex64('a'));
  // Looked up again after addrs was reassigned, since a pointer into the old list would dangle.
  fresh = Find(addrs, "fd00::7", 7010);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->LearnedFrom, "dial");
  auto p = Known(Hex64('a'));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Host, "fd00::7");
  EXPECT_EQ(p->Port, 7010);

  // A failed dial to a new address, of a node with no row: only the address is recorded.
  r_->MarkAddrFail(Hex64('b'), "203.0.113.1", 1);
  addrs = r_->PeerAddrs(Hex64('b'));
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].LearnedFrom, "dial");
  EXPECT_EQ(addrs[0].Fails, 1);
  EXPECT_FALSE(Known(Hex64('b')).has_value());
}

TEST_F(PeersTest, AddPeerAddrKeepsExistingAndSkipsIncomplete) {
  ASSERT_TRUE(r_->AddPeerAddr(Hex64('a'), "h", 1, "hello").ok());
  // Puts history on the row, so that the second AddPeerAddr would show as Fails 0 and source
  // "dial" if it replaced the row.
  r_->MarkAddrFail(Hex64('a'), "h", 1);
  ASSERT_TRUE(r_->AddPeerAddr(Hex64('a'), "h", 1, "dial").ok());
  ASSERT_TRUE(r_->AddPeerAddr("", "h", 1, "x").ok());
  ASSERT_TRUE(r_->AddPeerAddr(Hex64('a'), "", 1, "x").ok());
  ASSERT_TRUE(r_->AddPeerAddr(Hex64('a'), "h", 0, "x").ok());
  auto addrs = r_->PeerAddrs(Hex64('a'));
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].LearnedFrom, "hello");
  EXPECT_EQ(addrs[0].Fails, 1);
  // Counts the whole table, because a row stored under the empty node id would not appear in the
  // list for node a.
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM peer_addrs"), 1);
}

TEST(RankAddrsTest, OrderOfTheRules) {
  auto A = [](const std::string& name, const std::string& host, int64_t ok, int64_t fail) {
    PeerAddr a;
    a.NodeID = name;
    a.Host = host;
    a.LastOk = ok;
    a.LastFail = fail;
    return a;
  };
  std::vector<PeerAddr> list = {
      A("B", "203.0.113.1", 100, 0),      A("C", "203.0.113.2", 200, 0),
      A("D", "10.0.0.2", 0, 50),          A("A", "192.168.1.5", 0, 0),
      A("E", "100.100.1.1", 0, 0),        A("F", "203.0.113.7", 0, 0),
  };
  // C and B have worked, and 200 is later than 100. A, E and F never failed and follow by class 0,
  // 1, 2. D is private too, but its failure at 50 puts it last.
  RankAddrs(list);
  std::string order;
  for (const auto& a : list) order += a.NodeID;
  EXPECT_EQ(order, "CBAEFD");

  // Older failures rank first; Fails plays no part.
  std::vector<PeerAddr> fails = {A("late", "h", 0, 90), A("early", "h", 0, 10)};
  // The high count sits on the entry expected first, so a ranking that looked at Fails would
  // reverse the result.
  fails[1].Fails = 99;
  RankAddrs(fails);
  EXPECT_EQ(fails[0].NodeID, "early");
}

TEST(RankAddrsTest, AddressClasses) {
  struct Case {
    std::string host;
    int cls;
  };
  // Classes are observed through ranking against a class-1 and a class-0 address.
  const Case cases[] = {
      {"10.1.2.3", 0},        {"172.16.0.1", 0},     {"172.31.255.255", 0}, {"172.32.0.1", 2},
      {"192.168.0.1", 0},     {"fc00::1", 0},        {"fdab::2", 0},        {"fe80::1", 2},
      {"100.64.0.1", 1},      {"100.127.255.255", 1}, {"100.128.0.1", 2},   {"100.63.0.1", 2},
      {"::ffff:100.100.1.1", 1}, {"::ffff:10.0.0.1", 0}, {"127.0.0.1", 2},   {"8.8.8.8", 2},
      {"example.com", 2},     {"2001:db8::1", 2},
  };
  for (const auto& c : cases) {
    for (int other = 0; other <= 2; ++other) {
      const std::string otherHost = other == 0 ? "10.0.0.1" : other == 1 ? "100.64.0.9" : "8.8.4.4";
      // Both histories stay at zero, so every earlier rule ties and the address class alone
      // decides.
      std::vector<PeerAddr> list(2);
      list[0].Host = otherHost;
      list[0].NodeID = "other";
      list[1].Host = c.host;
      list[1].NodeID = "case";
      RankAddrs(list);
      const bool caseFirst = list[0].NodeID == "case";
      EXPECT_EQ(caseFirst, c.cls < other) << c.host << " vs " << otherHost;
    }
  }
}

TEST_F(PeersTest, KnownPeersOrderLimitAndForget) {
  // One second apart, so j is seen last and must be listed first.
  for (char c : std::string("abcdefghij")) {
    PeerInfo p = Hello("h", 1);
    p.NodeID = Hex64(c);
    ASSERT_TRUE(r_->RememberPeer(p).ok());
    clock_.Advance(1s);
  }
  // A row that never had a last_seen comes last.
  {
    auto lease = r_->DB().Acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->Exec("INSERT INTO known_peers (node_id, name) VALUES (?, 'old')", Hex64('z')).ok());
  }
  auto all = r_->KnownPeers(0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 11u);
  EXPECT_EQ(all->front().NodeID, Hex64('j'));
  EXPECT_EQ(all->back().NodeID, Hex64('z'));
  // The NULL time reads back as 0.
  EXPECT_EQ(all->back().LastSeen, 0);
  auto eight = r_->KnownPeers(8);
  ASSERT_TRUE(eight.ok());
  ASSERT_EQ(eight->size(), 8u);
  // Newest first the list runs j, i, h, g, f, e, d, c, so the eighth entry is c and the limit cuts
  // off b, a and z.
  EXPECT_EQ((*eight)[7].NodeID, Hex64('c'));

  // Gives j a holding before it is forgotten, to show below that ForgetPeer leaves it in place.
  ASSERT_TRUE(r_->StorePeerBlobs(Hex64('j'), {Hex64('1')}).ok());
  auto gone = r_->ForgetPeer(Hex64('j'));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  auto again = r_->ForgetPeer(Hex64('j'));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // The address from j's hello outlives the peer row.
  EXPECT_EQ(r_->PeerAddrs(Hex64('j')).size(), 1u);
  auto holders = r_->BlobHolders(Hex64('1'));
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].NodeID, Hex64('j'));
  // The holder is still reported, but its name and host went with the known_peers row.
  EXPECT_EQ(holders[0].Name, "");
  EXPECT_EQ(holders[0].Host, "");
}

TEST_F(PeersTest, StorePeerBlobsWritesDifferencesOnly) {
  const std::string node = Hex64('a');
  EXPECT_EQ(r_->PeerBlobDigest(node), "");
  // Three entries with one repeat make two rows.
  ASSERT_TRUE(r_->StorePeerBlobs(node, {Hex64('1'), Hex64('2'), Hex64('2')}).ok());
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM peer_blobs"), 2);
  const int64_t t0 = clock_.UnixMillis();
  const std::string d = r_->PeerBlobDigest(node);
  EXPECT_EQ(d.size(), 64u);

  // Same list in another order: the digest of the sorted list matches, nothing is written (a
  // row changed behind the repository's back stays changed).
  {
    auto lease = r_->DB().Acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->Exec("UPDATE peer_blobs SET ts = 1").ok());
  }
  // Sorted, both lists read 1, 2, 2, so the call ends at the digest check.
  ASSERT_TRUE(r_->StorePeerBlobs(node, {Hex64('2'), Hex64('1'), Hex64('2')}).ok());
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM peer_blobs WHERE ts = 1"), 2);
  // Without the repeat the digest differs and the table is compared, but the set of hashes is the
  // same and no row is written.
  ASSERT_TRUE(r_->StorePeerBlobs(node, {Hex64('2'), Hex64('1')}).ok());  // a new digest
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM peer_blobs WHERE ts = 1"), 2);  // rows that stay keep ts

  clock_.Advance(1s);
  ASSERT_TRUE(r_->StorePeerBlobs(node, {Hex64('2'), Hex64('3')}).ok());
  // Going from {1, 2} to {2, 3} deletes 1, adds 3 with the new time and leaves 2 with the ts of 1
  // set above.
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM peer_blobs WHERE node_id = '" + node + "'"), 2);
  EXPECT_EQ(QueryInt(*r_, "SELECT ts FROM peer_blobs WHERE hash = '" + Hex64('3') + "'"), t0 + 1000);
  EXPECT_EQ(QueryInt(*r_, "SELECT ts FROM peer_blobs WHERE hash = '" + Hex64('2') + "'"), 1);

  // Rebuilds the digest input by hand, which pins its format: sorted hashes, each followed by a
  // NUL byte.
  std::string in = Hex64('2') + std::string(1, '\0') + Hex64('3') + std::string(1, '\0');
  EXPECT_EQ(r_->PeerBlobDigest(node), base::Sha256Hex(in));

  ASSERT_TRUE(r_->StorePeerBlobs(node, {}).ok());
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM peer_blobs"), 0);
  // An empty list has a digest of its own, the hash of no input, distinct from the empty string
  // for a node with no cached list.
  EXPECT_EQ(r_->PeerBlobDigest(node), base::Sha256Hex(""));

  ASSERT_TRUE(r_->StorePeerBlobs("", {Hex64('9')}).ok());
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM peer_blobs"), 0);
}

// A list that failed to be stored leaves the digest of the last one stored, so the same list comes
// in again and is stored then.
TEST_F(PeersTest, FailedStoreLeavesTheDigestUncached) {
  const std::string node = Hex64('a');
  ASSERT_TRUE(r_->StorePeerBlobs(node, {Hex64('1')}).ok());
  const std::string first = r_->PeerBlobDigest(node);
  // The lease ends with each call, so none is held while StorePeerBlobs runs. A failed ASSERT
  // leaves only the lambda, not the test.
  auto exec = [&](const char* q) {
    auto lease = r_->DB().Acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->Exec(q).ok()) << q;
  };
  // Makes the insert of the second hash fail inside the transaction, after the digest check and
  // the comparison have passed.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON peer_blobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(r_->StorePeerBlobs(node, {Hex64('1'), Hex64('2')}).ok());
  EXPECT_EQ(r_->PeerBlobDigest(node), first);
  exec("DROP TRIGGER refuse");
  // The cached digest is still that of the first list, so this call does not return early and
  // stores the missing hash.
  ASSERT_TRUE(r_->StorePeerBlobs(node, {Hex64('1'), Hex64('2')}).ok());
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM peer_blobs"), 2);
  EXPECT_EQ(r_->PeerBlobDigest(node), BlobListDigest({Hex64('1'), Hex64('2')}));
}

TEST_F(PeersTest, DigestCacheStartsEmptyAfterReopen) {
  ASSERT_TRUE(r_->StorePeerBlobs(Hex64('a'), {Hex64('1')}).ok());
  // The first repository is closed and destroyed before the same directory is opened again.
  ASSERT_TRUE(r_->Close().ok());
  r_.reset();
  auto r = Repo::Open(dir_.path(), opts_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ((*r)->PeerBlobDigest(Hex64('a')), "");
  // The table is compared again; the unchanged list writes nothing but fills the cache.
  ASSERT_TRUE((*r)->StorePeerBlobs(Hex64('a'), {Hex64('1')}).ok());
  EXPECT_FALSE((*r)->PeerBlobDigest(Hex64('a')).empty());
  EXPECT_EQ(QueryInt(**r, "SELECT COUNT(*) FROM peer_blobs"), 1);
}

TEST_F(PeersTest, NotePeerBlobRefreshesTime) {
  ASSERT_TRUE(r_->NotePeerBlob(Hex64('a'), Hex64('1')).ok());
  clock_.Advance(2s);
  ASSERT_TRUE(r_->NotePeerBlob(Hex64('a'), Hex64('1')).ok());
  ASSERT_TRUE(r_->NotePeerBlob("", Hex64('1')).ok());
  ASSERT_TRUE(r_->NotePeerBlob(Hex64('a'), "").ok());
  // The second call replaces the row instead of adding one, and the calls with an empty node or
  // hash add nothing.
  EXPECT_EQ(QueryInt(*r_, "SELECT COUNT(*) FROM peer_blobs"), 1);
  EXPECT_EQ(QueryInt(*r_, "SELECT ts FROM peer_blobs"), clock_.UnixMillis());
  // Single notes do not create a digest; that takes a full list given to StorePeerBlobs.
  EXPECT_EQ(r_->PeerBlobDigest(Hex64('a')), "");
}

}  // namespace
}  // namespace vexil::repo
