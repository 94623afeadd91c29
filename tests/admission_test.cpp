// Strangers on a running node's sync port, with real processes in network namespaces: the node in
// one namespace, the other nodes and the strangers in another, joined by a veth pair; the
// strangers' side has several addresses. A stranger either paces the opening bytes of connections
// it opened up front (one byte every two seconds of a BitTorrent opening, which before the opening
// deadline kept each place for minutes), or opens silent connections one after another, every few
// milliseconds, and never closes them, so that every place open to it stays taken for as long as it
// goes on. Neither a node joining by a fresh invitation while strangers on other addresses hold every
// place open to them, nor a known peer whose own address a stranger shares (one NAT) and fills,
// nor another peer while a joined node holds connections that proved it, may be kept out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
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
// 10.231.0.11 to 10.231.0.18 beside it); and a third one for one more node (10.232.0.2), joined to
// the node's (10.232.0.1) by a veth pair of its own.
struct Segment {
  std::string srv, cli, third;
  bool ok = false;
  std::string why;
  Segment() {
    const std::string pid = std::to_string(::getpid());
    srv = "qfads" + pid;
    cli = "qfadc" + pid;
    third = "qfadt" + pid;
    why = qftest::MakeFirstNetns(srv);
    if (!why.empty()) return;
    std::vector<std::string> peers = {std::string(kPeer) + "/24"};
    for (int i = 11; i <= 18; ++i) peers.push_back(fmt::format("10.231.0.{}/24", i));
    std::vector<std::string> cmds = {
        "ip netns add " + cli,
        "ip netns add " + third,
        "ip -n " + srv + " link set lo up",
        "ip -n " + cli + " link set lo up",
        "ip -n " + third + " link set lo up",
    };
    qftest::AddVethSteps(cmds, {srv, "qfada" + pid, "", "", {std::string(kServer) + "/24"}},
                         {cli, "qfadb" + pid, "", "", peers});
    qftest::AddVethSteps(cmds, {srv, "qfadd" + pid, "", "", {"10.232.0.1/24"}},
                         {third, "qfade" + pid, "", "", {"10.232.0.2/24"}});
    cmds.push_back("ip -n " + third + " route add default via 10.232.0.1");
    why = qftest::SetUpNetwork(cmds);
    ok = why.empty();
  }
  ~Segment() {
    for (const char* end : {"qfada", "qfadd"}) {
      (void)Sh("ip link del " + std::string(end) + std::to_string(::getpid()));  // left on the host only when setting up failed
    }
    for (const std::string& n : {third, cli, srv}) (void)Sh("ip netns del " + n);
  }
};

// The stranger: python3 <script> host port sources per rush record. It opens per connections from
// each source address, says "ready <n>" with the number it holds, then sends each connection's
// opening one byte every two seconds. With rush set (the seconds between two connections, "0" for
// none; "-" for no rush) it opens no connection up front and paces nothing: it opens silent
// connections from the sources in turn, one every rush seconds, and keeps each until the node
// closes it. Every half second it writes to the file record how many connections the node closed
// and the longest that one of them stayed open, in seconds.
const char* kStranger = R"PY(
import os, selectors, socket, sys, time
host, port, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[4])
sources = sys.argv[3].split(',')
rush, record = sys.argv[5] != '-', sys.argv[6]
every = float(sys.argv[5]) if rush else 0
due_dial = 0.0
opening = b'\x13BitTorrent protocol' + bytes(8) + os.urandom(40)
sel = selectors.DefaultSelector()
conns = {}
redial = []
closed, longest, noted = 0, 0.0, 0.0
def dial(src):
    s = socket.socket()
    try:
        s.bind((src, 0))
        s.settimeout(5)
        s.connect((host, port))
    except OSError:
        s.close()
        if not rush:
            redial.append((time.monotonic() + 0.2, src))
        return
    s.setblocking(False)
    now = time.monotonic()
    conns[s] = [src, 0, now, now]
    sel.register(s, selectors.EVENT_READ)
if not rush:
    for src in sources:
        for _ in range(per):
            dial(src)
