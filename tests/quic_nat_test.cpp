// Two nodes, each behind its own address-translating router, with two STUN servers outside: STUN
// discovery through the routers, hole punching after introductions, convergence over QUIC through
// both routers, reaching a node by punching when TCP cannot get in, and what fails behind
// symmetric routers. Each node is the test-only node program in a namespace of its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "repo/testutil_test.h"
#include "stun/coturn_test.h"
#include "tests/natlab.h"

namespace {

using namespace std::chrono_literals;

std::string Field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}

class QuicNat : public ::testing::Test {
 protected:
  void Start(bool symmetric) {
    lab = std::make_unique<qftest::NatLab>(symmetric);
    if (!lab->ok) GTEST_SKIP() << lab->why;
    const std::vector<std::string> in = {"ip", "netns", "exec", lab->out};
    ASSERT_EQ(s1.Start(qftest::NatLab::kStunHost, in), "");
    ASSERT_EQ(s2.Start(qftest::NatLab::kStunHost, in), "");
    const std::vector<std::string> env = {"VEXIL_SYNC_TIMEOUT=3"};
    a = std::make_unique<qftest::NsProc>(
        lab->ha, std::vector<std::string>{QF_NAT_NODE, dir.Sub("a"), "a", "27100", "27101", s1.Addr(), s2.Addr()},
        env, dir.Sub("a") + ".log");
    b = std::make_unique<qftest::NsProc>(
        lab->hb, std::vector<std::string>{QF_NAT_NODE, dir.Sub("b"), "b", "27200", "27201", s1.Addr(), s2.Addr()},
        env, dir.Sub("b") + ".log");
    infoA = a->Cmd("info");
    infoB = b->Cmd("info");
    idA = infoA.substr(0, 64);
    idB = infoB.substr(0, 64);
    ASSERT_EQ(idA.size(), 64u) << infoA;
    ASSERT_EQ(idB.size(), 64u) << infoB;
    ASSERT_EQ(a->Cmd("know " + idB), "ok");
    ASSERT_EQ(b->Cmd("know " + idA), "ok");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const char* n : {"a", "b"}) {
        std::cerr << "---- " << n << "\n" << base::ReadFile(dir.Sub(n) + ".log").value_or("") << "\n";
      }
    }
    if (a) a->Cmd("stop");
    if (b) b->Cmd("stop");
    a.reset();
    b.reset();
    s1.Stop();
    s2.Stop();
    lab.reset();
  }
  vexil::repo::testing::TempDir dir;
  std::unique_ptr<qftest::NatLab> lab;
  vexil::stun::testing::Coturn s1, s2;
  std::unique_ptr<qftest::NsProc> a, b;
  std::string infoA, infoB, idA, idB;
};

