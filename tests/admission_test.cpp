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

// Two namespaces joined by a veth pair: the node's (10.231.0.1) and the others' (10.231.0.2,
// 10.231.0.11 to 10.231.0.18 and 10.231.0.100 to 10.231.0.147 beside it); and a third one for one more node (10.232.0.2), joined to
// the node's (10.232.0.1) by a veth pair of its own; and a fourth one for a new device (10.233.0.2),
// likewise (10.233.0.1).
struct Segment {
  std::string srv, cli, third, fourth;
  bool ok = false;
  std::string why;
  Segment() {
    const std::string pid = std::to_string(::getpid());
    srv = "qfads" + pid;
    cli = "qfadc" + pid;
    third = "qfadt" + pid;
    fourth = "qfadf" + pid;
    why = qftest::MakeFirstNetns(srv);
    if (!why.empty()) return;
    std::vector<std::string> peers = {std::string(kPeer) + "/24"};
    for (int i = 11; i <= 18; ++i) peers.push_back(fmt::format("10.231.0.{}/24", i));
    for (int i = 100; i < 100 + 48; ++i) peers.push_back(fmt::format("10.231.0.{}/24", i));
    std::vector<std::string> cmds = {
        "ip netns add " + cli,
        "ip netns add " + third,
        "ip netns add " + fourth,
        "ip -n " + srv + " link set lo up",
        "ip -n " + cli + " link set lo up",
        "ip -n " + third + " link set lo up",
        "ip -n " + fourth + " link set lo up",
    };
    qftest::AddVethSteps(cmds, {srv, "qfada" + pid, "", "", {std::string(kServer) + "/24"}},
                         {cli, "qfadb" + pid, "", "", peers});
    qftest::AddVethSteps(cmds, {srv, "qfadd" + pid, "", "", {"10.232.0.1/24"}},
                         {third, "qfade" + pid, "", "", {"10.232.0.2/24"}});
    qftest::AddVethSteps(cmds, {srv, "qfadg" + pid, "", "", {"10.233.0.1/24"}},
                         {fourth, "qfadh" + pid, "", "", {"10.233.0.2/24"}});
    cmds.push_back("ip -n " + third + " route add default via 10.232.0.1");
    cmds.push_back("ip -n " + fourth + " route add default via 10.233.0.1");
    why = qftest::SetUpNetwork(cmds);
    ok = why.empty();
  }
  ~Segment() {
    for (const char* end : {"qfada", "qfadd", "qfadg"}) {
      (void)Sh("ip link del " + std::string(end) + std::to_string(::getpid()));  // left on the host only when setting up failed
    }
    for (const std::string& n : {fourth, third, cli, srv}) (void)Sh("ip netns del " + n);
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

// The flooder: python3 <script> host port sources mode seconds record. For the given seconds it
// connects from the source addresses in turn as fast as it can, and then exits. Mode "reset": each
// connection is reset at once (closed with a zero linger), often before the node accepted it.
// Mode "open": each sends the whole 20-byte opening of a BitTorrent handshake and then nothing; the
// newest 200 are kept open. Mode "silent": one connection from each source that sends nothing,
// opened again at once whenever the node closes it. Every half second it writes to the file record
// how many connections it opened.
const char* kFlood = R"PY(
import os, selectors, socket, struct, sys, time
host, port, sources, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(','), sys.argv[4]
until, record = time.monotonic() + float(sys.argv[5]), sys.argv[6]
opening = b'\x13BitTorrent protocol'
sel = selectors.DefaultSelector()
kept, held = [], {}
opened, noted, turn = 0, 0.0, 0
def dial(src, blocking=True):
    s = socket.socket()
    try:
        s.bind((src, 0))
        s.settimeout(2)
        s.connect((host, port))
        return s
    except OSError:
        s.close()
        return None
while time.monotonic() < until:
    src = sources[turn % len(sources)]
    turn += 1
    if mode == 'silent':
        for src in sources:
            if src not in held:
                s = dial(src)
                if s is not None:
                    held[src] = s
                    s.setblocking(False)
                    sel.register(s, selectors.EVENT_READ, src)
                    opened += 1
        for key, _ in sel.select(0.05):
            try:
                gone = not key.fileobj.recv(4096)
            except OSError:
                gone = True
            if gone:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                del held[key.data]
    else:
        s = dial(src)
        if s is not None:
            opened += 1
            if mode == 'reset':
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                s.close()
            else:
                try:
                    s.send(opening)
                except OSError:
                    pass
                kept.append(s)
                if len(kept) > 200:
                    kept.pop(0).close()
    now = time.monotonic()
    if now - noted >= 0.5:
        noted = now
        with open(record + '.new', 'w') as f:
            f.write('%d\n' % opened)
        os.replace(record + '.new', record)
with open(record + '.new', 'w') as f:
    f.write('%d\n' % opened)
os.replace(record + '.new', record)
print('done', opened, flush=True)
)PY";

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    seg = std::make_unique<Segment>();
    if (!seg->ok) GTEST_SKIP() << seg->why;
    ASSERT_TRUE(base::WriteFile(dir.Sub("stranger.py"), kStranger).ok());
    ASSERT_TRUE(base::WriteFile(dir.Sub("flood.py"), kFlood).ok());
    // The node never syncs out by itself here: whatever reaches a peer, the peer fetched.
    node = Node(seg->srv, "host", "3600000");
    ASSERT_EQ(node->Cmd("start circle"), "ok");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const char* n : {"host", "peer", "other", "newcomer", "stranger", "flood"}) {
        std::cerr << "---- " << n << "\n" << base::ReadFile(dir.Sub(std::string(n) + ".log")).value_or("") << "\n";
      }
    }
    flood.reset();
    stranger.reset();
    newcomer.reset();
    other.reset();
    peer.reset();
    node.reset();
    seg.reset();
  }
  std::unique_ptr<NsProc> Node(const std::string& ns, const std::string& name, const std::string& every,
                               int port = kSyncPort) {
    return std::make_unique<NsProc>(
        ns,
        std::vector<std::string>{QF_REVERSE_NODE, dir.Sub(name + std::to_string(++nodes)), name,
                                 std::to_string(port), every, "120000"},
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
  // Starts the flooder (see kFlood) from sources, for the given seconds.
  void Flood(const std::string& sources, const std::string& mode, int seconds) {
    flood = std::make_unique<NsProc>(
        seg->cli,
        std::vector<std::string>{"/usr/bin/python3", dir.Sub("flood.py"), kServer, std::to_string(kSyncPort), sources,
                                 mode, std::to_string(seconds), dir.Sub("flood.record")},
        std::vector<std::string>{}, dir.Sub("flood.log"));
  }
  // How many connections the flooder opened so far.
  int Flooded() {
    auto r = base::ReadFile(dir.Sub("flood.record"));
    return r.ok() ? std::atoi(r->c_str()) : 0;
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
  // directory); the number of tries it took, 0 when it was not in before the hang guard. took, when
  // given, is set to the time the joining took from the first invitation, leaving out the time each
  // new program took to start.
  int JoinAsNewNode(std::chrono::seconds guard, std::unique_ptr<NsProc>& into, const std::string& name = "peer",
                    const std::string& ns = "", std::chrono::steady_clock::duration* took = nullptr,
                    int port = kSyncPort) {
    const auto until = std::chrono::steady_clock::now() + guard;
    if (took != nullptr) *took = {};
    for (int tries = 1; std::chrono::steady_clock::now() < until; ++tries) {
      into = Node(ns.empty() ? seg->cli : ns, name, "300", port);
      (void)into->Cmd("id");  // answered once the program is up, before it joins anything
      const auto began = std::chrono::steady_clock::now();
      const std::string link = node->Cmd(fmt::format("invite {}:{}", kServer, kSyncPort));
      if (link.rfind("vexil://", 0) != 0) {
        ADD_FAILURE() << link;
        return 0;
      }
      const std::string joined = into->Cmd("join " + link);
      if (took != nullptr) *took += std::chrono::steady_clock::now() - began;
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
  std::unique_ptr<NsProc> node, peer, other, newcomer, stranger, flood;
  int nodes = 0;
};

// Six stranger addresses pace eight openings each: every place not kept for known peers. A node
// joining by a fresh invitation from another address still gets in. Every paced connection is
// closed at the opening deadline of five seconds, not much later.
TEST_F(Admission, PacedOpeningsDoNotKeepANewNodeOut) {
  ASSERT_EQ(Strangers("10.231.0.11,10.231.0.12,10.231.0.13,10.231.0.14,10.231.0.15,10.231.0.16", 8), 48);
  ASSERT_TRUE(JoinAsNewNode(90s)) << "the paced openings kept the new node out";
  EXPECT_EQ(peer->Cmd("files"), node->Cmd("files"));
  const auto until = std::chrono::steady_clock::now() + 120s;  // a hang guard only
  while (StrangerRecord().first < 48 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(500ms);
  const auto [closed, longest] = StrangerRecord();
  EXPECT_EQ(closed, 48) << "paced openings outlived the hang guard";
  EXPECT_LT(longest, 8) << "a paced opening stayed " << longest << " s; the opening deadline is 5 s";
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
// still get in, at least nine in ten, and a file added on the node reaches it.
TEST_F(Admission, AStrangerOnAKnownPeersAddressDoesNotLockItOut) {
  ASSERT_TRUE(JoinAsNewNode(60s));
  ASSERT_EQ(Strangers(kPeer, 0, "0.005"), 0);
  std::this_thread::sleep_for(7s);
  EXPECT_GT(StrangerRecord().first, 8) << "the stranger's places were not taken again";
  const int synced = Syncs(*peer, 10);
  EXPECT_GE(synced, 9) << "the stranger on the peer's address kept " << 10 - synced << " of 10 syncs out";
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

// A joined node holds many connections, opening each again as soon as it closes: connections that
// proved it and never say hello, connections that were admitted and then say nothing, connections
// that each sent one vector and then nothing (more than there are sync slots). The node keeps few
// of the first two open. Another peer's syncs still get in, at least nine in ten, and a new device
// joins.
TEST_F(Admission, AJoinedNodeHoldingConnectionsDoesNotKeepOthersOut) {
  ASSERT_TRUE(JoinAsNewNode(60s));
  ASSERT_GT(JoinAsNewNode(60s, other, "other", seg->third), 0);
  const std::string id = node->Cmd("id");
  struct Case {
    const char* mode;
    int conns;
    bool capped;  // the node keeps only a few of them open
  } cases[] = {{"proven", 96, true}, {"hello", 200, true}, {"vector", 6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    peer->Send(fmt::format("hold {} {} {} {} 45 {}", kServer, kSyncPort, id, c.conns, c.mode));
    std::this_thread::sleep_for(5s);
    const int reached = Syncs(*other, 10);
    std::chrono::steady_clock::duration took{};
    const int tries = JoinAsNewNode(30s, newcomer, "newcomer", seg->fourth, &took);
    const std::string held = peer->Line();
    int most = 0, opened = 0;
    ASSERT_EQ(std::sscanf(held.c_str(), "held %d %d", &most, &opened), 2) << held;
    EXPECT_GT(most, 0) << "the joined node held nothing open";
    if (c.capped) {
      EXPECT_LT(most, c.conns / 2) << "the node kept " << most << " of the joined node's connections open";
    }
    EXPECT_GE(reached, 9) << "the joined node kept " << 10 - reached << " of 10 syncs out (" << held << ")";
    EXPECT_GT(tries, 0) << "the joined node kept the new device out";
    EXPECT_LT(took, 10s) << "the new device joined only after "
                         << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s (" << tries
                         << " tries)";
    newcomer.reset();
  }
}

// Floods on the node's port for a minute each: connections reset at once (many before the node
// accepted them, so that they have no remote address), and connections from the known peer's own
// address that send the whole opening and then nothing, as fast as one process opens them. The
// node neither ends nor wedges: the peer syncs at least nine times in ten meanwhile, and once the
// flood is over a file added on the node reaches it.
TEST_F(Admission, FloodsNeitherEndNorWedgeTheNode) {
  ASSERT_TRUE(JoinAsNewNode(60s));
  struct Case {
    const char* mode;
    const char* sources;
  } cases[] = {{"reset", "10.231.0.11,10.231.0.2"}, {"open", "10.231.0.2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Flood(c.sources, c.mode, 60);
    std::this_thread::sleep_for(3s);
    const int synced = Syncs(*peer, 10);
    EXPECT_GE(synced, 9) << "the flood kept " << 10 - synced << " of 10 syncs out";
    const std::string done = flood->Line();
    EXPECT_EQ(done.rfind("done ", 0), 0u) << done;
    EXPECT_GT(Flooded(), 1000) << "the flood hardly flooded";
    flood.reset();
    ASSERT_EQ(node->Cmd("id").size(), 64u) << "the node does not answer after the flood";
    const std::string hash = node->Cmd(fmt::format("add after-{} 3000", c.mode));
    ASSERT_EQ(hash.size(), 64u) << hash;
    bool reached = false;
    const auto until = std::chrono::steady_clock::now() + 60s;  // a hang guard only
    while (!reached && std::chrono::steady_clock::now() < until) {
      reached = peer->Cmd("files").find("/" + hash) != std::string::npos;
      if (!reached) std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(reached) << "a file added after the flood did not reach the peer";
  }
}

// Strangers on 48 addresses hold one silent connection each, opening it again as soon as the node
// closes it: every place open to strangers. A new device joins by a fresh invitation within 10 s.
TEST_F(Admission, StrangersOnFortyEightAddressesDoNotKeepANewDeviceOut) {
  std::string sources;
  for (int i = 100; i < 148; ++i) sources += (sources.empty() ? "" : ",") + fmt::format("10.231.0.{}", i);
  Flood(sources, "silent", 120);
  const auto settle = std::chrono::steady_clock::now() + 30s;  // a hang guard only
  while (Flooded() < 48 && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(200ms);
  ASSERT_GE(Flooded(), 48) << "the strangers did not open their connections";
  std::this_thread::sleep_for(1s);
  std::chrono::steady_clock::duration took{};
  const int tries = JoinAsNewNode(60s, peer, "peer", "", &took);
  ASSERT_GT(tries, 0) << "the strangers kept the new device out";
  EXPECT_LT(took, 10s) << "the new device joined only after "
                       << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s (" << tries
                       << " tries)";
  EXPECT_EQ(peer->Cmd("files"), node->Cmd("files"));
}

}  // namespace
