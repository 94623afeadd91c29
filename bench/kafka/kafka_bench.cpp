// Kafka ingest throughput. The sink (decoding, offsets, one commit of data and offsets) against
// the lake's write path driven by hand with the same records: the NDJSON through the DuckDB
// stand-in's COPY, PrepareAppend and CommitTables for a table; DocPutTS for a collection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "kafkasink/kafkasink.h"
#include "lake/tables/append.h"
#include "lake/duck.h"
#include "lake/docs/member.h"
#include "lake/docs/put.h"
#include "repo/repo.h"
#include "ui/server.h"

namespace {

using namespace vexil;
using base::Json;

struct Lib {
  std::string dir;
  std::unique_ptr<repo::Repo> r;
  Lib() {
    lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
      return std::nullopt;
    });
    dir = *base::MakeTempDir("kafka-bench");
    repo::Options o;
    o.commit_sync = "normal";
    r = std::move(repo::Repo::Init(dir + "/lib", "bench", "here", o)).value();
  }
  ~Lib() {
    (void)r->Close();
    (void)base::RemoveAll(dir);
  }
};

// A record document of about 200 bytes.
Json Doc(int64_t i) {
  return Json{{"id", "user-" + std::to_string(i)},
              {"event", i % 3 == 0 ? "click" : "view"},
              {"page", "/catalogue/item/" + std::to_string(i % 5000)},
              {"ms", 1700000000000 + i},
              {"score", (i % 100) / 7.0},
              {"agent", "Mozilla/5.0 (X11; Linux x86_64) bench"}};
}

std::atomic<int64_t> offsetBase{0};

// The request body of one batch of n records on partition 0, from the next free offset.
std::string Body(const std::string& mode, const std::string& target, int64_t n) {
  const int64_t from = offsetBase.fetch_add(n);
  Json recs = Json::array();
  for (int64_t i = 0; i < n; ++i) recs.push_back({{"partition", 0}, {"offset", from + i}, {"timestamp", 1700000000000 + i}, {"doc", Doc(from + i)}});
  return Json{{"group", "bench"}, {"topic", "events"}, {"target", target}, {"mode", mode}, {"records", recs}}.dump();
}

void ReportRows(benchmark::State& st, int64_t n) {
  st.SetItemsProcessed(st.iterations() * n);
  st.counters["rows/s"] = benchmark::Counter(static_cast<double>(st.iterations() * n), benchmark::Counter::kIsRate);
}

// POST /api/ingest through the console's dispatcher (no socket): decoding, offsets, the commit.
void BM_HTTPIngest(benchmark::State& st, const std::string& mode) {
  Lib lib;
  ui::Server srv;
  srv.Repo = lib.r.get();
  auto h = srv.Handler();
  const int64_t n = st.range(0);
  for (auto _ : st) {
    st.PauseTiming();
    std::string body = Body(mode, "events_" + mode, n);
    st.ResumeTiming();
    ui::Request r = ui::Request::Make("POST", "/api/ingest", std::move(body));
    ui::Recorder w;
    h(r, w);
    if (w.Body.find("\"applied\":true") == std::string::npos) st.SkipWithError(w.Body.substr(0, 300).c_str());
  }
  ReportRows(st, n);
}

// Ingest with a decoded request: the sink's own cost without the body's decoding.
void BM_Ingest(benchmark::State& st, const std::string& mode) {
  Lib lib;
  const int64_t n = st.range(0);
  for (auto _ : st) {
    st.PauseTiming();
    auto req = kafkasink::DecodeRequest(Body(mode, "events_" + mode, n));
    st.ResumeTiming();
    auto res = kafkasink::Ingest(*lib.r, *req);
    if (!res.ok() || !res->Applied) st.SkipWithError(res.ok() ? "not applied" : std::string(res.status().message()).c_str());
  }
  ReportRows(st, n);
}

// Decoding alone.
void BM_Decode(benchmark::State& st) {
  const std::string body = Body("table", "x", st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(kafkasink::DecodeRequest(body));
  ReportRows(st, st.range(0));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(body.size()));
}

// The table write path by hand: NDJSON written, the same COPY through the stand-in, PrepareAppend,
// CommitTables; no offsets.
void BM_DirectTable(benchmark::State& st) {
  Lib lib;
  const int64_t n = st.range(0);
  auto dir = lake::lakeWriteDir(*lib.r);
  const std::string nd = *dir + "/bench.ndjson", pq = *dir + "/bench.parquet";
  for (auto _ : st) {
    st.PauseTiming();
    const int64_t from = offsetBase.fetch_add(n);
    st.ResumeTiming();
    {
      std::ofstream out(nd);
      for (int64_t i = 0; i < n; ++i) {
        Json d = Doc(from + i);
        d["_kafka_topic"] = "events";
        d["_kafka_partition"] = 0;
        d["_kafka_offset"] = from + i;
        d["_kafka_ts"] = 1700000000000 + i;
        out << d.dump() << '\n';
      }
    }
    auto stmt = kafkasink::copyStatement(nd, pq, {});
    if (auto s = lake::DuckRun(*stmt); !s.ok()) st.SkipWithError(std::string(s.message()).c_str());
    auto app = lake::PrepareAppend(*lib.r, "direct", pq);
    if (!app.ok()) {
      st.SkipWithError(std::string(app.status().message()).c_str());
      break;
    }
    if (auto c = lib.r->CommitTables({app->entry}); !c.ok()) st.SkipWithError(std::string(c.status().message()).c_str());
  }
  ReportRows(st, n);
}

// The collection write path by hand: DocPutTS of the same documents.
void BM_DirectDocPut(benchmark::State& st) {
  Lib lib;
  const int64_t n = st.range(0);
  for (auto _ : st) {
    st.PauseTiming();
    const int64_t from = offsetBase.fetch_add(n);
    std::vector<Json> docs;
    for (int64_t i = 0; i < n; ++i) {
      Json d = Doc(from + i);
      d["_id"] = d["id"];
      docs.push_back(std::move(d));
    }
    st.ResumeTiming();
    if (auto p = lake::DocPutTS(*lib.r, "direct", docs); !p.ok()) st.SkipWithError(std::string(p.status().message()).c_str());
  }
  ReportRows(st, n);
}

BENCHMARK_CAPTURE(BM_HTTPIngest, table, std::string("table"))->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ingest, table, std::string("table"))->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectTable)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HTTPIngest, collection, std::string("collection"))->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ingest, collection, std::string("collection"))->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectDocPut)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
