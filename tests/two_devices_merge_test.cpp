// QuillFort devices, each a process of its own running one headless App in a network namespace of
// its own (lanA 192.168.77.1, lanB 192.168.77.2, lanC 192.168.77.3 on one bridge), change one login
// at about the same time. No change is lost: each field comes from the device that changed it, a
// field changed on several from the later change, every device ends with the same login, and a
// Save waits while another device's version is announced but not here.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "devices.h"

namespace {

using namespace std::chrono_literals;
using namespace qftest;  // Device, Lan and the answer helpers

// Devices A, B, …: A made the vault with one login, "Netflix"; the others are paired by a link,
// unlocked, and hold it.
class LoginOnDevices : public ::testing::Test {
 protected:
  // Devices named dev-a, dev-b, …; the vault clock of device off (when given) behind by behind
  // seconds (ahead when negative).
  void start(int n, int off = -1, long behind = 0) {
    homes = std::make_unique<DeviceHomes>(n, "qf-merge");
    lan = homes->lan.get();
    if (!homes->ok) GTEST_SKIP() << homes->why;
    for (int i = 0; i < n; ++i) {
      const std::string name(1, char('a' + i));
      d.push_back(homes->Start(i, name));
      if (i == off) {
        const std::string slow = "slow " + std::to_string(behind);
        ASSERT_EQ(d.back()->Cmd(slow), slow);
      }
      ASSERT_TRUE(Has(d.back()->Cmd("home " + homes->Data(name)), "screen=1 "));
      ASSERT_EQ(d.back()->Cmd("name dev-" + name), "name dev-" + name);
    }
    A = d[0].get();
    B = d[1].get();
    C = n > 2 ? d[2].get() : nullptr;
    ASSERT_TRUE(Has(A->Cmd("create " + pw), "screen=6 "));
    ASSERT_TRUE(Has(A->Cmd("save Netflix alice old-pw"), "flash=Saved."));
    id = RowID(A->Cmd("list"), "Netflix");
    ASSERT_FALSE(id.empty());
    for (size_t i = 1; i < d.size(); ++i) {
      ASSERT_TRUE(Join(*A, Lan::Addr(0), *d[i], pw));
      std::string r =
          d[i]->Until("show " + id, [](const std::string& s) { return s == "login Netflix|alice|old-pw||"; }, 60s);
      ASSERT_EQ(r, "login Netflix|alice|old-pw||") << d[i]->Log();
    }
  }
  void TearDown() override {
    for (auto it = d.rbegin(); it != d.rend(); ++it) EXPECT_TRUE((*it)->StopInTime());
    d.clear();
    homes.reset();  // the folder goes once the devices have
  }
  // Every device shows want for the login (within a generous hang guard); their answers.
  std::vector<std::string> settle(const std::string& want) {
    std::vector<std::string> got;
    for (auto& x : d) got.push_back(x->Until("show " + id, [&](const std::string& s) { return s == want; }, 90s));
    return got;
  }
  // A and B save the login at the same moment, each with its own change.
  void saveAtOnce(const std::string& changeA, const std::string& changeB) {
    std::string ra, rb;
    std::thread t([&] { ra = A->Cmd("edit " + id + " " + changeA); });
    rb = B->Cmd("edit " + id + " " + changeB);
    t.join();
    EXPECT_TRUE(Has(ra, "flash=Saved.")) << ra;
    EXPECT_TRUE(Has(rb, "flash=Saved.")) << rb;
  }
  // Nobody can dial device i's sync port any more (it still dials out), or again.
  void blockDialsTo(int i) {
    for (const char* c : {"add table inet qfin", "add chain inet qfin in { type filter hook input priority 0; }",
                          "add rule inet qfin in tcp dport 27930 drop"}) {
      ASSERT_EQ(Sh("ip netns exec " + lan->hosts[size_t(i)] + " nft '" + std::string(c) + "'"), 0) << c;
    }
  }
  // Device i stops and starts again over the same data directory, locked.
  void restart(int i) {
    const std::string name(1, char('a' + i));
    EXPECT_TRUE(d[size_t(i)]->StopInTime());
    d[size_t(i)] = homes->Start(i, name, name + "2");
    ASSERT_TRUE(Has(d[size_t(i)]->Cmd("home " + homes->Data(name)), "screen=5 "));
    if (i == 0) A = d[0].get();
    if (i == 1) B = d[1].get();
  }
  // Takes device i off the segment, or puts it back.
  bool setLink(int i, bool up) { return lan->SetLink(i, up); }

