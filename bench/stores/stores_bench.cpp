// External store queries and analysis. The lake runs one DuckDB process per query over the view of
// the kept members; the anchor is libduckdb in-process reading the same files directly (all of
// them, and only the kept list), which is the floor a process per query and member pruning are
// paid against. For s3 roots the cold run stages the kept member from s3rver (behind the
// signature-checking front) and the warm run finds it in the cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "duckdb.h"
#include "lake/duck.h"
#include "lake/stores/stores.h"
#include "lake/stores/storestage.h"
#include "s3lite/storefixture_test.h"

namespace {

using namespace vexil::lake;
const std::string kBin = QF_DUCKDB_BIN;

// Backs the lookup installed by UseEnv. The map is read at each lookup, so entries added later,
// such as the S3 ones, take effect without installing it again.
std::map<std::string, std::string> gEnv;

// A name missing from gEnv reads as unset even if the real process environment has it, which keeps
// the caller's settings out of the runs.
void UseEnv() {
  SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    auto it = gEnv.find(n);
    if (it == gEnv.end()) return std::nullopt;
    return it->second;
  });
}

// n files of rows each under root/d, made in one DuckDB run.
void MakeFiles(const std::string& root, int n, int rows) {
  (void)base::MakeDirs(root + "/d", 0755);
  // File i holds the ids from i * rows up to but not including (i + 1) * rows, so ids never
  // overlap between files. With 100 rows, f00543 holds 54300 to 54399. The zero padding makes name
  // order equal number order.
  std::vector<std::string> stmts;
  for (int i = 0; i < n; i++)
    stmts.push_back(fmt::format("COPY (SELECT range AS id, range * 0.5 AS val FROM range({}, {})) TO "
                                "'{}/d/f{:05}.parquet' (FORMAT parquet);",
                                i * rows, (i + 1) * rows, root, i));
  auto r = runDuckTimed(kBin, stmts, "SELECT 1", false, std::chrono::nanoseconds::zero());
  if (!r.ok()) fprintf(stderr, "fixture: %s\n", r.status().message().c_str());
}

struct Fixture {
  std::string dir;
  std::string store1k, store10k;
  std::vector<std::string> files1k, files10k;
  Fixture() {
    dir = *base::MakeTempDir("stores-bench");
    // Assigns the whole map, dropping whatever was there, so the fixture must exist before anyone
    // adds entries. The cache sits under dir and goes away with it.
    gEnv = {{"VEXIL_DUCKDB", kBin}, {"XDG_CACHE_HOME", dir + "/cache"}};
    UseEnv();
    store1k = dir + "/s1k";
    MakeFiles(store1k, 1000, 100);
    auto m = AnalyzeStore(kBin, store1k, "s");
    if (m.ok()) (void)WriteStoreManifest(*m);
    files1k = listParquet(store1k);
  }
  // Made on first request, so runs that filter out the 10,000-file benchmarks don't pay for it. A
  // non-empty store10k marks it as done.
  void Need10k() {
    if (!store10k.empty()) return;
    store10k = dir + "/s10k";
    MakeFiles(store10k, 10000, 10);
    files10k = listParquet(store10k);
  }
  ~Fixture() { (void)base::RemoveAll(dir); }
};

// Built on first use, after the globals kBin and gEnv that its constructor needs.
Fixture& F() {
  static Fixture f;
  return f;
}

// Gives quoted paths joined by commas, without the brackets; callers add those to form a SQL list.
std::string List(const std::vector<std::string>& files) {
  std::string s;
  for (size_t i = 0; i < files.size(); i++) s += (i ? "," : "") + sqlQuote(files[i]);
  return s;
}

void RunQuery(benchmark::State& st, const std::string& root, const std::string& q) {
  for (auto _ : st) {
    auto r = QueryStores(root, q, true, [](std::string_view) { return base::OkStatus(); });
    if (!r.ok()) st.SkipWithError(r.status().message().c_str());
  }
}

// The in-memory database is opened once, outside the loop, so only the query is timed. The error
// text belongs to the result, so it is read before the result is destroyed, which is needed after
// a failure too.
void InProcess(benchmark::State& st, const std::string& q) {
  duckdb_database db;
  duckdb_connection con;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &con);
  for (auto _ : st) {
    duckdb_result res;
    if (duckdb_query(con, q.c_str(), &res) != DuckDBSuccess) st.SkipWithError(duckdb_result_error(&res));
    duckdb_destroy_result(&res);
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
}

// ---- 1,000 local files --------------------------------------------------------------------------

void BM_RunStoreQuery_LocalPoint(benchmark::State& st) {
  // 54321 / 100 = 543, so just one of the 1,000 files, f00543, can hold this id; its val is
  // 27160.5.
  RunQuery(st, F().store1k, "SELECT val FROM s WHERE id = 54321");
}
BENCHMARK(BM_RunStoreQuery_LocalPoint)->Unit(benchmark::kMillisecond);

