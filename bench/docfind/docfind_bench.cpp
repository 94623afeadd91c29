// DocFind with a selective filter and with a range over 1,000,000 documents in 64 members, then
// over the same documents compacted into one member with the fields indexed. The floor is the
// query DocFind runs, typed by hand into in-process libduckdb over the same member files: what
// remains above it is listing the members and planning, the DuckDB process start, and decoding
// the JSON rows, each of which is measured on its own as well.
//
// The program first prints the ratio of each case to its floor, as the median of alternated
// pairs (DocFind, then the floor, rep after rep), beside a second anchor: the same query in a
// fresh in-process database each time (open, view, query), which is what one run costs without
// the caches an open connection keeps between queries. Then the benchmark library's figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "duckdb.h"
#include "lake/tables/catalog.h"
#include "lake/docs/compact.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "repo/repo.h"

namespace vexil::lake {
// From views.h, whose statistics types clash with member.h's in one translation unit.
base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, const std::string& view,
                                                 const std::vector<std::string>& members, const std::string& key,
                                                 const std::vector<std::string>& extra, const std::string& query,
                                                 bool jsonOut);
}  // namespace vexil::lake

namespace {

using base::Json;
using namespace vexil;
const std::string kBin = QF_DUCKDB_BIN;
constexpr int kMembers = 64;
constexpr int kPerMember = 15625;  // 64 x 15,625 = 1,000,000

struct Lib {
  std::string dir;
  std::unique_ptr<repo::Repo> r;
};

std::string key(int i) { return fmt::format("key{:07d}", i); }

Json doc(int i) {
  static const char* kinds[] = {"red", "green", "blue", "black"};
  return Json{{"_id", fmt::format("d{:07d}", i)},
              {"k", key(i)},
              {"n", (i * 7919) % 1000000},
              {"kind", kinds[i % 4]},
              {"note", "some text that makes a document of ordinary size"}};
}

Lib& lib() {
  static Lib l = [] {
    Lib out;
    out.dir = *base::MakeTempDir("docfind-bench");
    repo::Options o;
    o.commit_sync = "off";
    out.r = std::move(repo::Repo::Init(out.dir + "/lib", "bench-lib", "here", o)).value();
    lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kBin;
      return std::nullopt;
    });
    for (const char* name : {"raw", "packed"}) {
      repo::TableEntry e;
      e.Name = lake::CollectionName(name);
      e.Members = std::vector<std::string>{};
      if (std::string(name) == "packed") {
        e.Indexes = {"n"};
        e.IxText = {"k"};
      }
      (void)out.r->CommitTables({e});
      lake::ResetMemberCaches();
      for (int m = 0; m < kMembers; m++) {
        std::vector<Json> docs;
        for (int i = 0; i < kPerMember; i++) docs.push_back(doc(m * kPerMember + i));
        auto p = lake::DocPut(*out.r, name, docs);
        if (!p.ok()) std::fprintf(stderr, "put: %s\n", p.status().message().c_str());
      }
    }
    lake::ResetMemberCaches();
    auto c = lake::DocCompact(*out.r, "packed");
    if (!c.ok()) std::fprintf(stderr, "compact: %s\n", c.status().message().c_str());
    lake::ResetMemberCaches();
    return out;
  }();
  return l;
}

const Json kSelective = Json{{"k", key(123457)}};
const Json kRange = Json{{"n", Json{{"$gte", 500000}, {"$lt", 501000}}}};  // about 1,000 documents

const Json& filterOf(int which) { return which == 0 ? kSelective : kRange; }
const char* collOf(int packed) { return packed ? "packed" : "raw"; }

void BM_DocFind(benchmark::State& st) {
  Lib& l = lib();
  size_t n = 0;
  for (auto _ : st) {
    auto docs = lake::DocFind(*l.r, collOf(st.range(1)), filterOf(st.range(0)), 0);
    if (!docs.ok()) st.SkipWithError(docs.status().message().c_str());
    else n = docs->size();
  }
  st.counters["docs"] = static_cast<double>(n);
}
BENCHMARK(BM_DocFind)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"range", "packed"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Listing the members and compiling the query, no run.
void BM_Plan(benchmark::State& st) {
  Lib& l = lib();
  for (auto _ : st) {
    lake::ResetMemberCaches();
    auto p = lake::planFind(*l.r, collOf(st.range(1)), filterOf(st.range(0)), {}, false);
    if (!p.ok()) st.SkipWithError(p.status().message().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Plan)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"range", "packed"})->Unit(benchmark::kMillisecond)->UseRealTime();

