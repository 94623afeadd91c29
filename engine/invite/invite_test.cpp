/*
 * Pins down the exact text and the rules of invitation links, reply codes and stored invitation
 * secrets. The plain tests feed strings to Format, FormatFull, FormatMeet, Parse and ParseReply
 * and compare whole results, error messages included. The IssueTest ones share a fixture with a
 * temporary directory and a fake clock, and work on the invites.json that Issue writes and that
 * IsIssued, Claim and EndIssued act upon. Several plant or read that file directly, so its JSON
 * layout is part of what they hold fixed. Two more start threads that use the same file at once.
 */
#include "invite/invite.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"

namespace vexil::invite {
namespace {

// A node id of 64 hex digits. The parser asks for less: RoundTrips reads an id of 16 characters
// and ParseErrors sees one of 15 refused.
const std::string kNode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Link, WritesTheExactForm) {
  EXPECT_EQ(Format("192.168.1.5", 27930, "quillfort-ab", kNode),
            "vexil://192.168.1.5:27930/quillfort-ab#" + kNode);
  // An IPv6 host is put in brackets to keep its colons apart from the port's, and the slash in the
  // library name is escaped so that the name stays one path segment.
  EXPECT_EQ(Format("::1", 27930, "my lib/x", kNode), "vexil://[::1]:27930/my%20lib%2Fx#" + kNode);
  // The empty fifth argument is the UDP address, and an empty one leaves no "udp=" in the link.
  EXPECT_EQ(FormatFull("h", 1, "l", kNode, "", "00ff"), "vexil://h:1/l?inv=00ff#" + kNode);
  // The query keys come out in alphabetical order, dht, inv, udp, whatever the order of the
  // arguments. The contacts are joined with commas and then escaped as one value, while $&+:=@~
  // stay bare in the path.
  EXPECT_EQ(FormatMeet("h", 1, "l$&+:=@~", kNode, "1.2.3.4:9", "s", {"a:1", "[::2]:3"}),
            "vexil://h:1/l$&+:=@~?dht=a%3A1%2C%5B%3A%3A2%5D%3A3&inv=s&udp=1.2.3.4%3A9#" + kNode);
}

TEST(Link, RoundTrips) {
  std::string link = FormatMeet("::1", 27930, "my lib", kNode, "5.6.7.8:40000", "abc",
                                {"1.1.1.1:1", "[::3]:4"});
  // Blanks and a line end around the link, as pasting tends to add, must not matter.
  auto inv = Parse("  " + link + "\n");
  ASSERT_TRUE(inv.ok()) << inv.status().message();
  EXPECT_EQ(inv->Host, "::1");
  EXPECT_EQ(inv->Port, 27930);
  EXPECT_EQ(inv->Library, "my lib");
  EXPECT_EQ(inv->NodeID, kNode);
  EXPECT_EQ(inv->UDP, "5.6.7.8:40000");
  EXPECT_EQ(inv->Secret, "abc");
  EXPECT_EQ(inv->DHT, (std::vector<std::string>{"1.1.1.1:1", "[::3]:4"}));
  // A fragment read with escapes in it is written escaped again and reads back the same.
  auto odd = Parse("vexil://h:5/l#0123456789ab%25%00 c");
  ASSERT_TRUE(odd.ok()) << odd.status().message();
  // The length is given because the id holds a zero byte, at which a plain C string would end: 12
  // hex digits, a percent sign, the zero byte, a space and "c" make 16.
  EXPECT_EQ(odd->NodeID, std::string("0123456789ab%\0 c", 16));
  const std::string again = Format("h", 5, "l", odd->NodeID);
  EXPECT_EQ(again, "vexil://h:5/l#0123456789ab%25%00%20c");
  auto back = Parse(again);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->NodeID, odd->NodeID);
  // The zone's percent sign travels as "%25" and is held in Host as a bare "%", so Format has to
  // escape it again.
  auto zoned = Parse("vexil://[fe80::1%25eth0]:5/l#" + kNode);
  ASSERT_TRUE(zoned.ok()) << zoned.status().message();
  EXPECT_EQ(zoned->Host, "fe80::1%eth0");
  EXPECT_EQ(Format(zoned->Host, 5, "l", kNode), "vexil://[fe80::1%25eth0]:5/l#" + kNode);
  // Here "%25" is followed by a 1, so the decoded host contains "%1". Written out without
  // escaping, that would be read as the start of another escape, and the second Parse would not
  // give the same host.
  auto pct = Parse("vexil://192.168.%251.5:5/l#" + kNode);
  ASSERT_TRUE(pct.ok()) << pct.status().message();
  auto pctBack = Parse(Format(pct->Host, 5, "l", kNode));
  ASSERT_TRUE(pctBack.ok()) << pctBack.status().message();
  EXPECT_EQ(pctBack->Host, pct->Host);
  // The scheme is matched without regard to case, and a link with no query leaves the secret and
  // the contact list empty.
  auto caps = Parse("VEXIL://h:5/l#" + kNode);
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->Secret, "");
  EXPECT_TRUE(caps->DHT.empty());
}

