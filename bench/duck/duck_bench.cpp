// Start-up overhead and member fan-out of DuckDB runs. The in-process figures use DuckDB's C API
// on an open connection: the floor that a process per query is paid against.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "duckdb.h"
#include "lake/duck.h"
#include "lake/tables/views.h"
#include "repo/repo.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace {

const std::string kBin = QF_DUCKDB_BIN;

// Starts one DuckDB process per iteration through the runner. Set against BM_StandInDirect, which
// spawns the same binary for the same query, the difference is the runner's own cost.
void BM_RunnerSelect42(benchmark::State& st) {
  for (auto _ : st) {
    auto r = vexil::lake::runDuckTimed(kBin, {}, "SELECT 42", true, std::chrono::nanoseconds::zero());
    if (!r.ok()) st.SkipWithError(r.status().message().c_str());
  }
}
BENCHMARK(BM_RunnerSelect42)->Unit(benchmark::kMillisecond);

void BM_StandInDirect(benchmark::State& st) {
  std::string dir = *base::MakeTempDir("duck-bench");
  // The query is written to a file once, so the loop pays only for opening it as the child's
  // standard input.
  std::string in = dir + "/in";
  (void)base::WriteFile(in, "SELECT 42;");
  for (auto _ : st) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input ends after the one statement, which makes the shell exit by itself. Output
    // goes to /dev/null, so no pipe has to be drained.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn takes an array of non-const pointers ending in null, hence the casts.
    std::vector<char*> argv = {const_cast<char*>(kBin.c_str()), const_cast<char*>(":memory:"),
                               const_cast<char*>("-json"), nullptr};
    pid_t pid;
    posix_spawn(&pid, kBin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int s;
    // Waiting makes the iteration cover the child's whole life, and it reaps the process so that
    // zombies do not pile up over the run.
    waitpid(pid, &s, 0);
  }
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_StandInDirect)->Unit(benchmark::kMillisecond);

// The database is opened outside the loop, so an iteration is just the query, reading its value
// and freeing the result.
void BM_InProcessSelect42(benchmark::State& st) {
  duckdb_database db;
  duckdb_connection con;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &con);
  for (auto _ : st) {
    duckdb_result res;
    duckdb_query(con, "SELECT 42", &res);
    benchmark::DoNotOptimize(duckdb_value_int64(&res, 0, 0));
    duckdb_destroy_result(&res);
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
}
BENCHMARK(BM_InProcessSelect42)->Unit(benchmark::kMicrosecond);

// N member files holding the same 100,000 rows in all.
struct Members {
  std::string dir;
  std::string list;  // a DuckDB list literal of the paths
  // Writes the files with a single runner call that carries one COPY per member. n must be at
  // least 1, since the opening bracket of the list comes with the first path.
  explicit Members(int n) {
    dir = *base::MakeTempDir("duck-bench-members");
    const int rows = 100000;
    std::vector<std::string> stmts;
    for (int i = 0; i < n; i++) {
      std::string p = dir + "/m" + std::to_string(i) + ".parquet";
      // Half-open slices that meet without gaps or overlap, even when n does not divide the rows:
      // n = 3 gives 0-33333, 33333-66666 and 66666-100000. The product is an int, so n has to stay
      // at or below 21474.
      int lo = i * rows / n, hi = (i + 1) * rows / n;
      stmts.push_back("COPY (SELECT range AS x, range % 97 AS g FROM range(" + std::to_string(lo) + ", " +
                      std::to_string(hi) + ")) TO " + vexil::lake::sqlQuote(p) + ";");
      list += (i ? ", " : "[") + vexil::lake::sqlQuote(p);
    }
    list += "]";
    (void)vexil::lake::runDuckTimed(kBin, stmts, "SELECT 1", true, std::chrono::nanoseconds::zero());
  }
  ~Members() { (void)base::RemoveAll(dir); }
};

// The rows and the 97 result groups are the same for every argument, so only the number of files
// changes: one file of 100,000 rows up to 1000 files of 100. The files are written before timing
// starts.
void BM_RunnerAggregate(benchmark::State& st) {
  Members m(static_cast<int>(st.range(0)));
  std::string q = "SELECT g, sum(x) AS s FROM read_parquet(" + m.list + ") GROUP BY g ORDER BY g";
  for (auto _ : st) {
    auto r = vexil::lake::runDuckTimed(kBin, {}, q, true, std::chrono::nanoseconds::zero());
    if (!r.ok()) st.SkipWithError(r.status().message().c_str());
  }
}
BENCHMARK(BM_RunnerAggregate)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Runs the same query text as BM_RunnerAggregate on a connection that stays open, which leaves out
// process start-up.
void BM_InProcessAggregate(benchmark::State& st) {
  Members m(static_cast<int>(st.range(0)));
  std::string q = "SELECT g, sum(x) AS s FROM read_parquet(" + m.list + ") GROUP BY g ORDER BY g";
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
BENCHMARK(BM_InProcessAggregate)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same aggregate through the lake: a library whose table has the N members, the views built
// from its catalog, and the query run by SqlRun (JSON through the COPY path, or streamed).
void BM_SqlRunAggregate(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const bool copy = st.range(1) != 0;
  Members m(n);
  std::string lib = *base::MakeTempDir("duck-bench-lib");
  vexil::repo::Options o;
  o.commit_sync = "off";
  auto r = vexil::repo::Repo::Init(lib + "/lib", "bench", "here", o);
  if (!r.ok()) {
    st.SkipWithError(r.status().message().c_str());
    return;
  }
  vexil::repo::TableEntry e;
  e.Name = "t.table";
  // Members is optional and must be given a value before the loop pushes hashes through it.
  e.Members.emplace();
  for (int i = 0; i < n; i++) {
    // Each Parquet file is added to the repository first, and the hash that comes back is what the
    // table entry names.
    auto h = (*r)->AddFile(m.dir + "/m" + std::to_string(i) + ".parquet", {}, {});
    if (!h.ok()) {
      st.SkipWithError(h.status().message().c_str());
      return;
    }
    e.Members->push_back(*h);
  }
  (void)(*r)->CommitTables({e});
  // Only these two names get an answer, and the real environment is not consulted. VEXIL_JSON_COPY
  // is "0" for the streamed runs and unset for the COPY runs.
  vexil::lake::SetEnvLookup([copy](const std::string& name) -> std::optional<std::string> {
    if (name == "VEXIL_DUCKDB") return kBin;
    if (name == "VEXIL_JSON_COPY" && !copy) return "0";
    return std::nullopt;
  });
  for (auto _ : st) {
    // The catalog entry t.table is queried under the plain name t. Commit and lookup must both be
    // in place before this first call.
    auto out = vexil::lake::SqlRun(**r, "SELECT g, sum(x) AS s FROM t GROUP BY g ORDER BY g", true);
    if (!out.ok()) st.SkipWithError(out.status().message().c_str());
  }
  // Clears the process-wide lookup so that this run's copy setting does not carry over into the
  // next benchmark.
  vexil::lake::SetEnvLookup(nullptr);
  (void)(*r)->Close();
  (void)base::RemoveAll(lib);
}
// The pairs cover each member count with the COPY path on, then with it off.
BENCHMARK(BM_SqlRunAggregate)
    ->ArgNames({"members", "copy"})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
