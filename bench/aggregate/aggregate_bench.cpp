// DocAggregate over 1,000,000 documents in 64 members ("raw") and over the same documents
// compacted into one member with the fields indexed ("packed"), for three pipelines:
// $match/$group/$sort/$limit, $unwind/$group, and a two-facet $facet. The floor is the very
// query DocAggregate compiles, run in an open in-process libduckdb connection over a view of the
// same member files; the compile time of each pipeline is measured on its own.
// QF_AGG_BENCH_DOCS scales the document count (a multiple of 64).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "duckdb.h"
#include "lake/aggregate/aggregate.h"
#include "lake/tables/catalog.h"
#include "lake/docs/compact.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "repo/repo.h"

namespace {

using base::Json;
using namespace vexil;
const std::string kBin = QF_DUCKDB_BIN;
constexpr int kMembers = 64;

// Documents per member, rounded down: 1000000 / 64 = 15625 by default. A count below 64, or text
// that atol reads as 0, falls back to the default, so no member is empty.
int perMember() {
  const char* v = std::getenv("QF_AGG_BENCH_DOCS");
  long n = v ? std::atol(v) : 1000000;
  if (n < kMembers) n = 1000000;
  return static_cast<int>(n / kMembers);
}

struct Lib {
  std::string dir;
  std::unique_ptr<repo::Repo> r;
};

// The document depends on i alone, so raw and packed receive equal data. For i = 6 the kind is
// "blue" (6 % 4 = 2) and the tags are "blue" and "green" (6 / 4 = 1).
Json doc(int i) {
  static const char* kinds[] = {"red", "green", "blue", "black"};
  return Json{{"_id", fmt::format("d{:07d}", i)},
              {"cust", fmt::format("c{:04d}", (i * 37) % 5000)},
              {"n", (i * 7919) % 1000000},
              {"kind", kinds[i % 4]},
              {"tags", Json::array({kinds[i % 4], kinds[(i / 4) % 4]})},
              {"note", "some text that makes a document of ordinary size"}};
}

// Built on the first call and then shared. The benchmarks call it before their loops, so filling
// the tables is not timed.
Lib& lib() {
  static Lib l = [] {
    Lib out;
    out.dir = *base::MakeTempDir("aggregate-bench");
    repo::Options o;
    o.commit_sync = "off";
    out.r = std::move(repo::Repo::Init(out.dir + "/lib", "bench-lib", "here", o)).value();
    // Answers for one name only, so this lookup passes on nothing from the shell that started the
    // benchmark.
    lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kBin;
      return std::nullopt;
    });
    const int per = perMember();
    for (const char* name : {"raw", "packed"}) {
      repo::TableEntry e;
      e.Name = lake::CollectionName(name);
      e.Members = std::vector<std::string>{};
      // The indexed fields are the ones the pipelines filter on: kind in the first, n in the
      // third.
      if (std::string(name) == "packed") {
        e.Indexes = {"n"};
        e.IxText = {"kind"};
      }
      (void)out.r->CommitTables({e});
      lake::ResetMemberCaches();
      for (int m = 0; m < kMembers; m++) {
        std::vector<Json> docs;
        // Member m covers the numbers from m * per up to the next member's start, so no _id
        // repeats within a table; by default member 1 starts at d0015625.
        for (int i = 0; i < per; i++) docs.push_back(doc(m * per + i));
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

// Splits the chosen JSON array into its stages. The index is not checked, so which must stay
// between 0 and 2, as the registered arguments do.
std::vector<Json> pipeline(int which) {
  const char* text[] = {
      R"([{"$match":{"kind":"red"}},{"$group":{"_id":"$cust","total":{"$sum":"$n"}}},{"$sort":{"total":-1}},{"$limit":5}])",
      R"([{"$unwind":"$tags"},{"$group":{"_id":"$tags","c":{"$sum":1},"a":{"$avg":"$n"}}}])",
      R"([{"$match":{"n":{"$lt":100000}}},{"$facet":{"byKind":[{"$group":{"_id":"$kind","c":{"$sum":1}}}],"top":[{"$sort":{"n":-1}},{"$limit":3},{"$project":{"_id":1,"n":1}}]}}])"};
  std::vector<Json> out;
  for (const auto& s : Json::parse(text[which])) out.push_back(s);
  return out;
}
const char* collOf(int packed) { return packed ? "packed" : "raw"; }

void BM_DocAggregate(benchmark::State& st) {
  Lib& l = lib();
  size_t n = 0;
  for (auto _ : st) {
    // The pipeline text is parsed inside the loop, so parsing counts here and in BM_Compile, but
    // not in BM_InProcess.
    auto docs = lake::DocAggregate(*l.r, collOf(st.range(1)), pipeline(static_cast<int>(st.range(0))));
    if (!docs.ok()) st.SkipWithError(docs.status().message().c_str());
    else n = docs->size();
  }
  st.counters["docs"] = static_cast<double>(n);
}
// Three pipelines over two tables make six runs. Real time includes waiting and work done outside
// the benchmark's thread, which that thread's CPU time would miss.
BENCHMARK(BM_DocAggregate)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"pipe", "packed"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Listing the members and compiling the pipeline, no run.
void BM_Compile(benchmark::State& st) {
  Lib& l = lib();
  for (auto _ : st) {
    // Cleared in each iteration, or a later one could reuse members listed by an earlier one.
    lake::ResetMemberCaches();
    auto q = lake::CompileAggregate(*l.r, collOf(st.range(1)), pipeline(static_cast<int>(st.range(0))));
    if (!q.ok()) st.SkipWithError(q.status().message().c_str());
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_Compile)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"pipe", "packed"})->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the compiled query over a view of the same member files in an open in-process
// connection.
void BM_InProcess(benchmark::State& st) {
  Lib& l = lib();
  const char* coll = collOf(st.range(1));
  auto q = lake::CompileAggregate(*l.r, coll, pipeline(static_cast<int>(st.range(0))));
  auto cm = lake::collectionMembers(*l.r, coll, false, true);
  // The call can succeed and still hold nothing, so both levels are tested before Members is read.
  if (!q.ok() || !cm.ok() || !*cm) {
    st.SkipWithError("compile");
    return;
  }
  std::string files;
  // Gives a quoted list separated by commas, ready to stand between the brackets of read_parquet.
  for (const auto& m : (*cm)->Members) files += (files.empty() ? "" : ", ") + lake::sqlQuote(l.r->BlobPath(m));
  duckdb_database db;
  duckdb_connection con;
  // A null path opens a database in memory.
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &con);
  // The view supplies the table name that the compiled query reads from. Matching columns by name
  // lets files with different columns be read together.
  const std::string view = fmt::format("CREATE VIEW \"{}_collection\" AS SELECT * FROM read_parquet([{}], union_by_name=true)",
                                       coll, files);
  duckdb_query(con, view.c_str(), nullptr);
  size_t rows = 0;
  for (auto _ : st) {
    duckdb_result res;
    if (duckdb_query(con, q->c_str(), &res) != DuckDBSuccess) {
      st.SkipWithError(duckdb_result_error(&res));
      // The result owns its error text, so the text is read first and the result destroyed after,
      // on failure as well.
      duckdb_destroy_result(&res);
      break;
    }
    rows = duckdb_row_count(&res);
    duckdb_destroy_result(&res);
  }
  st.counters["docs"] = static_cast<double>(rows);
  duckdb_disconnect(&con);
  duckdb_close(&db);
}
BENCHMARK(BM_InProcess)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"pipe", "packed"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A main of its own leaves room for cleanup after the runs: the repo is closed before its
// directory is removed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (lib().r) (void)lib().r->Close();
  (void)base::RemoveAll(lib().dir);
  return 0;
}
