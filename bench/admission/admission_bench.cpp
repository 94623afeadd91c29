// The sync server's admission under floods, over loopback: how long a known peer's secure round
// takes while a stranger floods the port, against the same round with no flood (the anchor), and
// how many threads silent connections hold.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/loopback_test.h"
#include "base/net.h"
#include "sync/memreplica_test.h"
#include "sync/round.h"
#include "sync/server.h"
#include "wire/wire.h"

namespace {

using namespace std::chrono_literals;
using vexil::sync::testing::MemReplica;
using vexil::sync::testing::Node;

struct Fixture {
  Node a = Node::Make(), b = Node::Make();
  vexil::sync::Server srv;
  std::thread serving;
  vexil::sync::Identity idA;
  vexil::sync::SecCfg secA;
  MemReplica replicaA;
  Fixture() {
    srv.Library = "lib-bench";
    srv.Identity.NodeID = b.ID;
    srv.Local = std::make_shared<MemReplica>();
    srv.PrivSeed = b.Seed;
    srv.Pub = b.Pub;
    const std::string known = a.ID;
    srv.IsKnownPeer = [known](const std::string& id) { return id == known; };
    (void)srv.Listen();
    serving = std::thread([this] { srv.Serve(); });
    idA.NodeID = a.ID;
    secA.PrivSeed = a.Seed;
    secA.Pub = a.Pub;
    secA.ExpectNodeID = b.ID;
  }
  ~Fixture() {
    srv.Close();
    serving.join();
  }
};

// Connects from source and resets the connection at once (a zero linger), often before the server
// accepted it.
void ResetFrom(const std::string& source, int port) {
  const int fd = base::ConnectFrom(source, "127.0.0.1", port);
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Floods the server's port from source until stopped: "open" sends the whole 20-byte opening of a
// BitTorrent handshake and then nothing (the newest 200 kept open), "reset" resets each connection
// at once.
class Flood {
 public:
  Flood(int port, std::string source, bool reset) {
    th_ = std::thread([this, port, source = std::move(source), reset] {
      const std::string opening = std::string(vexil::wire::kProtocolHeader);
      std::deque<std::unique_ptr<base::Conn>> kept;
      while (!stop_) {
        if (reset) {
          ResetFrom(source, port);
          ++opened_;
          continue;
        }
        auto c = base::DialLoopbackFrom(source, port);
        if (c == nullptr) continue;
        c->SetDeadline(base::DeadlineIn(2s));
        (void)c->Write(opening);
        ++opened_;
        kept.push_back(std::move(c));
        if (kept.size() > 200) kept.pop_front();
      }
    });
  }
  ~Flood() {
    stop_ = true;
    th_.join();
  }
  int64_t opened() const { return opened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> opened_{0};
  std::thread th_;
};

// One known peer's secure round per iteration. range(0): 0 no flood (the anchor); 1 a stranger on
// the peer's own address floods whole openings; 2 the same from another address; 3 resets from
// another address.
void BM_KnownPeerRound(benchmark::State& state) {
  Fixture f;
  std::unique_ptr<Flood> flood;
  if (state.range(0) > 0) {
    flood = std::make_unique<Flood>(f.srv.Port, state.range(0) == 1 ? "127.0.0.1" : "127.0.0.2", state.range(0) == 3);
    std::this_thread::sleep_for(200ms);
  }
  int64_t failed = 0;
  const int64_t before = flood ? flood->opened() : 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    f.replicaA.Author(f.a, 1);
    auto r = vexil::sync::SyncWithSecure("127.0.0.1", f.srv.Port, f.srv.Library, f.idA, f.replicaA, 10s, &f.secA);
    if (!r.ok()) ++failed;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  state.counters["failed"] = static_cast<double>(failed);
  if (flood) state.counters["flood_per_s"] = static_cast<double>(flood->opened() - before) / secs;
}
BENCHMARK(BM_KnownPeerRound)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

int ThreadsNow() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads that range(0) silent connections from as many sources hold while they are open
// (counter "threads"): each connection accepted and not yet proven.
void BM_ThreadsHeldBySilentConnections(benchmark::State& state) {
  Fixture f;
  const int n = static_cast<int>(state.range(0));
  const int base = ThreadsNow();
  int most = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<base::Conn>> conns;
    for (int i = 0; i < n; ++i) {
      conns.push_back(base::DialLoopbackFrom("127.0.1." + std::to_string(1 + i % 250), f.srv.Port));
    }
    std::this_thread::sleep_for(100ms);
    most = std::max(most, ThreadsNow() - base);
    conns.clear();
    std::this_thread::sleep_for(100ms);
  }
  state.counters["threads"] = most;
}
BENCHMARK(BM_ThreadsHeldBySilentConnections)->Arg(16)->Arg(64)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
