// Two QuillFort devices, each a process of its own running one headless App in a network namespace
// of its own, joined by a veth pair (lanA 192.168.77.1 and lanB 192.168.77.2). They pair by a code,
// sync logins both ways, settle a conflicting edit made while the link was down, and one removes
// the other, which is then refused from its first connection, also after a restart. A third
// device pairs by a pasted link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "devices.h"

namespace {

using namespace std::chrono_literals;
using namespace qftest;  // Device, Lan and the answer helpers

std::string RowPassword(const std::string& rows, const std::string& title) {
  std::regex re("(?:^rows |\\|)" + title + "=([^@|]*)@");
  std::smatch m;
  return std::regex_search(rows, m, re) ? m[1].str() : "";
}

TEST(TwoDevices, PairSyncConflictRemoveAndPasteALink) {
  DeviceHomes homes(2, "qf-two");
  if (!homes.ok) GTEST_SKIP() << homes.why;
  const Lan& lan = *homes.lan;
  const std::string pw = "correct horse battery staple";

  // Extra interfaces in A's namespace (veth ends, as this kernel has no dummy ones): virtual ones are
  // left out, an overlay address is listed after the default route's, a shared address once.
  for (const char* c : {
           "link add docker0 type veth peer name qfx0", "addr add 172.17.0.1/16 dev docker0",
           "link add br-1a2b type veth peer name qfx1", "addr add 172.18.0.1/16 dev br-1a2b",
           "link add utun3 type veth peer name qfx2", "addr add 100.64.0.7/10 dev utun3",
           "addr add 10.9.9.9/32 dev utun3", "addr add 10.9.9.9/32 dev qfx1",
           "link set docker0 up", "link set br-1a2b up", "link set utun3 up", "link set qfx1 up",
           "route add default dev lanA"}) {
    ASSERT_EQ(Sh("ip -n " + lan.a + " " + c), 0) << c;
  }

  auto A = homes.Start(0, "a");
  auto B = homes.Start(1, "b");
  const std::string dataA = homes.Data("a");

  // A makes its vault.
  EXPECT_TRUE(Has(A->Cmd("home " + dataA), "screen=1 "));
  EXPECT_EQ(A->Cmd("addresses"), "addresses 192.168.77.1,100.64.0.7,10.9.9.9,");
  std::string r = A->Cmd("create " + pw);
  EXPECT_TRUE(Has(r, "screen=6 ") && Has(r, "flash=Vault created. Add your first login with “New”.")) << r;
  EXPECT_TRUE(std::regex_search(A->Log(), std::regex("node [^ ]+ of library \"quillfort-[0-9a-f]{32}\" is up "
                                                     "\\(sync 27930, api off\\)")))
      << A->Log();
  EXPECT_TRUE(Has(A->Cmd("save Bank alice pw-one"), "flash=Saved."));

  // B opens an offer; A answers a code under a wrong key first.
  EXPECT_TRUE(Has(B->Cmd("home " + homes.Data("b")), "screen=1 "));
  std::string code = B->Cmd("offer");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(code, m, std::regex("code (quillfort-pair:\\?a=192\\.168\\.77\\.2&k=([A-Za-z0-9_-]{43})&p=27931)")))
      << code;
  std::string good = m[1].str(), key = m[2].str();
  std::string wrong = good;
  wrong.replace(wrong.find(key), 43, std::string(42, 'A') + (key[42] == 'E' ? "Q" : "E"));
  r = A->Cmd("send-code " + wrong);
  EXPECT_TRUE(Has(r, "err=the other device did not take the link: it may be showing a newer code; scan that one")) << r;
  EXPECT_TRUE(Has(B->Cmd("state"), "screen=3 ")) << "the offer stays open";

