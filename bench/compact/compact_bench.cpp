// DocCompact against the floor: the same latest-version SELECT over the same member files, typed
// by hand into in-process libduckdb as one COPY to Parquet with the same row-group size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "duckdb.h"
#include "lake/docs/compact.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"

namespace {

using namespace vexil;
using base::Json;

// Times the compaction of collection c in three forms, once through DocCompact and once through a
// direct COPY. The first use of a form builds its library, which then stays for the whole process,
// so both benchmarks read the same member files and the filling is not timed. A compaction changes
// the newest version, so the original members are put back before each DocCompact call, and once
// before the query for the hand copy is built. Both sides derive their rates from the same
// document count and byte total.
constexpr int kMembers = 64;

// Text that is not a number gives 0. The rate counters call this again after the fill, so the
// variable must keep its value during the run.
int64_t docCount() {
  const char* n = std::getenv("COMPACT_BENCH_DOCS");
  return n ? std::atoll(n) : 1000000;
}

// One library per collection form, filled once: 64 members of N/64 documents.
struct Fixture {
  std::string dir;
  std::unique_ptr<repo::Repo> r;
  std::vector<std::string> members;
  int64_t bytes = 0;
};

const char* kForms[] = {"plain", "merge", "counters"};

Fixture& fixture(int form) {
  static std::map<int, std::unique_ptr<Fixture>> all;
  // The slot lives in a static map: a second call with the same form finds it filled and returns
  // at once.
  auto& f = all[form];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->dir = *base::MakeTempDir("compact-bench");
  repo::Options o;
  o.commit_sync = "off";
  f->r = std::move(repo::Repo::Init(f->dir + "/lib", "bench", "here", o)).value();
  lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
    return std::nullopt;
  });
  repo::TableEntry e;
  e.Name = "c.collection";
  e.Members = std::vector<std::string>{};
  // Extra takes JSON text, so a string value carries its own inner quotes.
  if (form == 1) e.Extra["merge"] = "\"field\"";
  if (form == 2) e.Extra["counters"] = "[\"hits\"]";
  (void)f->r->CommitTables({e});
  lake::ResetMemberCaches();
  const int64_t n = docCount();
  for (int m = 0; m < kMembers; m++) {
    std::vector<Json> docs;
    for (int64_t i = m; i < n; i += kMembers) {
      // With n = 1,000,000 the ids wrap at 500,001: documents 0 and 500,001 are both d0, in
      // members 0 and 33, so nearly every id has two versions to choose between. The + 1 keeps the
      // divisor above zero when n is 1.
      Json d = {{"_id", "d" + std::to_string(i % (n / 2 + 1))}, {"n", i % 1000}, {"s", "text " + std::to_string(i)}};
      if (form == 2) d["hits"] = 1;
      docs.push_back(std::move(d));
    }
    auto p = lake::DocPut(*f->r, "c", docs);
    if (!p.ok()) std::abort();
    lake::ResetMemberCaches();
  }
  auto cm = lake::collectionMembers(*f->r, "c", false, true);
  f->members = (*cm)->Members;
  for (const auto& h : f->members) f->bytes += std::filesystem::file_size(f->r->BlobPath(h));
  return *f;
}

// Puts the 64 original members back as the newest version.
void restore(Fixture& f) {
  repo::TableEntry e;
  e.Name = "c.collection";
  e.Members = f.members;
  auto raw = lake::latestManifestRaw(*f.r, "c");
  // The form's merge or counters setting has to carry over, or later rounds would compact a plain
  // collection under the wrong label.
  if (raw) e.Extra = lake::extrasFrom(*raw);
  e.Extra.erase("base");
  e.Extra.erase("folded");
  e.Extra.erase("foldOut");
  (void)f.r->CommitTables({e});
  lake::ResetMemberCaches();
}

void BM_DocCompact(benchmark::State& st) {
  Fixture& f = fixture(static_cast<int>(st.range(0)));
  st.SetLabel(kForms[st.range(0)]);
  for (auto _ : st) {
    st.PauseTiming();
    // Without this, the second iteration would start from the first one's output instead of the 64
    // members.
    restore(f);
    st.ResumeTiming();
    auto res = lake::DocCompact(*f.r, "c");
    if (!res.ok()) st.SkipWithError(res.status().message().c_str());
  }
  // The library multiplies the value by the iterations and divides by the time: 1,000,000
  // documents in 3 iterations over 6 s give 500,000 rows/s.
  st.counters["rows/s"] = benchmark::Counter(static_cast<double>(docCount()), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["MB/s"] = benchmark::Counter(static_cast<double>(f.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_HandCopy(benchmark::State& st) {
  Fixture& f = fixture(static_cast<int>(st.range(0)));
  st.SetLabel(kForms[st.range(0)]);
  // Once is enough here, since the COPY writes to a file beside the library and leaves the
  // collection as it is.
  restore(f);
  auto src = lake::compactSrc(*f.r, "c", {}, 1, 0);
  if (!src.ok()) {
    st.SkipWithError(src.status().message().c_str());
    return;
  }
  std::string paths;
  for (const auto& h : f.members) paths += (paths.empty() ? "" : ",") + lake::sqlQuote(f.r->BlobPath(h));
  const std::string out = f.dir + "/hand.parquet";
  const std::string view = "CREATE OR REPLACE VIEW \"c_collection\" AS SELECT * FROM read_parquet([" + paths + "], union_by_name=true)";
  const std::string copy = "COPY (" + src->first + ") TO " + lake::sqlQuote(out) + " (FORMAT parquet" + src->second + ")";
  duckdb_database db;
  duckdb_connection con;
  // A null path opens an in-memory database. Opening it before the loop keeps that cost out of the
  // timing.
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &con);
  for (auto _ : st) {
    for (const std::string* q : {&view, &copy}) {
      duckdb_result res;
      if (duckdb_query(con, q->c_str(), &res) != DuckDBSuccess) st.SkipWithError(duckdb_result_error(&res));
      // The error text belongs to the result, so it is read before this call, which a failed query
      // needs too.
      duckdb_destroy_result(&res);
    }
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
  st.counters["rows/s"] = benchmark::Counter(static_cast<double>(docCount()), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["MB/s"] = benchmark::Counter(static_cast<double>(f.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DocCompact)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Real time counts what DuckDB's worker threads do, which the CPU time of the calling thread would
// miss.
BENCHMARK(BM_HandCopy)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
