/*
 * Checks the key and token derivations against fixed answers, and the rendezvous wrappers against
 * fakes that record each call and return canned results. The last test opens a real endpoint and
 * learns its mapping from two local STUN servers. The announced host and ports are process-wide,
 * so tests that set them hold a MappingReset, which clears them on any way out.
 */
#include "invite/rendezvous.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "qtransport/install.h"
#include "qtransport/qtransport.h"
#include "stun/coturn_test.h"
#include "sync/announce.h"

namespace vexil::invite {
namespace {

using Strings = std::vector<std::string>;

// A DHT that remembers what it was asked and answers a fixed peer list.
class FakeMeet : public Meet {
 public:
  base::Status Bootstrap(const std::vector<dht::Contact>& contacts) override {
    boots.push_back(contacts);
    // Failing on purpose: an announcement that still succeeds proves that the bootstrap's result
    // is not passed on.
    return base::Error("bootstrap failures are ignored");
  }
  std::vector<dht::Peer> Lookup(const std::string& key, int port) override {
    // Keeps the port with the key, because the port alone tells an announcement (above 0) from a
    // query (0).
    lookups.emplace_back(key, port);
    return peers;
  }
  std::vector<std::vector<dht::Contact>> boots;
  std::vector<std::pair<std::string, int>> lookups;
  std::vector<dht::Peer> peers;
};

// A rendezvous answering fixed results.
class FakeRendezvous : public Rendezvous {
 public:
  FakeRendezvous(std::string name, base::Status announce, base::Result<Strings> lookup)
      : name_(std::move(name)), announce_(std::move(announce)), lookup_(std::move(lookup)) {}
  base::Status Announce(const std::string& secret, const std::string& addr) override {
    // Recorded before the fixed status is returned, so a failing member can also be shown to have
    // been asked.
    announced.emplace_back(secret, addr);
    return announce_;
  }
  base::Result<Strings> Lookup(const std::string&) override { return lookup_; }
  std::string Name() const override { return name_; }
  std::vector<std::pair<std::string, std::string>> announced;

 private:
  std::string name_;
  base::Status announce_;
  base::Result<Strings> lookup_;
};

// Works through its destructor so that the values are cleared even when a failed assertion leaves
// the test early.
struct MappingReset {
  ~MappingReset() {
    sync::QuicHost.Reset();
    sync::QuicPubPort.Reset();
    sync::QuicPort.Reset();
  }
};

TEST(Rendezvous, LabelsAreFixedAndPinnedByKnownAnswers) {
  EXPECT_EQ(kRendezvousKeyLabel.size(), 13u);
  EXPECT_EQ(kPunchTokenLabel.size(), 19u);
  const std::string secret = "00112233445566778899aabbccddeeff";
  // Nodes meet only if they derive the same key and token, so a change to a label or a hash would
  // cut them off from the others; these literals catch it.
  EXPECT_EQ(base::HexEncode(RendezvousKey(secret)), "fb948ae5c8895e1198e3423f3ff606927d121434");
  EXPECT_EQ(RendezvousToken(secret), 1848352620u);
  // With an empty secret this is the hash of the label alone.
  EXPECT_EQ(RendezvousToken(""), 3700804956u);
}

TEST(Rendezvous, PunchTokenIsSharedOnlyThroughTheSecret) {
  Invite with;
  with.Secret = "abc";
  EXPECT_EQ(punchToken(with), RendezvousToken("abc"));
  EXPECT_EQ(punchToken(with), punchToken(with));
  Invite without;
  uint32_t a = punchToken(without), b = punchToken(without), c = punchToken(without);
  // Two random tokens agree by chance once in 2^32 draws. Asking that all three agree before
  // failing makes a false alarm about one in 2^64.
  EXPECT_FALSE(a == b && b == c);
}

TEST(Rendezvous, OwnUDPNeedsHostAndPort) {
  MappingReset reset;
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"", 4000, ""}, {"1.2.3.4", 0, ""}, {"1.2.3.4", 4000, "1.2.3.4:4000"}, {"2001:db8::1", 9, "[2001:db8::1]:9"}};
  for (const Case& c : cases) {
    sync::QuicHost.Set(c.host);
    sync::QuicPubPort.Set(c.port);
    EXPECT_EQ(ownUDP(), c.want) << c.host << " " << c.port;
  }
}

