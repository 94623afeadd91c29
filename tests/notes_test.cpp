// What QuillFort devices tell the user once, seen from the devices' side: a note stands until the
// user closes it, and the change a removed device took with it is told where it was lost and only
// there. Each device is a process of its own running one headless App in a network namespace of
// its own (lanA 192.168.77.1, lanB …, on one bridge).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/files.h"
#include "devices.h"

using namespace qftest;
using namespace std::chrono_literals;

namespace {

const std::string pw = "correct horse battery staple";

// d pairs with A by a link and opens the vault.
::testing::AssertionResult Pair(Device& A, Device& d) {
  const std::string link = A.Cmd("invite " + Lan::Addr(0));
  if (link.rfind("link vexil://", 0) != 0) return ::testing::AssertionFailure() << link;
  std::string r = d.Cmd("join " + link.substr(5));
  if (!Has(r, "screen=5 ")) return ::testing::AssertionFailure() << r << "\n" << d.Log();
  r = d.Cmd("unlock " + pw);
  if (!Has(r, "screen=6 ")) return ::testing::AssertionFailure() << r;
  return ::testing::AssertionSuccess();
}

}  // namespace

// B changes a login while C is off the network; only the change's record reaches A before A
// removes B, and B is gone for good. A and C, which held the login before the removal, are told
// that the change was lost, and the note stands through later confirmations until it is closed; C,
// back on the network, shows no engine error over it. D, paired after the removal, lost nothing
// and is told nothing.
TEST(Notes, AChangeARemovedDeviceTookIsToldWhereItWasLostAndStaysUntilClosed) {
  DeviceHomes homes(4, "qf-notes");
  if (!homes.ok) GTEST_SKIP() << homes.why;
  auto setLink = [&](int i, bool up) {
    return Sh("ip -n " + homes.lan->hosts[size_t(i)] + " link set " + Lan::Iface(i) + (up ? " up" : " down")) == 0;
  };
  std::unique_ptr<Device> dev[4];
  for (int i = 0; i < 3; ++i) {
    const std::string name(1, char('a' + i));
    dev[i] = homes.Start(i, name);
    ASSERT_TRUE(Has(dev[i]->Cmd("home " + homes.Data(name)), "screen=1 "));
    ASSERT_EQ(dev[i]->Cmd("name dev-" + name), "name dev-" + name);
  }
  Device &A = *dev[0], &B = *dev[1], &C = *dev[2];
  ASSERT_TRUE(Has(A.Cmd("create " + pw), "screen=6 "));
  ASSERT_TRUE(Has(A.Cmd("save Netflix alice old-pw"), "flash=Saved."));
  const std::string id = RowID(A.Cmd("list"), "Netflix");
  ASSERT_FALSE(id.empty());
  const std::string held = "login Netflix|alice|old-pw||";
  for (Device* d : {&B, &C}) {
    ASSERT_TRUE(Pair(A, *d));
    ASSERT_EQ(d->Until("show " + id, [&](const std::string& s) { return s == held; }, 60s), held) << d->Log();
  }

  // C goes off the network; B changes the login apart, and its copy is held away before B can
  // hand it over: only the record reaches A.
  ASSERT_TRUE(setLink(2, false));
  ASSERT_TRUE(setLink(1, false));
  EXPECT_TRUE(Has(B.Cmd("edit " + id + " pass=b-pw"), "flash=Saved."));
  EXPECT_EQ(B.Cmd("hide " + id), "hide 1");
  ASSERT_TRUE(setLink(1, true));
  std::string r = A.Until("arriving " + id, [](const std::string& s) { return s == "arriving 1 1"; }, 90s);
  ASSERT_EQ(r, "arriving 1 1") << A.Log();
  const std::string bid = B.Cmd("id").substr(3);
  EXPECT_TRUE(Has(A.Cmd("remove " + bid), "screen=")) << bid;
  EXPECT_TRUE(B.StopInTime());

  const std::string told = "The last change of “Netflix” made on dev-b could not be fetched before dev-b was removed";
  r = A.Until("state", [&](const std::string& s) { return Has(s, told); }, 60s);
  EXPECT_TRUE(Has(r, "notes=" + told)) << r << "\n" << A.Log();
  // Later confirmations do not take its place.
  r = A.Cmd("save Spotify bob pw-two");
  EXPECT_TRUE(Has(r, "flash=Saved.") && Has(r, "notes=" + told)) << r;
  r = A.Cmd("sync");
  EXPECT_TRUE(Has(r, "notes=" + told)) << r;
  r = A.Cmd("close-notes");
  EXPECT_FALSE(Has(r, "could not be fetched")) << r;
  r = A.Cmd("drain 6");
  EXPECT_FALSE(Has(r, "could not be fetched")) << "told once: " << r;

  // C back on the network: told of the lost change, with no engine words about the fetch.
  ASSERT_TRUE(setLink(2, true));
  const auto until = std::chrono::steady_clock::now() + 90s;
  do {
    r = C.Cmd("sync");
    EXPECT_FALSE(Has(r, "fetching") || Has(r, "no known node") || Has(r, "joining the library")) << r;
  } while (!Has(r, told) && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(Has(r, "notes=" + told)) << r << "\n" << C.Log();
  EXPECT_EQ(C.Cmd("show " + id), held);

  // D, paired after the removal, holds the login as the others do and lost nothing.
  dev[3] = homes.Start(3, "d");
  Device& D = *dev[3];
  ASSERT_TRUE(Has(D.Cmd("home " + homes.Data("d")), "screen=1 "));
  ASSERT_EQ(D.Cmd("name dev-d"), "name dev-d");
  ASSERT_TRUE(Pair(A, D));
  EXPECT_EQ(D.Until("show " + id, [&](const std::string& s) { return s == held; }, 60s), held) << D.Log();
  r = D.Cmd("sync");
  r = D.Cmd("drain 6");
  EXPECT_FALSE(Has(r, "could not be fetched")) << r;
  EXPECT_FALSE(Has(r, "err=Sync")) << r;

  for (Device* d : {&D, &C, &A}) EXPECT_TRUE(d->StopInTime());
}
