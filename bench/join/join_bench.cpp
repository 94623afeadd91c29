// Joining a library by invitation link over loopback (Join into an empty directory: the secure
// wire, the admitted hello with the invitation secret, the catalog snapshot in round 1, the rounds
// after it until one moves nothing), against installing the same library's snapshot locally
// (Snapshot of the inviting library, ApplySnapshot into an equally fresh library). The difference
// is the cost of the join's rounds: the network, the protocol and the rounds after the snapshot.
// Join also creates the library (keys, configuration, database), which the second anchor times
// too (BM_LocalInitAndSnapshotInstall).
//
//   join_bench   (libraries of 10,000 and 100,000 operations; each iteration joins afresh)
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "invite/invite.h"
#include "invite/join.h"
#include "ops/ops.h"
#include "peersync/replica.h"
#include "repo/repo.h"
#include "stun/coturn_test.h"
#include "stun/stun.h"
#include "sync/server.h"
#include "../sync/workload.h"

namespace {

using namespace vexil;
using bench::Dir;
using bench::Workload;

// The inviting library of n operations, served over loopback with invitation admission.
struct Inviter {
  Dir d{"join-bench"};
  std::unique_ptr<repo::Repo> r;
  sync::Server srv;
  std::thread th;
  std::string dir;
  explicit Inviter(int64_t n) {
    dir = d.Sub("inviter");
    r = std::move(repo::Repo::Init(dir, "bench-circle", "inviter")).value();
    if (!r->IngestOps(Workload(n)).Err.ok()) std::abort();
    const repo::Config& c = r->Config();
    auto replica = peersync::Replica(*r);
    srv.Library = c.Library;
    srv.Identity.NodeID = c.NodeID;
    srv.Identity.NodeName = c.NodeName;
    srv.Local = replica;
    srv.Blobs = [replica] { return replica->LocalBlobHashes(); };
    srv.BlobsDigest = [replica] { return replica->LocalBlobDigest(); };
    srv.PrivSeed = *base::HexDecode(c.PrivateKey);
    srv.Pub = *base::HexDecode(c.PublicKey);
    srv.AdmitHello = [this](const std::string& id, const std::string& secret) {
      sync::HelloVerdict v;
      v.Admitted = id == r->Config().NodeID || invite::IsIssued(dir, secret) || known(id);
      return v;
    };
    if (!srv.Listen().ok()) std::abort();
    th = std::thread([this] { (void)srv.Serve(); });
  }
  bool known(const std::string& id) {
    auto peers = r->KnownPeers(0);
    if (!peers.ok()) return false;
    for (const auto& p : *peers) {
      if (p.NodeID == id) return true;
    }
    return false;
  }
  ~Inviter() {
    srv.Close();
    th.join();
    (void)r->Close();
  }
};

stun::testing::Coturn* g_stun = nullptr;

void UseLocalStun() {
  if (g_stun != nullptr) return;
  g_stun = new stun::testing::Coturn();
  if (!g_stun->Start().empty()) std::abort();
  // The join asks this server only; nothing leaves the machine.
  stun::SetServers({g_stun->Addr()});
}

void BM_JoinOverLoopback(benchmark::State& state) {
  UseLocalStun();
  Inviter inv(state.range(0));
  int rounds = 0;
  for (auto _ : state) {
    Dir joiner{"join-bench"};
    auto secret = invite::Issue(inv.dir);
    auto link = invite::Parse(invite::FormatFull("127.0.0.1", inv.srv.Port, "bench-circle",
                                                 inv.r->Config().NodeID, "", *secret));
    const auto t0 = std::chrono::steady_clock::now();
    // JOIN_BENCH_TRACE=1 prints the join's lines with the milliseconds since its start.
    base::Logger trace;
    if (std::getenv("JOIN_BENCH_TRACE") != nullptr) {
      trace = [t0](std::string_view l) {
        std::fprintf(stderr, "%8.1f ms  %.*s\n",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                     int(l.size()), l.data());
      };
    }
    auto out = invite::Join(joiner.Sub("j"), *link, "joiner", trace, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!out.status.ok()) {
      std::fprintf(stderr, "join: %s\n", out.status.message().c_str());
      std::abort();
    }
    rounds = out.result.Rounds;
  }
  state.counters["rounds"] = rounds;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JoinOverLoopback)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// with_init: the library's creation (keys, configuration, database) is timed too, as Join's is.
void LocalInstall(benchmark::State& state, bool with_init) {
  Inviter inv(state.range(0));
  for (auto _ : state) {
    Dir sink{"join-bench"};
    auto t0 = std::chrono::steady_clock::now();
    auto r = std::move(repo::Repo::Init(sink.Sub("s"), "bench-circle", "sink")).value();
    if (!with_init) t0 = std::chrono::steady_clock::now();
    auto snap = inv.r->Snapshot();
    if (!snap.ok() || !r->ApplySnapshot(*snap).ok()) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.counters["snapshot_bytes"] = double(snap->size());
    (void)r->Close();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_LocalSnapshotInstall(benchmark::State& state) { LocalInstall(state, false); }
BENCHMARK(BM_LocalSnapshotInstall)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
void BM_LocalInitAndSnapshotInstall(benchmark::State& state) { LocalInstall(state, true); }
BENCHMARK(BM_LocalInitAndSnapshotInstall)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  (void)base::InitCrypto();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_stun != nullptr) g_stun->Stop();
  return 0;
}
