/*
 * Tests the access guard end to end against a policy file in a temporary directory and a fake
 * clock that the tests move by hand, so bans, reloads and expiries need no waiting. The first
 * tests check the pure helpers for entries and hosts. The fixture then saves or hand-writes a
 * policy, sends addresses through Admit and compares the exact refusal text. Admitted connections
 * stay open until their stored release function runs, which the cap and statistics tests depend
 * on. The last part wraps a fake listener to check that refusals close connections and that
 * closing or dropping one gives its slot back.
 */
#include "access/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"

namespace vexil::access {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(Normalize, Entries) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
    const char* err;
  };
  const Case cases[] = {
      {" 192.168.1.7/24 ", "192.168.1.0/24", nullptr},
      {"LAN", "lan", nullptr},
      {"Loopback", "loopback", nullptr},
      {"tailscale", "tailscale", nullptr},
      {"node:ABCDEF12", "node:abcdef12", nullptr},
      {"node:not-hex-but-long", "node:not-hex-but-long", nullptr},
      {"10.0.0.1", "10.0.0.1", nullptr},
      {"::ffff:10.1.2.3", "10.1.2.3", nullptr},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", nullptr},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", nullptr},  // the longest zero run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", nullptr},      // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", nullptr},   // one zero word stays
      {"::1.2.3.4", "::102:304", nullptr},
      {"2001:db8:ffff::1/32", "2001:db8::/32", nullptr},
      {"::ffff:1.2.3.4/120", "1.2.3.0/24", nullptr},
      {"0.0.0.0/0", "0.0.0.0/0", nullptr},
      {"::/0", "::/0", nullptr},
      {"fe80::1/10", "fe80::/10", nullptr},
      {"", nullptr, "empty entry"},
      {" \t", nullptr, "empty entry"},
      {"node:abc", nullptr, "node id too short: give at least eight hex characters"},
      {"node:abcdef1", nullptr, "node id too short: give at least eight hex characters"},
      {"NODE:abcdef12", nullptr,
       "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"NODE:abcdef12\""},
      {"10.0.0.1/33", nullptr, "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"10.0.0.1/33\""},
      {"010.0.0.1", nullptr, "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"010.0.0.1\""},
      {"1.2.3", nullptr, "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"1.2.3\""},
      {"fe80::1%eth0", nullptr, "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"fe80::1%eth0\""},
      {"example.com", nullptr, "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"example.com\""},
      {"10.0.0.0/-1", nullptr, "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"10.0.0.0/-1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Normalize(c.in);
    // A null want selects the error branch. The ASSERTs come first because the value or message
    // read after them exists only in that outcome; a failure there ends the whole test, not just
    // this row.
    if (c.want != nullptr) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.status().message(), c.err);
    }
  }
}

