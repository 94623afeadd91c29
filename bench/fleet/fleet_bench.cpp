// What a resumed fleet fetch takes again after an interruption, end to end between two engine
// nodes on loopback.
//
// Node A holds a blob of FLEET_BENCH_MB MiB (default 128) in 1 MiB pieces. Library B joined A by
// invitation through a relay that forwards every connection to A's sync port and counts the
// bytes A sends, so B knows A at the relay's address and every fetch goes through it, over the
// secure wire. One iteration:
//   1. B forgets the blob (blob file, part file and recorded pieces).
//   2. A full fetch through the fleet fetch, counting the bytes A sent (the baseline).
//   3. B forgets the blob again; the relay is armed to cut every connection once A has sent
//      FLEET_BENCH_CUT percent (default 50) of the blob; the fleet fetch fails part-way and keeps
//      its recorded pieces.
//   4. The relay is disarmed and the fleet fetch runs again: it should fetch only the pieces that
//      were not recorded.
// Counters: the pieces recorded when the fetch was cut, the bytes of the pieces still missing,
// the bytes A sent for the resumed fetch, and the bytes of recorded pieces fetched again
// (resumed bytes beyond the missing pieces' share of the baseline; 0 is right, small positive
// values are the wire's framing and duplicated end-game pieces).

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.h"
#include "base/net.h"
#include "invite/invite.h"
#include "lake/fetch/fetch.h"
#include "node/node.h"
#include "peersync/peersync.h"
#include "../common/nodes.h"

namespace {

using namespace std::chrono_literals;
using namespace vexil;
using namespace vexil::bench;

// ---- The relay ------------------------------------------------------------------------------

// Forwards each connection to a target port and counts the bytes coming back from the target.
// Armed with a limit, it closes every connection once that many bytes came back, and refuses new
// ones until it is disarmed.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    ln_ = std::move(base::ListenTCP("127.0.0.1:0").value());
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    (void)ln_->Close();
    accept_.join();
    cutAll();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : threads_) t.join();
  }
  int Port() const { return ln_->Port(); }
  void Arm(int64_t limit) {
    back_ = 0;
    cut_ = false;
    limit_ = limit;
  }
  void Disarm() {
    limit_ = 0;
    cut_ = false;
    back_ = 0;
  }
  int64_t BytesBack() const { return back_.load(); }

 private:
  struct Pair {
    std::unique_ptr<base::Conn> down, up;
  };

  void acceptLoop() {
    while (true) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      if (cut_) {
        (void)(*c)->Close();
        continue;
      }
      auto up = base::DialTCP(base::JoinHostPort("127.0.0.1", target_), 5s);
      if (!up.ok()) {
        (void)(*c)->Close();
        continue;
      }
      auto p = std::make_shared<Pair>(Pair{std::move(c).value(), std::move(up).value()});
      {
        std::lock_guard<std::mutex> pl(pairsMu_);
        pairs_.push_back(p);
      }
      std::lock_guard<std::mutex> l(mu_);
      threads_.emplace_back([this, p] { pump(*p->down, *p->up, false); });
      threads_.emplace_back([this, p] { pump(*p->up, *p->down, true); });
    }
  }

  void pump(base::Conn& from, base::Conn& to, bool back) {
    std::string buf(64 << 10, '\0');
    while (true) {
      auto n = from.Read(buf.data(), buf.size());
      if (!n.ok()) break;
      if (back) {
        int64_t total = back_ += static_cast<int64_t>(*n);
        if (limit_ > 0 && total >= limit_) {
          cut_ = true;
          cutAll();
          return;
        }
      }
      if (!to.Write(buf.data(), *n).ok()) break;
    }
    (void)from.Close();
    (void)to.Close();
  }

  void cutAll() {
    std::lock_guard<std::mutex> l(pairsMu_);
    for (auto& w : pairs_) {
      if (auto p = w.lock()) {
        (void)p->down->Close();
        (void)p->up->Close();
      }
    }
  }

  int target_;
  std::unique_ptr<base::Listener> ln_;
  std::thread accept_;
  std::atomic<int64_t> back_{0};
  std::atomic<int64_t> limit_{0};
  std::atomic<bool> cut_{false};
  std::mutex mu_;  // threads_
  std::list<std::thread> threads_;
  std::mutex pairsMu_;
  std::list<std::weak_ptr<Pair>> pairs_;
};

// ---- The two nodes --------------------------------------------------------------------------

struct Fleet {
  std::string dir;
  std::unique_ptr<node::Node> a, b;
  std::unique_ptr<Relay> relay;
  std::string hash;
  int64_t length = 0, pieceLength = 0;

