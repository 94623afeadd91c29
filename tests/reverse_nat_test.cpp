// Reverse channels through an address-translating router, with the real host program and the
// test-only node program, each node in a network namespace of its own: a hub outside, a leaf in a
// home behind a router that lets no connection in.
//
// HostProgram: `brelmont ui` in an empty directory makes a library named after it, `brelmont
// invite` prints a link, `brelmont join` in the home uses it and keeps syncing; the hub finds it
// cannot dial the leaf back and the leaf opens a reverse channel; both stop with exit 0.
//
// ReverseChannel: the leaf's file reaches the hub by the leaf's own rounds, the hub lists the
// leaf's blobs over the channel and its fleet fetch takes the blob over it, a push from the leaf
// is streamed inline, a distributed query of the hub runs its partial on the leaf over the
// channel, and once a port forward lets the hub in, the channel is dropped: here while the leaf's
// share of a query is under way on it, which the hub then runs again by direct dial.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <iostream>
#include <thread>

#include "base/files.h"
#include "repo/testutil_test.h"
#include "stun/coturn_test.h"
#include "tests/natlab.h"

namespace {

using namespace std::chrono_literals;
using qftest::NatLab;

std::string Slurp(const std::string& p) { return base::ReadFile(p).value_or(""); }

template <typename F>
bool Eventually(F f, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return f();
}

// Runs a command line in a namespace and directory; its standard output, or "" on failure.
std::string RunIn(const std::string& ns, const std::string& cwd, const std::string& cmd, int* status = nullptr) {
  std::string full = fmt::format("cd '{}' && ip netns exec {} {} 2>>'{}/stderr.txt'", cwd, ns, cmd, cwd);
  FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int st = p != nullptr ? ::pclose(p) : -1;
  if (status != nullptr) *status = st;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A process of the host program in a namespace and directory, its output in a log file.
struct HostProc {
  pid_t pid = -1;
  std::string log;
  HostProc(const std::string& ns, const std::string& cwd, std::vector<std::string> args) {
    log = cwd + ".log";
    pid = ::fork();
    if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<std::string> all = {"ip", "netns", "exec", ns, QF_BRELMONT_BIN};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> a;
      for (auto& s : all) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp("ip", a.data());
      ::_exit(127);
    }
  }
  // Sends SIGTERM and waits; the exit status, or -1.
  int Stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int st = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    pid = -1;
    return -1;
  }
  ~HostProc() { (void)Stop(); }
  std::string Log() const { return Slurp(log); }
};

class ReverseNat : public ::testing::Test {
 protected:
  void SetUp() override {
    lab = std::make_unique<NatLab>(false);
    if (!lab->ok) GTEST_SKIP() << lab->why;
    const std::vector<std::string> in = {"ip", "netns", "exec", lab->out};
    ASSERT_EQ(s1.Start(NatLab::kStunHost, in), "");
  }
  void TearDown() override {
    hubNode.reset();
    leafNode.reset();
    s1.Stop();
    lab.reset();
  }
  vexil::repo::testing::TempDir dir;
  std::unique_ptr<NatLab> lab;
  vexil::stun::testing::Coturn s1;
  std::unique_ptr<qftest::NsProc> hubNode, leafNode;
};