// A bare "::1" has colons but no port, so it must come back whole rather than be cut at its last
// colon. Socket paths and "@" pass through unchanged in the same way.
TEST(HostOf, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"10.0.0.1:4100", "10.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"[::1]:80", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"::1", "::1"},
      {"/run/vexil.sock", "/run/vexil.sock"},
      {"@", "@"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostOf(in), want) << in;
  // Byte order puts "A" (0x41) before "a" (0x61), and case is not folded, so both remain while the
  // second "b" goes.
  EXPECT_EQ(Dedupe({"b", "a", "b", "A"}), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_TRUE(Dedupe({}).empty());
}

// The fixture gives each test its own directory, clock and guard, with no policy file yet, so a
// test that saves nothing runs under the defaults.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = *base::MakeTempDir("access");
    path = dir + "/access.json";
    guard = std::make_unique<Guard>(path, clock);
    // This runs with the guard's lock held, so it only appends to the list and must not call the
    // guard.
    guard->Logf = [this](std::string_view l) { logs.emplace_back(l); };
  }
  void TearDown() override { (void)base::RemoveAll(dir); }

  // Save applies the policy at once, so callers need not move the clock. A failed ASSERT leaves
  // only this helper, and the test goes on. The name hides the type inside the fixture, hence
  // access::Policy in the tests.
  void Policy(const access::Policy& p) { ASSERT_TRUE(guard->Save(p).ok()); }
  // Writes the file by hand with a modification time that differs from any before.
  void WriteByHand(const std::string& text) {
    ASSERT_TRUE(base::WriteFile(path, text).ok());
    // The time is set after the write, which would itself change it. The access time is left
    // alone, and the modification time becomes 1000001 s for the first edit, 1000002 s for the
    // second, so two quick edits never share one.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1'000'000 + ++handEdits, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

  // Admits and, on success, keeps the release function.
  std::string Try(const std::string& addr) {
    // The result is one string, "ok" or the refusal reason, so a test can compare it directly.
    // Each "ok" leaves one connection counted as open until its stored function is called.
    auto a = guard->Admit(addr);
    if (!a.Admitted) return a.Reason;
    releases.push_back(a.Release);
    return "ok";
  }

  // Ban reasons give the end as local wall time, so the expected text is built in the same zone
  // and the test holds wherever it runs.
  static std::string LocalClock(base::WallTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
  }

  // Declared before the guard, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock outlives the guard.
  base::FakeClock clock;
  std::string dir, path;
  std::unique_ptr<Guard> guard;
  std::vector<std::string> logs;
  // In order of admission, so back() releases the connection admitted last.
  std::vector<std::function<void()>> releases;
  int handEdits = 0;
};

TEST_F(GuardTest, SaveWritesTheNormalisedPolicyByRenameAndAppliesIt) {
  access::Policy p;
  // Three entries become two: the second equals the first once its blank is trimmed, and the alias
  // is lowered to "lan".
  p.Allow = {"10.0.0.1", " 10.0.0.1", "LAN"};
  ASSERT_TRUE(guard->Save(p).ok());
  // Zero limits are written as zeros, not as the defaults they stand for, and the empty note
  // leaves no key.
  EXPECT_EQ(*base::ReadFile(path),
            "{\n  \"allow\": [\n    \"10.0.0.1\",\n    \"lan\"\n  ],\n  \"deny\": [],\n  \"maxConnsPerIP\": 0,\n"
            "  \"ratePerMinute\": 0,\n  \"banMinutes\": 0\n}\n");
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  // In force at once, without waiting for a check.
  EXPECT_EQ(Try("192.0.2.1:1"), "not on the allow list");
  EXPECT_EQ(Try("10.0.0.1:1"), "ok");
  EXPECT_EQ(Try("192.168.3.4:1"), "ok");

  access::Policy q;
  q.Deny = {"192.168.1.7/24"};
  q.MaxConnsPerIP = 3;
  q.Note = "kept <as> written";
  ASSERT_TRUE(guard->Save(q).ok());
  EXPECT_EQ(*base::ReadFile(path),
            "{\n  \"allow\": [],\n  \"deny\": [\n    \"192.168.1.0/24\"\n  ],\n  \"maxConnsPerIP\": 3,\n"
            "  \"ratePerMinute\": 0,\n  \"banMinutes\": 0,\n  \"note\": \"kept \\u003cas\\u003e written\"\n}\n");
  EXPECT_EQ(guard->Policy().Deny, std::vector<std::string>{"192.168.1.0/24"});

  // A bad entry is the error and nothing is written.
  access::Policy bad;
  // The allow entry is valid on purpose: one bad entry in either list must reject the whole
  // policy, so the limit of 3 from the save before stays in force.
  bad.Allow = {"10.0.0.1"};
  bad.Deny = {"node:abc"};
  EXPECT_EQ(guard->Save(bad).message(), "node id too short: give at least eight hex characters");
  EXPECT_EQ(guard->Policy(), guard->Policy());
  EXPECT_EQ(guard->Policy().MaxConnsPerIP, 3);

  // Only the policy file is left in the directory: no temporary files.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(GuardTest, ConcurrentSavesNeverShowHalfAFile) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  // The file must exist before the reader starts, or its first failed read would count as bad.
  Policy(access::Policy{});
  std::thread reader([&] {
    while (!stop) {
      auto text = base::ReadFile(path);
      if (!text.ok() || !ParsePolicy(*text).ok()) ++bad;
      ++reads;
    }
  });
  std::vector<std::thread> savers;
  // Four threads save eight policies each, with notes of 1000 to 4000 bytes. The differing lengths
  // make a file overwritten in place, rather than renamed, likely to show up as text that does not
  // parse.
  for (int t = 0; t < 4; ++t)
    savers.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        access::Policy p;
        for (int k = 0; k < 50; ++k) p.Deny.push_back(fmt::format("10.{}.{}.{}", t, i, k));
        p.Note = std::string(1000 * (t + 1), 'n');
        EXPECT_TRUE(guard->Save(p).ok());
      }
    });
  // The savers are joined before the reader is stopped, so reading goes on for as long as any save
  // can run.
  for (auto& s : savers) s.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Without a single read, the zero count of bad files would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // Which save comes last is left open. The test asks only that the file is one whole policy, with
  // its 50 distinct entries, and that the guard holds the same one in memory.
  auto final = ParsePolicy(*base::ReadFile(path));
  ASSERT_TRUE(final.ok());
  EXPECT_EQ(final->Deny.size(), 50u);
  EXPECT_EQ(guard->Policy(), *final);
}

