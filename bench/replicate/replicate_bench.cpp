// FetchMissingMembers of a table of REPL_BENCH_MEMBERS members (default 32) of REPL_BENCH_MB MiB
// (default 64) each, from two holders on loopback, in MB/s; beside it, the fleet fetch of one
// such member, and the ceiling min(loopback TCP, SHA-256) measured on the same machine.
//
// Nodes A and C hold every member (A wrote the table; C joined A and fetched them); node B joined
// A and C by their invitations, so both are known peers with addresses. Each iteration B forgets
// the members (blob files, part files, recorded pieces) and fetches them again.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/net.h"
#include "invite/invite.h"
#include "lake/fetch/fetch.h"
#include "lake/tables/replicate.h"
#include "node/node.h"
#include "peersync/peersync.h"
#include "../common/nodes.h"

namespace {

using namespace std::chrono_literals;
using namespace vexil;
using namespace vexil::bench;

int64_t memberBytes() { return int64_t{envInt("REPL_BENCH_MB", 64)} << 20; }
int memberCount() { return envInt("REPL_BENCH_MEMBERS", 32); }

// B joins the library of the inviting node.
void join(node::Node& inviter, node::Node& joiner) {
  joinByLink(joiner, inviter.Invite(fmt::format("127.0.0.1:{}", inviter.Port())).value());
}

struct Fleet {
  std::string dir;
  std::unique_ptr<node::Node> a, c, b;
  std::vector<std::string> members;
  const std::string table = "bench.table";

  Fleet() {
    dir = *base::MakeTempDir("replicate-bench");
    a = std::move(node::Node::Start(desktop(dir + "/a", "replicate-bench", "alpha")).value());
    const std::string src = dir + "/member.bin";
    for (int i = 0; i < memberCount(); i++) {
      must(base::WriteFile(src, randomData(size_t(memberBytes()), uint64_t(i) + 1)), "write member");
      members.push_back(a->Repo().AddFile(src, {}, {}).value());
    }
    (void)base::RemoveAll(src);
    repo::TableEntry e;
    e.Name = table;
    e.Members = members;
    must(a->Repo().CommitTables({e}).status(), "commit table");

    c = std::move(node::Node::Start(desktop(dir + "/c", "replicate-bench", "gamma")).value());
    join(*a, *c);
    auto got = lake::FetchMissingMembers(c->Repo(), table);
    must(got.Err, "second holder");
    b = std::move(node::Node::Start(desktop(dir + "/b", "replicate-bench", "beta")).value());
    join(*a, *b);
    join(*c, *b);
  }
  ~Fleet() {
    b.reset();
    c.reset();
    a.reset();
    sync::ListenPort.Reset();
    (void)base::RemoveAll(dir);
  }

  void forget(const std::string& hash) { forgetBlob(b->Repo(), hash); }
};

Fleet* g_fleet = nullptr;
Fleet& fleet() {
  if (g_fleet == nullptr) g_fleet = new Fleet();
  return *g_fleet;
}

void BM_FetchMissingMembers_TwoHolders(benchmark::State& state) {
  Fleet& f = fleet();
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& h : f.members) f.forget(h);
    state.ResumeTiming();
    auto got = lake::FetchMissingMembers(f.b->Repo(), f.table);
    if (!got.Err.ok() || got.Fetched != int64_t(f.members.size())) {
      state.SkipWithError(("fetch: " + got.Err.message()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * memberBytes() * int64_t(f.members.size()));
  state.counters["members"] = double(f.members.size());
}
BENCHMARK(BM_FetchMissingMembers_TwoHolders)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FleetFetch_OneMember(benchmark::State& state) {
  Fleet& f = fleet();
  for (auto _ : state) {
    state.PauseTiming();
    f.forget(f.members[0]);
    state.ResumeTiming();
    auto st = lake::FetchBlob(f.b->Repo(), f.members[0]);
    if (!st.ok()) {
      state.SkipWithError(("fetch: " + st.message()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * memberBytes());
}
BENCHMARK(BM_FleetFetch_OneMember)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One TCP connection on loopback carrying 1 GiB in 1 MiB writes (the wire's ceiling).
void BM_LoopbackTCP(benchmark::State& state) {
  constexpr int64_t kTotal = int64_t{1} << 30;
  std::string buf(1 << 20, 'x');
  for (auto _ : state) {
    auto ln = base::ListenTCP("127.0.0.1:0").value();
    std::thread reader([&] {
      auto c = ln->Accept();
      if (!c.ok()) return;
      std::string in(1 << 20, '\0');
      int64_t got = 0;
      while (got < kTotal) {
        auto n = (*c)->Read(in.data(), in.size());
        if (!n.ok() || *n == 0) break;
        got += int64_t(*n);
      }
    });
    auto c = base::DialTCP(base::JoinHostPort("127.0.0.1", ln->Port()), 5s).value();
    for (int64_t sent = 0; sent < kTotal; sent += int64_t(buf.size())) (void)c->Write(buf.data(), buf.size());
    reader.join();
    (void)c->Close();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_LoopbackTCP)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// SHA-256 of one member's bytes (every fetched piece is hashed).
void BM_Sha256(benchmark::State& state) {
  const std::string data = randomData(size_t(memberBytes()), 99);
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256(data));
  state.SetBytesProcessed(state.iterations() * memberBytes());
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_fleet;
  return 0;
}
