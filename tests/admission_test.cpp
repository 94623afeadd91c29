// Strangers on a running node's sync port, with real processes in network namespaces: the node in
// one namespace, the other nodes and the strangers in another, joined by a veth pair; the
// strangers' side has several addresses. A stranger opens connections and paces their opening
// bytes (one every two seconds of a BitTorrent opening, which before the opening deadline kept
// each place for minutes). Neither a node joining by a fresh invitation while strangers on other
// addresses hold every place open to them, nor a known peer whose own address a stranger shares
// (one NAT) and fills, may be kept out. The assertions wait for the legitimate node to get in;
// their deadlines are hang guards only.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "repo/testutil_test.h"
#include "tests/nsproc.h"

namespace {

using namespace std::chrono_literals;
using qftest::NsProc;
using qftest::Sh;

constexpr const char* kServer = "10.231.0.1";
constexpr const char* kPeer = "10.231.0.2";
constexpr int kSyncPort = 27810;

// Two namespaces joined by a veth pair: the node's (10.231.0.1) and the others' (10.231.0.2 and
// 10.231.0.11 to 10.231.0.16 beside it).
struct Segment {
  std::string srv, cli;
  bool ok = false;
  std::string why;
  Segment() {
    const std::string pid = std::to_string(::getpid());
    srv = "qfads" + pid;
    cli = "qfadc" + pid;
    why = qftest::MakeFirstNetns(srv);
    if (!why.empty()) return;
    const std::string a = "qfada" + pid, b = "qfadb" + pid;
    std::vector<std::string> cmds = {
        "ip netns add " + cli,
        "ip -n " + srv + " link set lo up",
        "ip -n " + cli + " link set lo up",
        "ip link add " + a + " type veth peer name " + b,
        "ip link set " + a + " netns " + srv,
        "ip link set " + b + " netns " + cli,
        "ip -n " + srv + " addr add " + std::string(kServer) + "/24 dev " + a,
        "ip -n " + cli + " addr add " + std::string(kPeer) + "/24 dev " + b,
        "ip -n " + srv + " link set " + a + " up",
        "ip -n " + cli + " link set " + b + " up",
    };
    for (int i = 11; i <= 16; ++i) cmds.push_back(fmt::format("ip -n {} addr add 10.231.0.{}/24 dev {}", cli, i, b));
    why = qftest::SetUpNetwork(cmds);
    ok = why.empty();
  }
  ~Segment() {
    (void)Sh("ip link del qfada" + std::to_string(::getpid()));  // left on the host only when setting up failed
    for (const std::string& n : {cli, srv}) (void)Sh("ip netns del " + n);
  }
};

// The stranger: python3 <script> host port sources per-source reconnect. It opens per-source
// connections from each source address, says "ready <n>" with the number it holds, then sends each
// connection's opening one byte every two seconds; a connection the node closes is opened again
// a moment later when reconnect is 1.
const char* kStranger = R"PY(
import os, select, socket, sys, time
host, port, per, again = sys.argv[1], int(sys.argv[2]), int(sys.argv[4]), sys.argv[5] == '1'
sources = sys.argv[3].split(',')
opening = b'\x13BitTorrent protocol' + bytes(8) + os.urandom(40)
conns = {}
redial = []
def dial(src):
    s = socket.socket()
    try:
        s.bind((src, 0))
        s.settimeout(5)
        s.connect((host, port))
    except OSError:
        s.close()
        redial.append((time.monotonic() + 0.2, src))
        return
    s.setblocking(False)
    conns[s] = [src, 0, time.monotonic()]
for src in sources:
    for _ in range(per):
        dial(src)
print('ready', len(conns), flush=True)
while True:
    now = time.monotonic()
    gone = []
    for s, st in conns.items():
        if now >= st[2] and st[1] < len(opening):
            try:
                s.send(opening[st[1]:st[1] + 1])
                st[1] += 1
                st[2] = now + 2
            except OSError:
                gone.append(s)
    ready = select.select(list(conns), [], [], 0.1)[0] if conns else time.sleep(0.1) or []
    for s in ready:
        try:
            if not s.recv(4096):
                gone.append(s)
        except OSError:
            gone.append(s)
    for s in set(gone):
        src = conns.pop(s)[0]
        s.close()
        if again:
            redial.append((now + 0.2, src))
    due = [r for r in redial if r[0] <= now]
    redial = [r for r in redial if r[0] > now]
    for _, src in due:
        dial(src)
)PY";

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    seg = std::make_unique<Segment>();
    if (!seg->ok) GTEST_SKIP() << seg->why;
    ASSERT_TRUE(base::WriteFile(dir.Sub("stranger.py"), kStranger).ok());
    // The node never syncs out by itself here: whatever reaches a peer, the peer fetched.
    node = Node(seg->srv, "host", "3600000");
    ASSERT_EQ(node->Cmd("start circle"), "ok");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const char* n : {"host", "peer", "stranger"}) {
        std::cerr << "---- " << n << "\n" << base::ReadFile(dir.Sub(std::string(n) + ".log")).value_or("") << "\n";
      }
    }
    stranger.reset();
    peer.reset();
    node.reset();
    seg.reset();
  }
  std::unique_ptr<NsProc> Node(const std::string& ns, const std::string& name, const std::string& every) {
    return std::make_unique<NsProc>(
        ns,
        std::vector<std::string>{QF_REVERSE_NODE, dir.Sub(name + std::to_string(++nodes)), name,
                                 std::to_string(kSyncPort), every, "120000"},
        std::vector<std::string>{}, dir.Sub(name + ".log"));
  }
  // Starts the stranger; the number of connections it holds.
  int Strangers(const std::string& sources, int per, bool reconnect) {
    stranger = std::make_unique<NsProc>(
        seg->cli,
        std::vector<std::string>{"/usr/bin/python3", dir.Sub("stranger.py"), kServer, std::to_string(kSyncPort),
                                 sources, std::to_string(per), reconnect ? "1" : "0"},
        std::vector<std::string>{}, dir.Sub("stranger.log"));
    const std::string ready = stranger->Line();
    if (ready.rfind("ready ", 0) != 0) return -1;
    return std::stoi(ready.substr(6));
  }
  // Joins the library as a new node from the peers' namespace with a fresh invitation, again and
  // again until it is in (a node refused at the door starts over in a new directory); whether it
  // got in before the hang guard.
  bool JoinAsNewNode(std::chrono::seconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
      const std::string link = node->Cmd(fmt::format("invite {}:{}", kServer, kSyncPort));
      if (link.rfind("vexil://", 0) != 0) {
        ADD_FAILURE() << link;
        return false;
      }
      peer = Node(seg->cli, "peer", "300");
      const std::string joined = peer->Cmd("join " + link);
      if (joined == "ok") return true;
      std::cerr << "join: " << joined << "\n";
      peer.reset();
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  vexil::repo::testing::TempDir dir;
  std::unique_ptr<Segment> seg;
  std::unique_ptr<NsProc> node, peer, stranger;
  int nodes = 0;
};