TEST(Rendezvous, ContactsKeepOnlyPositivePorts) {
  // Five of the eight drop out: no port at all, 0, not a digit, one above 65535, and a minus sign.
  // The brackets around the IPv6 host are removed.
  auto got = Contacts({"a:1", "nohost", "b:0", "c:x", "[::1]:7", "d:65536", "e:65535", "f:-1"});
  EXPECT_EQ(got, (std::vector<dht::Contact>{{"a", 1}, {"::1", 7}, {"e", 65535}}));
}

TEST(Rendezvous, MeetAnnounceAndLookupUseTheKey) {
  FakeMeet m;
  const std::string key = RendezvousKey("s");
  // Each of these three calls lacks one requirement, in turn the DHT, the secret and the port, so
  // the DHT must not be asked.
  MeetAnnounce(nullptr, "s", 5);
  MeetAnnounce(&m, "", 5);
  MeetAnnounce(&m, "s", 0);
  EXPECT_TRUE(m.lookups.empty());
  MeetAnnounce(&m, "s", 5);
  ASSERT_EQ(m.lookups.size(), 1u);
  EXPECT_EQ(m.lookups[0], std::make_pair(key, 5));

  // Only two survive: the second entry has no host, the third no port, and the last repeats the
  // first under another node id, which plays no part in telling addresses apart.
  m.peers = {{"1.1.1.1", 1, "n1"}, {"", 2, "n2"}, {"2.2.2.2", 0, "n3"}, {"::5", 6, "n4"}, {"1.1.1.1", 1, "n5"}};
  EXPECT_TRUE(MeetLookup(nullptr, "s").empty());
  EXPECT_TRUE(MeetLookup(&m, "").empty());
  EXPECT_EQ(MeetLookup(&m, "s"), (Strings{"1.1.1.1:1", "[::5]:6"}));
  EXPECT_EQ(m.lookups.back(), std::make_pair(key, 0));
}

