// The partial-index matcher decides, per document of a put, whether a unique index's partial
// filter covers it. Its anchor is the same filter compiled to SQL and evaluated by DuckDB: over a
// table in an open in-process connection (the floor of any SQL answer), and for one document
// through the process runner (what a put would pay per batch without the matcher).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "duckdb.h"
#include "lake/duck.h"
#include "lake/docs/filter.h"
#include "lake/docs/matcher.h"

namespace {

using base::Json;
const std::string kBin = QF_DUCKDB_BIN;
constexpr int kDocs = 100000;

const Json& theFilter() {
  static const Json f = Json::parse(
      R"({"status": {"$in": ["active", "pending"]}, "score": {"$gte": 10, "$lt": 90}, "tenant.region": "eu"})");
  return f;
}

const std::vector<Json>& docs() {
  static const std::vector<Json> d = [] {
    std::vector<Json> out;
    std::mt19937 rng(1);
    const char* statuses[] = {"active", "pending", "closed", "archived"};
    const char* regions[] = {"eu", "us", "ap"};
    for (int i = 0; i < kDocs; i++) {
      out.push_back(Json{{"_id", "d" + std::to_string(i)},
                         {"status", statuses[rng() % 4]},
                         {"score", static_cast<double>(rng() % 100)},
                         {"tenant", Json{{"region", regions[rng() % 3]}}},
                         {"name", "user" + std::to_string(i)}});
    }
    return out;
  }();
  return d;
}

void BM_MatchPartialPerDoc(benchmark::State& st) {
  const auto& d = docs();
  size_t i = 0, matched = 0;
  for (auto _ : st) {
    auto m = vexil::lake::matchPartial(d[i], theFilter());
    matched += m.matched;
    if (++i == d.size()) i = 0;
  }
  benchmark::DoNotOptimize(matched);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MatchPartialPerDoc);

// The compiled filter over all documents in one in-process query; items are documents.
void BM_DuckInProcessAllDocs(benchmark::State& st) {
  duckdb_database db;
  duckdb_connection con;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &con);
  duckdb_query(con, "CREATE TABLE t (doc VARCHAR)", nullptr);
  duckdb_appender app;
  duckdb_appender_create(con, nullptr, "t", &app);
  for (const auto& d : docs()) {
    duckdb_append_varchar(app, d.dump().c_str());
    duckdb_appender_end_row(app);
  }
  duckdb_appender_destroy(&app);
  auto where = vexil::lake::CompileFilter(theFilter(), nullptr);
  const std::string q = "SELECT count(*) FROM t WHERE (" + *where + ")";
  for (auto _ : st) {
    duckdb_result res;
    if (duckdb_query(con, q.c_str(), &res) != DuckDBSuccess) st.SkipWithError(duckdb_result_error(&res));
    duckdb_destroy_result(&res);
  }
  st.SetItemsProcessed(st.iterations() * kDocs);
  duckdb_disconnect(&con);
  duckdb_close(&db);
}
BENCHMARK(BM_DuckInProcessAllDocs)->Unit(benchmark::kMillisecond);

// One document through the process runner: what deciding one put's document in SQL costs.
void BM_DuckRunnerOneDoc(benchmark::State& st) {
  auto where = vexil::lake::CompileFilter(theFilter(), nullptr);
  const std::string q = "SELECT count(*) AS n FROM (SELECT " + vexil::lake::sqlQuote(docs()[0].dump()) +
                        " AS doc) t WHERE (" + *where + ")";
  for (auto _ : st) {
    auto r = vexil::lake::runDuckTimed(kBin, {}, q, true, std::chrono::nanoseconds::zero());
    if (!r.ok()) st.SkipWithError(r.status().message().c_str());
  }
}
BENCHMARK(BM_DuckRunnerOneDoc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
