// A device on a full disk: what it tells the user, in the user's words, when it cannot start, pair,
// invite, make a vault or change the master password for want of room, and that it opens once there
// is room, having lost nothing. Each device's home is a small file system of this test's own (a
// size-limited tmpfs in a mount namespace of its own, seen only by this process and its children).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/files.h"
#include "devices.h"

using namespace qftest;
using namespace std::chrono_literals;

namespace {

// What no answer to the user may show: file paths and the store's own error words.
void ExpectUserWords(const std::string& said, const std::string& root) {
  EXPECT_TRUE(Has(said, "disk is full")) << said;
  EXPECT_TRUE(Has(said, "ree some space")) << said;
  for (const std::string& raw : {root, std::string("SQLITE"), std::string("No space left"),
                                 std::string("disk I/O error"), std::string(".tmp")}) {
    EXPECT_FALSE(Has(said, raw)) << "raw words (" << raw << ") shown: " << said;
  }
}

// A tmpfs of 8 MiB over the home named name, and a file that fills it on demand.
struct SmallDisk {
  std::string home, fill;
  explicit SmallDisk(const std::string& h) : home(h), fill(h + "/fill") {}
  ~SmallDisk() { (void)::umount2(home.c_str(), MNT_DETACH); }
  ::testing::AssertionResult Mount() {
    if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
      return ::testing::AssertionFailure() << "mount: " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
  }
  // Written until the file system has no room left.
  ::testing::AssertionResult Fill() {
    int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return ::testing::AssertionFailure() << "open: " << std::strerror(errno);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int e = errno;
    ::close(fd);
    if (e != ENOSPC) return ::testing::AssertionFailure() << "filling stopped with " << std::strerror(e);
    return ::testing::AssertionSuccess();
  }
  bool Free() { return ::unlink(fill.c_str()) == 0; }
};

// The mounts below stay in this process's own namespace (and the devices', made from it).
::testing::AssertionResult OwnMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return ::testing::AssertionFailure() << "unshare: " << std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return ::testing::AssertionFailure() << "mount: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

const std::string pw = "correct horse battery staple";

// The password of the row titled title in a device's "rows" answer.
std::string RowPassword(const std::string& rows, const std::string& title) {
  const std::string key = "|" + title + "=";
  const std::string all = "|" + rows.substr(rows.find(' ') + 1);
  const size_t at = all.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return all.substr(from, all.find('@', from) - from);
}

}  // namespace

