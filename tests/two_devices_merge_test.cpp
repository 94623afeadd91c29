// Two QuillFort devices, each a process of its own running one headless App in a network namespace
// of its own (lanA 192.168.77.1 and lanB 192.168.77.2), change one login at about the same time.
// No change is lost: each field comes from the device that changed it, both devices end with the
// same login, and a Save waits while the other device's version is announced but not here.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "base/files.h"
#include "devices.h"

namespace {

using namespace std::chrono_literals;
using qftest::Device;
using qftest::Lan;
using qftest::Sh;

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The id of the row titled title in a "rows" answer.
std::string RowID(const std::string& rows, const std::string& title) {
  std::regex re("(?:^rows |\\|)" + title + "=[^@|]*@([0-9a-f]+)");
  std::smatch m;
  return std::regex_search(rows, m, re) ? m[1].str() : "";
}

// A made the vault with one login, "Netflix"; B is paired by a link and unlocked, and holds it.
class MergeDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lan.ok) GTEST_SKIP() << lan.why;
    root = *base::MakeTempDir("qf-merge");
    const std::string homeA = root + "/a", homeB = root + "/b";
    for (const auto& h : {homeA, homeB}) ASSERT_TRUE(base::MakeDirs(h, 0700).ok());
    A = std::make_unique<Device>(lan.a, homeA, root + "/a.log", QF_DEVICE_BIN);
    B = std::make_unique<Device>(lan.b, homeB, root + "/b.log", QF_DEVICE_BIN);
    ASSERT_TRUE(Has(A->Cmd("home " + homeA + "/.config/QuillFort"), "screen=1 "));
    ASSERT_TRUE(Has(A->Cmd("create " + pw), "screen=6 "));
    ASSERT_TRUE(Has(A->Cmd("save Netflix alice old-pw"), "flash=Saved."));
    id = RowID(A->Cmd("list"), "Netflix");
    ASSERT_FALSE(id.empty());
    std::string link = A->Cmd("invite 192.168.77.1");
    ASSERT_EQ(link.rfind("link vexil://192.168.77.1:27930/", 0), 0u) << link;
    ASSERT_TRUE(Has(B->Cmd("home " + homeB + "/.config/QuillFort"), "screen=1 "));
    std::string r = B->Cmd("join " + link.substr(5));
    ASSERT_TRUE(Has(r, "screen=5 ")) << r << "\n" << B->Log();
    ASSERT_TRUE(Has(B->Cmd("unlock " + pw), "screen=6 "));
    r = B->Until("show " + id, [](const std::string& s) { return s == "login Netflix|alice|old-pw||"; }, 60s);
    ASSERT_EQ(r, "login Netflix|alice|old-pw||") << B->Log();
  }
  void TearDown() override {
    if (B) {
      EXPECT_LT(B->Stop(), 12000);
    }
    if (A) {
      EXPECT_LT(A->Stop(), 12000);
    }
    if (!root.empty()) (void)base::RemoveAll(root);
  }
  // Both devices show want for the login (within a generous hang guard); their answers.
  std::pair<std::string, std::string> settle(const std::string& want) {
    auto is = [&](const std::string& s) { return s == want; };
    std::string a = A->Until("show " + id, is, 90s);
    std::string b = B->Until("show " + id, is, 90s);
    return {a, b};
  }

  Lan lan;
  std::string root;
  const std::string pw = "correct horse battery staple";
  std::unique_ptr<Device> A, B;
  std::string id;
};

// Apart, A sets the password and B later adds a note; reconnected, both show both changes.
TEST_F(MergeDevices, ApartThenReconnectedKeepsBothChanges) {
  ASSERT_EQ(Sh("ip -n " + lan.a + " link set lanA down"), 0);
  EXPECT_TRUE(Has(A->Cmd("edit " + id + " pass=new-pw"), "flash=Saved."));
  std::this_thread::sleep_for(20ms);  // B's change is the later one
  EXPECT_TRUE(Has(B->Cmd("edit " + id + " notes=family-plan"), "flash=Saved."));
  ASSERT_EQ(Sh("ip -n " + lan.a + " link set lanA up"), 0);
  const std::string want = "login Netflix|alice|new-pw||family-plan";
  auto [a, b] = settle(want);
  EXPECT_EQ(a, want) << A->Log();
  EXPECT_EQ(b, want) << B->Log();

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
  std::string ra, rb;
  std::thread t([&] { ra = A->Cmd("edit " + id + " notes=pin-1234"); });
  rb = B->Cmd("edit " + id + " title=Netflix-home");
  t.join();
  EXPECT_TRUE(Has(ra, "flash=Saved.")) << ra;
  EXPECT_TRUE(Has(rb, "flash=Saved.")) << rb;
  const std::string want = "login Netflix-home|alice|old-pw||pin-1234";
  auto [a, b] = settle(want);
  EXPECT_EQ(a, want) << A->Log();
  EXPECT_EQ(b, want) << B->Log();
}

// B cannot dial A's sync port (a firewall); A reaches B. A has the login open and types a new
// title while B changes the password; B's version is announced to A while its bytes cannot come
// (B's copy is held away). A's Save waits, pass after pass, saying so; once the bytes come, it goes
// over B's change, and nothing is lost.
TEST_F(MergeDevices, SaveWaitsWhileTheOtherVersionIsAnnouncedButNotHere) {
  for (const char* c : {"add table inet qf", "add chain inet qf in { type filter hook input priority 0; }",
                        "add rule inet qf in ip saddr 192.168.77.2 tcp dport 27930 drop"}) {
    ASSERT_EQ(Sh("ip netns exec " + lan.a + " nft '" + std::string(c) + "'"), 0) << c;
  }
  EXPECT_TRUE(Has(A->Cmd("type " + id + " title=Netflix-A"), "screen=7 "));
  EXPECT_TRUE(Has(B->Cmd("edit " + id + " pass=b-pw"), "flash=Saved."));
  EXPECT_EQ(B->Cmd("hide " + id), "hide 1");
  std::string r = A->Cmd("sync");  // A fetches B's records; the bytes cannot come
  EXPECT_TRUE(Has(r, "err=Sync: fetching ")) << r;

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
  ASSERT_EQ(Sh("ip netns exec " + lan.a + " nft delete table inet qf"), 0);
  const std::string want = "login Netflix-A|alice|b-pw||";
  auto [a, b] = settle(want);
  EXPECT_EQ(a, want) << A->Log();
  EXPECT_EQ(b, want) << B->Log();
}

}  // namespace