  std::unique_ptr<DeviceHomes> homes;
  Lan* lan = nullptr;  // homes' lan
  const std::string pw = "correct horse battery staple";
  std::vector<std::unique_ptr<Device>> d;
  Device *A = nullptr, *B = nullptr, *C = nullptr;
  std::string id;
};

class MergeDevices : public LoginOnDevices {
 protected:
  void SetUp() override { start(2); }
};

// Apart, A sets the password and B later adds a note; reconnected, both show both changes.
TEST_F(MergeDevices, ApartThenReconnectedKeepsBothChanges) {
  ASSERT_TRUE(setLink(0, false));
  EXPECT_TRUE(Has(A->Cmd("edit " + id + " pass=new-pw"), "flash=Saved."));
  std::this_thread::sleep_for(20ms);  // B's change is the later one
  EXPECT_TRUE(Has(B->Cmd("edit " + id + " notes=family-plan"), "flash=Saved."));
  ASSERT_TRUE(setLink(0, true));
  const std::string want = "login Netflix|alice|new-pw||family-plan";
  auto got = settle(want);
  EXPECT_EQ(got[0], want) << A->Log();
  EXPECT_EQ(got[1], want) << B->Log();

  // The merges both devices made are one login: nothing more is written, and a later save on
  // either device supersedes them.
  A->Cmd("drain 6");
  EXPECT_EQ(A->Cmd("show " + id), want);
  EXPECT_EQ(B->Cmd("show " + id), want);
  EXPECT_TRUE(Has(B->Cmd("edit " + id + " title=Netflix-family"), "flash=Saved."));
  EXPECT_EQ(B->Cmd("heads quillfort.entry." + id), "heads 1");
  std::string r = A->Until("heads quillfort.entry." + id, [](const std::string& s) { return s == "heads 1"; }, 60s);
  EXPECT_EQ(r, "heads 1");
  EXPECT_EQ(A->Until("show " + id, [](const std::string& s) { return Has(s, "Netflix-family"); }, 60s),
            "login Netflix-family|alice|new-pw||family-plan");
}

// Both save at the same moment while connected: A a note, B a new title; both end with both.
TEST_F(MergeDevices, BothSaveAtOnceKeepsBothChanges) {
  saveAtOnce("notes=pin-1234", "title=Netflix-home");
  const std::string want = "login Netflix-home|alice|old-pw||pin-1234";
  auto got = settle(want);
  EXPECT_EQ(got[0], want) << A->Log();
  EXPECT_EQ(got[1], want) << B->Log();
}

// B cannot dial A's sync port (a firewall); A reaches B. A has the login open and types a new
// title while B changes the password; B's version is announced to A while its bytes cannot come
// (B's copy is held away). A's Save waits, pass after pass, saying so; once the bytes come, it goes
// over B's change, and nothing is lost.
TEST_F(MergeDevices, SaveWaitsWhileTheOtherVersionIsAnnouncedButNotHere) {
  for (const char* c : {"add table inet qf", "add chain inet qf in { type filter hook input priority 0; }",
                        "add rule inet qf in ip saddr 192.168.77.2 tcp dport 27930 drop"}) {
    ASSERT_EQ(Sh("ip netns exec " + lan->a + " nft '" + std::string(c) + "'"), 0) << c;
  }
  EXPECT_TRUE(Has(A->Cmd("type " + id + " title=Netflix-A"), "screen=7 "));
  // B is off the segment while it changes the login and holds its copy away, or a pass of A's in
  // between could take the bytes.
  ASSERT_TRUE(ChangeApartAndHold(*lan, 1, *B, id, "pass=b-pw"));
  // A fetches B's records; the bytes cannot come.
  std::string r = A->Until("sync", [](const std::string& s) { return Has(s, "err=Sync: fetching "); }, 60s);
  EXPECT_TRUE(Has(r, "err=Sync: fetching ")) << r << "\n" << A->Log();

  r = A->Cmd("resave");
  EXPECT_TRUE(Has(r, "screen=7 ") &&
              Has(r, "err=This login was just changed on another device and is still arriving. Save again in a moment."))
      << r;
  // Passes come and go without the bytes: Save still waits, and says why.
  for (int i = 0; i < 2; ++i) {
    A->Cmd("sync");
    r = A->Cmd("resave");
    EXPECT_TRUE(Has(r, "screen=7 ") && Has(r, "err=This login was changed on another device and that change has "
                                              "still not reached this one"))
        << r;
  }
  EXPECT_EQ(A->Cmd("heads quillfort.entry." + id), "heads 1");

  // The bytes come: the held form goes over B's change.
  EXPECT_EQ(B->Cmd("unhide"), "unhide 1");
  r = A->Until("resave", [](const std::string& s) { return Has(s, "flash=Saved."); }, 90s);
  EXPECT_TRUE(Has(r, "flash=Saved. This login had changed on ")) << r << "\n" << A->Log();
  EXPECT_EQ(A->Cmd("show " + id), "login Netflix-A|alice|b-pw||");
  // B fetches the bytes of A's version by dialling A: the firewall goes.
  ASSERT_EQ(Sh("ip netns exec " + lan->a + " nft delete table inet qf"), 0);
  const std::string want = "login Netflix-A|alice|b-pw||";
  auto got = settle(want);
  EXPECT_EQ(got[0], want) << A->Log();
  EXPECT_EQ(got[1], want) << B->Log();
}

// Nobody can dial B (B only dials out). B's new version of the login reaches A by the connection B
// opens. While its bytes cannot come (B's copy is held away), A shows the version it holds, also
// after a lock and a restart, and the version arrives once B can hand it over.
TEST_F(MergeDevices, AVersionOfADeviceThatOnlyDialsOutReachesTheOthers) {
  blockDialsTo(1);
  EXPECT_TRUE(Has(B->Cmd("edit " + id + " pass=b-pw"), "flash=Saved."));
  std::string r = A->Until("show " + id, [](const std::string& s) { return s == "login Netflix|alice|b-pw||"; }, 90s);
  EXPECT_EQ(r, "login Netflix|alice|b-pw||") << A->Log() << "\n" << B->Log();

  // B changes it again while apart, and its copy is held away before B can hand it over.
  ASSERT_TRUE(ChangeApartAndHold(*lan, 1, *B, id, "pass=b-pw2"));
  r = A->Until("arriving " + id, [](const std::string& s) { return s == "arriving 1 1"; }, 90s);
  ASSERT_EQ(r, "arriving 1 1") << A->Log();
  EXPECT_TRUE(Has(A->Cmd("lock"), "screen=5 "));
  EXPECT_TRUE(Has(A->Cmd("unlock " + pw), "screen=6 "));
  EXPECT_EQ(A->Cmd("show " + id), "login Netflix|alice|b-pw||") << "listed after a lock";
  restart(0);
  EXPECT_TRUE(Has(A->Cmd("unlock " + pw), "screen=6 "));
  EXPECT_EQ(A->Cmd("show " + id), "login Netflix|alice|b-pw||") << "listed after a restart";
  EXPECT_FALSE(RowID(A->Cmd("list"), "Netflix").empty());

  EXPECT_EQ(B->Cmd("unhide"), "unhide 1");
  r = A->Until("show " + id, [](const std::string& s) { return s == "login Netflix|alice|b-pw2||"; }, 90s);
  EXPECT_EQ(r, "login Netflix|alice|b-pw2||") << A->Log() << "\n" << B->Log();
}

// B's new version reached A as a record only, then A removed B: that version can never arrive. A
// says so once, goes on with the version it holds (no Save waits for it), and keeps the login
// listed after a restart.
TEST_F(MergeDevices, AVersionOnlyARemovedDeviceHeldDoesNotHoldTheLoginBack) {
  ASSERT_TRUE(ChangeApartAndHold(*lan, 1, *B, id, "pass=b-pw"));
  std::string r = A->Until("arriving " + id, [](const std::string& s) { return s == "arriving 1 1"; }, 90s);
  ASSERT_EQ(r, "arriving 1 1") << A->Log();
  const std::string bid = B->Cmd("id").substr(3);
  EXPECT_TRUE(Has(A->Cmd("remove " + bid), "screen=")) << bid;
  const std::string told = "The last change of “Netflix” made on dev-b could not be fetched before dev-b was removed";
  r = A->Until("state", [&](const std::string& s) { return Has(s, told); }, 60s);
  EXPECT_TRUE(Has(r, "notes=" + told)) << r << "\n" << A->Log();
  EXPECT_EQ(A->Cmd("arriving " + id), "arriving 0 0");
  // The note stands until it is closed, whatever is confirmed meanwhile.
  r = A->Cmd("sync");
  EXPECT_TRUE(Has(r, "notes=" + told)) << "kept until closed: " << r;
  EXPECT_FALSE(Has(A->Cmd("close-notes"), "could not be fetched"));
  r = A->Cmd("sync");
  EXPECT_FALSE(Has(r, "could not be fetched")) << "told once: " << r;
  // Nor after a restart, before the login is saved again.
  restart(0);
  r = A->Cmd("unlock " + pw);
  EXPECT_TRUE(Has(r, "screen=6 ") && !Has(r, "could not be fetched")) << r;
  r = A->Cmd("drain 6");
  EXPECT_FALSE(Has(r, "could not be fetched")) << "told once, also across a restart: " << r;
  r = A->Cmd("edit " + id + " notes=carried-on");
  EXPECT_TRUE(Has(r, "flash=Saved.") && Has(r, "err= ")) << r;
  EXPECT_EQ(A->Cmd("show " + id), "login Netflix|alice|old-pw||carried-on");
  // After a restart: listed, and not told again (A carried on over it).
  restart(0);
  r = A->Cmd("unlock " + pw);
  EXPECT_TRUE(Has(r, "screen=6 ") && !Has(r, "could not be fetched")) << r;
  EXPECT_EQ(A->Cmd("show " + id), "login Netflix|alice|old-pw||carried-on");
  r = A->Cmd("drain 6");
  EXPECT_FALSE(Has(r, "could not be fetched")) << r;
}

// A delete on A and a change on B made apart, in either order: the login stays on both with B's
// change, and A says why; A never keeps "Deleted" beside the listed login, B never hears of it.
TEST_F(MergeDevices, ADeleteAndAChangeMadeApartKeepTheLogin) {
  struct Round {
    bool deleteFirst;
    std::string notes;
  } rounds[] = {{true, "changed-later"}, {false, "changed-earlier"}};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.notes);
    ASSERT_TRUE(setLink(0, false));
    std::string ra, rb;
    if (round.deleteFirst) {
      ra = A->Cmd("delete " + id);
      std::this_thread::sleep_for(20ms);
      rb = B->Cmd("edit " + id + " notes=" + round.notes);
    } else {
      rb = B->Cmd("edit " + id + " notes=" + round.notes);
      std::this_thread::sleep_for(20ms);
      ra = A->Cmd("delete " + id);
    }
    EXPECT_TRUE(Has(ra, "flash=Deleted, here and on your other devices.")) << ra;
    EXPECT_TRUE(Has(rb, "flash=Saved.")) << rb;
    ASSERT_TRUE(setLink(0, true));
    const std::string want = "login Netflix|alice|old-pw||" + round.notes;
    auto got = settle(want);
    EXPECT_EQ(got[0], want) << A->Log();
    EXPECT_EQ(got[1], want) << B->Log();
    EXPECT_FALSE(RowID(A->Cmd("list"), "Netflix").empty());
    const std::string a = A->Cmd("state"), b = B->Cmd("state");
    EXPECT_TRUE(Has(a, "notes=Kept “Netflix”: it was changed on dev-b while it was being deleted here.")) << a;
    EXPECT_FALSE(Has(a, "Deleted")) << a;
    EXPECT_TRUE(Has(b, "flash=Saved.")) << b;
  }
}