TEST_F(ReverseNat, HostProgramJoinsSyncsAndKeepsAReverseChannel) {
  const std::string hubDir = dir.Sub("circle"), leafDir = dir.Sub("joiner");
  ASSERT_TRUE(base::MakeDirs(hubDir, 0755).ok());
  ASSERT_TRUE(base::MakeDirs(leafDir, 0755).ok());
  HostProc hub(lab->out, hubDir, {"ui", "--port", "27300", "--stun", s1.Addr()});
  ASSERT_TRUE(Eventually([&] { return Slurp(hubDir + "/.vexil/node-state.json").find("\"port\":27300") != std::string::npos; },
                         30s))
      << hub.Log();
  EXPECT_NE(hub.Log().find("node " ), std::string::npos);
  EXPECT_NE(hub.Log().find("of library \"circle\" is up (sync 27300"), std::string::npos) << hub.Log();

  int st = 0;
  const std::string link = RunIn(lab->out, hubDir, std::string(QF_BRELMONT_BIN) + " invite 10.99.0.1:27300", &st);
  ASSERT_EQ(st, 0) << Slurp(hubDir + "/stderr.txt");
  ASSERT_EQ(link.rfind("vexil://10.99.0.1:27300/circle?", 0), 0u) << link;

  HostProc leaf(lab->ha, leafDir, {"join", link, "--port", "27310", "--stun", s1.Addr()});
  ASSERT_TRUE(Eventually([&] { return leaf.Log().find("is up (sync 27310") != std::string::npos; }, 60s)) << leaf.Log();
  const std::string joined = leaf.Log();
  EXPECT_NE(joined.find("initialised library \"circle\" here as node"), std::string::npos) << joined;
  EXPECT_NE(joined.find("library: 0 files"), std::string::npos) << joined;

  // The leaf's loop says hello every 15 seconds; the hub cannot dial it back, says so, and the
  // leaf opens a reverse channel to it.
  EXPECT_TRUE(Eventually([&] { return hub.Log().find("reverse channel open from") != std::string::npos; }, 60s))
      << hub.Log() << "\n----\n" << leaf.Log();
  EXPECT_NE(hub.Log().find(fmt::format("at {}:27310", NatLab::kRouterA)), std::string::npos) << hub.Log();
  EXPECT_NE(hub.Log().find("it needs a reverse channel"), std::string::npos);
  EXPECT_NE(leaf.Log().find("reverse: keeping a channel to 10.99.0.1:27300 (it says it cannot dial us)"),
            std::string::npos)
      << leaf.Log();

  EXPECT_EQ(leaf.Stop(), 0) << leaf.Log();
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
  EXPECT_NE(Slurp(hubDir + "/.vexil/node-state.json").find("\"port\":0"), std::string::npos);
}

