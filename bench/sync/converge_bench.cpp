// Convergence of 100,000 operations over loopback, in operations per second, against a local
// IngestOps of the same operations into an equally fresh library. Both verify every signature and
// apply every operation; the difference is the network and protocol overhead (secure wire, frames,
// JSON of the batches, one 8 MiB batch per round, the round trips).
//
//   converge_bench --benchmark_min_time=1x   (each iteration is a whole run over fresh libraries)
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "ops/ops.h"
#include "peersync/peersync.h"
#include "peersync/replica.h"
#include "repo/repo.h"
#include "sync/server.h"

namespace {

using namespace vexil;

constexpr int kOps = 100000;

struct Dir {
  Dir() : path(*base::MakeTempDir("converge-bench")) {}
  ~Dir() { (void)base::RemoveAll(path); }
  std::string Sub(const std::string& n) const { return base::JoinPath(path, n); }
  std::string path;
};

std::unique_ptr<repo::Repo> NewLib(const std::string& dir, const std::string& name) {
  auto r = repo::Repo::Init(dir, "bench-lib", name);
  if (!r.ok()) {
    std::fprintf(stderr, "init: %s\n", r.status().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

// The operations of one author: tags and metadata on a few hundred entries, as a busy vault
// would write them.
const std::vector<ops::Op>& Workload() {
  static const std::vector<ops::Op> list = [] {
    (void)base::InitCrypto();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string pub(reinterpret_cast<const char*>(pk), sizeof pk);
    const std::string id = base::Sha256Hex(pub);
    std::vector<ops::Op> out(kOps);
    for (int i = 0; i < kOps; ++i) {
      ops::Op& op = out[static_cast<size_t>(i)];
      op.NodeID = id;
      op.Seq = i + 1;
      op.TS = 1'700'000'000'000 + i;
      const std::string hash = base::Sha256Hex(std::to_string(i % 500));
      if (i % 2 == 0) {
        op.Type = "tag_add";
        op.Body = base::CanonicalJson(base::Json{{"hash", hash}, {"tag", "t" + std::to_string(i % 40)}});
      } else {
        op.Type = "meta_set";
        op.Body = base::CanonicalJson(
            base::Json{{"hash", hash}, {"key", "k" + std::to_string(i % 25)}, {"value", "v" + std::to_string(i)}});
      }
      op.Pubkey = base::HexEncode(pub);
      const std::string payload = ops::OpPayload(op);
      unsigned char sig[crypto_sign_BYTES];
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
      op.Sig = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    }
    return out;
  }();
  return list;
}

// One operation of another author, so that a fresh library syncs by operations rather than by
// starting from a snapshot.
void GiveHistory(repo::Repo& r) {
  static const std::vector<ops::Op> one = [] {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    ops::Op op;
    op.Pubkey = base::HexEncode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
    op.NodeID = base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
    op.Seq = 1;
    op.TS = 1;
    op.Type = "tag_add";
    op.Body = "{\"hash\":\"h\",\"tag\":\"x\"}";
    const std::string payload = ops::OpPayload(op);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
    op.Sig = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    return std::vector<ops::Op>{op};
  }();
  (void)r.IngestOps(one);
}

bool Knows(repo::Repo& r, const std::string& id) {
  auto peers = r.KnownPeers(0);
  if (!peers.ok()) return false;
  for (const auto& p : *peers) {
    if (p.NodeID == id) return true;
  }
  return false;
}

void BM_ConvergeOverLoopback(benchmark::State& state) {
  const auto& work = Workload();
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Dir>();
    auto source = NewLib(d->Sub("source"), "source");
    auto sink = NewLib(d->Sub("sink"), "sink");
    GiveHistory(*source);
    GiveHistory(*sink);
    auto loaded = source->IngestOps(work);
    if (!loaded.Err.ok()) std::abort();
    repo::PeerInfo p;
    p.NodeID = sink->Config().NodeID;
    (void)source->RememberPeer(p);
    sync::Server srv;
    const repo::Config& c = source->Config();
    auto replica = peersync::Replica(*source);
    srv.Library = c.Library;
    srv.Identity.NodeID = c.NodeID;
    srv.Identity.NodeName = c.NodeName;
    srv.Local = replica;
    srv.Blobs = [replica] { return replica->LocalBlobHashes(); };
    srv.BlobsDigest = [replica] { return replica->LocalBlobDigest(); };
    srv.PrivSeed = *base::HexDecode(c.PrivateKey);
    srv.Pub = *base::HexDecode(c.PublicKey);
    repo::Repo* src = source.get();
    srv.IsKnownPeer = [src](const std::string& id) { return Knows(*src, id); };
    if (!srv.Listen().ok()) std::abort();
    std::thread th([&] { (void)srv.Serve(); });
    state.ResumeTiming();

    auto [res, err] = peersync::ConvergeWithin(base::Context::Background(), *sink, "127.0.0.1", srv.Port, "");

    state.PauseTiming();
    if (!err.ok() || !res.Converged || res.Received != kOps) {
      std::fprintf(stderr, "converge: %s (received %d, converged %d)\n", err.message().c_str(), res.Received,
                   res.Converged ? 1 : 0);
      std::abort();
    }
    state.counters["rounds"] = res.Rounds;
    srv.Close();
    th.join();
    sink.reset();
    source.reset();
    d.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_ConvergeOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LocalIngest(benchmark::State& state) {
  const auto& work = Workload();
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Dir>();
    auto sink = NewLib(d->Sub("sink"), "sink");
    GiveHistory(*sink);
    state.ResumeTiming();
    auto res = sink->IngestOps(work);
    state.PauseTiming();
    if (!res.Err.ok() || res.Added != kOps) std::abort();
    sink.reset();
    d.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_LocalIngest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same ingest in calls of one round's batch each (the rounds above carry 8 MiB, about 17,000 of
// these operations): what the receiving side of convergence does, without the network.
void BM_LocalIngestInRoundSizedCalls(benchmark::State& state) {
  const auto& work = Workload();
  const size_t per = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Dir>();
    auto sink = NewLib(d->Sub("sink"), "sink");
    GiveHistory(*sink);
    state.ResumeTiming();
    for (size_t i = 0; i < work.size(); i += per) {
      std::vector<ops::Op> part(work.begin() + static_cast<std::ptrdiff_t>(i),
                                work.begin() + static_cast<std::ptrdiff_t>(std::min(work.size(), i + per)));
      if (!sink->IngestOps(part).Err.ok()) std::abort();
    }
    state.PauseTiming();
    sink.reset();
    d.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_LocalIngestInRoundSizedCalls)->Arg(17000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the serving side pays per round before it cuts one batch: every operation the asking side
// lacks is read from the log (the whole backlog in the first round).
void BM_OpsSinceWholeBacklog(benchmark::State& state) {
  const auto& work = Workload();
  Dir d;
  auto source = NewLib(d.Sub("source"), "source");
  if (!source->IngestOps(work).Err.ok()) std::abort();
  for (auto _ : state) {
    auto list = source->OpsSince({});
    if (!list.ok() || list->size() != work.size()) std::abort();
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_OpsSinceWholeBacklog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