print('ready', len(conns), flush=True)
turn = 0
while True:
    now = time.monotonic()
    if rush and now >= due_dial:
        dial(sources[turn % len(sources)])
        turn += 1
        due_dial = now + every
    gone = []
    for s, st in conns.items():
        if not rush and now >= st[2] and st[1] < len(opening):
            try:
                s.send(opening[st[1]:st[1] + 1])
                st[1] += 1
                st[2] = now + 2
            except OSError:
                gone.append(s)
    for key, _ in sel.select(min(every, 0.1) if rush else 0.1):
        try:
            if not key.fileobj.recv(4096):
                gone.append(key.fileobj)
        except OSError:
            gone.append(key.fileobj)
    now = time.monotonic()
    for s in set(gone):
        st = conns.pop(s)
        closed += 1
        longest = max(longest, now - st[3])
        sel.unregister(s)
        s.close()
    due = [r for r in redial if r[0] <= now]
    redial = [r for r in redial if r[0] > now]
    for _, src in due:
        dial(src)
    if now - noted >= 0.5:
        noted = now
        with open(record + '.new', 'w') as f:
            f.write('%d %.1f\n' % (closed, longest))
        os.replace(record + '.new', record)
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
      for (const char* n : {"host", "peer", "other", "stranger"}) {
        std::cerr << "---- " << n << "\n" << base::ReadFile(dir.Sub(std::string(n) + ".log")).value_or("") << "\n";
      }
    }
    stranger.reset();
    other.reset();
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
  // With rush set, the stranger opens a silent connection every rush seconds ("0": without a pause).
  int Strangers(const std::string& sources, int per, const std::string& rush = "-") {
    stranger = std::make_unique<NsProc>(
        seg->cli,
        std::vector<std::string>{"/usr/bin/python3", dir.Sub("stranger.py"), kServer, std::to_string(kSyncPort),
                                 sources, std::to_string(per), rush, dir.Sub("stranger.record")},
        std::vector<std::string>{}, dir.Sub("stranger.log"));
    const std::string ready = stranger->Line();
    if (ready.rfind("ready ", 0) != 0) return -1;
    return std::stoi(ready.substr(6));
  }
  // What the stranger recorded: how many of its connections the node closed, and the longest that
  // one of them stayed open.
  std::pair<int, double> StrangerRecord() {
    auto r = base::ReadFile(dir.Sub("stranger.record"));
    int closed = 0;
    double longest = 0;
    if (r.ok()) std::sscanf(r->c_str(), "%d %lf", &closed, &longest);
    return {closed, longest};
  }
  // Joins the library as a new node (named name) from the peers' namespace with a fresh
  // invitation, again and again until it is in (a node refused at the door starts over in a new
  // directory); the number of tries it took, 0 when it was not in before the hang guard.
  int JoinAsNewNode(std::chrono::seconds guard, std::unique_ptr<NsProc>& into, const std::string& name = "peer",
                    const std::string& ns = "") {
    const auto until = std::chrono::steady_clock::now() + guard;
    for (int tries = 1; std::chrono::steady_clock::now() < until; ++tries) {
      const std::string link = node->Cmd(fmt::format("invite {}:{}", kServer, kSyncPort));
      if (link.rfind("vexil://", 0) != 0) {
        ADD_FAILURE() << link;
        return 0;
      }
      into = Node(ns.empty() ? seg->cli : ns, name, "300");
      const std::string joined = into->Cmd("join " + link);
      if (joined == "ok") return tries;
      std::cerr << "join: " << joined << "\n";
      into.reset();
      std::this_thread::sleep_for(500ms);
    }
    return 0;
  }
  bool JoinAsNewNode(std::chrono::seconds guard) { return JoinAsNewNode(guard, peer) > 0; }
  // Of tries sync passes of node n, how many reached every peer it knows.
  static int Syncs(NsProc& n, int tries) {
    int reached = 0;
    for (int i = 0; i < tries; ++i) {
      int got = 0, of = 0;
      const std::string r = n.Cmd("sync");
      if (std::sscanf(r.c_str(), "reached %d of %d", &got, &of) == 2 && of > 0 && got == of) ++reached;
    }
    return reached;
  }

  vexil::repo::testing::TempDir dir;
  std::unique_ptr<Segment> seg;
  std::unique_ptr<NsProc> node, peer, other, stranger;
  int nodes = 0;
};

