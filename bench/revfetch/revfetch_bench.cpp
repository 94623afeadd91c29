// A 256 MiB blob (REVFETCH_MB) fetched over a reverse channel, against the direct wire fetch of
// the same blob from the same node over the same loopback path.
//
// The leaf holds the blob and serves it two ways: its sync server seeds it (the direct wire fetch,
// WireFetchSwarm over the secure wire, 8 streams of 16 KiB requests, every piece checked against
// the piece layer), and it keeps a reverse channel open to the hub, whose FetchReverse asks for the
// blob down the channel (the leaf's handler sends parts of 1 MiB; the hub writes them to the file
// as they come and hashes them in 16 KiB blocks). Both write the whole blob and sync it.
//
// Reported: MB/s and the peak resident memory above the level before the fetch (sampled every
// 2 ms): the channel fetch must stay bounded, not grow with the blob.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "node/reverse.h"
#include "peersync/replica.h"
#include "repo/repo.h"
#include "sync/revhub.h"
#include "sync/revleaf.h"
#include "sync/server.h"
#include "xfer/fetch.h"
#include "xfer/resolver.h"

namespace {

using namespace vexil;
using namespace std::chrono_literals;

int64_t RssBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, rss = 0;
  in >> size >> rss;
  return rss * ::sysconf(_SC_PAGESIZE);
}

