// The distributed query planner. A SELECT that DuckDB reads as one statement either is refused or
// plans into a partial query and a merge query that DuckDB reads, each as one SELECT; and
// planning the same text twice gives the same plan.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "duckjudge.h"
#include "lake/sql/plan.h"

using namespace vexil::lake;

namespace {

const std::vector<TableInfo>& tables() {
  static const std::vector<TableInfo> t = {
      {"t", "t.table", {}, 1000, {}, {}, {{"region", "VARCHAR"}, {"name", "VARCHAR(64)"}, {"n", "INTEGER"}, {"ts", "TIMESTAMP"}}},
      {"u", "u.table", {}, 10, {}, {}, {{"id", "BIGINT"}, {"region", "VARCHAR"}}},
      {"events", "events.table", {}, 500, {}, {}, {}},
      {"small", "small.table", {}, 5, {}, {}, {}},
      {"notes_collection", "notes.collection", {}, 1, {}, {}, {}},
      {"sales_2024", "db.sales_2024.table", {}, 700, {}, {}, {{"amount", "DOUBLE"}, {"k", "HUGEINT"}}},
  };
  return t;
}

[[noreturn]] void fail(const std::string& query, const char* what, const std::string& sql, const duckjudge::Parsed& p) {
  std::fprintf(stderr, "query %s\nplans a %s DuckDB does not read as one SELECT:\n%s\n", query.c_str(), what,
               sql.c_str());
  if (!p.ok) std::fprintf(stderr, "DuckDB: %s\n", p.error.c_str());
  for (const auto& s : p.statements) std::fprintf(stderr, "DuckDB reads %s: %s\n", s.type.c_str(), s.text.c_str());
  std::abort();
}

void judge(const std::string& query, const char* what, const std::string& sql) {
  auto p = duckjudge::Parse(sql);
  if (!p.ok || p.statements.size() != 1 || p.statements[0].type != "SELECT") fail(query, what, sql, p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string query(reinterpret_cast<const char*>(data), size);
  if (query.find('\0') != std::string::npos) return 0;
  auto plan = PlanQuery(query, tables());
  if (!plan.ok()) return 0;
  auto again = PlanQuery(query, tables());
  if (!again.ok() || again->Partial != plan->Partial || again->Merge != plan->Merge) {
    std::fprintf(stderr, "two plans of one query differ: %s\n", query.c_str());
    std::abort();
  }
  (void)PruneConjuncts(*plan);
  // Only a query DuckDB reads as one SELECT is held to its plan.
  auto q = duckjudge::Parse(query);
  if (!q.ok || q.statements.size() != 1 || q.statements[0].type != "SELECT") return 0;
  judge(query, "partial", plan->Partial);
  if (!plan->Merge.empty()) judge(query, "merge", plan->Merge);
  // A plan that names its merge's columns keeps every alias DuckDB reads in the query, item by
  // item: an alias read as part of an expression, or a name of the expression read as an alias,
  // shows here.
  const std::string& mode = plan->Mode;
  if (mode == "projection" || mode == "distinct" || mode == "aggregate" || mode == "count-distinct") {
    auto m = duckjudge::Parse(plan->Merge);
    const auto& want = q.statements[0];
    const auto& got = m.statements[0];
    bool same = want.selectNode && got.selectNode && want.aliases.size() == got.aliases.size();
    for (size_t i = 0; same && i < want.aliases.size(); i++)
      same = want.aliases[i].empty() || want.aliases[i] == got.aliases[i];
    if (!same) {
      std::fprintf(stderr, "query %s\nreads as %s\nplans the merge %s\nwhose columns are not the query's aliases\n",
                   query.c_str(), want.text.c_str(), plan->Merge.c_str());
      std::abort();
    }
  }
  return 0;
}