TEST(Link, ParseErrors) {
  struct Case {
    std::string link, error;
  };
  // One character short of the shortest id that RoundTrips reads.
  const std::string frag15 = kNode.substr(0, 15);
  // Ports 0 and 65536 lie just outside the accepted range. A library name may not hold a slash
  // even when it is escaped, and "a%3A1%2C" decodes to "a:1,", whose trailing comma makes an empty
  // second contact. The "parse" messages quote the link without its fragment.
  const Case cases[] = {
      {"https://h:1/l#" + kNode, "not a vexil:// link"},
      {"vexil://h/l#" + kNode, "the link has no host:port: address h: missing port in address"},
      {"vexil://h:0/l#" + kNode, "bad port \"0\""},
      {"vexil://h:65536/l#" + kNode, "bad port \"65536\""},
      {"vexil://h:1/a%2Fb#" + kNode, "the link names no library"},
      {"vexil://h:1/#" + kNode, "the link names no library"},
      {"vexil://h:1/l#" + frag15, "the link carries no node id"},
      {"vexil://h:1/l?udp=nope#" + kNode,
       "the link's udp mapping is not host:port: address nope: missing port in address"},
      {"vexil://h:1/l?dht=a%3A1%2C#" + kNode, "the link's dht contact \"\" is not host:port"},
      {"vexil://h:x/l#" + kNode, "parse \"vexil://h:x/l\": invalid port \":x\" after host"},
      {"vexil://h:1/l%zz#" + kNode, "parse \"vexil://h:1/l%zz\": invalid URL escape \"%zz\""},
      // Found by fuzzing: an escaped control character in the host was read into it, and the
      // link written from what was read did not parse again.
      {"vexil://192.0.2.1%16:1/l#" + kNode,
       "parse \"vexil://192.0.2.1%16:1/l\": invalid URL escape \"%16\""},
      {"vexil://h%20x:1/l#" + kNode, "parse \"vexil://h%20x:1/l\": invalid URL escape \"%20\""},
  };
  // Messages are compared whole, so a change of wording in the parser has to be made here too.
  for (const auto& c : cases) {
    auto r = Parse(c.link);
    ASSERT_FALSE(r.ok()) << c.link;
    EXPECT_EQ(r.status().message(), c.error) << c.link;
  }
  // Bytes outside ASCII and an IPv6 zone's "%25" may still be escaped in the host.
  auto zone = Parse("vexil://[fe80::1%25eth0]:1/l#" + kNode);
  ASSERT_TRUE(zone.ok()) << zone.status().message();
  EXPECT_EQ(zone->Host, "fe80::1%eth0");
  // The escapes C3 A9 are the two UTF-8 bytes of one letter, and they reach Host as raw bytes.
  auto high = Parse("vexil://h%C3%A9:1/l#" + kNode);
  ASSERT_TRUE(high.ok()) << high.status().message();
  EXPECT_EQ(high->Host, "h\xC3\xA9");
}

TEST(Reply, ParsesAndRefuses) {
  // The token is the largest 32-bit value. The address keeps its brackets, unlike the Host of a
  // parsed link.
  auto r = ParseReply("vexil-reply://[2001:db8::1]:40000/" + kNode + "#4294967295");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Addr, "[2001:db8::1]:40000");
  EXPECT_EQ(r->NodeID, kNode);
  EXPECT_EQ(r->Token, 4294967295u);
  struct Case {
    std::string code, error;
  };
  // One more than the largest token must be refused rather than wrap round to 0, and a minus sign
  // must not be taken as a large unsigned number.
  const Case cases[] = {
      {"vexil://h:1/" + kNode + "#1", "not a vexil-reply:// code"},
      {"vexil-reply://h/" + kNode + "#1",
       "the code has no host:port: address h: missing port in address"},
      {"vexil-reply://h:1/short#1", "the code carries no node id"},
      {"vexil-reply://h:1/" + kNode + "#4294967296", "the code carries no token"},
      {"vexil-reply://h:1/" + kNode + "#-1", "the code carries no token"},
  };
  for (const auto& c : cases) {
    auto res = ParseReply(c.code);
    ASSERT_FALSE(res.ok()) << c.code;
    EXPECT_EQ(res.status().message(), c.error);
  }
}

