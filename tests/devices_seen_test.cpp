// Every device that joined the vault is seen, and can be removed, from every device. Three (then
// four) QuillFort devices, each a process of its own running one headless App in a network
// namespace of its own on one bridge: workpc makes the vault, tablet pairs by workpc's link, and
// spare2 pairs by tablet's link. workpc lists spare2 as paired through tablet and removes it; the
// removal reaches tablet, which then refuses spare2. The link spare2 came with pairs no other
// device, and the Devices list keeps its order whoever was heard from last.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "devices.h"

namespace {

using namespace std::chrono_literals;
using namespace qftest;  // Device, Lan and the answer helpers

// The device rows of a "devices" answer, in order: "<name>=<id> · <line>" each.
std::vector<std::string> Rows(const std::string& answer) {
  std::vector<std::string> out;
  if (answer.rfind("devices ", 0) != 0) return out;
  std::string rest = answer.substr(8);
  for (size_t at = 0; at < rest.size();) {
    size_t bar = rest.find('|', at);
    if (bar == std::string::npos) bar = rest.size();
    out.push_back(rest.substr(at, bar - at));
    at = bar + 1;
  }
  return out;
}

// The row of the device with that id ("" when not listed).
std::string RowOf(const std::string& answer, const std::string& id) {
  for (const std::string& r : Rows(answer)) {
    if (Has(r, "=" + id + " · ")) return r;
  }
  return "";
}

TEST(DevicesSeen, ADevicePairedThroughAnotherIsListedAndRemovedEverywhere) {
  DeviceHomes homes(4, "qf-seen");
  if (!homes.ok) GTEST_SKIP() << homes.why;
  const std::string pw = "correct horse battery staple";
  auto A = homes.Start(0, "a");
  auto B = homes.Start(1, "b");
  auto C = homes.Start(2, "c");
  const std::vector<std::pair<Device*, std::string>> named = {{A.get(), "a"}, {B.get(), "b"}, {C.get(), "c"}};
  const char* names[] = {"workpc", "tablet", "spare2"};
  for (size_t i = 0; i < named.size(); ++i) {
    ASSERT_TRUE(Has(named[i].first->Cmd("home " + homes.Data(named[i].second)), "screen=1 "));
    ASSERT_EQ(named[i].first->Cmd(std::string("name ") + names[i]), std::string("name ") + names[i]);
  }
  ASSERT_TRUE(Has(A->Cmd("create " + pw), "screen=6 "));

  // tablet pairs by workpc's link, spare2 by tablet's.
  std::string link = A->Cmd("invite " + Lan::Addr(0));
  ASSERT_EQ(link.rfind("link vexil://", 0), 0u) << link;
  std::string r = B->Cmd("join " + link.substr(5));
  ASSERT_TRUE(Has(r, "screen=5 ")) << r << "\n" << B->Log();
  ASSERT_TRUE(Has(B->Cmd("unlock " + pw), "screen=6 "));
  const std::string linkB = B->Cmd("invite " + Lan::Addr(1));
  ASSERT_EQ(linkB.rfind("link vexil://" + Lan::Addr(1) + ":27930/", 0), 0u) << linkB;
  r = C->Cmd("join " + linkB.substr(5));
  ASSERT_TRUE(Has(r, "screen=5 ")) << r << "\n" << C->Log();
  ASSERT_TRUE(Has(C->Cmd("unlock " + pw), "screen=6 "));
  const std::string idA = A->Cmd("id").substr(3), idC = C->Cmd("id").substr(3);
  ASSERT_EQ(idC.size(), 64u);

  // workpc, which never met spare2, lists it as paired through tablet, with when it was last
  // heard of; workpc syncs with nobody but tablet.
  r = A->Until("devices", [&](const std::string& s) { return !RowOf(s, idC).empty(); }, 60s);
  const std::string rowC = RowOf(r, idC);
  EXPECT_TRUE(std::regex_match(rowC, std::regex("spare2=" + idC + " · paired through tablet · last heard of "
                                                "[^·]+ \\([^)]+\\) · tap to remove")))
      << r;
  EXPECT_FALSE(Has(A->Cmd("peers"), idC)) << "workpc does not sync with spare2 itself";
  // Its list stays in one order (by name) pass after pass, whoever was heard from last.
  const std::vector<std::string> order = {"spare2", "tablet"};
  for (int look = 0; look < 3; ++look) {
    r = A->Cmd("sync");
    std::vector<std::string> got;
    for (const std::string& row : Rows(A->Cmd("devices"))) got.push_back(row.substr(0, row.find('=')));
    EXPECT_EQ(got, order) << "look " << look;
  }

  // A stranger holding tablet's used link is turned away, and listed nowhere.
  auto D = homes.Start(3, "d");
  ASSERT_TRUE(Has(D->Cmd("home " + homes.Data("d")), "screen=1 "));
  r = D->Cmd("join " + linkB.substr(5));
  EXPECT_TRUE(Has(r, "screen=3 ") && Has(r, "err=the other device at " + Lan::Addr(1) +
                                               ":27930 did not take this link: another device has paired with it "
                                               "already (a link pairs one device): make a new link on your other "
                                               "device, and use that one"))
      << r << "\n" << D->Log();
  EXPECT_TRUE(D->StopInTime());
  D.reset();
  r = B->Cmd("devices");
  EXPECT_EQ(Rows(r).size(), 2u) << "tablet lists workpc and spare2 only: " << r;

  // workpc removes spare2. tablet learns of it at its next sync with workpc and refuses spare2,
  // which is told who removed it.
  r = A->Cmd("remove " + idC);
  EXPECT_TRUE(Has(r, "flash=spare2 is removed.")) << r;
  EXPECT_TRUE(RowOf(A->Cmd("devices"), idC).empty());
  r = C->Until("removed-self", [](const std::string& s) { return s != "removed-self none"; }, 60s);
  EXPECT_EQ(r.rfind("removed-self workpc ", 0), 0u) << r << "\n" << C->Log();
  // tablet refuses it (spare2 dials tablet pass after pass until it is refused), and lists it no
  // more.
  const std::regex refused("refused " + idC.substr(0, 8) + " from " + Lan::Addr(2) + ":[0-9]+: removed from this vault");
  B->Until("id", [&](const std::string&) { return std::regex_search(B->Log(), refused); }, 60s);
  EXPECT_TRUE(std::regex_search(B->Log(), refused)) << B->Log();
  EXPECT_TRUE(RowOf(B->Cmd("devices"), idC).empty()) << "tablet no longer lists spare2";
  EXPECT_TRUE(Has(RowOf(B->Cmd("devices"), idA), "workpc=")) << "tablet still lists workpc";

  EXPECT_TRUE(C->StopInTime());
  EXPECT_TRUE(B->StopInTime());
  EXPECT_TRUE(A->StopInTime());
}

}  // namespace