class SlowClockDevices : public LoginOnDevices {
 protected:
  void SetUp() override { start(2, 0, 3600); }
};

// A's clock is an hour slow. Apart, B sets the password, then A sets it later in real time: B's
// stamp is the later one and B's value stays on both; A is told which field lost and to whom,
// without the password in the clear, and that B's clock is an hour ahead of its own. A's next
// change, made after seeing B's, replaces it (whatever the clocks say), and stays.
TEST_F(SlowClockDevices, AFieldChangedOnBothSaysWhichValueWasKept) {
  ASSERT_TRUE(setLink(0, false));
  EXPECT_TRUE(Has(B->Cmd("edit " + id + " pass=b-pw"), "flash=Saved."));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Has(A->Cmd("edit " + id + " pass=a-pw"), "flash=Saved."));
  ASSERT_TRUE(setLink(0, true));
  auto got = settle("login Netflix|alice|b-pw||");
  EXPECT_EQ(got[0], "login Netflix|alice|b-pw||") << A->Log();
  EXPECT_EQ(got[1], "login Netflix|alice|b-pw||") << B->Log();
  const std::string a = A->Cmd("state"), b = B->Cmd("state");
  EXPECT_TRUE(Has(a, "notes=Your change to the password of “Netflix” was not kept: the one made on dev-b replaced it."))
      << a;
  EXPECT_TRUE(Has(a, "The clock of dev-b is about 1 hour ahead of this device's, so its changes count as later than "
                     "they are: check the date and time on both."))
      << a;
  EXPECT_FALSE(Has(a, "b-pw") || Has(a, "a-pw")) << a;
  EXPECT_FALSE(Has(b, "not kept")) << b;

  EXPECT_TRUE(Has(A->Cmd("edit " + id + " notes=after"), "flash=Saved."));
  got = settle("login Netflix|alice|b-pw||after");
  EXPECT_EQ(got[0], "login Netflix|alice|b-pw||after") << A->Log();
  EXPECT_EQ(got[1], "login Netflix|alice|b-pw||after") << B->Log();
}