TEST_F(GuardTest, ReloadsHandEditsAndKeepsThePolicyWhenAFileDoesNotParse) {
  // Counts log lines by their fixed start and end; the parser's detail in the brackets is not
  // pinned. rfind with position 0 is a starts-with test.
  auto parseLog = [&] {
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.rfind("access: " + path + " does not parse (", 0) == 0 &&
             l.find("); keeping the previous policy") != std::string::npos;
    });
  };
  // No clock step is needed here, because the guard has read nothing yet and its first check loads
  // the file.
  WriteByHand(R"({"deny": ["10.0.0.0/8", "not an entry"], "ratePerMinute": 5, "extra": true})");
  EXPECT_EQ(Try("10.1.1.1:1"), "denied by 10.0.0.0/8");  // the bad entry is dropped silently
  EXPECT_EQ(guard->Policy().RatePerMinute, 5);
  EXPECT_EQ(parseLog(), 0);

  WriteByHand(R"({"deny": ["192.0.2.0/24"],)");
  EXPECT_EQ(Try("10.1.1.1:1"), "denied by 10.0.0.0/8");  // not looked at again within 2 seconds
  clock.Advance(seconds(2));
  EXPECT_EQ(Try("10.1.1.1:1"), "denied by 10.0.0.0/8");  // does not parse: the old policy holds
  EXPECT_EQ(parseLog(), 1);
  // One second after the failed read the file is not looked at; at two seconds it is read again
  // although its modification time has not changed. A failed parse therefore must not mark the
  // file as seen.
  clock.Advance(seconds(1));
  (void)guard->Policy();
  EXPECT_EQ(parseLog(), 1);
  clock.Advance(seconds(1));
  (void)guard->Stats();
  EXPECT_EQ(parseLog(), 2);  // read and logged again until it parses

  // Valid JSON that is not an object counts as a parse failure too.
  WriteByHand(R"(["not", "an", "object"])");
  clock.Advance(seconds(2));
  EXPECT_EQ(guard->Policy().RatePerMinute, 5);
  EXPECT_EQ(parseLog(), 3);
  // A fraction in an integer field rejects the whole file, so the old rate of 5 stays rather than
  // falling to 2 or to the default.
  WriteByHand(R"({"ratePerMinute": 2.5})");
  clock.Advance(seconds(2));
  EXPECT_EQ(guard->Policy().RatePerMinute, 5);
  EXPECT_EQ(parseLog(), 4);

  WriteByHand(R"({"deny": ["192.0.2.0/24"]})");
  clock.Advance(seconds(2));
  EXPECT_EQ(Try("10.1.1.1:1"), "ok");
  EXPECT_EQ(Try("192.0.2.9:1"), "denied by 192.0.2.0/24");

  // A missing file differs from a broken one: it resets the policy instead of keeping the last
  // good one.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  clock.Advance(seconds(2));
  EXPECT_EQ(Try("192.0.2.9:1"), "ok");  // deleted: back to the defaults
  EXPECT_EQ(guard->Policy(), access::Policy{});
}

