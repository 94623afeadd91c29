// Document puts: throughput through DocPut against DuckDB's own COPY of the same rows, and put
// latency under concurrent writers against one bare table commit.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "duckdb.h"
#include "lake/duck.h"
#include "lake/docs/group.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "repo/repo.h"

namespace {

using namespace vexil;
using base::Json;
// The path of the DuckDB binary comes from the build through a macro, so the benchmark does not
// depend on what is installed on the PATH.
const std::string kBin = QF_DUCKDB_BIN;
// Puts per latency run, spread over the writers.
constexpr int kLatencyPuts = 256;

// Installs a process-wide lookup that answers VEXIL_DUCKDB with the built binary and passes other
// names on to the real environment. It must run before the first put that needs DuckDB, and it
// stays installed after the benchmark returns.
void UseDuck() {
  lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return kBin;
    const char* v = std::getenv(n.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
}

// A throwaway repository in its own temporary directory, for the length of one benchmark run. The
// destructor closes the repository before deleting the directory, so its files are not removed
// while it is still open.
struct Lib {
  std::string dir;
  std::unique_ptr<repo::Repo> r;
  Lib() {
    dir = *base::MakeTempDir("docput-bench");
    repo::Options o;
    o.commit_sync = "normal";
    r = std::move(repo::Repo::Init(dir + "/lib", "bench", "here", o)).value();
  }
  ~Lib() {
    (void)r->Close();
    (void)base::RemoveAll(dir);
  }
};

// A document of about 300 bytes.
Json Doc(int i) {
  // The fields are a pure function of i, so every run stores the same data. Prices repeat every
  // 1000 documents: in a batch of 10000, price 7 occurs ten times (i = 7, 1007, ... 9007), which
  // gives the index duplicate keys.
  return Json{{"price", i % 1000},
              {"sku", "SKU-" + std::to_string(100000 + i)},
              {"title", "Item number " + std::to_string(i) + " of the benchmark catalogue, plain text"},
              {"tags", Json::array({"alpha", "beta", "gamma"})},
              {"note", std::string(150, static_cast<char>('a' + i % 26))}};
}

// Sums the on-disk size of the blobs the collection names now. The caches are dropped first so
// that the listing is not answered from an earlier state. A failed or null lookup counts as 0, and
// a blob that cannot be read by stat adds nothing.
int64_t MemberBytes(repo::Repo& r, const std::string& coll) {
  lake::ResetMemberCaches();
  auto cm = lake::collectionMembers(r, coll, false, false);
  int64_t n = 0;
  if (!cm.ok() || !*cm) return 0;
  for (const auto& h : (*cm)->Members) {
    struct stat st{};
    if (::stat(r.BlobPath(h).c_str(), &st) == 0) n += st.st_size;
  }
  return n;
}

void Put(benchmark::State& st, bool indexed) {
  UseDuck();
  Lib lib;
  const int n = static_cast<int>(st.range(0));
  // The documents are built before the timed loop, so their construction is not measured. The
  // library is not reset between iterations, so later puts run against what the earlier ones left
  // behind.
  std::vector<Json> docs;
  for (int i = 0; i < n; i++) docs.push_back(Doc(i));
  if (indexed) {
    // The index has to be in the catalog before the first put. Members is set to an empty list
    // rather than left unset, and the caches are dropped afterwards so that the put sees this
    // entry.
    repo::TableEntry e;
    e.Name = lake::CollectionName("c");
    e.Members = std::vector<std::string>{};
    e.Indexes = {"price"};
    (void)lib.r->CommitTables({e});
    lake::ResetMemberCaches();
  }
  for (auto _ : st) {
    auto ids = lake::DocPut(*lib.r, "c", docs);
    if (!ids.ok()) st.SkipWithError(std::string(ids.status().message()).c_str());
  }
  st.SetItemsProcessed(st.iterations() * n);
  // Read once after the loop, so it covers the members left by the whole run; kIsRate then divides
  // by the elapsed time.
  st.counters["member_MB/s"] =
      benchmark::Counter(static_cast<double>(MemberBytes(*lib.r, "c")) / 1e6, benchmark::Counter::kIsRate);
}

void BM_DocPutPlain(benchmark::State& st) { Put(st, false); }
void BM_DocPutIndexed(benchmark::State& st) { Put(st, true); }
BENCHMARK(BM_DocPutPlain)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocPutIndexed)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// DuckDB's own COPY of the same rows (as the NDJSON lines of a put) to Snappy Parquet, in-process.
void BM_DuckCopy(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const std::string dir = *base::MakeTempDir("docput-copy");
  std::string lines;
  // Rows are encoded as one JSON object per line ahead of the timed loop; reading and parsing that
  // file is part of the timed query.
  for (int i = 0; i < n; i++) {
    lake::DeltaRow row;
    row.ID = "id" + std::to_string(i);
    row.Ts = 1700000000000;
    row.Doc = Doc(i).dump();
    lines += lake::deltaRowJSON(row).dump() + "\n";
  }
  (void)base::WriteFile(dir + "/rows.ndjson", lines);
  duckdb_database db;
  duckdb_connection con;
  // A null path opens an in-memory database; only the COPY's input and output touch the disk.
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &con);
  // The casts pin the column types, so the Parquet schema does not depend on what read_json_auto
  // infers from the rows.
  const std::string q = "COPY (SELECT _id::VARCHAR AS _id, _ts::BIGINT AS _ts, _deleted::BOOLEAN AS _deleted, "
                        "doc::VARCHAR AS doc FROM read_json_auto('" + dir + "/rows.ndjson')) TO '" + dir +
                        "/out.parquet' (FORMAT parquet, COMPRESSION snappy)";
  for (auto _ : st) {
    duckdb_result res;
    if (duckdb_query(con, q.c_str(), &res) == DuckDBError) st.SkipWithError(duckdb_result_error(&res));
    // The result is destroyed on the error path too, and only after its error text has been handed
    // on, because that text belongs to the result.
    duckdb_destroy_result(&res);
  }
  struct stat s{};
  ::stat((dir + "/out.parquet").c_str(), &s);
  st.SetItemsProcessed(st.iterations() * n);
  // Each COPY overwrites the same file, so its final size is multiplied by the iteration count to
  // get the bytes written over the run.
  st.counters["member_MB/s"] =
      benchmark::Counter(static_cast<double>(s.st_size) * st.iterations() / 1e6, benchmark::Counter::kIsRate);
  duckdb_disconnect(&con);
  duckdb_close(&db);
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_DuckCopy)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Put latency: `writers` threads put one document at a time, into one collection or spread over
// 16; p50 and p99 of the puts and the manifest versions made per 1,000 puts.
void BM_PutLatency(benchmark::State& st) {
  const int writers = static_cast<int>(st.range(0));
  const bool spread = st.range(1) != 0;
  // The total stays at 256 puts for the registered arguments: 1 writer makes 256, 8 make 32 each
  // and 64 make 4 each. The minimum of 4 would raise the total only above 64 writers.
  const int perWriter = std::max(4, kLatencyPuts / writers);
  Lib lib;
  std::atomic<int64_t> versions{0}, ops{0};
  // The hook counts on the way to the real commit: versions grows by the number of entries in a
  // call, ops by one per call. Puts that share a commit therefore push ops/1000 below 1000. The
  // counters are atomic because writers run concurrently.
  lake::SetTableCommitForTest([&](repo::Repo& r, const std::vector<repo::TableEntry>& es) {
    versions += static_cast<int64_t>(es.size());
    ops++;
    return r.CommitTables(es);
  });
  std::vector<double> lat;
  std::mutex mu;
  int64_t puts = 0;
  for (auto _ : st) {
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++)
      ts.emplace_back([&, w] {
        std::vector<double> mine;
        // With 64 writers four share each of the 16 collections; with 8 writers only c0 to c7 are
        // used.
        const std::string coll = spread ? "c" + std::to_string(w % 16) : "c";
        for (int i = 0; i < perWriter; i++) {
          const auto t0 = std::chrono::steady_clock::now();
          auto ids = lake::DocPut(*lib.r, coll, {Doc(i)});
          mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          if (!ids.ok()) std::abort();
        }
        // Samples gather in a thread's own vector and are merged once at the end, so waiting for
        // this lock never falls inside a timed put.
        std::lock_guard l(mu);
        lat.insert(lat.end(), mine.begin(), mine.end());
      });
    for (auto& t : ts) t.join();
    puts += static_cast<int64_t>(writers) * perWriter;
  }
  // The hook captures locals by reference, so it has to be removed before this function returns.
  lake::SetTableCommitForTest(nullptr);
  std::sort(lat.begin(), lat.end());
  st.counters["p50_ms"] = lat[lat.size() / 2];
  // The percentile is an index into the sorted samples: 256 samples give 256 * 99 / 100 = 253. The
  // min keeps the index inside the vector.
  st.counters["p99_ms"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  st.counters["versions/1000"] = 1000.0 * static_cast<double>(versions) / static_cast<double>(puts);
  st.counters["ops/1000"] = 1000.0 * static_cast<double>(ops) / static_cast<double>(puts);
  st.SetItemsProcessed(puts);
}
// Six runs, three writer counts by two spreads. One iteration is enough because it already holds
// 256 puts.
BENCHMARK(BM_PutLatency)
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->ArgNames({"writers", "spread16"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The floor: one bare CommitTables of one entry naming one member.
void BM_BareCommitTables(benchmark::State& st) {
  Lib lib;
  lake::DeltaRow row{"x", 1, false, "{\"_id\":\"x\"}", "", ""};
  // The member is written once, before the loop, and every commit names the same hash, so no
  // member writing is included in the figures.
  auto w = lake::writeDeltaMember(*lib.r, "c", {row}, {});
  if (!w.ok()) {
    st.SkipWithError("member write failed");
    return;
  }
  std::vector<double> lat;
  int i = 0;
  for (auto _ : st) {
    repo::TableEntry e;
    e.Name = "c.collection";
    e.Members = std::vector<std::string>{w->hash};
    e.Extra["n"] = std::to_string(i++);  // a new version each time
    // Only CommitTables lies between the two clock readings; building the entry counts towards the
    // iteration time but not the percentiles.
    const auto t0 = std::chrono::steady_clock::now();
    auto res = lib.r->CommitTables({e});
    lat.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!res.ok()) st.SkipWithError(std::string(res.status().message()).c_str());
  }
  std::sort(lat.begin(), lat.end());
  st.counters["p50_ms"] = lat[lat.size() / 2];
  st.counters["p99_ms"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}
BENCHMARK(BM_BareCommitTables)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
