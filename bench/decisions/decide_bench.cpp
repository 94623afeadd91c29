// decide() per row: a decision over a lake collection whose rows carry stored vectors, run inside
// one query through the runner, against the head's arithmetic alone over the same vectors in
// memory and against a bare scan that extracts the vectors (what the query pays before deciding).
//
// Sizes: QF_DECIDE_ROWS (default 1,000,000) rows in 8 members, QF_DECIDE_DIMS (default 64).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "decisions/decide.h"
#include "decisions/sql.h"
#include "decisions/spec.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/hooks.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/views.h"
#include "repo/repo.h"
#include "staticembed/testmodel_test.h"

namespace {

using namespace vexil;
using base::Json;

int64_t envInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return end != v && n > 0 ? n : def;
}

// The vector of row i as the query writes it (six decimals).
double component(int64_t i, int64_t k) {
  return std::round(std::sin(static_cast<double>(i) * 0.37 + static_cast<double>(k) * 1.3) * 1e6) / 1e6;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<repo::Repo> r;
  int64_t rows = 0, dims = 0;
  std::shared_ptr<const decide::Head> head;

  Fixture() {
    rows = envInt("QF_DECIDE_ROWS", 1'000'000);
    dims = envInt("QF_DECIDE_DIMS", 64);
    dir = *base::MakeTempDir("decide-bench");
    repo::Options o;
    o.commit_sync = "off";
    r = std::move(repo::Repo::Init(dir + "/lib", "decide-bench", "here", o)).value();
    staticembed::testing::WriteModel(dir + "/embed/potion-base-32M", staticembed::testing::DefaultVocab(),
                                     static_cast<int>(dims), 5);
    const std::string d = dir;
    lake::SetEnvLookup([d](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
      if (n == "VEXIL_EMBED_DIR") return d + "/embed";
      return std::nullopt;
    });
    lake::SQLExpand.Set(decisions::ExpandSQL);

    // The decision: a noul over the static model, trained from examples of two word sets.
    decisions::Spec s;
    s.ID = "d";
    s.Type = "noul";
    s.Embedder = "potion-32m";
    s.Source = decisions::Source{"rows", "body"};
    check(decisions::Put(*r, s), "spec");
    const std::vector<std::vector<std::string>> words = {{"cat", "dog", "mat", "sat", "hello"},
                                                         {"spam", "money", "bank", "refund"}};
    std::vector<Json> ex;
    uint64_t seed = 11;
    for (int i = 0; i < 150; ++i) {
      const size_t k = static_cast<size_t>(i) % words.size();
      std::string text;
      for (int w = 0; w < 4; ++w) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        text += (w ? " " : "") + words[k][(seed >> 33) % words[k].size()];
      }
      ex.push_back(Json{{"_id", "d" + std::to_string(i)}, {"text", text}, {"label", k == 1}});
    }
    check(lake::DocPutTS(*r, "decisions.d.examples", ex).status(), "examples");
    decide::Options to;
    to.Steps = 80;
    check(decisions::Train(*r, "d", nullptr, to).status(), "train");
    auto loaded = decisions::LoadHead(*r, *decisions::Get(*r, "d"));
    check(loaded.status(), "head");
    head = loaded->head;

    // The rows: written by DuckDB straight into members of collection "rows".
    constexpr int kMembers = 8;
    std::vector<repo::SubOpRec> subs;
    std::vector<std::string> members;
    std::vector<std::string> stmts;
    std::vector<std::string> files;
    const int64_t per = rows / kMembers;
    for (int m = 0; m < kMembers; ++m) {
      files.push_back(fmt::format("{}/rows{}.parquet", dir, m));
      stmts.push_back(fmt::format(
          "COPY (SELECT 'r' || i AS _id, 1::BIGINT AS _ts, false AS _deleted, json_object('body', 'row ' || i, "
          "'_emb_potion_32m', list_transform(range({1}), k -> round(sin(i * 0.37 + k * 1.3), 6)))::VARCHAR AS doc "
          "FROM range({0}, {0} + {2}) t(i)) TO {3} (FORMAT parquet);",
          m * per, dims, per, lake::sqlQuote(files.back())));
    }
    check(lake::runDuckTimed(QF_DUCKDB_BIN, stmts, "SELECT 1", false, {}).status(), "rows");
    for (int m = 0; m < kMembers; ++m) {
      auto imp = r->ImportFile(files[m], fmt::format("rows{}.parquet", m));
      check(imp.status(), "import");
      subs.push_back(repo::SubOpRec{"file_add", imp->Body});
      members.push_back(imp->Hash);
      (void)base::RemoveAll(files[m]);
    }
    repo::TableEntry e;
    e.Name = lake::CollectionName("rows");
    e.Members = members;
    e.PreSubs = subs;
    check(r->CommitTables({e}).status(), "commit");
    lake::ResetMemberCaches();
  }
  ~Fixture() {
    lake::SQLExpand.Reset();
    lake::SetEnvLookup(nullptr);
    (void)r->Close();
    (void)base::RemoveAll(dir);
  }
  static void check(const base::Status& st, const std::string& what) {
    if (!st.ok()) {
      std::fprintf(stderr, "decide_bench: %s: %s\n", what.c_str(), st.message().c_str());
      std::exit(1);
    }
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void runSQL(benchmark::State& st, const std::string& q) {
  Fixture& f = fx();
  for (auto _ : st) {
    auto out = lake::SqlRun(*f.r, q, true);
    if (!out.ok()) {
      st.SkipWithError(out.status().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->size());
  }
  st.counters["rows/s"] = benchmark::Counter(static_cast<double>(f.rows), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["ns/row"] = benchmark::Counter(static_cast<double>(f.rows) * 1e-9,
                                             benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// decide('d') on every row, inside one query (the sum keeps the answer one row).
void BM_DecideSQL(benchmark::State& st) {
  runSQL(st, "SELECT sum((decide('d')).p) AS s, count(decide('d')) AS n FROM rows");
}
BENCHMARK(BM_DecideSQL)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same scan extracting the vectors as decide() reads them, without deciding.
void BM_BareScan(benchmark::State& st) {
  runSQL(st,
         "SELECT sum(len(TRY_CAST(TRY_CAST(json_extract(doc, '$._emb_potion_32m') AS DOUBLE[]) AS FLOAT[])::DOUBLE[])) "
         "AS s FROM rows");
}
BENCHMARK(BM_BareScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The head's arithmetic alone: Decide over the same vectors held in memory (a block of 100,000
// rows decided over and over until every row was decided once).
void BM_DecideInMemory(benchmark::State& st) {
  Fixture& f = fx();
  const int64_t block = std::min<int64_t>(f.rows, 100'000);
  std::vector<std::vector<double>> vs(static_cast<size_t>(block), std::vector<double>(static_cast<size_t>(f.dims)));
  for (int64_t i = 0; i < block; ++i)
    for (int64_t k = 0; k < f.dims; ++k) vs[static_cast<size_t>(i)][static_cast<size_t>(k)] = component(i, k);
  for (auto _ : st) {
    double sum = 0;
    for (int64_t i = 0; i < f.rows; ++i) {
      auto d = f.head->Decide(vs[static_cast<size_t>(i % block)]);
      if (d.ok() && !d->Probs.empty()) sum += d->Probs[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  st.counters["rows/s"] = benchmark::Counter(static_cast<double>(f.rows), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["ns/row"] = benchmark::Counter(static_cast<double>(f.rows) * 1e-9,
                                             benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecideInMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