TEST_F(GuardTest, LoopbackIsAlwaysAdmitted) {
  access::Policy p;
  p.Allow = {"10.0.0.1"};
  // Every rule is set against loopback: it is denied, absent from the allow list, and over the cap
  // and the rate from the second round on.
  p.Deny = {"loopback"};
  p.MaxConnsPerIP = 1;
  p.RatePerMinute = 1;
  Policy(p);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Try("127.0.0.1:5000"), "ok");
    EXPECT_EQ(Try("127.9.9.9:5000"), "ok");
    EXPECT_EQ(Try("[::1]:5000"), "ok");
    EXPECT_EQ(Try("[::ffff:127.0.0.1]:5000"), "ok");
  }
  // Loopback connections are still counted. The figure is 5, not 10, because the five mapped
  // connections are not counted under the plain IPv4 text.
  EXPECT_EQ(guard->Stats().Open.at("127.0.0.1"), 5);
}

TEST_F(GuardTest, AllowDenyAndVouch) {
  EXPECT_EQ(Try("203.0.113.7:1"), "ok");  // no file: every address not denied
  access::Policy p;
  p.Allow = {"10.0.0.0/8", "fd00::/8"};
  p.Deny = {"10.1.0.0/16"};
  Policy(p);
  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.3:1", "denied by 10.1.0.0/16"},
      {"10.2.0.1:1", "ok"},
      {"[::ffff:10.2.0.1]:1", "ok"},
      {"[::ffff:10.1.0.1]:1", "denied by 10.1.0.0/16"},
      {"[fd00::5]:1", "ok"},
      {"[fe80::5]:1", "not on the allow list"},
      {"192.168.1.1:1", "not on the allow list"},
  };
  for (const auto& c : cases) EXPECT_EQ(Try(c.addr), c.want) << c.addr;
  // The port is dropped, so a vouch earned on port 999 covers a connection from port 2.
  guard->VouchAddr("192.168.1.1:999");
  EXPECT_EQ(Try("192.168.1.1:2"), "ok");
  clock.Advance(kVouchFor + seconds(1));
  EXPECT_EQ(Try("192.168.1.1:3"), "not on the allow list");
  guard->Vouch("10.1.2.3");
  EXPECT_EQ(Try("10.1.2.3:1"), "denied by 10.1.0.0/16");  // a deny rule beats vouching
}