// Six stranger addresses pace eight openings each: every place not kept for known peers. A node
// joining by a fresh invitation from another address still gets in. Every paced connection is
// closed at the opening deadline of a few seconds at the latest, well before half a minute.
TEST_F(Admission, PacedOpeningsDoNotKeepANewNodeOut) {
  ASSERT_EQ(Strangers("10.231.0.11,10.231.0.12,10.231.0.13,10.231.0.14,10.231.0.15,10.231.0.16", 8), 48);
  ASSERT_TRUE(JoinAsNewNode(90s)) << "the paced openings kept the new node out";
  EXPECT_EQ(peer->Cmd("files"), node->Cmd("files"));
  const auto until = std::chrono::steady_clock::now() + 120s;  // a hang guard only
  while (StrangerRecord().first < 48 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(500ms);
  const auto [closed, longest] = StrangerRecord();
  EXPECT_EQ(closed, 48) << "paced openings outlived the hang guard";
  EXPECT_LT(longest, 30) << "a paced opening stayed " << longest << " s; the opening deadline is a few seconds";
}

// Strangers on eight addresses open silent connections, one every 5 ms, and keep them: more than
// the places not kept for known peers, each taken again well before a place could free. A node
// joining by a fresh invitation gets in at once.
TEST_F(Admission, StrangersRenewingOnEightAddressesDoNotKeepANewNodeOut) {
  ASSERT_EQ(Strangers("10.231.0.11,10.231.0.12,10.231.0.13,10.231.0.14,10.231.0.15,10.231.0.16,10.231.0.17,"
                      "10.231.0.18",
                      0, "0.005"),
            0);
  // The strangers' places are held past the opening deadline: every one was taken again.
  std::this_thread::sleep_for(7s);
  EXPECT_GT(StrangerRecord().first, 64);
  const int tries = JoinAsNewNode(90s, peer);
  ASSERT_GT(tries, 0) << "the strangers kept the new node out";
  EXPECT_LE(tries, 2) << "the new node got in only after " << tries << " tries";
  EXPECT_EQ(peer->Cmd("files"), node->Cmd("files"));
}

// A known peer shares its address with a stranger that opens a silent connection from it every
// 5 ms, so that the address's places stay taken past the opening deadline, each taken again well
// before the peer could find it free. The peer's own syncs
// still get in, nearly every one, and a file added on the node reaches it.
TEST_F(Admission, AStrangerOnAKnownPeersAddressDoesNotLockItOut) {
  ASSERT_TRUE(JoinAsNewNode(60s));
  ASSERT_EQ(Strangers(kPeer, 0, "0.005"), 0);
  std::this_thread::sleep_for(7s);
  EXPECT_GT(StrangerRecord().first, 8) << "the stranger's places were not taken again";
  const int synced = Syncs(*peer, 10);
  EXPECT_GE(synced, 7) << "the stranger on the peer's address kept " << 10 - synced << " of 10 syncs out";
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

// A joined node holds many connections that proved it and never say hello, opening each again as
// soon as it closes. Another peer's syncs still get in.
TEST_F(Admission, AJoinedNodeHoldingProvenConnectionsDoesNotKeepAnotherPeerOut) {
  ASSERT_TRUE(JoinAsNewNode(60s));
  ASSERT_GT(JoinAsNewNode(60s, other, "other", seg->third), 0);
  const std::string id = node->Cmd("id");
  peer->Send(fmt::format("hold {} {} {} 80 20", kServer, kSyncPort, id));
  std::this_thread::sleep_for(5s);
  const int reached = Syncs(*other, 6);
  const std::string held = peer->Line();
  EXPECT_GE(reached, 5) << "the joined node kept " << 6 - reached << " of 6 syncs out (" << held << ")";
}

}  // namespace