// Gives each test its own library directory, so no invitation carries over from one to the next,
// and a clock the test moves by hand, so expiry can be checked to the millisecond.
class IssueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("invite-test-");
    // The tests write invites.json straight into this directory, so it has to exist before they
    // start.
    ASSERT_TRUE(base::MakeDirs(dir_ + "/.vexil", 0755).ok());
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string dir_;
  base::FakeClock clock_;
};

TEST_F(IssueTest, SecretsExpireAtTheBoundary) {
  auto a = Issue(dir_, clock_);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 32u);
  // One millisecond between the two issues lets a single later moment find one expired and the
  // other still good.
  clock_.Advance(std::chrono::milliseconds(1));
  auto b = Issue(dir_, clock_);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(IsIssued(dir_, *a, clock_));
  EXPECT_TRUE(IsIssued(dir_, *b, clock_));
  EXPECT_FALSE(IsIssued(dir_, "", clock_));
  EXPECT_FALSE(IsIssued(dir_, "feedface", clock_));

  // a was issued at t0: exactly 24 hours later it has expired, b (t0 + 1ms) has not.
  clock_.Advance(InviteTTL - std::chrono::milliseconds(1));
  // The advances add up to 1 ms + (InviteTTL - 1 ms), so a is exactly InviteTTL old. The limit
  // itself already counts as expired.
  EXPECT_FALSE(IsIssued(dir_, *a, clock_));
  EXPECT_TRUE(IsIssued(dir_, *b, clock_));
  ASSERT_TRUE(Issue(dir_, clock_).ok());  // drops the expired record from the file
  auto text = base::ReadFile(dir_ + "/.vexil/invites.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(*a), std::string::npos);
  EXPECT_NE(text->find(*b), std::string::npos);
  EXPECT_EQ(text->front(), '[');
  EXPECT_EQ(text->find(' '), std::string::npos);  // compact
}

TEST_F(IssueTest, EndingInvitationsRefusesEveryEarlierOneAndNoLaterOne) {
  // Nothing issued yet: nothing to end, and no file is made.
  ASSERT_TRUE(EndIssued(dir_).ok());
  EXPECT_FALSE(base::FileExists(dir_ + "/.vexil/invites.json"));

  // The clock stands still through this whole test, so a, b and c carry the same issue time.
  // Ending invitations by comparing times could not tell c from the two that were ended.
  auto a = Issue(dir_, clock_);
  auto b = Issue(dir_, clock_);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(EndIssued(dir_).ok());
  EXPECT_FALSE(IsIssued(dir_, *a, clock_));
  EXPECT_FALSE(IsIssued(dir_, *b, clock_));
  // A link issued afterwards works for its day; an ended one stays ended.
  auto c = Issue(dir_, clock_);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(IsIssued(dir_, *c, clock_));
  EXPECT_FALSE(IsIssued(dir_, *a, clock_));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/.vexil/invites.json").c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds the secrets as plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IssueTest, DamagedFileIsEmptyAndUsedFlagSurvives) {
  // JSON cut off in the middle grants nothing, yet it must not stop the next Issue from
  // succeeding.
  ASSERT_TRUE(base::WriteFile(dir_ + "/.vexil/invites.json", "[{\"secret\":").ok());
  EXPECT_FALSE(IsIssued(dir_, "x", clock_));
  ASSERT_TRUE(Issue(dir_, clock_).ok());
  // The planted record carries the current time because Issue drops expired records, which would
  // remove it before the flag could be checked.
  int64_t at = clock_.UnixMillis();
  ASSERT_TRUE(base::WriteFile(dir_ + "/.vexil/invites.json",
                              "[{\"secret\":\"s1\",\"at\":" + std::to_string(at) + ",\"used\":true}]")
                  .ok());
  ASSERT_TRUE(Issue(dir_, clock_).ok());
  auto text = base::ReadFile(dir_ + "/.vexil/invites.json");
  // A search limited to position 0 tests for a prefix. The comma at its end shows that the new
  // record was added after the old one.
  EXPECT_EQ(text->rfind("[{\"secret\":\"s1\",\"at\":" + std::to_string(at) + ",\"used\":true},", 0), 0u)
      << *text;
}