  r = A->Cmd("send-code " + good);
  EXPECT_TRUE(Has(r, "screen=8 ") && Has(r, "flash=Sent. Your other device took the link")) << r;
  r = B->Cmd("wait-screen 5 60");
  ASSERT_TRUE(Has(r, "screen=5 ")) << r << "\n" << B->Log();
  EXPECT_TRUE(Has(B->Log(), "paired with ")) << B->Log();
  EXPECT_TRUE(Has(B->Cmd("unlock " + pw), "screen=6 "));
  EXPECT_FALSE(RowID(B->Cmd("list"), "Bank").empty());
  r = B->Cmd("sync");
  EXPECT_TRUE(std::regex_search(r, std::regex("flash=Synced with [^ ]+ just now\\.$"))) << r;

  // Saves travel both ways at the next pass.
  EXPECT_TRUE(Has(A->Cmd("save Mail alice pw-two"), "flash=Saved."));
  r = B->Until("list", [](const std::string& s) { return !RowID(s, "Mail").empty(); }, 30s);
  EXPECT_FALSE(RowID(r, "Mail").empty()) << r;
  EXPECT_TRUE(Has(B->Cmd("save Shop bob pw-three"), "flash=Saved."));
  r = A->Until("list", [](const std::string& s) { return !RowID(s, "Shop").empty(); }, 30s);
  EXPECT_FALSE(RowID(r, "Shop").empty()) << r;