TEST(Rendezvous, DHTMeetBootstrapsOnceAndOnlyWithContacts) {
  DHTMeet none;
  EXPECT_EQ(none.Announce("s", "1.2.3.4:5").message(), "no DHT");
  EXPECT_EQ(none.Lookup("s").status().message(), "no DHT");
  EXPECT_EQ(none.Name(), "the circle's DHT");

  auto m = std::make_shared<FakeMeet>();
  DHTMeet with(m, {"a:1", "bad", "b:2"});
  ASSERT_TRUE(with.Lookup("s").ok());
  EXPECT_TRUE(m->boots.empty()) << "a lookup does not bootstrap";
  // The address fails to split before the bootstrap is reached, so this call does not use up the
  // single attempt counted below.
  EXPECT_FALSE(with.Announce("s", "nope").ok());
  ASSERT_TRUE(with.Announce("s", "1.2.3.4:5").ok());
  ASSERT_TRUE(with.Announce("s", "1.2.3.4:5").ok());
  ASSERT_EQ(m->boots.size(), 1u);
  // "bad" has no port and is left out of the contacts; the other two keep their order.
  EXPECT_EQ(m->boots[0], (std::vector<dht::Contact>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(m->lookups.back(), std::make_pair(RendezvousKey("s"), 5));

  auto bare = std::make_shared<FakeMeet>();
  DHTMeet no_contacts(bare, {});
  // The text after the colon reads as port 0. The call succeeds, but MeetAnnounce stops before the
  // DHT is asked.
  ASSERT_TRUE(no_contacts.Announce("s", "1.2.3.4:x").ok());
  EXPECT_TRUE(bare->boots.empty());
  EXPECT_TRUE(bare->lookups.empty()) << "a port that is not a number announces nothing";
}

TEST(Rendezvous, MultiActsAsOne) {
  Multi empty;
  // With no members the two calls differ: announcing to nobody is an error, while looking up among
  // nobody is an empty success.
  EXPECT_EQ(empty.Announce("s", "a:1").message(), "no rendezvous");
  auto none = empty.Lookup("s");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(empty.Name(), "");

  auto failing = std::make_shared<FakeRendezvous>("one", base::Error("down"), base::Error("lookup down"));
  auto failing2 = std::make_shared<FakeRendezvous>("two", base::Error("down too"), base::Error("lookup down too"));
  auto working = std::make_shared<FakeRendezvous>("three", base::Status(), Strings{"x:1", "y:2"});
  auto more = std::make_shared<FakeRendezvous>("four", base::Status(), Strings{"y:2", "z:3"});

  // The failing member comes first, to show that an error neither stops the round nor hides the
  // later successes.
  Multi mixed({failing, working, more});
  EXPECT_EQ(mixed.Name(), "one and three and four");
  EXPECT_TRUE(mixed.Announce("s", "a:1").ok());
  EXPECT_EQ(failing->announced.size(), 1u) << "every member is asked";
  EXPECT_EQ(more->announced.size(), 1u);
  auto found = mixed.Lookup("s");
  ASSERT_TRUE(found.ok());
  // "y:2" is offered by two members and listed once, at the place where it was first seen.
  EXPECT_EQ(*found, (Strings{"x:1", "y:2", "z:3"}));

  Multi down({failing, failing2});
  // Both members fail and the later error is the one reported.
  EXPECT_EQ(down.Announce("s", "a:1").message(), "down too");
  EXPECT_EQ(down.Lookup("s").status().message(), "lookup down too");

  auto quiet = std::make_shared<FakeRendezvous>("q", base::Status(), Strings{});
  Multi nothing({quiet});
  auto empty_found = nothing.Lookup("s");
  ASSERT_TRUE(empty_found.ok());
  // Finding nothing is not a failure as long as no member reported one.
  EXPECT_TRUE(empty_found->empty());
}

TEST(Rendezvous, MeetAnnounceLogsOnlyWhenItTried) {
  MappingReset reset;
  Strings lines;
  base::Logger log = [&](std::string_view l) { lines.emplace_back(l); };
  Invite inv;
  inv.Secret = "sec";
  FakeRendezvous ok("the list", base::Status(), Strings{});
  FakeRendezvous bad("the list", base::Error("refused"), Strings{});

  // Relies on the host and port being unset at this point, which is why other tests clear them.
  EXPECT_FALSE(meetAnnounce(&ok, inv, log)) << "no public mapping yet";
  sync::QuicHost.Set("5.6.7.8");
  sync::QuicPubPort.Set(4000);
  EXPECT_FALSE(meetAnnounce(nullptr, inv, log));
  EXPECT_FALSE(meetAnnounce(&ok, Invite{}, log));
  // The three calls before this tried nothing, so the log has to be silent.
  EXPECT_TRUE(lines.empty());

  EXPECT_TRUE(meetAnnounce(&ok, inv, log));
  EXPECT_EQ(ok.announced.back(), std::make_pair(std::string("sec"), std::string("5.6.7.8:4000")));
  // The same log text is written whatever the service, with its name and the error filled in, and
  // the result turns false.
  EXPECT_FALSE(meetAnnounce(&bad, inv, log));
  EXPECT_EQ(lines, (Strings{"announced this node at the list; your friend's node punches toward it on its own",
                            "could not announce this node at the list (refused)"}));
}

TEST(Rendezvous, AnnounceOwnMappingInstallsAndLearnsTheMapping) {
  MappingReset reset;
  stun::testing::Coturn a, b;
  ASSERT_EQ(a.Start(), "");
  ASSERT_EQ(b.Start(), "");
  stun::SetServers({a.Addr(), b.Addr()});

  // The wanted port is taken: the endpoint opens elsewhere and says so.
  auto taken = stun::UDPSocket::Listen(0);
  ASSERT_TRUE(taken.ok());
  auto e = announceOwnMapping((*taken)->Port());
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_NE((*e)->Port(), (*taken)->Port());
  EXPECT_EQ(sync::QuicPort.Get(), (*e)->Port());
  EXPECT_EQ(sync::QuicHost.Get(), "127.0.0.1");
  // There is no address translation on loopback, so the public port the servers see equals the
  // endpoint's own.
  EXPECT_EQ(sync::QuicPubPort.Get(), (*e)->Port());
  EXPECT_EQ(ownUDP(), "127.0.0.1:" + std::to_string((*e)->Port()));
  // Withdrawn before it is closed, so that the process does not keep a dialer whose endpoint is
  // gone. The QUIC port returning to 0 is the visible effect.
  qtransport::Withdraw();
  (*e)->Close();
  EXPECT_EQ(sync::QuicPort.Get(), 0);

  // One answering server is no agreement: the mapping stays as it was.
  sync::QuicHost.Set("9.9.9.9");
  sync::QuicPubPort.Set(99);
  // Its address stays in the list, so the discovery still asks both and gets one answer.
  b.Stop();
  auto e2 = announceOwnMapping(0);
  ASSERT_TRUE(e2.ok()) << e2.status().message();
  EXPECT_EQ(sync::QuicHost.Get(), "9.9.9.9");
  EXPECT_EQ(sync::QuicPubPort.Get(), 99);
  qtransport::Withdraw();
  (*e2)->Close();
  // Both servers end with this test, so their addresses must not stay in the process-wide list.
  stun::SetServers({});
}

}  // namespace
}  // namespace vexil::invite