// Six stranger addresses pace eight openings each: every place not kept for known peers. A node
// joining by a fresh invitation from another address still gets in.
TEST_F(Admission, PacedOpeningsDoNotKeepANewNodeOut) {
  ASSERT_EQ(Strangers("10.231.0.11,10.231.0.12,10.231.0.13,10.231.0.14,10.231.0.15,10.231.0.16", 8, false), 48);
  ASSERT_TRUE(JoinAsNewNode(90s)) << "the paced openings kept the new node out";
  EXPECT_EQ(peer->Cmd("files"), node->Cmd("files"));
}

// A known peer shares its address with a stranger that fills that address's places and opens a
// new connection whenever one is closed. The peer's own syncs still get in: a file added on the
// node reaches it.
TEST_F(Admission, AStrangerOnAKnownPeersAddressDoesNotLockItOut) {
  ASSERT_TRUE(JoinAsNewNode(60s));
  ASSERT_EQ(Strangers(kPeer, 8, true), 8);
  const std::string hash = node->Cmd("add after-strangers 3000");
  ASSERT_EQ(hash.size(), 64u) << hash;
  bool reached = false;
  const auto until = std::chrono::steady_clock::now() + 90s;  // a hang guard only
  while (!reached && std::chrono::steady_clock::now() < until) {
    reached = peer->Cmd("files").find("/" + hash) != std::string::npos;
    if (!reached) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(reached) << "the stranger on the peer's address kept its syncs out";
}

}  // namespace