  // With the link down both edit one login; back up, both settle on the same winner.
  const std::string bank = RowID(A->Cmd("list"), "Bank");
  ASSERT_FALSE(bank.empty());
  ASSERT_EQ(Sh("ip -n " + lan.a + " link set lanA down"), 0);
  EXPECT_TRUE(Has(A->Cmd("save-id " + bank + " Bank alice from-a"), "flash=Saved."));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Has(B->Cmd("save-id " + bank + " Bank alice from-b"), "flash=Saved."));
  ASSERT_EQ(Sh("ip -n " + lan.a + " link set lanA up"), 0);
  auto settled = [](const std::string& s) { return RowPassword(s, "Bank") == "from-b"; };
  std::string ra = A->Until("list", settled, 40s), rb = B->Until("list", settled, 40s);
  EXPECT_EQ(RowPassword(ra, "Bank"), "from-b") << ra;
  EXPECT_EQ(RowPassword(rb, "Bank"), "from-b") << rb;
  EXPECT_TRUE(Has(A->Cmd("save-id " + bank + " Bank alice settled"), "flash=Saved."));
  EXPECT_EQ(A->Cmd("heads quillfort.entry." + bank), "heads 1");
  r = B->Until("heads quillfort.entry." + bank, [](const std::string& s) { return s == "heads 1"; }, 30s);
  EXPECT_EQ(r, "heads 1");

  // A removes B; B is told at its next pass and dials A no more.
  const std::string idA = A->Cmd("id").substr(3);
  const std::string idB = B->Cmd("id").substr(3);
  ASSERT_EQ(idB.size(), 64u);
  const std::string peersOfB = B->Cmd("peers");
  ASSERT_TRUE(Has(peersOfB, "=" + idA + "|")) << peersOfB;
  const std::string nameA = peersOfB.substr(6, peersOfB.find('=') - 6);
  r = A->Cmd("remove " + idB);
  EXPECT_TRUE(Has(r, "is removed. Your other devices remove it too at their next sync with this one.")) << r;
  EXPECT_EQ(A->Cmd("peers"), "peers ");
  r = B->Until("removed-self", [](const std::string& s) { return s != "removed-self none"; }, 30s);
  EXPECT_EQ(r.rfind("removed-self " + nameA + " ", 0), 0u) << r;
  EXPECT_EQ(B->Cmd("peers"), "peers ");
  // Told, it locks; its master password still opens the copy it keeps.
  EXPECT_TRUE(Has(B->Cmd("state"), "screen=5 ")) << B->Cmd("state");
  EXPECT_TRUE(Has(B->Cmd("unlock " + pw), "screen=6 "));
  // Its next pass dials nobody (a blob of the last round before the removal may still be missing).
  r = B->Cmd("sync");
  EXPECT_FALSE(Has(r, "refused")) << r;
  EXPECT_TRUE(Has(r, " flash=No other devices to sync with yet.") || Has(r, " err=Sync: fetching ")) << r;
  const std::string refused = "refused " + idB.substr(0, 8) + " from 192.168.77.2:";
  EXPECT_TRUE(std::regex_search(A->Log(), std::regex(refused + "[0-9]+: removed from this vault"))) << A->Log();
  EXPECT_TRUE(Has(B->Cmd("save Late bob pw-late"), "flash=Saved."));
  r = A->Cmd("drain 8");
  EXPECT_TRUE(RowID(A->Cmd("list"), "Late").empty());
  const std::string removedFile = dataA + "/removed-devices.json";
  EXPECT_EQ(base::ReadFile(removedFile).value_or(""), "[\"" + idB + "\"]");
  struct stat st {};
  ASSERT_EQ(::stat(removedFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restarted A refuses B from the first connection.
  EXPECT_TRUE(A->StopInTime());
  A = homes.Start(0, "a", "a2");
  EXPECT_TRUE(Has(A->Cmd("home " + dataA), "screen=5 "));
  EXPECT_TRUE(Has(A->Cmd("unlock " + pw), "screen=6 "));
  // B taught A's address again: refused from the first connection.
  EXPECT_EQ(B->Cmd("know " + nameA + " " + idA + " 192.168.77.1 27930"), "known");
  B->Cmd("sync");
  r = A->Cmd("drain 2");
  EXPECT_TRUE(Has(A->Log(), refused)) << A->Log();
  EXPECT_FALSE(Has(A->Log(), "sync 192.168.77.2")) << A->Log();
  EXPECT_TRUE(RowID(A->Cmd("list"), "Late").empty());
  EXPECT_TRUE(B->StopInTime());
  B.reset();

  // A third device in B's place pairs by a pasted link.
  auto C = homes.Start(1, "c");
  EXPECT_TRUE(Has(C->Cmd("home " + homes.Data("c")), "screen=1 "));
  EXPECT_TRUE(Join(*A, Lan::Addr(0), *C, pw));
  EXPECT_EQ(RowPassword(C->Cmd("list"), "Bank"), "settled");
  EXPECT_TRUE(C->StopInTime());
  EXPECT_TRUE(A->StopInTime());
}

// A removal ends the links issued before it: the removed device, from an empty data directory,
// pastes the link it came with and is refused as with a link past its day; a fresh link pairs. The
// removed device is told who removed it and when, and A never lists one name as both paired and
// removed.
TEST(TwoDevices, RemovalEndsTheLinkItCameWithAndTellsTheRemovedDevice) {
  DeviceHomes homes(2, "qf-two");
  if (!homes.ok) GTEST_SKIP() << homes.why;
  const std::string pw = "correct horse battery staple";
  auto A = homes.Start(0, "a");
  auto B = homes.Start(1, "b");
  EXPECT_TRUE(Has(A->Cmd("home " + homes.Data("a")), "screen=1 "));
  ASSERT_TRUE(Has(A->Cmd("create " + pw), "screen=6 "));
  EXPECT_TRUE(Has(B->Cmd("home " + homes.Data("b")), "screen=1 "));
  std::string link;
  ASSERT_TRUE(Join(*A, Lan::Addr(0), *B, pw, &link));
  std::string r;
  const std::string idA = A->Cmd("id").substr(3), idB = B->Cmd("id").substr(3);
  const std::string peersOfB = B->Cmd("peers");
  ASSERT_TRUE(Has(peersOfB, "=" + idA + "|")) << peersOfB;
  const std::string nameA = peersOfB.substr(6, peersOfB.find('=') - 6);
  EXPECT_EQ(B->Cmd("removed-self"), "removed-self none");

  r = A->Cmd("remove " + idB);
  ASSERT_TRUE(Has(r, "is removed.")) << r;
  const std::string nameB = r.substr(r.find("flash=") + 6, r.find(" is removed.") - r.find("flash=") - 6);
  // B: told within a pass or two, with who and when, and nothing more is dialled.
  r = B->Until("removed-self", [](const std::string& s) { return s != "removed-self none"; }, 30s);
  EXPECT_EQ(r.rfind("removed-self " + nameA + " ", 0), 0u) << r << "\n" << B->Log();
  EXPECT_EQ(B->Cmd("peers"), "peers ");
  EXPECT_TRUE(Has(B->Log(), nameA + " refused this device: it was removed from the vault")) << B->Log();
  ASSERT_TRUE(B->StopInTime());
  B.reset();
  // Restarted, it still knows, and its locked screen says so rather than that nothing is paired.
  B = homes.Start(1, "b", "b2");
  EXPECT_TRUE(Has(B->Cmd("home " + homes.Data("b")), "screen=5 "));
  r = B->Cmd("sync-line");
  EXPECT_TRUE(Has(r, " · removed from the vault on " + nameA + ", ") &&
              Has(r, ": edits made here since then stay on this device"))
      << r;
  EXPECT_TRUE(Has(B->Cmd("unlock " + pw), "screen=6 "));
  EXPECT_EQ(B->Cmd("removed-self").rfind("removed-self " + nameA + " ", 0), 0u);
  ASSERT_TRUE(B->StopInTime());
  B.reset();

  // From an empty directory, the link it came with: refused as a link past its day.
  auto C = homes.Start(1, "c");
  EXPECT_TRUE(Has(C->Cmd("home " + homes.Data("c")), "screen=1 "));
  r = C->Cmd("join " + link);
  EXPECT_TRUE(Has(r, "screen=3 ") && Has(r, "err=the other device at 192.168.77.1:27930 did not take this link: it "
                                           "has run out (a link lasts a day, and removing a device ends the links "
                                           "made before), or it was changed on the way: make a new link on your "
                                           "other device, and use that one"))
      << r << "\n" << C->Log();
  r = A->Cmd("peers");
  EXPECT_FALSE(Has(r, nameB + "=")) << "A lists the removed device's name as paired again: " << r;
  // A fresh link pairs.
  std::string fresh = A->Cmd("invite 192.168.77.1");
  ASSERT_EQ(fresh.rfind("link vexil://", 0), 0u) << fresh;
  EXPECT_NE(fresh.substr(5), link);
  r = C->Cmd("join " + fresh.substr(5));
  EXPECT_TRUE(Has(r, "screen=5 ")) << r << "\n" << C->Log();
  EXPECT_TRUE(C->StopInTime());
  EXPECT_TRUE(A->StopInTime());
}

// A device whose disk fills up while its paired device keeps saving: it stays up, says on screen
// that the disk is full and what is not being saved, loses nothing it held, starts again while the
// disk is still full, and takes the changes it missed once there is room. The device's home is a
// small file system of this test's own (a size-limited tmpfs in a mount namespace of its own, so
// nothing of it is seen outside this process and its children).
TEST(TwoDevices, AFullDiskStopsWhatCannotBeWrittenAndGoesOnOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of the test's own needs root";
  // The mounts below stay in this process's own namespace (and the devices', made from it).
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr), 0) << std::strerror(errno);
  DeviceHomes homes(2, "qf-full");
  if (!homes.ok) GTEST_SKIP() << homes.why;
  const std::string homeB = homes.Home("b");
  ASSERT_FALSE(homeB.empty());
  ASSERT_EQ(::mount("tmpfs", homeB.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
  // Unmounted before the homes' folder goes (and after the devices end).
  struct Unmount {
    std::string b;
    ~Unmount() { (void)::umount2(b.c_str(), MNT_DETACH); }
  } unmount{homeB};
  const std::string pw = "correct horse battery staple";
  const std::string fill = homeB + "/fill";
  auto fillDisk = [&] {
    // Written until the file system has no room left.
    int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  };

  auto A = homes.Start(0, "a");
  auto B = homes.Start(1, "b");
  EXPECT_TRUE(Has(A->Cmd("home " + homes.Data("a")), "screen=1 "));
  ASSERT_TRUE(Has(A->Cmd("create " + pw), "screen=6 "));
  EXPECT_TRUE(Has(A->Cmd("save Bank alice pw-one"), "flash=Saved."));
  EXPECT_TRUE(Has(B->Cmd("home " + homes.Data("b")), "screen=1 "));
  ASSERT_TRUE(Join(*A, Lan::Addr(0), *B, pw));
  std::string r = B->Until("list", [](const std::string& s) { return !RowID(s, "Bank").empty(); }, 60s);
  ASSERT_FALSE(RowID(r, "Bank").empty()) << r;
  EXPECT_EQ(B->Cmd("disk"), "disk room");

  // B's disk fills up; A goes on saving.
  fillDisk();
  EXPECT_TRUE(Has(A->Cmd("bulk 30"), "rows 31"));
  const std::string fullNote =
      "disk This device's disk is full. Changes from your other devices are not saved here until there is room; "
      "everything already saved here is kept. Make room on the disk and they arrive at the next sync.";
  r = B->Until("disk", [&](const std::string& s) { return s == fullNote || s == "<gone>"; }, 90s);
  ASSERT_EQ(r, fullNote) << B->Log();
  EXPECT_TRUE(Has(B->Cmd("lastsync"), "this device's disk is full")) << B->Log();
  r = B->Cmd("list");
  EXPECT_EQ(RowPassword(r, "Bank"), "pw-one") << "what was saved stays: " << r;
  r = B->Cmd("save Local carol pw-local");
  EXPECT_TRUE(Has(r, "err=This device's disk is full: “Local” was not saved.")) << r;

  // Stopped while the disk is full, in time and with no loop of the node left behind; started again
  // while the disk is still full, it opens, and says so again after a pass.
  ASSERT_TRUE(B->StopInTime());
  B.reset();
  B = homes.Start(1, "b", "b2");
  r = B->Cmd("home " + homes.Data("b"));
  ASSERT_TRUE(Has(r, "screen=5 ")) << r << "\n" << B->Log();
  ASSERT_TRUE(Has(B->Cmd("unlock " + pw), "screen=6 ")) << B->Log();
  r = B->Until("disk", [&](const std::string& s) { return s == fullNote || s == "<gone>"; }, 90s);
  ASSERT_EQ(r, fullNote) << B->Log();
  EXPECT_EQ(RowPassword(B->Cmd("list"), "Bank"), "pw-one");

  // Room again: what it missed arrives, and the note goes.
  ASSERT_EQ(::unlink(fill.c_str()), 0);
  r = B->Until("list", [](const std::string& s) { return !RowID(s, "login-29").empty(); }, 90s);
  EXPECT_FALSE(RowID(r, "login-29").empty()) << r << "\n" << B->Log();
  EXPECT_EQ(RowPassword(r, "Bank"), "pw-one");
  r = B->Until("disk", [](const std::string& s) { return s == "disk room"; }, 60s);
  EXPECT_EQ(r, "disk room");
  EXPECT_TRUE(Has(B->Cmd("save Local carol pw-local"), "flash=Saved."));
  EXPECT_TRUE(B->StopInTime());
  EXPECT_TRUE(A->StopInTime());
}

// A lone device whose copy of a login was damaged: the list names the login when an older version
// held here, or the list itself before the damage was found, tells its title, rather than counting
// "1 item(s)"; a login listed in its earlier version (its older password) is said to be so.
TEST(TwoDevices, ALoneDevicesDamagedLoginIsNamed) {
  DeviceHomes homes(2, "qf-lone");
  if (!homes.ok) GTEST_SKIP() << homes.why;
  const std::string pw = "correct horse battery staple";
  auto A = homes.Start(0, "a");
  EXPECT_TRUE(Has(A->Cmd("home " + homes.Data("a")), "screen=1 "));
  ASSERT_TRUE(Has(A->Cmd("create " + pw), "screen=6 "));
  EXPECT_TRUE(Has(A->Cmd("save Shop alice pw-one"), "flash=Saved."));
  EXPECT_TRUE(Has(A->Cmd("save Fresh bob pw-fresh"), "flash=Saved."));
  const std::string shop = RowID(A->Cmd("list"), "Shop"), fresh = RowID(A->Cmd("list"), "Fresh");
  ASSERT_FALSE(shop.empty());
  EXPECT_TRUE(Has(A->Cmd("save-id " + shop + " Shop alice pw-two"), "flash=Saved."));
  EXPECT_EQ(A->Cmd("unread"), "unread ");
  // Only one version of Fresh: its title is known from the list alone.
  EXPECT_EQ(A->Cmd("damage " + shop), "damaged 1");
  EXPECT_EQ(A->Cmd("damage " + fresh), "damaged 1");
  const std::string both =
      "unread “Fresh” is shown as read before the copy here was found damaged and removed, until QuillFort locks: "
      "copy what you need now. “Shop” shows its earlier version: the newest copy here was damaged and removed. No "
      "paired device can send it again.";
  std::string r = A->Until("unread", [&](const std::string& s) { return s == both; }, 60s);
  EXPECT_EQ(r, both) << A->Log();
  EXPECT_EQ(RowPassword(A->Cmd("list"), "Shop"), "pw-one");
  // After a lock what was read before is gone (nothing is kept while locked): Fresh is counted.
  A->Cmd("lock");
  ASSERT_TRUE(Has(A->Cmd("unlock " + pw), "screen=6 "));
  const std::string locked =
      "unread 1 item(s) here could not be read: a damaged copy was removed. “Shop” shows its earlier version: the "
      "newest copy here was damaged and removed. No paired device can send it again.";
  r = A->Until("unread", [&](const std::string& s) { return s == locked; }, 60s);
  EXPECT_EQ(r, locked);
  EXPECT_TRUE(A->StopInTime());
}

// A stranger on the network (a third address) holds every connection the offer lets it read, each
// begun with a frame's length and then silent, and opens one again as soon as it is closed. A code
// answered from A still reaches B, which pairs.
TEST(TwoDevices, AStrangerHoldingTheOfferDoesNotKeepTheCodeOut) {
  DeviceHomes homes(3, "qf-two");
  if (!homes.ok) GTEST_SKIP() << homes.why;
  const std::string pw = "correct horse battery staple";
  auto A = homes.Start(0, "a");
  auto B = homes.Start(1, "b");
  EXPECT_TRUE(Has(A->Cmd("home " + homes.Data("a")), "screen=1 "));
  EXPECT_TRUE(Has(A->Cmd("create " + pw), "screen=6 "));
  EXPECT_TRUE(Has(B->Cmd("home " + homes.Data("b")), "screen=1 "));
  std::string code = B->Cmd("offer");
  ASSERT_EQ(code.rfind("code quillfort-pair:", 0), 0u) << code;
  // The stranger: 20 connections, each reopened 20 ms after the offer closes it; says "ready".
  const char* stranger = R"PY(
import socket, sys, threading, time
def hold():
    while True:
        try:
            s = socket.create_connection((sys.argv[1], int(sys.argv[2])), 3)
            s.sendall(b'\x00\x00\x20\x00')
            s.settimeout(None)
            while s.recv(4096):
                pass
        except OSError:
            pass
        time.sleep(0.02)
for _ in range(20):
    threading.Thread(target=hold, daemon=True).start()
print('ready', flush=True)
time.sleep(3600)
)PY";
  NsProc s(homes.lan->hosts[2], {"/usr/bin/python3", "-c", stranger, Lan::Addr(1), "27931"}, {},
           homes.root + "/stranger.log");
  ASSERT_EQ(s.Line(), "ready");
  std::this_thread::sleep_for(2s);  // past a frame's deadline: the stranger's connections were taken again
  std::string r = A->Cmd("send-code " + code.substr(5));
  EXPECT_TRUE(Has(r, "flash=Sent. Your other device took the link")) << r;
  r = B->Cmd("wait-screen 5 60");
  EXPECT_TRUE(Has(r, "screen=5 ")) << r << "\n" << B->Log();
  EXPECT_TRUE(B->StopInTime());
  EXPECT_TRUE(A->StopInTime());
}

}  // namespace