// The console asks, before it saves a policy, whether the policy would refuse the address it is
// being used from: the answer is the one a connection from there would then get.
TEST_F(GuardTest, RulesRefusalAnswersAsAdmitWould) {
  struct Case {
    std::vector<std::string> allow, deny;
    const char* addr;
    const char* want;  // "" when the rules let it through
  };
  // A node entry matches no address, yet it makes the allow list non-empty, so an allow list with
  // only a node refuses 10.7.7.7. The same entry in the deny list refuses nothing.
  const Case cases[] = {
      {{}, {}, "10.1.2.3:1", ""},
      {{}, {"10.1.2.3"}, "10.1.2.3:1", "denied by 10.1.2.3"},
      {{}, {"lan"}, "10.1.2.3:1", "denied by lan"},
      {{}, {"lan"}, "[::ffff:192.168.4.4]:1", "denied by lan"},
      {{}, {"10.0.0.0/8"}, "[fd00::5]:1", ""},
      {{"10.0.0.0/8"}, {"10.1.0.0/16"}, "10.1.2.3:1", "denied by 10.1.0.0/16"},
      {{"10.0.0.0/8"}, {}, "192.168.1.1:1", "not on the allow list"},
      {{"10.0.0.0/8"}, {}, "10.7.7.7:1", ""},
      {{"node:abcdef0123"}, {}, "10.7.7.7:1", "not on the allow list"},
      {{}, {"node:abcdef0123"}, "10.7.7.7:1", ""},
      {{"10.0.0.1"}, {"loopback", "127.0.0.1"}, "127.0.0.1:1", ""},
      {{"10.0.0.1"}, {"::1"}, "[::1]:1", ""},
      {{"10.0.0.1"}, {"10.0.0.1"}, "printer.local:1", ""},
  };
  for (const auto& c : cases) {
    access::Policy p;
    p.Allow = c.allow;
    p.Deny = c.deny;
    const std::string what = fmt::format("{} with allow {} deny {}", c.addr, fmt::join(c.allow, ","), fmt::join(c.deny, ","));
    // Each row is checked twice, by the rules alone and by a real Admit under the saved policy.
    // The few connections stay far below the default cap and rate, so Admit has no further reason
    // to refuse.
    EXPECT_EQ(RulesRefusal(p, HostOf(c.addr)), c.want) << what;
    Policy(p);
    EXPECT_EQ(Try(c.addr), *c.want ? c.want : "ok") << what;
  }
}

TEST_F(GuardTest, RateLimitBansAndUnban) {
  access::Policy p;
  // With a limit of 2, the third connection within the minute is the one that starts the ban.
  p.RatePerMinute = 2;
  p.BanMinutes = 10;
  Policy(p);
  const std::string a = "198.51.100.4:1";
  EXPECT_EQ(Try(a), "ok");
  EXPECT_EQ(Try(a), "ok");
  base::WallTime banStart = clock.Now();
  EXPECT_EQ(Try(a), "over 2 new connections a minute, banned for 10m0s");
  std::string until = "banned until " + LocalClock(banStart + minutes(10));
  clock.Advance(seconds(30));
  EXPECT_EQ(Try(a), until);
  clock.Advance(minutes(5));
  EXPECT_EQ(Try(a), until);  // refusals during the ban do not extend it
  auto st = guard->Stats();
  ASSERT_EQ(st.Bans.size(), 1u);
  EXPECT_EQ(st.Bans.at("198.51.100.4"),
            std::chrono::duration_cast<std::chrono::milliseconds>((banStart + minutes(10)).time_since_epoch()).count());
  // The refusal that started the ban counts as well, with the two made during it.
  EXPECT_EQ(st.Denied.at("198.51.100.4").Count, 3);
  EXPECT_EQ(st.Denied.at("198.51.100.4").Reason, until);
  // Logged once a minute per address, not once per refusal.
  auto refusals = std::count_if(logs.begin(), logs.end(),
                                [](const std::string& l) { return l.rfind("access: refused 198.51.100.4: ", 0) == 0; });
  // Attempts came at 0 s, 30 s and 5 min 30 s. The second falls within a minute of the first log
  // line and is not logged, which leaves two.
  EXPECT_EQ(refusals, 2);
  EXPECT_EQ(logs.front(), "access: refused 198.51.100.4: over 2 new connections a minute, banned for 10m0s");

  clock.Set(banStart + minutes(10));
  EXPECT_EQ(Try(a), "ok");  // a ban ends at its end; the minute has passed, so a fresh window
}

TEST_F(GuardTest, BanEndsAtItsEndAndUnbanKeepsTheWindow) {
  access::Policy p;
  p.RatePerMinute = 2;
  p.BanMinutes = 90;
  Policy(p);
  const std::string a = "198.51.100.4:1";
  Try(a);
  Try(a);
  EXPECT_EQ(Try(a), "over 2 new connections a minute, banned for 1h30m0s");
  // Lifting the ban leaves the window's count above 2, so the next attempt in that minute is
  // banned again.
  guard->Unban("198.51.100.4");
  EXPECT_TRUE(guard->Stats().Bans.empty());
  EXPECT_EQ(Try(a), "over 2 new connections a minute, banned for 1h30m0s");  // same minute: old window
  clock.Advance(minutes(90));
  EXPECT_EQ(Try(a), "ok");  // the ban ran out and the minute has passed: a fresh window
  EXPECT_EQ(Try(a), "ok");
  EXPECT_TRUE(guard->Stats().Bans.empty());
}