// A device closed while its disk filled up: starting says the disk is full and what to do, in the
// user's words; Try again says the same while there is no room and opens the vault as soon as
// there is, with everything it held. What else needs room says so in the same words.
TEST(FullDisk, ADeviceClosedOnAFullDiskSaysSoAndOpensOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of the test's own needs root";
  ASSERT_TRUE(OwnMounts());
  DeviceHomes homes(2, "qf-fulldisk");
  if (!homes.ok) GTEST_SKIP() << homes.why;
  const std::string homeA = homes.Home("a");
  ASSERT_FALSE(homeA.empty());
  SmallDisk disk(homeA);
  ASSERT_TRUE(disk.Mount());
  ASSERT_FALSE(homes.Home("a/c").empty());

  auto A = homes.Start(0, "a");
  EXPECT_TRUE(Has(A->Cmd("home " + homes.Data("a")), "screen=1 "));
  ASSERT_TRUE(Has(A->Cmd("create " + pw), "screen=6 "));
  EXPECT_TRUE(Has(A->Cmd("save Bank alice pw-one"), "flash=Saved."));

  // Full while open: what needs room says so, and names no file.
  ASSERT_TRUE(disk.Fill());
  std::string r = A->Cmd("invite 192.168.77.1");
  EXPECT_EQ(r.rfind("error ", 0), 0u) << r;
  ExpectUserWords(r, homes.root);
  r = A->Cmd("change-pw a-much-newer-password " + pw);
  EXPECT_TRUE(Has(r, "screen=10 ")) << r;
  ExpectUserWords(r, homes.root);
  EXPECT_TRUE(A->StopInTime());

  // A vault made on a full disk.
  {
    auto C = homes.Start(1, "a/c", "c");
    r = C->Cmd("home " + homes.Data("a/c"));
    if (Has(r, "screen=1 ")) r = C->Cmd("create " + pw);
    EXPECT_FALSE(Has(r, "screen=6 ")) << r;
    ExpectUserWords(r, homes.root);
    EXPECT_TRUE(C->StopInTime());
  }

  // Started again on the full disk: the failure screen says why, and Try again says the same.
  A = homes.Start(0, "a", "a2");
  r = A->Cmd("home " + homes.Data("a"));
  ASSERT_TRUE(Has(r, "screen=11 ")) << r << "\n" << A->Log();
  ExpectUserWords(r, homes.root);
  r = A->Cmd("failure");
  EXPECT_FALSE(Has(r, "another copy of QuillFort")) << r;
  EXPECT_TRUE(Has(r, "nothing in it is lost")) << r;
  r = A->Cmd("retry");
  EXPECT_TRUE(Has(r, "screen=11 ")) << r;
  ExpectUserWords(r, homes.root);

  // Room again: Try again opens the vault, with what it held.
  ASSERT_TRUE(disk.Free());
  r = A->Cmd("retry");
  ASSERT_TRUE(Has(r, "screen=5 ")) << r << "\n" << A->Log();
  ASSERT_TRUE(Has(A->Cmd("unlock " + pw), "screen=6 ")) << "the old password still opens it";
  EXPECT_EQ(RowPassword(A->Cmd("list"), "Bank"), "pw-one");
  EXPECT_TRUE(Has(A->Cmd("save Local carol pw-local"), "flash=Saved."));
  EXPECT_TRUE(A->StopInTime());
}

// A device whose disk is full pairs by a link: it says the disk is full in the user's words, and
// pairs once there is room.
TEST(FullDisk, PairingOntoAFullDiskSaysSoAndPairsOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of the test's own needs root";
  ASSERT_TRUE(OwnMounts());
  DeviceHomes homes(2, "qf-fulljoin");
  if (!homes.ok) GTEST_SKIP() << homes.why;
  const std::string homeB = homes.Home("b");
  ASSERT_FALSE(homeB.empty());
  SmallDisk disk(homeB);
  ASSERT_TRUE(disk.Mount());

  auto A = homes.Start(0, "a");
  auto B = homes.Start(1, "b");
  EXPECT_TRUE(Has(A->Cmd("home " + homes.Data("a")), "screen=1 "));
  ASSERT_TRUE(Has(A->Cmd("create " + pw), "screen=6 "));
  EXPECT_TRUE(Has(A->Cmd("save Bank alice pw-one"), "flash=Saved."));
  EXPECT_TRUE(Has(B->Cmd("home " + homes.Data("b")), "screen=1 "));
  std::string link = A->Cmd("invite " + Lan::Addr(0));
  ASSERT_EQ(link.rfind("link vexil://", 0), 0u) << link;

  ASSERT_TRUE(disk.Fill());
  std::string r = B->Cmd("join " + link.substr(5));
  EXPECT_TRUE(Has(r, "screen=3 ")) << "back on the pairing screen: " << r << "\n" << B->Log();
  ExpectUserWords(r, homes.root);

  ASSERT_TRUE(disk.Free());
  r = B->Cmd("join " + link.substr(5));
  ASSERT_TRUE(Has(r, "screen=5 ")) << r << "\n" << B->Log();
  ASSERT_TRUE(Has(B->Cmd("unlock " + pw), "screen=6 "));
  r = B->Until("list", [](const std::string& s) { return !RowID(s, "Bank").empty(); }, 60s);
  EXPECT_EQ(RowPassword(r, "Bank"), "pw-one") << r;
  EXPECT_TRUE(B->StopInTime());
  EXPECT_TRUE(A->StopInTime());
}