// Samples the resident size while it lives; Peak() is the highest level above the start.
class PeakRss {
 public:
  PeakRss() : start_(RssBytes()), peak_(start_) {
    th_ = std::thread([this] {
      while (!stop_) {
        int64_t v = RssBytes();
        if (v > peak_) peak_ = v;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~PeakRss() { Stop(); }
  void Stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  double AboveStartMiB() const { return double(peak_ - start_) / (1 << 20); }

 private:
  int64_t start_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

sync::SecCfg Keys(repo::Repo& r, const std::string& expect) {
  return sync::SecCfg{*base::HexDecode(r.Config().PrivateKey), *base::HexDecode(r.Config().PublicKey), expect, {}};
}

struct World {
  std::string dir;
  std::unique_ptr<repo::Repo> leaf, hub;
  std::string hash;
  int64_t length = 0;
  // The leaf's sync server (seeds the blob); the hub's (adopts the channel).
  sync::Server leafSrv, hubSrv;
  std::shared_ptr<sync::Hub> revHub = std::make_shared<sync::Hub>();
  std::shared_ptr<xfer::SeedResolver> resolver;
  std::thread leafTh, hubTh, channel;
  std::function<void()> stopChannel;

  World() {
    dir = *base::MakeTempDir("revfetch-bench");
    leaf = std::move(repo::Repo::Init(dir + "/leaf", "bench-lib", "leaf")).value();
    hub = std::move(repo::Repo::Init(dir + "/hub", "bench-lib", "hub")).value();
    const char* mb = std::getenv("REVFETCH_MB");
    length = int64_t(mb != nullptr && std::atoi(mb) > 0 ? std::atoi(mb) : 256) << 20;
    {
      const std::string src = dir + "/blob.src";
      std::ofstream out(src, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      uint32_t x = 1;
      for (int64_t off = 0; off < length; off += int64_t(chunk.size())) {
        for (auto& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        out.write(chunk.data(), std::streamsize(chunk.size()));
      }
      out.close();
      hash = *leaf->AddFile(src, {}, {});
      std::remove(src.c_str());
    }
    // The hub's catalog learns the file as a sync would bring it.
    auto rec = *leaf->FileRecord(hash);
    base::Json body = base::Json::object();
    body["hash"] = hash;
    body["name"] = rec.Name;
    body["length"] = rec.Length;
    body["piece_length"] = rec.PieceLength;
    body["mime"] = "application/octet-stream";
    body["layer_b64"] = base::Base64Encode(*leaf->PieceLayer(hash));
    if (!hub->AppendOp("file_add", body).ok()) std::abort();
    know(*hub, *leaf);
    know(*leaf, *hub);

    serve(leafSrv, *leaf);
    resolver = std::make_shared<xfer::SeedResolver>(*leaf);
    leafSrv.ResolveFile = [res = resolver](std::string_view ih) { return res->Resolve(ih); };
    leafSrv.SeedInfohashes = [res = resolver] { return res->Infohashes(); };
    serve(hubSrv, *hub);
    hubSrv.Reverse = revHub;
    if (!leafSrv.Listen().ok() || !hubSrv.Listen().ok()) std::abort();
    leafTh = std::thread([this] { (void)leafSrv.Serve(); });
    hubTh = std::thread([this] { (void)hubSrv.Serve(); });

    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    stopChannel = cancel;
    sync::Identity id;
    id.NodeID = leaf->Config().NodeID;
    id.NodeName = "leaf";
    channel = std::thread([this, ctx = ctx, id] {
      sync::keepReverse(ctx, "127.0.0.1", hubSrv.Port, "bench-lib", id, Keys(*leaf, hub->Config().NodeID),
                        node::LeafHandler(*leaf), nullptr);
    });
    for (int i = 0; i < 1000 && !revHub->Has(leaf->Config().NodeID); ++i) std::this_thread::sleep_for(10ms);
    if (!revHub->Has(leaf->Config().NodeID)) std::abort();
  }
  static void know(repo::Repo& r, repo::Repo& other) {
    repo::PeerInfo p;
    p.NodeID = other.Config().NodeID;
    p.Name = other.Config().NodeName;
    p.Host = "127.0.0.1";
    p.Port = 1;
    p.WireTls = 1;
    (void)r.RememberPeer(p);
  }
  static void serve(sync::Server& s, repo::Repo& r) {
    auto replica = peersync::Replica(r);
    s.Library = "bench-lib";
    s.Identity.NodeID = r.Config().NodeID;
    s.Identity.NodeName = r.Config().NodeName;
    s.Local = replica;
    s.PrivSeed = *base::HexDecode(r.Config().PrivateKey);
    s.Pub = *base::HexDecode(r.Config().PublicKey);
    repo::Repo* rp = &r;
    s.IsKnownPeer = [rp](const std::string& id) {
      auto peers = rp->KnownPeers(0);
      if (!peers.ok()) return false;
      for (const auto& p : *peers) {
        if (p.NodeID == id) return true;
      }
      return false;
    };
    s.SeedAllowedID = s.IsKnownPeer;
    s.OnHello = [](const sync::HelloInfo&) {};
  }
  // Forgets the hub's copy, so each iteration fetches the whole blob.
  void Forget() {
    std::remove(hub->BlobPath(hash).c_str());
    std::remove((hub->PartPath(hash)).c_str());
    auto lease = hub->DB().Acquire();
    (void)(*lease)->Exec("DELETE FROM partial_pieces WHERE hash = ?", hash);
  }
  ~World() {
    stopChannel();
    revHub->CloseAll();
    channel.join();
    leafSrv.Close();
    hubSrv.Close();
    leafTh.join();
    hubTh.join();
    (void)leaf->Close();
    (void)hub->Close();
    (void)base::RemoveAll(dir);
  }
};

World* g_world = nullptr;
World& world() {
  if (g_world == nullptr) g_world = new World();
  return *g_world;
}

void BM_FetchOverReverseChannel(benchmark::State& state) {
  World& w = world();
  const std::string dest = w.hub->PartPath(w.hash) + ".reverse";
  double peak = 0;
  for (auto _ : state) {
    w.Forget();
    PeakRss rss;
    const auto t0 = std::chrono::steady_clock::now();
    auto n = w.revHub->FetchReverse(w.leaf->Config().NodeID, w.hash, dest, 60s, w.length);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    rss.Stop();
    if (!n.ok() || *n != w.length) {
      std::fprintf(stderr, "reverse fetch: %s\n", n.ok() ? "short" : n.status().message().c_str());
      std::abort();
    }
    peak = std::max(peak, rss.AboveStartMiB());
    std::remove(dest.c_str());
  }
  state.SetBytesProcessed(state.iterations() * w.length);
  state.counters["peak_rss_above_start_MiB"] = peak;
}
BENCHMARK(BM_FetchOverReverseChannel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_DirectWireFetch(benchmark::State& state) {
  World& w = world();
  double peak = 0;
  for (auto _ : state) {
    w.Forget();
    xfer::Endpoint ep;
    ep.Host = "127.0.0.1";
    ep.Port = w.leafSrv.Port;
    ep.Sec = Keys(*w.hub, w.leaf->Config().NodeID);
    PeakRss rss;
    const auto t0 = std::chrono::steady_clock::now();
    auto st = xfer::WireFetchSwarm(*w.hub, w.hash, {ep}, 60s);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    rss.Stop();
    if (!st.ok()) {
      std::fprintf(stderr, "wire fetch: %s\n", st.message().c_str());
      std::abort();
    }
    peak = std::max(peak, rss.AboveStartMiB());
  }
  state.SetBytesProcessed(state.iterations() * w.length);
  state.counters["peak_rss_above_start_MiB"] = peak;
}
BENCHMARK(BM_DirectWireFetch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  (void)base::InitCrypto();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_world;
  return 0;
}