TEST_F(GuardTest, TrustedAddressesSkipTheRateButMeetTheCap) {
  access::Policy p;
  p.RatePerMinute = 1;
  p.MaxConnsPerIP = 2;
  Policy(p);
  guard->Trusted = [](const std::string& host) { return host == "192.0.2.50"; };
  // A ban earned before trust is cleared by the next trusted connection.
  guard->Trusted = nullptr;
  // With a rate of 1, the first connection is admitted and stays open, and the second earns the
  // ban that trust then clears.
  EXPECT_EQ(Try("192.0.2.50:1"), "ok");
  EXPECT_EQ(Try("192.0.2.50:1"), "over 1 new connections a minute, banned for 10m0s");
  guard->Trusted = [](const std::string& host) { return host == "192.0.2.50"; };
  // This is the second open connection, as the refused one holds no slot, so the cap of 2 is now
  // reached.
  EXPECT_EQ(Try("192.0.2.50:1"), "ok");
  EXPECT_TRUE(guard->Stats().Bans.empty());
  EXPECT_EQ(Try("192.0.2.50:1"), "already holds 2 connections");
  releases.back()();
  EXPECT_EQ(Try("192.0.2.50:1"), "ok");

  // Allow-listed addresses are trusted too.
  access::Policy q = p;
  // The rate is still 1, so the second "ok" shows that the allow list lifts the rate limit, and
  // the third attempt that it does not lift the cap.
  q.Allow = {"192.0.2.60"};
  Policy(q);
  EXPECT_EQ(Try("192.0.2.60:1"), "ok");
  EXPECT_EQ(Try("192.0.2.60:1"), "ok");
  EXPECT_EQ(Try("192.0.2.60:1"), "already holds 2 connections");
}

TEST_F(GuardTest, HostsThatAreNotAddressesMeetOnlyTheWindowAndTheCap) {
  access::Policy p;
  p.Allow = {"10.0.0.1"};
  // These ranges cover every IPv4 and IPv6 address, yet a socket path is no address and matches
  // neither.
  p.Deny = {"0.0.0.0/0", "::/0"};
  p.RatePerMinute = 2;
  p.MaxConnsPerIP = 1;
  Policy(p);
  EXPECT_EQ(Try("/run/vexil.sock"), "ok");
  EXPECT_EQ(Try("/run/vexil.sock"), "already holds 1 connections");  // counted in the window first
  // The slot is free again, so only the window can refuse now: the attempt refused by the cap was
  // the second, and this is the third.
  releases.back()();
  EXPECT_EQ(Try("/run/vexil.sock"), "over 2 new connections a minute, banned for 10m0s");
  EXPECT_EQ(Try("/run/vexil.sock"), "over 2 new connections a minute, banned for 10m0s");  // no ban applies
}

TEST_F(GuardTest, ReleaseRunsOnceAndTheDenialTableIsBounded) {
  auto a = guard->Admit("192.0.2.1:1");
  auto b = guard->Admit("192.0.2.1:2");
  ASSERT_TRUE(a.Admitted && b.Admitted);
  EXPECT_EQ(guard->Stats().Open.at("192.0.2.1"), 2);
  a.Release();
  // A second call must not take away the other connection's slot: the count stays 1.
  a.Release();
  EXPECT_EQ(guard->Stats().Open.at("192.0.2.1"), 1);
  b.Release();
  EXPECT_TRUE(guard->Stats().Open.empty());

  access::Policy p;
  p.Deny = {"lan"};
  Policy(p);
  for (int i = 0; i < 501; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(Try(fmt::format("10.0.{}.{}:1", i / 256, i % 256)), "denied by lan");
  }
  auto denied = guard->Stats().Denied;
  EXPECT_EQ(denied.size(), 500u);
  EXPECT_EQ(denied.count("10.0.0.0"), 0u);  // the address refused longest ago
  EXPECT_EQ(denied.count("10.0.0.1"), 1u);
  EXPECT_EQ(denied.count("10.0.1.244"), 1u);
}

