// Joining by link when the inviting node cannot be dialled: inviter and joiner each behind its own
// address-translating router, each a running node with a QUIC endpoint and STUN (the test-only
// node program in a namespace of its own). Behind cone routers the join fails its first round,
// hands out one reply code, the inviter accepts it and punches, and the join goes on over QUIC.
// Behind symmetric routers it stops at once; a link without a UDP mapping cannot be punched to.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>

#include "base/files.h"
#include "repo/testutil_test.h"
#include "stun/coturn_test.h"
#include "tests/natlab.h"

namespace {

using qftest::NatLab;

class JoinPunch : public ::testing::Test {
 protected:
  void Start(bool symmetric) {
    lab = std::make_unique<NatLab>(symmetric);
    if (!lab->ok) GTEST_SKIP() << lab->why;
    const std::vector<std::string> in = {"ip", "netns", "exec", lab->out};
    ASSERT_EQ(s1.Start(NatLab::kStunHost, in), "");
    ASSERT_EQ(s2.Start(NatLab::kStunHost, in), "");
    auto node = [&](const std::string& ns, const std::string& name, const std::string& port) {
      return std::make_unique<qftest::NsProc>(
          ns,
          std::vector<std::string>{QF_REVERSE_NODE, dir.Sub(name), name, port, "600000", "120000", s1.Addr(), s2.Addr()},
          std::vector<std::string>{"VEXIL_SYNC_TIMEOUT=5"}, dir.Sub(name + ".log"));
    };
    inviter = node(lab->ha, "inviter", "27500");
    joiner = node(lab->hb, "joiner", "27600");
    ASSERT_EQ(inviter->Cmd("start circle"), "ok");
    ASSERT_EQ(joiner->Cmd("start circle"), "ok");
    udpInviter = inviter->Cmd("nat");
    udpJoiner = joiner->Cmd("nat");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const char* n : {"inviter", "joiner"}) {
        std::cerr << "---- " << n << "\n" << base::ReadFile(dir.Sub(std::string(n) + ".log")).value_or("") << "\n";
      }
    }
    inviter.reset();
    joiner.reset();
    s1.Stop();
    s2.Stop();
    lab.reset();
  }
  std::string Log(const std::string& n) { return base::ReadFile(dir.Sub(n + ".log")).value_or(""); }

  vexil::repo::testing::TempDir dir;
  std::unique_ptr<NatLab> lab;
  vexil::stun::testing::Coturn s1, s2;
  std::unique_ptr<qftest::NsProc> inviter, joiner;
  std::string udpInviter, udpJoiner;
};

TEST_F(JoinPunch, ConeRoutersPunchAndTheJoinConvergesOverQUIC) {
  Start(false);
  if (IsSkipped()) return;
  const std::string pubInviter = fmt::format("{}:27500", NatLab::kRouterA);
  ASSERT_EQ(udpInviter, "udp=" + pubInviter);
  ASSERT_EQ(udpJoiner, fmt::format("udp={}:27600", NatLab::kRouterB));
  ASSERT_EQ(inviter->Cmd("add from-inviter 5000").size(), 64u);

  // A link without a UDP mapping: nothing to punch to.
  const std::string tcpOnly = inviter->Cmd(fmt::format("invite {}:27500", NatLab::kRouterA));
  ASSERT_EQ(tcpOnly.rfind("vexil://", 0), 0u) << tcpOnly;
  const std::string refused = joiner->Cmd("joinrunning " + tcpOnly + " 60");
  EXPECT_EQ(refused.rfind(fmt::format("error reaching {}:27500: ", NatLab::kRouterA), 0), 0u) << refused;

  const std::string link = inviter->Cmd(fmt::format("inviteudp {}:27500", NatLab::kRouterA));
  ASSERT_EQ(link.rfind("vexil://", 0), 0u) << link;
  joiner->Send("joinrunning " + link + " 90");
  const std::string reply = joiner->Line();
  ASSERT_EQ(reply.rfind("reply vexil-reply://", 0), 0u) << reply;
  EXPECT_EQ(inviter->Cmd("accept " + reply.substr(6)), "ok");
  const std::string done = joiner->Line();
  EXPECT_EQ(done.rfind("joined ", 0), 0u) << done;
  EXPECT_NE(done.find("replies=1"), std::string::npos) << done;
  EXPECT_NE(Log("joiner").find("punched through to " + pubInviter), std::string::npos);
  EXPECT_NE(Log("joiner").find("could not reach"), std::string::npos);
  EXPECT_EQ(joiner->Cmd("files"), inviter->Cmd("files"));
}

TEST_F(JoinPunch, SymmetricRoutersStopTheJoinAtOnce) {
  Start(true);
  if (IsSkipped()) return;
  EXPECT_EQ(udpJoiner, "udp=-");
  // A link that names a UDP mapping, as a reachable inviter's would.
  const std::string link = inviter->Cmd(fmt::format("inviteudp {}:27500 {}:27500", NatLab::kRouterA, NatLab::kRouterA));
  ASSERT_EQ(link.rfind("vexil://", 0), 0u) << link;
  const std::string out = joiner->Cmd("joinrunning " + link + " 90");
  EXPECT_EQ(out.rfind("error this node has no public UDP address to punch from", 0), 0u) << out;
  EXPECT_NE(out.find("replies=0"), std::string::npos) << out;
}

}  // namespace