TEST_F(QuicNat, ConeRoutersPunchAndSyncOverQUIC) {
  Start(false);
  if (IsSkipped()) return;
  // Both nodes learn and announce their public mapping: the router's address and the same port.
  EXPECT_EQ(Field(infoA, "agreed"), "1") << infoA;
  EXPECT_EQ(Field(infoA, "announced"), fmt::format("{}:27101", qftest::NatLab::kRouterA)) << infoA;
  EXPECT_EQ(Field(infoB, "announced"), fmt::format("{}:27201", qftest::NatLab::kRouterB)) << infoB;
  const std::string pubA = Field(infoA, "announced"), pubB = Field(infoB, "announced");
  const std::string tcpA = fmt::format("{}:27100", qftest::NatLab::kRouterA);

  // Introductions, as a rendezvous would send them: each node punches toward the other at once.
  a->Send(fmt::format("introduce {} 77 {}", idB, pubB));
  b->Send(fmt::format("introduce {} 77 {}", idA, pubA));
  EXPECT_EQ(a->Line(), "connect 1");
  EXPECT_EQ(b->Line(), "connect 1");
  std::string learnedA, learnedB;
  for (int i = 0; i < 100; ++i) {
    learnedA = a->Cmd("introduced " + idB);
    learnedB = b->Cmd("introduced " + idA);
    if (learnedA != "-" && learnedB != "-") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(learnedA, pubB);
  EXPECT_EQ(learnedB, pubA);

  // Convergence over QUIC through both routers (TCP to A cannot get in). B starts empty, so the
  // first round brings A's snapshot. (B's own "connect" went over TCP on loopback: tcp=1.)
  ASSERT_EQ(a->Cmd("append from-a"), "ok");
  ASSERT_EQ(b->Cmd(fmt::format("remember {} {} {}", tcpA, idA, pubA)), "ok");
  std::string conv = b->Cmd(fmt::format("converge {} 27100", qftest::NatLab::kRouterA));
  EXPECT_EQ(Field(conv, "converged"), "1") << conv;
  ASSERT_EQ(a->Cmd("append second"), "ok");
  conv = b->Cmd(fmt::format("converge {} 27100", qftest::NatLab::kRouterA));
  EXPECT_EQ(Field(conv, "converged"), "1") << conv;
  EXPECT_EQ(Field(conv, "received"), "1") << conv;
  EXPECT_EQ(b->Cmd("ops"), "1");
  const std::string afterQuic = b->Cmd("counts");
  EXPECT_EQ(Field(afterQuic, "tcp"), "1") << afterQuic;
  const int quicWins = std::stoi(Field(afterQuic, "quic"));
  EXPECT_GE(quicWins, 2);

  // A has no QUIC candidate for B (it never synced with B). Its dial to B, whose TCP cannot get
  // in, reaches B by punching while B punches toward A after another introduction; the punched
  // connection counts as a QUIC win.
  const std::string tcpB = fmt::format("{}:27200", qftest::NatLab::kRouterB);
  ASSERT_EQ(b->Cmd("append from-b"), "ok");
  ASSERT_EQ(a->Cmd(fmt::format("remember {} {}", tcpB, idB)), "ok");
  const std::string before = a->Cmd("counts");
  b->Send(fmt::format("introduce {} 78 {}", idA, pubA));
  EXPECT_EQ(b->Line(), "connect 1");
  conv = a->Cmd(fmt::format("converge {} 27200", qftest::NatLab::kRouterB));
  EXPECT_EQ(Field(conv, "converged"), "1") << conv;
  EXPECT_EQ(Field(conv, "received"), "1") << conv;
  EXPECT_GE(std::stoi(Field(conv, "ms").empty() ? "0" : Field(conv, "ms")), 2500) << conv;  // TCP gave up first
  const std::string afterPunch = a->Cmd("counts");
  EXPECT_EQ(Field(afterPunch, "tcp"), Field(before, "tcp")) << afterPunch;
  EXPECT_GT(std::stoi(Field(afterPunch, "quic")), std::stoi(Field(before, "quic"))) << afterPunch;
  // The next sync finds B without another punch (B's hello named its QUIC address).
  ASSERT_EQ(b->Cmd("append more-b"), "ok");
  conv = a->Cmd(fmt::format("converge {} 27200", qftest::NatLab::kRouterB));
  EXPECT_EQ(Field(conv, "converged"), "1") << conv;
  EXPECT_LT(std::stoi(Field(conv, "ms").empty() ? "99999" : Field(conv, "ms")), 2500) << conv;
  std::string failures = a->Cmd("failures");
  EXPECT_EQ(failures.find("punch|"), std::string::npos) << failures;
}

TEST_F(QuicNat, SymmetricRoutersDefeatPunching) {
  Start(true);
  if (IsSkipped()) return;
  // Two servers see two mappings: nothing is announced.
  EXPECT_EQ(Field(infoA, "agreed"), "0") << infoA;
  EXPECT_EQ(Field(infoA, "answered"), "2") << infoA;
  EXPECT_NE(Field(infoA, "seen").find(','), std::string::npos) << infoA;
  EXPECT_EQ(Field(infoA, "announced"), "-:0") << infoA;
  const std::string routerA = fmt::format("{}:27101", qftest::NatLab::kRouterA);
  const std::string routerB = fmt::format("{}:27201", qftest::NatLab::kRouterB);

  a->Send(fmt::format("introduce {} 5 {}", idB, routerB));
  b->Send(fmt::format("introduce {} 5 {}", idA, routerA));
  EXPECT_EQ(a->Line(), "connect 1");
  EXPECT_EQ(b->Line(), "connect 1");
  std::this_thread::sleep_for(9s);  // the whole punch window
  EXPECT_EQ(a->Cmd("introduced " + idB), "-");
  EXPECT_EQ(b->Cmd("introduced " + idA), "-");
  auto logA = base::ReadFile(dir.Sub("a") + ".log").value_or("");
  EXPECT_NE(logA.find("punch to [" + routerB + "] failed: no probe came back from any of 1 candidate(s) in 8s"),
            std::string::npos)
      << logA;

  // A dial whose TCP cannot get in tries a punch, which has nowhere to go, and returns TCP's error.
  const std::string tcpA = fmt::format("{}:27100", qftest::NatLab::kRouterA);
  ASSERT_EQ(b->Cmd(fmt::format("remember {} {}", tcpA, idA)), "ok");
  std::string conv = b->Cmd(fmt::format("converge {} 27100", qftest::NatLab::kRouterA));
  EXPECT_EQ(conv.rfind("error ", 0), 0u) << conv;
  std::string failures = b->Cmd("failures");
  EXPECT_NE(failures.find("punch|" + tcpA + "|1|no address to punch to"), std::string::npos) << failures;
  EXPECT_EQ(b->Cmd("counts"), "quic=0 tcp=1");  // only its own "connect" on loopback
}

}  // namespace