  Fleet() {
    dir = *base::MakeTempDir("fleet-bench");
    a = std::move(node::Node::Start(desktop(dir + "/a", "fleet-bench", "alpha")).value());
    length = int64_t{envInt("FLEET_BENCH_MB", 128)} << 20;
    std::string src = dir + "/blob.bin";
    must(base::WriteFile(src, randomData(static_cast<size_t>(length), 0)), "write blob");
    hash = a->Repo().AddFile(src, {}, {}).value();
    (void)base::RemoveAll(src);
    pieceLength = a->Repo().FileRecord(hash).value().PieceLength;

    relay = std::make_unique<Relay>(a->Port());
    std::string link = a->Invite(fmt::format("127.0.0.1:{}", relay->Port())).value();
    auto inv = invite::Parse(link).value();
    b = std::move(node::Node::Start(desktop(dir + "/b", inv.Library, "beta")).value());
    joinByLink(*b, link);
  }
  ~Fleet() {
    b.reset();
    relay.reset();
    a.reset();
    (void)base::RemoveAll(dir);
  }

  void forget() { forgetBlob(b->Repo(), hash); }

  int64_t recorded() {
    auto lease = b->Repo().DB().Acquire();
    auto n = (*lease)->QueryInt("SELECT COUNT(*) FROM partial_pieces WHERE hash = ?", hash);
    return n.ok() ? *n : -1;
  }

  // The bytes of the pieces not recorded.
  int64_t missingBytes() {
    std::vector<bool> have(static_cast<size_t>((length + pieceLength - 1) / pieceLength), false);
    auto lease = b->Repo().DB().Acquire();
    auto st = (*lease)->Query("SELECT idx FROM partial_pieces WHERE hash = ?", hash);
    while (st.ok()) {
      auto row = st->Step();
      if (!row.ok() || !*row) break;
      int64_t i = st->Int64(0);
      if (i >= 0 && i < static_cast<int64_t>(have.size())) have[static_cast<size_t>(i)] = true;
    }
    int64_t bytes = 0;
    for (size_t i = 0; i < have.size(); ++i) {
      if (have[i]) continue;
      int64_t off = static_cast<int64_t>(i) * pieceLength;
      bytes += std::min(pieceLength, length - off);
    }
    return bytes;
  }
};

Fleet* g_fleet = nullptr;
Fleet& fleet() {
  if (g_fleet == nullptr) g_fleet = new Fleet();
  return *g_fleet;
}

void BM_FleetResume_BytesFetchedAgain(benchmark::State& state) {
  Fleet& f = fleet();
  const int cut = envInt("FLEET_BENCH_CUT", 50);
  double recordedSum = 0, missingSum = 0, resumedSum = 0, againSum = 0, baseSum = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.forget();
    f.relay->Disarm();
    base::Status full = lake::FetchBlob(f.b->Repo(), f.hash);
    if (!full.ok()) {
      state.SkipWithError(("full fetch: " + full.message()).c_str());
      return;
    }
    const int64_t baseline = f.relay->BytesBack();
    f.forget();
    f.relay->Arm(f.length * cut / 100);
    base::Status cutRun = lake::FetchBlob(f.b->Repo(), f.hash);
    if (cutRun.ok()) {
      state.SkipWithError("the interrupted fetch was not interrupted");
      return;
    }
    const int64_t recorded = f.recorded();
    const int64_t missing = f.missingBytes();
    f.relay->Disarm();
    state.ResumeTiming();

    base::Status resumed = lake::FetchBlob(f.b->Repo(), f.hash);

    state.PauseTiming();
    if (!resumed.ok()) {
      state.SkipWithError(("resumed fetch: " + resumed.message()).c_str());
      return;
    }
    const int64_t back = f.relay->BytesBack();
    // The resumed fetch's fair share of the baseline: the missing bytes and their wire overhead.
    const double share = static_cast<double>(baseline) * static_cast<double>(missing) / static_cast<double>(f.length);
    recordedSum += static_cast<double>(recorded);
    missingSum += static_cast<double>(missing);
    resumedSum += static_cast<double>(back);
    againSum += std::max(0.0, static_cast<double>(back) - share);
    baseSum += static_cast<double>(baseline);
    ++runs;
    state.ResumeTiming();
  }
  if (runs == 0) return;
  state.counters["pieces"] = static_cast<double>((f.length + f.pieceLength - 1) / f.pieceLength);
  state.counters["recorded_at_cut"] = recordedSum / runs;
  state.counters["full_fetch_bytes"] = baseSum / runs;
  state.counters["missing_bytes"] = missingSum / runs;
  state.counters["resumed_bytes"] = resumedSum / runs;
  state.counters["fetched_again_bytes"] = againSum / runs;
}
BENCHMARK(BM_FleetResume_BytesFetchedAgain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_fleet;
  return 0;
}