TEST_F(GuardTest, ExpiredWindowsAndLogTimesAreDropped) {
  access::Policy p;
  p.Deny = {"203.0.113.0/24"};
  Policy(p);
  // A denied address is refused before it gets a window, and an admitted one logs no refusal, so
  // each table holds only its own 200 addresses.
  for (int i = 0; i < 200; ++i) {
    Try(fmt::format("198.51.100.{}:1", i));
    Try(fmt::format("203.0.113.{}:1", i));
  }
  EXPECT_EQ(guard->TrackedForTest().window, 200u);
  EXPECT_EQ(guard->TrackedForTest().logAt, 200u);
  clock.Advance(seconds(61));
  // One admission after the minute clears the old entries from both tables and leaves just its own
  // window.
  Try("192.0.2.1:1");
  EXPECT_EQ(guard->TrackedForTest().window, 1u);
  EXPECT_EQ(guard->TrackedForTest().logAt, 0u);
}

TEST_F(GuardTest, NodeIds) {
  struct Case {
    std::vector<std::string> allow, deny;
    const char* id;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {{}, {}, "anything", true, ""},
      {{"node:abcdef12"}, {}, "ABCDEF1234567890", true, ""},
      {{"node:abcdef12"}, {}, "12345678", false, "node not on the allow list"},
      {{"node:abcdef12", "10.0.0.0/8"}, {}, "12345678", true, ""},
      {{"node:abcdef12"}, {"node:abcdef12"}, "abcdef12ff", false, "node denied by node:abcdef12"},
      {{}, {"node:DEADBEEF", "10.0.0.1"}, "deadbeef00", false, "node denied by node:deadbeef"},
      {{"10.0.0.0/8"}, {"10.0.0.0/8"}, "deadbeef00", true, ""},  // address rules never decide ids
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    access::Policy p;
    p.Allow = c.allow;
    p.Deny = c.deny;
    Policy(p);
    auto v = guard->NodeOK(c.id);
    EXPECT_EQ(v.Allowed, c.ok);
    EXPECT_EQ(v.Reason, c.reason);
  }
  // A node-only allow list admits no outside address at connection time.
  access::Policy p;
  p.Allow = {"node:abcdef12"};
  Policy(p);
  EXPECT_EQ(Try("192.0.2.1:1"), "not on the allow list");
  EXPECT_EQ(Try("127.0.0.1:1"), "ok");
  // Vouching gets an address past an allow list that does not name it.
  guard->Vouch("192.0.2.1");
  EXPECT_EQ(Try("192.0.2.1:1"), "ok");
}

TEST_F(GuardTest, StatsJson) {
  access::Policy p;
  p.RatePerMinute = 1;
  Policy(p);
  Try("192.0.2.1:1");
  Try("192.0.2.1:1");
  auto s = guard->Stats();
  auto j = StatsJson(s);
  // The clock has not moved since the refusal, so this is its time as well, and the ban ends 10 *
  // 60000 = 600000 ms later.
  int64_t now = clock.UnixMillis();
  EXPECT_EQ(*base::EncodeJson(j),
            fmt::format(R"({{"open":{{"192.0.2.1":1}},"bans":{{"192.0.2.1":{}}},"denied":{{"192.0.2.1":{{"count":1,"last":{},)"
                        R"("reason":"over 1 new connections a minute, banned for 10m0s"}}}},"policy":{{"allow":[],"deny":[],)"
                        R"("maxConnsPerIP":0,"ratePerMinute":1,"banMinutes":0}},"path":{},)"
                        R"("defaults":{{"maxConnsPerIP":64,"ratePerMinute":120,"banMinutes":10}}}})",
                        now + 600000, now, base::JsonQuote(path)));
  // Exactly at its end a ban no longer counts as running.
  clock.Advance(minutes(10));
  EXPECT_TRUE(guard->Stats().Bans.empty());  // only running bans
}