// An "at" no issue could have written (1e300 used to be cast to an integer unchecked) makes the
// file damaged, so it grants nothing; a fractional time that fits still reads.
TEST_F(IssueTest, TimesOutOfRangeMakeTheFileDamaged) {
  const std::string now = std::to_string(clock_.UnixMillis());
  // The whole numbers are 2^63, one above the largest signed 64-bit value, and 2^64 - 1. The
  // 9.3e18 pair lies just beyond the signed limits of about 9.22e18.
  for (const std::string at : {"1e300", "-1e300", "9223372036854775808", "18446744073709551615",
                               "9.3e18", "-9.3e18"}) {
    ASSERT_TRUE(base::WriteFile(dir_ + "/.vexil/invites.json",
                                "[{\"secret\":\"s1\",\"at\":" + now + "},{\"secret\":\"s2\",\"at\":" +
                                    at + "}]")
                    .ok());
    // The record of s1 is sound, but one bad time voids the whole file and not just its own
    // record.
    EXPECT_FALSE(IsIssued(dir_, "s1", clock_)) << at;
    EXPECT_FALSE(IsIssued(dir_, "s2", clock_)) << at;
  }
  ASSERT_TRUE(base::WriteFile(dir_ + "/.vexil/invites.json",
                              "[{\"secret\":\"s1\",\"at\":" + now + ".5}]")
                  .ok());
  EXPECT_TRUE(IsIssued(dir_, "s1", clock_));
}

// An invitation admits the node that used it first and no other, also after the record was read
// back from the file (a restart) and after later issues rewrote it; it still ends with its day and
// with EndIssued.
TEST_F(IssueTest, AnInvitationAdmitsOnlyTheNodeThatUsedItFirst) {
  const std::string first(64, 'a'), other(64, 'b');
  auto s = Issue(dir_, clock_);
  ASSERT_TRUE(s.ok());
  struct Step {
    const char* what;
    std::string node;
    bool admitted;
  };
  // The order matters: the first step binds the invitation to a node and the later ones test that
  // binding, including that refusing another node does not loosen it.
  const Step steps[] = {
      {"the first node to use it", first, true},
      {"that node again", first, true},
      {"another node", other, false},
      {"the first node once more", first, true},
  };
  for (const Step& st : steps) EXPECT_EQ(Claim(dir_, *s, st.node, clock_), st.admitted) << st.what;
  EXPECT_FALSE(Claim(dir_, *s, "", clock_)) << "no node";
  EXPECT_FALSE(Claim(dir_, "", first, clock_)) << "no secret";
  EXPECT_FALSE(Claim(dir_, std::string(32, '7'), first, clock_)) << "never issued";
  // IsIssued asks only whether the secret is on file and in date, so it still says yes where Claim
  // now refuses other nodes.
  EXPECT_TRUE(IsIssued(dir_, *s, clock_)) << "still on file for its day";

  // A later issue keeps who used it; so does the file read afresh.
  auto t = Issue(dir_, clock_);
  ASSERT_TRUE(t.ok());
  auto text = base::ReadFile(dir_ + "/.vexil/invites.json");
  ASSERT_TRUE(text.ok());
  // The binding is stored as a "node" field in the record, and the Issue just above rewrote the
  // file without losing it.
  EXPECT_NE(text->find("\"node\":\"" + first + "\""), std::string::npos) << *text;
  EXPECT_FALSE(Claim(dir_, *s, other, clock_));
  EXPECT_TRUE(Claim(dir_, *s, first, clock_));
  // The other invitation is still free, for one node.
  EXPECT_TRUE(Claim(dir_, *t, other, clock_));
  // Each secret has its own binding: the node that holds s gets nothing from t once the other node
  // has used it.
  EXPECT_FALSE(Claim(dir_, *t, first, clock_));

  // Its day over, not even the first node is admitted by it.
  clock_.Advance(InviteTTL);
  EXPECT_FALSE(Claim(dir_, *s, first, clock_));
}

