// PlanQuery against DuckDB's own parse, bind and plan of the same text. DuckDB's figure is EXPLAIN
// on an already open in-process connection where the tables exist (empty, with the harness's
// columns): what a real SQL front end pays to understand the query, without running it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "duckdb.h"
#include "lake/sql/plan.h"

namespace {

// Built once, on the first call, and returned by reference, so fetching a text copies nothing.
// Both benchmarks use their argument as an index here: the eight entries match DenseRange(0, 7),
// and an added query is measured only when both ranges grow with it.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {
      "SELECT * FROM t WHERE id < 50 LIMIT 10",
      "SELECT id, s, x FROM t WHERE ts >= TIMESTAMP '2024-03-01' AND g = 3 ORDER BY x DESC LIMIT 20",
      "SELECT g, count(*) AS n, sum(x) AS sx, avg(p) AS ap FROM t GROUP BY g",
      "SELECT g, s, count(*) AS n, stddev(b) AS sd FROM t WHERE id < 5000 GROUP BY g, s HAVING count(*) > 10 "
      "ORDER BY n DESC LIMIT 5",
      "SELECT ok, count(DISTINCT s) AS ds FROM t GROUP BY ok",
      "SELECT u.uname, count(*) AS n, sum(t.x) AS sx FROM t JOIN u ON t.g = u.k WHERE t.id IN (1, 2, 3) "
      "GROUP BY u.uname",
      "SELECT g, n FROM (SELECT g, count(*) AS n FROM t GROUP BY g) q WHERE n > 2500 ORDER BY g",
      "SELECT y FROM (SELECT x * 2 AS y, id FROM t WHERE id < 500) s WHERE y > 100",
  };
  return q;
}

// View is the name the queries use after FROM and JOIN. The sizes are plain figures with no data
// behind them: t is given 1 << 30 bytes (1 GiB), u 1 << 10 (1 KiB).
std::vector<vexil::lake::TableInfo> tables() {
  vexil::lake::TableInfo t, u;
  t.View = "t";
  t.Name = "t.table";
  t.Bytes = 1 << 30;
  u.View = "u";
  u.Name = "u.table";
  u.Bytes = 1 << 10;
  return {t, u};
}

void BM_PlanQuery(benchmark::State& st) {
  const std::string& q = queries()[static_cast<size_t>(st.range(0))];
  // Made before the loop, so building the list is not timed.
  auto ts = tables();
  for (auto _ : st) {
    auto p = vexil::lake::PlanQuery(q, ts);
    if (!p.ok()) st.SkipWithError(p.status().message().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PlanQuery)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

void BM_DuckDBExplain(benchmark::State& st) {
  const std::string& q = queries()[static_cast<size_t>(st.range(0))];
  duckdb_database db;
  duckdb_connection con;
  // A null path opens an in-memory database.
  if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) {
    st.SkipWithError("duckdb did not open");
    return;
  }
  // EXPLAIN binds names, so each column that a query mentions must exist in these tables.
  const char* setup[] = {
      "SET threads = 1",
      "CREATE TABLE t (id BIGINT, g INTEGER, s VARCHAR, x DOUBLE, f FLOAT, p DECIMAL(18,2), b BIGINT, "
      "ts TIMESTAMPTZ, d DATE, ok BOOLEAN, c DOUBLE, parent INTEGER)",
      "CREATE TABLE u (k INTEGER, uname VARCHAR, flag BOOLEAN)",
  };
  for (const char* s : setup) duckdb_query(con, s, nullptr);
  std::string explain = "EXPLAIN " + q;
  for (auto _ : st) {
    duckdb_result res;
    // The error text belongs to the result, so it is read before the destroy below, which a failed
    // query needs too.
    if (duckdb_query(con, explain.c_str(), &res) != DuckDBSuccess) st.SkipWithError(duckdb_result_error(&res));
    duckdb_destroy_result(&res);
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
}
BENCHMARK(BM_DuckDBExplain)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