// The DuckDB process start and one trivial statement.
void BM_RunnerStart(benchmark::State& st) {
  for (auto _ : st) {
    auto out = lake::runDuckTimed(kBin, {}, "SELECT 1 AS x", true, std::chrono::seconds(60));
    if (!out.ok()) st.SkipWithError(out.status().message().c_str());
  }
}
BENCHMARK(BM_RunnerStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// An in-process libduckdb database with the plan's view over the same member files.
struct InProcess {
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  lake::FindPlan plan;

  InProcess(Lib& l, int range, int packed) {
    auto p = lake::planFind(*l.r, collOf(packed), filterOf(range), {}, false);
    if (!p.ok()) {
      std::fprintf(stderr, "plan: %s\n", p.status().message().c_str());
      std::exit(1);
    }
    plan = *p;
    std::string files;
    for (const auto& m : plan.members) files += (files.empty() ? "" : ", ") + lake::sqlQuote(l.r->BlobPath(m));
    duckdb_open(nullptr, &db);
    duckdb_connect(db, &con);
    const std::string view = "CREATE VIEW \"" + plan.view + "\" AS SELECT * FROM read_parquet([" + files +
                             "], union_by_name=true)";
    duckdb_query(con, view.c_str(), nullptr);
  }
  ~InProcess() {
    duckdb_disconnect(&con);
    duckdb_close(&db);
  }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  // Runs the plan's query, rows fetched; the number of rows, or -1 with the error printed.
  int64_t query() {
    duckdb_result res;
    int64_t rows = -1;
    if (duckdb_query(con, plan.query.c_str(), &res) == DuckDBSuccess) rows = static_cast<int64_t>(duckdb_row_count(&res));
    else std::fprintf(stderr, "query: %s\n", duckdb_result_error(&res));
    duckdb_destroy_result(&res);
    return rows;
  }
};

// The floor: the plan's query over a view of the same member files in an open in-process
// connection, rows fetched as text.
void BM_InProcess(benchmark::State& st) {
  InProcess d(lib(), static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  int64_t rows = 0;
  for (auto _ : st) {
    rows = d.query();
    if (rows < 0) {
      st.SkipWithError("the in-process query failed");
      break;
    }
  }
  st.counters["docs"] = static_cast<double>(rows);
  if (st.range(0) == 1 && st.range(1) == 1) std::fprintf(stderr, "query (range, packed): %s\n", d.plan.query.c_str());
  if (st.range(0) == 0 && st.range(1) == 0) std::fprintf(stderr, "query (selective, raw): %s\n", d.plan.query.c_str());
}
BENCHMARK(BM_InProcess)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"range", "packed"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding the rows of the range answer (about 1,000 documents) from the runner's JSON output.
void BM_DecodeRows(benchmark::State& st) {
  Lib& l = lib();
  auto p = lake::planFind(*l.r, "packed", kRange, {}, false);
  auto out = lake::runWithViewsKeyedStmts(*l.r, p->view, p->members, p->key, {}, p->query, true);
  if (!out.ok()) {
    st.SkipWithError(out.status().message().c_str());
    return;
  }
  for (auto _ : st) {
    auto rows = base::ParseJson(lake::lastJSONResult(*out));
    std::vector<std::string> docs;
    for (const auto& row : *rows) docs.push_back(row["doc"].get<std::string>());
    benchmark::DoNotOptimize(docs);
  }
  st.counters["bytes"] = static_cast<double>(out->size());
}
BENCHMARK(BM_DecodeRows)->Unit(benchmark::kMillisecond)->UseRealTime();

using Clock = std::chrono::steady_clock;

double secsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each case: DocFind and its floor alternated, rep after rep, then the fresh-database anchor.
void printRatios(int reps) {
  Lib& l = lib();
  std::printf("DocFind against its floor (the same query in an open in-process connection), median of %d "
              "alternated pairs\n",
              reps);
  std::printf("%-22s %10s %10s %8s %14s %8s\n", "case", "DocFind", "floor", "ratio", "fresh database", "ratio");
  for (int packed : {0, 1}) {
    for (int range : {0, 1}) {
      InProcess d(l, range, packed);
      (void)d.query();  // the floor's first run reads the files into the page cache for both
      std::vector<double> finds, floors, ratios, freshes, freshRatios;
      for (int i = 0; i < reps; i++) {
        auto t0 = Clock::now();
        auto docs = lake::DocFind(*l.r, collOf(packed), filterOf(range), 0);
        const double f = secsSince(t0);
        if (!docs.ok()) {
          std::fprintf(stderr, "DocFind: %s\n", docs.status().message().c_str());
          std::exit(1);
        }
        t0 = Clock::now();
        if (d.query() < 0) std::exit(1);
        const double b = secsSince(t0);
        t0 = Clock::now();
        {
          InProcess fresh(l, range, packed);
          if (fresh.query() < 0) std::exit(1);
        }
        const double c = secsSince(t0);
        finds.push_back(f);
        floors.push_back(b);
        ratios.push_back(f / b);
        freshes.push_back(c);
        freshRatios.push_back(f / c);
      }
      std::printf("%-22s %8.0f ms %8.0f ms %7.2fx %11.0f ms %7.2fx\n",
                  (std::string(range ? "range" : "selective") + (packed ? ", compacted" : ", 64 members")).c_str(),
                  median(finds) * 1e3, median(floors) * 1e3, median(ratios), median(freshes) * 1e3,
                  median(freshRatios));
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* reps = std::getenv("QF_DOCFIND_REPS");
  printRatios(reps != nullptr && std::atoi(reps) > 0 ? std::atoi(reps) : 7);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (lib().r) (void)lib().r->Close();
  (void)base::RemoveAll(lib().dir);
  return 0;
}