void BM_InProcess_LocalPoint_All(benchmark::State& st) {
  InProcess(st, "SELECT val FROM read_parquet([" + List(F().files1k) + "]) WHERE id = 54321");
}
BENCHMARK(BM_InProcess_LocalPoint_All)->Unit(benchmark::kMillisecond);

void BM_InProcess_LocalPoint_Kept(benchmark::State& st) {
  // Index 543 is the right file only while listParquet returns the files in name order.
  InProcess(st, "SELECT val FROM read_parquet([" + sqlQuote(F().files1k[543]) + "]) WHERE id = 54321");
}
BENCHMARK(BM_InProcess_LocalPoint_Kept)->Unit(benchmark::kMillisecond);

void BM_RunStoreQuery_LocalAggregate(benchmark::State& st) {
  RunQuery(st, F().store1k, "SELECT count(*) AS n, sum(val) AS s FROM s");
}
BENCHMARK(BM_RunStoreQuery_LocalAggregate)->Unit(benchmark::kMillisecond);

void BM_InProcess_LocalAggregate(benchmark::State& st) {
  InProcess(st, "SELECT count(*) AS n, sum(val) AS s FROM read_parquet([" + List(F().files1k) + "], union_by_name=true)");
}
BENCHMARK(BM_InProcess_LocalAggregate)->Unit(benchmark::kMillisecond);

// ---- Analysis of 10,000 files ---------------------------------------------------------------------

void BM_AnalyzeStore_10k(benchmark::State& st) {
  // Called before the loop so that writing the files is not timed.
  F().Need10k();
  for (auto _ : st) {
    auto m = AnalyzeStore(kBin, F().store10k, "s");
    if (!m.ok()) st.SkipWithError(m.status().message().c_str());
  }
}
BENCHMARK(BM_AnalyzeStore_10k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InProcess_ParquetMetadata_10k(benchmark::State& st) {
  F().Need10k();
  // parquet_metadata gives a row per column chunk, hence the sum per file.
  InProcess(st, "SELECT file_name, sum(total_compressed_size) FROM parquet_metadata([" + List(F().files10k) +
                    "]) GROUP BY 1");
}
BENCHMARK(BM_InProcess_ParquetMetadata_10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- s3rver -------------------------------------------------------------------------------------

struct S3 {
  // Set as the last step, so an early return at any point leaves it false and the S3 benchmarks
  // skip.
  bool ok = false;
  std::string root;
  S3() {
    using vexil::s3lite::testing::Store;
    if (!getenv("QF_SOURCE_DIR")) setenv("QF_SOURCE_DIR", QF_SOURCE_DIR_BENCH, 1);  // this benchmark's own process
    Store& s = Store::Get();
    if (!s.ok()) return;
    auto c = vexil::s3lite::Client::New("bench", s.ClientOptions());
    if (!c.ok() || !(*c)->CreateBucket(base::Context::Background()).ok()) return;
    // This use of F() also has to come before the gEnv entries below: building the fixture later
    // would wipe them.
    for (const auto& f : F().files1k) {
      // Keeps the base name: .../d/f00543.parquet becomes s1k/d/f00543.parquet.
      std::string key = "s1k/d/" + f.substr(f.rfind('/') + 1);
      if (!(*c)->PutFile(base::Context::Background(), key, f, "", "application/octet-stream").ok()) return;
    }
    gEnv["VEXIL_S3_ENDPOINT"] = s.Endpoint();
    gEnv["AWS_ACCESS_KEY_ID"] = vexil::s3lite::testing::kAccess;
    gEnv["AWS_SECRET_ACCESS_KEY"] = vexil::s3lite::testing::kSecret;
    gEnv["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:1";
    root = "s3://bench/s1k";
    auto m = AnalyzeStore(kBin, root, "s");
    if (!m.ok() || !WriteStoreManifest(*m).ok()) return;
    ok = true;
  }
};

S3& Remote() {
  static S3 s;
  return s;
}

void BM_RunStoreQuery_S3Cold(benchmark::State& st) {
  if (!Remote().ok) return st.SkipWithError("s3rver not available");
  for (auto _ : st) {
    // Clearing the cache between iterations keeps each one cold, and the pause keeps the removal
    // out of the measured time.
    st.PauseTiming();
    (void)base::RemoveAll(F().dir + "/cache");
    st.ResumeTiming();
    auto r = QueryStores(Remote().root, "SELECT val FROM s WHERE id = 54321", true,
                         [](std::string_view) { return base::OkStatus(); });
    if (!r.ok()) st.SkipWithError(r.status().message().c_str());
  }
}
BENCHMARK(BM_RunStoreQuery_S3Cold)->Unit(benchmark::kMillisecond);

// Relies on the cold benchmark, registered just before, having left the member in the cache; run
// alone, its first iteration does the staging itself.
void BM_RunStoreQuery_S3Warm(benchmark::State& st) {
  if (!Remote().ok) return st.SkipWithError("s3rver not available");
  RunQuery(st, Remote().root, "SELECT val FROM s WHERE id = 54321");
}
BENCHMARK(BM_RunStoreQuery_S3Warm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