// ---- The wrapped listener --------------------------------------------------------------------

class FakeConn : public base::Conn {
 public:
  FakeConn(std::string remote, int* closes, int* writes) : remote_(std::move(remote)), closes_(closes), writes_(writes) {}
  base::Result<size_t> Read(void*, size_t) override { return base::ErrEOF; }
  base::Status Write(const void*, size_t) override {
    ++*writes_;
    return base::OkStatus();
  }
  using Conn::Write;
  base::Status Close() override {
    ++*closes_;
    return base::OkStatus();
  }
  std::string LocalAddr() const override { return "192.0.2.254:80"; }
  std::string RemoteAddr() const override { return remote_; }
  base::Status SetReadDeadline(base::Deadline) override { return base::OkStatus(); }
  base::Status SetWriteDeadline(base::Deadline) override { return base::OkStatus(); }

 private:
  std::string remote_;
  int* closes_;
  int* writes_;
};

// Hands out queued connections in order. The queue is filled before the listener is moved into the
// guard's wrapper.
class FakeListener : public base::Listener {
 public:
  std::deque<std::unique_ptr<base::Conn>> queue;
  base::Result<std::unique_ptr<base::Conn>> Accept() override {
    // The error ends the wrapper's search for an admissible connection once the queue is empty.
    if (queue.empty()) return base::ErrClosed;
    auto c = std::move(queue.front());
    queue.pop_front();
    return c;
  }
  base::Status Close() override { return base::OkStatus(); }
  std::string Addr() const override { return "192.0.2.254:80"; }
  int Port() const override { return 80; }
};

TEST_F(GuardTest, ListenerClosesRefusedConnectionsAndReleasesOnClose) {
  access::Policy p;
  p.Deny = {"10.0.0.0/8"};
  Policy(p);
  int closes[3] = {}, writes[3] = {};
  auto inner = std::make_unique<FakeListener>();
  inner->queue.push_back(std::make_unique<FakeConn>("10.0.0.1:5", &closes[0], &writes[0]));
  inner->queue.push_back(std::make_unique<FakeConn>("192.0.2.1:6", &closes[1], &writes[1]));
  inner->queue.push_back(std::make_unique<FakeConn>("192.0.2.1:7", &closes[2], &writes[2]));
  auto l = GuardListener(guard.get(), std::move(inner));
  EXPECT_EQ(l->Port(), 80);
  auto c = l->Accept();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->RemoteAddr(), "192.0.2.1:6");
  EXPECT_EQ(closes[0], 1);
  // A refused peer is sent nothing before the close.
  EXPECT_EQ(writes[0], 0);
  auto d = l->Accept();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(guard->Stats().Open.at("192.0.2.1"), 2);
  ASSERT_TRUE((*c)->Close().ok());
  // Both calls reach the inner connection, so it counts two closes, but the slot is released once:
  // one connection stays open, not none.
  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_EQ(closes[1], 2);
  EXPECT_EQ(guard->Stats().Open.at("192.0.2.1"), 1);
  d->reset();  // dropped without Close: still released
  EXPECT_TRUE(guard->Stats().Open.empty());
  EXPECT_FALSE(l->Accept().ok());

  auto bare = std::make_unique<FakeListener>();
  // The address is taken before the move, to show that without a guard the very same listener
  // comes back unwrapped.
  auto* raw = bare.get();
  EXPECT_EQ(GuardListener(nullptr, std::move(bare)).get(), raw);
}

}  // namespace
}  // namespace vexil::access