// Three devices, one setup for both cases (pairing three devices is the slow part).
class ThreeDevices : public LoginOnDevices {
 protected:
  void SetUp() override { start(3); }
  // The number of current versions of the login on device i.
  std::string heads(int i) { return d[size_t(i)]->Cmd("heads quillfort.entry." + id); }
};

TEST_F(ThreeDevices, ApartThenReconnectedAndMergingAtOnceConverge) {
  // (a) All three apart. A changes the password and the user name first, C the title and the user
  // name later, B adds a note last. A and B meet first and merge; then C comes back with the later
  // user name, which their merge (stamped after B's note) must not hide. B and C reach each other
  // through A: each was paired by A's link.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(setLink(i, false));
  EXPECT_TRUE(Has(A->Cmd("edit " + id + " pass=a-pw user=ann"), "flash=Saved."));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Has(C->Cmd("edit " + id + " title=Netflix-C user=carol"), "flash=Saved."));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Has(B->Cmd("edit " + id + " notes=b-note"), "flash=Saved."));
  ASSERT_TRUE(setLink(0, true));
  ASSERT_TRUE(setLink(1, true));
  const std::string met = "login Netflix|ann|a-pw||b-note";
  EXPECT_EQ(A->Until("show " + id, [&](const std::string& s) { return s == met; }, 90s), met) << A->Log();
  EXPECT_EQ(B->Until("show " + id, [&](const std::string& s) { return s == met; }, 90s), met) << B->Log();
  ASSERT_TRUE(setLink(2, true));
  std::string want = "login Netflix-C|carol|a-pw||b-note";
  auto got = settle(want);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want) << d[i]->Log();
  if (HasFailure()) return;  // what follows waits on every device in vain

  // (b) Connected, A and B save another field at the same moment: each merges the other's change,
  // and so may C. Every device shows the same login, and it stays so pass after pass: no device
  // writes again over the others' merges.
  saveAtOnce("url=a.example", "pass=b-pw");
  want = "login Netflix-C|carol|b-pw|a.example|b-note";
  got = settle(want);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want) << d[i]->Log();
  if (HasFailure()) return;
  // Once every device holds the same versions, nothing more is written, pass after pass.
  std::vector<std::string> settled;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    settled = {heads(0), heads(1), heads(2)};
    if (settled[0] == settled[1] && settled[1] == settled[2]) break;
    A->Cmd("drain 1");
  }
  EXPECT_TRUE(settled[0] == settled[1] && settled[1] == settled[2]) << settled[0] << settled[1] << settled[2];
  for (int round = 0; round < 2; ++round) {
    A->Cmd("drain 6");  // a pass or more on every device
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(d[size_t(i)]->Cmd("show " + id), want) << i;
      EXPECT_EQ(heads(i), settled[size_t(i)]) << "device " << i << " wrote again over the merges";
    }
  }
  // A later save on C supersedes every merge, on all three.
  EXPECT_TRUE(Has(C->Cmd("edit " + id + " title=Netflix-family"), "flash=Saved."));
  EXPECT_EQ(heads(2), "heads 1");
  want = "login Netflix-family|carol|b-pw|a.example|b-note";
  got = settle(want);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want) << d[i]->Log();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(d[size_t(i)]->Until("heads quillfort.entry." + id, [](const std::string& s) { return s == "heads 1"; }, 60s),
              "heads 1");
  }
}