TEST_F(ReverseNat, ChannelCarriesFetchesAndPushesUntilTheHubCanDialIn) {
  const std::string stun = s1.Addr();
  hubNode = std::make_unique<qftest::NsProc>(
      lab->out, std::vector<std::string>{QF_REVERSE_NODE, dir.Sub("hub"), "hub", "27400", "1500", "3000", stun},
      std::vector<std::string>{}, dir.Sub("hub.log"));
  ASSERT_EQ(hubNode->Cmd("start lib"), "ok") << Slurp(dir.Sub("hub.log"));
  const std::string hubID = hubNode->Cmd("id");
  const std::string link = hubNode->Cmd("invite 10.99.0.1:27400");
  ASSERT_EQ(link.rfind("vexil://", 0), 0u) << link;

  // The leaf's DuckDB waits before it runs while the file "hold" exists, and marks that it does.
  const std::string hold = dir.Sub("hold"), waiting = dir.Sub("waiting"), duck = dir.Sub("duck-held");
  ASSERT_TRUE(base::WriteFile(duck, fmt::format("#!/bin/sh\nif [ -e '{0}' ]; then touch '{1}'; while [ -e '{0}' ]; do "
                                                "sleep 0.1; done; fi\nexec '{2}' \"$@\"\n",
                                                hold, waiting, QF_DUCKDB_BIN))
                  .ok());
  ASSERT_EQ(::chmod(duck.c_str(), 0755), 0);
  leafNode = std::make_unique<qftest::NsProc>(
      lab->ha, std::vector<std::string>{QF_REVERSE_NODE, dir.Sub("leaf"), "leaf", "27410", "1500", "3000", stun},
      std::vector<std::string>{"VEXIL_DUCKDB=" + duck}, dir.Sub("leaf.log"));
  ASSERT_EQ(leafNode->Cmd("join " + link), "ok") << Slurp(dir.Sub("leaf.log"));
  const std::string leafID = leafNode->Cmd("id");
  auto hubLog = [&] { return Slurp(dir.Sub("hub.log")); };
  auto leafLog = [&] { return Slurp(dir.Sub("leaf.log")); };

  ASSERT_TRUE(Eventually([&] { return hubNode->Cmd("hasrev " + leafID) == "1"; }, 60s)) << hubLog() << leafLog();
  EXPECT_NE(hubLog().find("it needs a reverse channel"), std::string::npos);

  // A file only the leaf holds reaches the hub's catalog by the leaf's outbound rounds.
  const std::string hash = leafNode->Cmd("add only-on-leaf 600000");
  ASSERT_EQ(hash.size(), 64u) << hash;
  ASSERT_TRUE(Eventually([&] { return hubNode->Cmd("files").find(hash) != std::string::npos; }, 30s)) << hubLog();
  EXPECT_EQ(hubNode->Cmd("blobs " + leafID), hash);
  EXPECT_EQ(hubNode->Cmd("fetch " + hash), "ok") << hubLog();
  EXPECT_EQ(hubNode->Cmd("held " + hash), "1");

  // A push from the leaf: the hub cannot dial the leaf's temporary seed, so the blob is streamed.
  const std::string pushed = leafNode->Cmd("add pushed 300000");
  ASSERT_EQ(pushed.size(), 64u) << pushed;
  EXPECT_EQ(leafNode->Cmd("push " + pushed + " 10.99.0.1 27400"), "ok") << hubLog();
  EXPECT_EQ(hubNode->Cmd("held " + pushed), "1");
  EXPECT_NE(hubLog().find("taking " + pushed.substr(0, 10) + "\u2026 inline"), std::string::npos) << hubLog();

  // A table only the leaf holds: the hub's distributed query learns over the channel what the
  // leaf holds, gives it the members and runs its partial there, over the channel too.
  ASSERT_EQ(leafNode->Cmd("table events 3"), "ok") << leafLog();
  // The table's manifest, committed after its members: a sync pass may bring the members alone.
  ASSERT_TRUE(Eventually([&] { return hubNode->Cmd("files").find("events.table/") != std::string::npos; }, 30s))
      << hubLog();
  const std::string answer = hubNode->Cmd("scatter SELECT count(*) AS n, sum(x) AS s FROM events");
  EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer << "\n" << hubLog() << "\n----\n" << leafLog();
  EXPECT_NE(answer.find("3000"), std::string::npos) << answer;
  EXPECT_NE(answer.find("4498500"), std::string::npos) << answer;
  EXPECT_NE(hubLog().find("scatter: reverse leaf: "), std::string::npos) << hubLog();
  EXPECT_EQ(hubLog().find("scatter: sync leaf failed"), std::string::npos) << hubLog();
  EXPECT_NE(hubLog().find("scatter: scatter: leaf <- 3 member(s)"), std::string::npos) << hubLog();
  EXPECT_NE(hubLog().find("scatter: gather: leaf -> "), std::string::npos) << hubLog();

  // A port forward on the leaf's router while the leaf's partial of the next query waits: the next
  // due probe succeeds, the next hello says so and the leaf drops its channel, the query's request
  // with it. The hub runs the leaf's share again by direct dial, and the query answers in full.
  ASSERT_TRUE(base::WriteFile(hold, "", 0644).ok());
  hubNode->Send("scatter SELECT count(*) AS n, sum(x) AS s FROM events");
  ASSERT_TRUE(Eventually([&] { return base::FileExists(waiting); }, 120s)) << hubLog() << "\n----\n" << leafLog();
  ASSERT_EQ(qftest::Sh("printf 'table ip portfwd {\\n chain prer {\\n type nat hook prerouting priority -100\\n"
                          " iifname \"wan\" tcp dport 27410 dnat to 192.168.1.2:27410\\n }\\n}\\n' | ip netns exec " +
                          lab->ra + " nft -f -"),
            0);
  EXPECT_TRUE(Eventually(
      [&] { return leafLog().find("reverse: dropped the channel to 10.99.0.1:27400 (it can dial us now)") != std::string::npos; },
      60s))
      << hubLog() << "\n----\n" << leafLog();
  (void)base::RemoveAll(hold);
  const std::string afterDrop = hubNode->Line();
  EXPECT_EQ(afterDrop.rfind("ok ", 0), 0u) << afterDrop << "\n" << hubLog() << "\n----\n" << leafLog();
  EXPECT_NE(afterDrop.find("4498500"), std::string::npos) << afterDrop;
  EXPECT_NE(hubLog().find("scatter: reverse: leaf's channel closed during its share ("), std::string::npos)
      << hubLog();
  EXPECT_NE(hubLog().find(fmt::format("reachback: {}\u2026 is dialable at {}:27410", leafID.substr(0, 10),
                                      NatLab::kRouterA)),
            std::string::npos);
  EXPECT_EQ(leafNode->Cmd("targets"), "-");
  EXPECT_EQ(hubNode->Cmd("verdicts"), leafID.substr(0, 10) + "=1");
  (void)hubID;
}

}  // namespace
