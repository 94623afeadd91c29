// A pairing offer crowded by strangers, each process in a network namespace of its own: a new
// device's offer, a sender behind an address-translating router, a stranger behind the same router
// (so it connects from the sender's own address, as on a shared NAT), and a stranger on a segment
// of its own holding many addresses. While a stranger holds every connection the offer lets it
// have, and opens them again as soon as the offer closes them, the sender's link is taken within
// 10 s at least 9 times in 10, each time on a fresh offer.
//
// QF_PAIRING_CROWD_ROUNDS sets the rounds per stranger (10 by default); a long run measures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/nsproc.h"

namespace {

using namespace std::chrono_literals;
using qftest::NsProc;

// The offer's side: 10.77.1.1 (towards the router) and 10.77.2.1 (the many-address stranger's
// segment). The router's outside address 10.77.1.2 is what the offer sees of the sender and of
// the stranger behind it.
constexpr const char* kOffer = "10.77.1.1";
constexpr const char* kOfferMany = "10.77.2.1";
constexpr int kPort = 27931;

struct CrowdLab {
  std::string offer, router, sender, behind, many;  // namespaces
  bool ok = false;
  std::string why;
  std::string pid = std::to_string(::getpid());

  CrowdLab() {
    offer = "qfpco" + pid;
    router = "qfpcr" + pid;
    sender = "qfpcs" + pid;
    behind = "qfpca" + pid;
    many = "qfpcb" + pid;
    why = qftest::MakeFirstNetns(offer);
    if (!why.empty()) return;
    std::vector<std::string> cmds;
    for (const std::string& n : {router, sender, behind, many}) cmds.push_back("ip netns add " + n);
    for (const std::string& n : {offer, router, sender, behind, many}) cmds.push_back("ip -n " + n + " link set lo up");
    qftest::AddVethSteps(cmds, {offer, "qfpc1" + pid, "eth0", "", {"10.77.1.1/24"}},
                         {router, "qfpc2" + pid, "wan", "", {"10.77.1.2/24"}});
    qftest::AddVethSteps(cmds, {router, "qfpc3" + pid, "lans", "", {"10.77.3.1/24"}},
                         {sender, "qfpc4" + pid, "eth0", "", {"10.77.3.2/24"}});
    qftest::AddVethSteps(cmds, {router, "qfpc5" + pid, "lana", "", {"10.77.4.1/24"}},
                         {behind, "qfpc6" + pid, "eth0", "", {"10.77.4.2/24"}});
    std::vector<std::string> manyAddrs;
    for (int i = 2; i < 18; ++i) manyAddrs.push_back("10.77.2." + std::to_string(i) + "/24");
    qftest::AddVethSteps(cmds, {offer, "qfpc7" + pid, "eth1", "", {"10.77.2.1/24"}},
                         {many, "qfpc8" + pid, "eth0", "", manyAddrs});
    cmds.push_back("ip -n " + sender + " route add default via 10.77.3.1");
    cmds.push_back("ip -n " + behind + " route add default via 10.77.4.1");
    cmds.push_back("ip netns exec " + router + " sysctl -w net.ipv4.ip_forward=1");
    cmds.push_back("printf 'table ip nat {\\n chain post {\\n type nat hook postrouting priority 100\\n"
                   " oifname \"wan\" masquerade\\n }\\n}\\n' | ip netns exec " +
                   router + " nft -f -");
    why = qftest::SetUpNetwork(cmds);
    ok = why.empty();
  }
  ~CrowdLab() {
    // A veth end is left on the host only when setting up failed half-way.
    for (int i = 1; i <= 8; i += 2) (void)qftest::Sh("ip link del qfpc" + std::to_string(i) + pid);
    for (const std::string& n : {offer, router, sender, behind, many}) (void)qftest::Sh("ip netns del " + n);
  }
};

std::string Log(const std::string& name) {
  return ::testing::TempDir() + "pairing_crowd_" + name + "_" + std::to_string(::getpid()) + ".log";
}

// The first n addresses of the many-address stranger, joined by commas.
std::string ManySources(int n) {
  std::string joined;
  for (int i = 0; i < n; ++i) joined += (i ? "," : "") + std::string("10.77.2.") + std::to_string(2 + i);
  return joined;
}

int Rounds() {
  const char* v = std::getenv("QF_PAIRING_CROWD_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 10;
}

TEST(PairingCrowd, ALinkIsTakenWhileStrangersHoldTheOffer) {
  CrowdLab lab;
  if (!lab.ok) GTEST_SKIP() << lab.why;
  NsProc offer(lab.offer, {QF_PAIRING_PEER, "offer", "0.0.0.0:" + std::to_string(kPort), kOffer}, {}, Log("offer"));
  NsProc sender(lab.sender, {QF_PAIRING_PEER, "send"}, {}, Log("sender"));

  struct Case {
    const char* name;
    std::string ns;  // the stranger's
    std::string target;  // the offer's address it reaches
    std::string sources;
    int perSource;
    bool paced;
  };
  const std::string many16 = ManySources(16), many4 = ManySources(4);
  const std::vector<Case> cases = {
      {"behind the sender's router, lengths, then nothing", lab.behind, kOffer, "10.77.4.2", 24, false},
      {"behind the sender's router, lengths, then a byte at a time", lab.behind, kOffer, "10.77.4.2", 24, true},
      {"4 addresses with 4 connections each", lab.many, kOfferMany, many4, 4, false},
      {"16 addresses with 1 connection each", lab.many, kOfferMany, many16, 1, false},
      {"16 addresses with 5 connections each", lab.many, kOfferMany, many16, 5, true},
  };
  const int rounds = Rounds();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NsProc stranger(k.ns,
                    {QF_PAIRING_PEER, "stranger", k.target, std::to_string(kPort), std::to_string(k.perSource),
                     k.paced ? "1" : "0", k.sources},
                    {}, Log("stranger"));
    ASSERT_EQ(stranger.Line(), "started");
    int taken = 0;
    std::vector<std::string> failures;
    for (int round = 0; round < rounds; ++round) {
      const std::string code = offer.Cmd("open");
      ASSERT_EQ(code.rfind("quillfort-pair:", 0), 0u) << code;
      // The stranger takes its places (and, every third round, keeps them past a frame's deadline).
      std::this_thread::sleep_for(round % 3 == 2 ? 1500ms : 300ms);
      const std::string sent = sender.Cmd("send " + code);
      if (sent.rfind("ok ", 0) == 0) {
        EXPECT_EQ(offer.Cmd("wait"), "link vexil://10.77.3.2:27930/quillfort-crowd?inv=s#node");
        if (std::stoi(sent.substr(3)) < 10000) ++taken;
      } else {
        failures.push_back(sent);
      }
    }
    const long made = std::stol(stranger.Cmd("made"));
    std::printf("%s: %d of %d taken within 10 s (the stranger made %ld connections)\n", k.name, taken, rounds, made);
    EXPECT_GE(made, static_cast<long>(std::count(k.sources.begin(), k.sources.end(), ',') + 1) * k.perSource)
        << "the stranger did not reach the offer";
    EXPECT_GE(taken * 10, rounds * 9) << "sends that failed: " << ::testing::PrintToString(failures);
  }
}

}  // namespace