class FastClockDevices : public LoginOnDevices {
 protected:
  void SetUp() override { start(2, 1, -86400); }
};

// B's clock is a day ahead. B's change reaches A, which says so. B's clock is set right (B starts
// again without the lead). Apart, B changes the notes, then A later: A's change stays on both
// though B's name is the greater one, and B is told that A's change replaced its own.
TEST_F(FastClockDevices, ChangesMadeApartAfterAFastClocksChangeKeepTheirOrder) {
  EXPECT_TRUE(Has(B->Cmd("edit " + id + " pass=b-pw"), "flash=Saved."));
  auto got = settle("login Netflix|alice|b-pw||");
  EXPECT_EQ(got[0], "login Netflix|alice|b-pw||") << A->Log();
  const std::string told =
      "The clock of dev-b is about 1 day ahead of this device's, so its changes count as later than they are: check "
      "the date and time on both.";
  std::string r = A->Until("state", [&](const std::string& s) { return Has(s, told); }, 60s);
  EXPECT_TRUE(Has(r, told)) << r;

  restart(1);
  r = B->Cmd("unlock " + pw);
  ASSERT_TRUE(Has(r, "screen=6 ")) << r;
  EXPECT_FALSE(Has(r, "The clock of")) << "B is told of its own clock: " << r;
  ASSERT_TRUE(setLink(0, false));
  EXPECT_TRUE(Has(B->Cmd("edit " + id + " notes=b-note"), "flash=Saved."));
  std::this_thread::sleep_for(20ms);  // A's change is the later one
  EXPECT_TRUE(Has(A->Cmd("edit " + id + " notes=a-note"), "flash=Saved."));
  ASSERT_TRUE(setLink(0, true));
  const std::string want = "login Netflix|alice|b-pw||a-note";
  got = settle(want);
  EXPECT_EQ(got[0], want) << A->Log();
  EXPECT_EQ(got[1], want) << B->Log();
  r = B->Until("state", [](const std::string& s) { return Has(s, "was not kept"); }, 30s);
  EXPECT_TRUE(Has(r, "Your change to the notes of “Netflix” was not kept: the one made on dev-a replaced it."))
      << r;
}

}  // namespace
