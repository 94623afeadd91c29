// The decision log: the cost of logDecision on the deciding thread, and of writing its rows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "decisions/log.h"
#include "lake/duck.h"
#include "lake/docs/put.h"
#include "repo/repo.h"

namespace {

using namespace vexil;
using base::Json;
const std::string kBin = QF_DUCKDB_BIN;

struct Lib {
  std::string dir;
  std::unique_ptr<repo::Repo> r;
  Lib() {
    dir = *base::MakeTempDir("decisions-bench");
    repo::Options o;
    o.commit_sync = "normal";
    r = std::move(repo::Repo::Init(dir + "/lib", "bench", "here", o)).value();
    lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kBin;
      return std::nullopt;
    });
  }
  ~Lib() {
    (void)r->Close();
    (void)base::RemoveAll(dir);
  }
};

decisions::Spec spec(const std::string& name) {
  decisions::Spec s;
  s.ID = name;
  s.Type = "noul";
  s.Log = "all";
  return s;
}

decisions::Result result(const std::string& name) {
  decisions::Result r;
  r.Decision = name;
  r.Value = true;
  r.P = 0.91;
  r.Probabilities = {{"false", 0.09}, {"true", 0.91}};
  r.Head = std::string(64, 'a');
  r.Embedder = "bge-small";
  r.Micros = 812.25;
  return r;
}

const std::string kText = "Is this message about an invoice that is overdue by more than thirty days?";

Lib* shared = nullptr;

// logDecision from the benchmark's threads (8); written batches go to a writer that drops them,
// so only the deciding thread's cost is measured (row building, the lock, the buffer).
void BM_LogDecision(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = new Lib();
    decisions::SetLogWriterForTest([](repo::Repo&, const std::string&, const std::vector<Json>&) { return base::Status(); });
  }
  const auto s = spec("bench");
  const auto res = result("bench");
  for (auto _ : state) decisions::logDecision(*shared->r, s, res, kText, "");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    decisions::Flush();
    decisions::SetLogWriterForTest(nullptr);
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_LogDecision)->Threads(8)->UseRealTime();

// The anchor: a push of a prepared row onto one mutex-guarded vector (the lock alone).
std::mutex anchorMu;
std::vector<Json> anchorRows;
void BM_MutexVectorPush(benchmark::State& state) {
  const Json row = decisions::logRow(result("bench"), kText, "", 1765000000000);
  for (auto _ : state) {
    std::lock_guard l(anchorMu);
    anchorRows.push_back(row);
    if (anchorRows.size() >= 4096) anchorRows.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexVectorPush)->Threads(8)->UseRealTime();

constexpr int kRows = 10000;

// 10,000 rows of one decision logged and written (batches of 256 as they fill, the rest by
// Flush), timed until every row is in the library.
void BM_LogAndFlush10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Lib lib;
    std::mutex mu;
    std::condition_variable cv;
    size_t written = 0;
    decisions::SetLogWriterForTest([&](repo::Repo& r, const std::string& coll, const std::vector<Json>& rows) {
      auto put = lake::DocPutTS(r, coll, rows);
      std::lock_guard l(mu);
      written += rows.size();
      cv.notify_all();
      return put.ok() ? base::Status() : put.status();
    });
    const auto s = spec("bench");
    const auto res = result("bench");
    state.ResumeTiming();
    for (int i = 0; i < kRows; i++) decisions::logDecision(*lib.r, s, res, kText, "");
    decisions::Flush();
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return written >= size_t(kRows); });
    }
    state.PauseTiming();
    decisions::SetLogWriterForTest(nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LogAndFlush10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 10,000 rows waiting in the buffer (40 decisions of 250, under the batch size) written by one
// Flush.
void BM_Flush10k(benchmark::State& state) {
  decisions::SetManualLogTimerForTest(true);
  for (auto _ : state) {
    state.PauseTiming();
    Lib lib;
    const auto res = result("bench");
    for (int d = 0; d < 40; d++) {
      const auto s = spec("bench" + std::to_string(d));
      for (int i = 0; i < 250; i++) decisions::logDecision(*lib.r, s, res, kText, "");
    }
    state.ResumeTiming();
    decisions::Flush();
  }
  decisions::SetManualLogTimerForTest(false);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Flush10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The anchor: the same 10,000 rows in one DocPutTS.
void BM_OneDocPut10k(benchmark::State& state) {
  std::vector<Json> rows;
  for (int i = 0; i < kRows; i++) rows.push_back(decisions::logRow(result("bench"), kText, "", 1765000000000 + i));
  for (auto _ : state) {
    state.PauseTiming();
    Lib lib;
    state.ResumeTiming();
    auto put = lake::DocPutTS(*lib.r, "decisions.bench.log", rows);
    if (!put.ok()) state.SkipWithError(put.status().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OneDocPut10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