// Two nodes using one invitation at once: exactly one of them is admitted.
TEST_F(IssueTest, NodesUsingOneInvitationAtOnceAdmitOne) {
  auto s = Issue(dir_, clock_);
  ASSERT_TRUE(s.ok());
  // Ints rather than bools, because vector<bool> packs its elements into shared words and threads
  // writing neighbouring ones would race.
  std::vector<int> admitted(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. The node ids
    // are 64 times 'a' up to 64 times 'h', so no two threads claim as the same node.
    threads.emplace_back([&, i] { admitted[i] = Claim(dir_, *s, std::string(64, char('a' + i)), clock_) ? 1 : 0; });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(admitted.begin(), admitted.end(), 1), 1);
}

TEST_F(IssueTest, ConcurrentIssuesKeepEveryRecord) {
  std::vector<std::string> secrets(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // A failed Issue leaves an empty secret, which IsIssued refuses, so the check after the joins
    // catches both a failure and a record lost when two threads rewrite the file.
    threads.emplace_back([&, i] { secrets[i] = Issue(dir_, clock_).value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : secrets) EXPECT_TRUE(IsIssued(dir_, s, clock_)) << s;
}

TEST_F(IssueTest, LinkChoosesAddressAndNote) {
  // As built, this says that no node is running and gives no address, so Link has nothing to put
  // in a link.
  Reach reach;
  auto none = Link(dir_, reach, "", "lib", kNode, clock_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(),
            "no node is running here \u2014 start it with `brelmont ui --nat` (or give a host:port "
            "for a port you forwarded)");

  // A host given by the caller is enough by itself, even with no node running. Such a link has no
  // UDP address and no note.
  auto over = Link(dir_, reach, "10.0.0.2:27930", "lib", kNode, clock_);
  ASSERT_TRUE(over.ok());
  auto inv = Parse(over->link);
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->Host, "10.0.0.2");
  // The secret in the link is one that Link put on file, so the inviting node will know it.
  EXPECT_TRUE(IsIssued(dir_, inv->Secret, clock_));
  EXPECT_EQ(over->link.find("udp="), std::string::npos);
  EXPECT_EQ(over->note, "");

  // A running node is still not enough: with the router error set and no UDP address, Link fails
  // and names the port to forward.
  reach.Running = true;
  reach.Port = 27930;
  reach.NatError = "upnp: no gateway";
  auto nat = Link(dir_, reach, "", "lib", kNode, clock_);
  ASSERT_FALSE(nat.ok());
  EXPECT_EQ(nat.status().message(),
            "the node could not open a port on the router (upnp: no gateway) and has no public UDP "
            "address either (a symmetric NAT, or no internet): forward port 27930 and give that "
            "host:port, or use Tailscale");

  reach.NatError = "";
  reach.UDP = "[2001:db8::5]:41000";
  auto punch = Link(dir_, reach, "", "lib", kNode, clock_);
  ASSERT_TRUE(punch.ok());
  // The host comes from the UDP address but the port from reach.Port: 27930 here, not 41000.
  EXPECT_EQ(punch->link.rfind("vexil://[2001:db8::5]:27930/lib?inv=", 0), 0u) << punch->link;
  EXPECT_EQ(punch->note,
            "the node is running without --nat \u2014 this link works by punching through both "
            "routers; nothing in the circle is reachable from the internet to act as a rendezvous, "
            "so your friend's join may show a reply code for you to accept here");

  // A host override's port is written as the number it says; only text that is not a number is 0.
  struct PortCase {
    const char* host;
    const char* want;
  };
  // One leading sign is read as part of the number, so "+80" becomes 80 and "-5" stays as it is,
  // while a second sign, a letter in front or an empty port gives 0.
  for (const PortCase& c : {PortCase{"h:70000", "vexil://h:70000/"}, PortCase{"h:+80", "vexil://h:80/"},
                            PortCase{"h:-5", "vexil://h:-5/"}, PortCase{"h:x80", "vexil://h:0/"},
                            PortCase{"h:", "vexil://h:0/"}, PortCase{"h:++8", "vexil://h:0/"}}) {
    auto l = Link(dir_, reach, c.host, "lib", kNode, clock_);
    ASSERT_TRUE(l.ok()) << c.host << ": " << l.status().message();
    EXPECT_EQ(l->link.rfind(c.want, 0), 0u) << c.host << " gave " << l->link;
  }

  // Without a colon there is no port to read at all, and that is an error rather than port 0.
  auto bad = Link(dir_, reach, "nocolon", "lib", kNode, clock_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "not a host:port: \"nocolon\"");
}

}  // namespace
}  // namespace vexil::invite
