// Convergence of N operations (10,000, 100,000, 200,000) over loopback, in operations per second,
// against a local IngestOps of the same operations into an equally fresh library in calls of one
// round's batch each, as the receiving side of convergence makes them. Both verify every signature
// and apply every operation in the same call sizes; the difference is the network and protocol
// overhead (secure wire, frames, JSON of the batches, reading each batch from the serving log,
// the round trips).
//
//   converge_bench   (each iteration is a whole run over fresh libraries)
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/memory.h"
#include "ops/ops.h"
#include "peersync/peersync.h"
#include "peersync/replica.h"
#include "repo/repo.h"
#include "sync/frames.h"
#include "sync/server.h"
#include "workload.h"

namespace {

using namespace vexil;
using bench::Dir;
using bench::Workload;

std::unique_ptr<repo::Repo> NewLib(const std::string& dir, const std::string& name) {
  auto r = repo::Repo::Init(dir, "bench-lib", name);
  if (!r.ok()) {
    std::fprintf(stderr, "init: %s\n", r.status().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

// A library in d holding the workload: the serving side of the step benchmarks.
std::unique_ptr<repo::Repo> SourceHolding(Dir& d, const std::vector<ops::Op>& work) {
  auto source = NewLib(d.Sub("source"), "source");
  if (!source->IngestOps(work).Err.ok()) std::abort();
  return source;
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

// The page faults of this process so far (every thread's): fresh memory costs one per page
// touched, and on a virtual machine each can cost microseconds.
int64_t MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// One convergence of a fresh sink from a fresh source holding work; the seconds of the
// convergence alone (libraries, server and listener are made before the clock starts).
double TimeConverge(const std::vector<ops::Op>& work, int* rounds, int64_t* faults = nullptr) {
  auto d = std::make_unique<Dir>("converge-bench");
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

  const int64_t f0 = MinorFaults();
  const auto t0 = std::chrono::steady_clock::now();
  auto [res, err] = peersync::ConvergeWithin(base::Context::Background(), *sink, "127.0.0.1", srv.Port, "");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (faults != nullptr) *faults += MinorFaults() - f0;

  if (!err.ok() || !res.Converged || res.Received != static_cast<int>(work.size())) {
    std::fprintf(stderr, "converge: %s (received %d, converged %d)\n", err.message().c_str(), res.Received,
                 res.Converged ? 1 : 0);
    std::abort();
  }
  if (rounds != nullptr) *rounds = res.Rounds;
  srv.Close();
  th.join();
  return secs;
}

// The anchor: the same operations ingested into a fresh library in calls of one round's batch
// each, cut by the same rule and limit as the rounds (8 MiB of records, about 17,000 of these
// operations): what the receiving side of convergence does, without the network.
std::vector<std::vector<ops::Op>> RoundCalls(const std::vector<ops::Op>& work) {
  std::vector<std::vector<ops::Op>> calls;
  for (size_t i = 0; i < work.size();) {
    std::vector<ops::Op> rest(work.begin() + static_cast<std::ptrdiff_t>(i), work.end());
    auto cut = sync::batchOps(rest, sync::kBatchLimit);
    i += cut.batch.size();
    calls.push_back(std::move(cut.batch));
  }
  return calls;
}

double TimeLocal(const std::vector<std::vector<ops::Op>>& calls, int64_t* faults = nullptr) {
  auto d = std::make_unique<Dir>("converge-bench");
  auto sink = NewLib(d->Sub("sink"), "sink");
  GiveHistory(*sink);
  const int64_t f0 = MinorFaults();
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& part : calls) {
    if (!sink->IngestOps(part).Err.ok()) std::abort();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (faults != nullptr) *faults += MinorFaults() - f0;
  return secs;
}

void BM_ConvergeOverLoopback(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto work = Workload(n);
  for (auto _ : state) {
    int rounds = 0;
    state.SetIterationTime(TimeConverge(work, &rounds));
    state.counters["rounds"] = rounds;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConvergeOverLoopback)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_LocalIngestInRoundSizedCalls(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto calls = RoundCalls(Workload(n));
  state.counters["calls"] = static_cast<double>(calls.size());
  for (auto _ : state) state.SetIterationTime(TimeLocal(calls));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LocalIngestInRoundSizedCalls)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The two side by side: each iteration runs the local anchor and the convergence in turn (the
// order alternating), and the counters give min, median and max of the pair ratios (anchor time
// over convergence time: 1.0 means convergence costs no more than the local ingest).
void BM_ConvergeAgainstLocal(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto work = Workload(n);
  const auto calls = RoundCalls(work);
  std::vector<double> ratios;
  int64_t localFaults = 0, convFaults = 0;
  for (auto _ : state) {
    double local = 0;
    double conv = 0;
    if (ratios.size() % 2 == 0) {
      local = TimeLocal(calls, &localFaults);
      conv = TimeConverge(work, nullptr, &convFaults);
    } else {
      conv = TimeConverge(work, nullptr, &convFaults);
      local = TimeLocal(calls, &localFaults);
    }
    state.SetIterationTime(conv);
    ratios.push_back(local / conv);
  }
  // The page faults of the timed part of each side, per run.
  state.counters["faults_local"] = benchmark::Counter(static_cast<double>(localFaults), benchmark::Counter::kAvgIterations);
  state.counters["faults_converge"] = benchmark::Counter(static_cast<double>(convFaults), benchmark::Counter::kAvgIterations);
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_median"] = ratios.size() % 2 == 1
                                         ? ratios[ratios.size() / 2]
                                         : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    state.counters["ratio_max"] = ratios.back();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ConvergeAgainstLocal)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// What the serving side pays to answer the first round of a fresh peer: the log read up to one
// batch (budgeted) against the whole backlog (what every round read before the budget).
void BM_OpsSinceFirstRound(benchmark::State& state) {
  const bool budgeted = state.range(0) != 0;
  const auto work = Workload(100000);
  Dir d{"converge-bench"};
  auto source = SourceHolding(d, work);
  for (auto _ : state) {
    if (budgeted) {
      auto page = source->OpsSinceWithin({}, sync::kBatchLimit);
      if (!page.ok() || page->Total != static_cast<int64_t>(work.size())) std::abort();
      benchmark::DoNotOptimize(page);
    } else {
      auto list = source->OpsSince({});
      if (!list.ok() || list->size() != work.size()) std::abort();
      benchmark::DoNotOptimize(list);
    }
  }
}
BENCHMARK(BM_OpsSinceFirstRound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The steps of one round's batch (about 18,000 of these operations in 8 MiB of JSON) apart: on the
// serving side the log read up to the batch (which writes the batch's text), the cut of the batch
// from it, and gzip; on the receiving side inflating and decoding, before the same ingest as the
// anchor's.
void BM_RoundStep(benchmark::State& state) {
  static const char* const kSteps[] = {"log read", "batch cut", "gzip", "inflate", "decode"};
  const int step = static_cast<int>(state.range(0));
  const auto work = Workload(20000);
  Dir d{"converge-bench"};
  auto source = SourceHolding(d, work);
  const auto page = source->OpsSinceWithin({}, sync::kBatchLimit);
  if (!page.ok()) std::abort();
  const sync::OpsBatchJSON batch = sync::batchOpsJSON(page->Records, sync::kBatchLimit);
  const std::string gz = sync::gzipBytes(batch.json);
  for (auto _ : state) {
    switch (step) {
      case 0: benchmark::DoNotOptimize(source->OpsSinceWithin({}, sync::kBatchLimit)); break;
      case 1: benchmark::DoNotOptimize(sync::batchCut(page->Records, sync::kBatchLimit)); break;
      case 2: benchmark::DoNotOptimize(sync::gzipBytes(batch.json)); break;
      case 3: benchmark::DoNotOptimize(sync::gunzipBytes(gz, sync::kMaxOpsBody)); break;
      default: {
        auto records = sync::DecodeOps(batch.json);
        if (!records.ok() || records->size() != batch.count) std::abort();
        benchmark::DoNotOptimize(records);
      }
    }
  }
  state.SetLabel(kSteps[step]);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.json.size()));
  state.counters["ops"] = static_cast<double>(batch.count);
  state.counters["gzip_bytes"] = static_cast<double>(gz.size());
}
BENCHMARK(BM_RoundStep)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The serving side's part of a round at 10,000 operations: the log read, the batch cut and its gzip,
// one after the other (argument 0) or with the gzip begun on each chunk of the text as soon as the
// read has written it (1), as a round does.
void BM_ReadAndGzip(benchmark::State& state) {
  const bool ahead = state.range(0) != 0;
  const auto work = Workload(10000);
  Dir d{"converge-bench"};
  auto source = SourceHolding(d, work);
  size_t gzBytes = 0;
  for (auto _ : state) {
    sync::GzipAhead watch;
    auto page = source->OpsSinceWithin({}, sync::kBatchLimit, ahead ? &watch : nullptr);
    if (!page.ok()) std::abort();
    sync::OpsBatchJSON batch = sync::batchOpsJSON(std::move(page->Records), sync::kBatchLimit);
    const std::string gz = ahead ? watch.Finish(batch.json) : sync::gzipBytes(batch.json);
    gzBytes = gz.size();
    benchmark::DoNotOptimize(gz);
  }
  state.SetLabel(ahead ? "gzip begun during the read" : "read, then gzip");
  state.counters["gzip_bytes"] = static_cast<double>(gzBytes);
}
BENCHMARK(BM_ReadAndGzip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What this machine charges for fresh memory: 8 MiB written for the first time, in 4 KiB pages
// (argument 0) or in huge pages where the kernel gives them (1). A round's batch is written into
// fresh buffers of about this size on each side (the text read from the log, the inflated text).
void BM_FirstTouch(benchmark::State& state) {
  constexpr size_t kSize = size_t{8} << 20, kSlack = size_t{2} << 20;
  for (auto _ : state) {
    void* m = ::mmap(nullptr, kSize + kSlack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    auto* p = static_cast<char*>(m);
    if (state.range(0) != 0) base::PreferHugePages(p, kSize + kSlack);
    for (size_t i = 0; i < kSize; i += 4096) p[i] = 1;
    benchmark::DoNotOptimize(p);
    ::munmap(m, kSize + kSlack);
  }
  state.SetLabel(state.range(0) != 0 ? "huge pages" : "4 KiB pages");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_FirstTouch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
