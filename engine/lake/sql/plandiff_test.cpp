// The planner against DuckDB itself.
//
// A table t of 20,000 rows is written into 1, 3 and 7 Parquet files cut by id ranges, beside a
// small table u. For every query of the corpus and every cut, the plan's partial query runs over
// each member file of the scatter table that pruning keeps (the other tables whole), the merge
// runs over the union of the partial results, and the answer must equal the query's own answer
// over all files: as multisets, in order by the sort keys where the query orders, by count and
// containment where it limits without ordering. Exact types (integers, HUGEINT, DECIMAL) compare
// to the digit, floating point to 1e-9 relative, the variance family to 1e-9 of the mean square,
// or, over values far from zero with a small spread, to DuckDB's own precision there: both it and
// the merge carry means in 64-bit floats, so either may be off by the square of their spacing. A
// query marked as one the planner may refuse is checked only when it is planned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lake/sql/clauses.h"
#include "lake/duck.h"
#include "lake/sql/plan.h"
#include "lake/tables/views.h"

namespace vexil::lake {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr int kRows = 20000;

// How a column compares beyond the default.
struct ColTol {
  int col;
  double meanSquare;
  bool root = false;  // a standard deviation: compared squared
  double near = 0;    // the values lie near this: compared to DuckDB's precision there
};

enum class Check { Multiset, Ordered, LimitContain };

struct Query {
  std::string sql;
  Check check = Check::Multiset;
  std::vector<int> orderCols = {};  // positions of the sort keys (Ordered)
  std::vector<ColTol> tol = {};
  bool names = false;  // the merged columns carry the query's own names
  bool mayRefuse = false;  // no merge can combine it: a refusal passes, an answer must agree
};

struct Env {
  fs::path dir;
  std::map<int, std::vector<std::string>> files;  // k -> member files of t
  std::string uFile;
  NumStats num;
  StrStats str;
};

Env* env = nullptr;

std::string bin() { return QF_DUCKDB_BIN; }

std::string list(const std::vector<std::string>& fs_) {
  std::string s = "[";
  for (size_t i = 0; i < fs_.size(); i++) s += (i ? ", " : "") + sqlQuote(fs_[i]);
  return s + "]";
}

// Every top-level JSON array of a run's output, in order.
std::vector<ojson> arrays(const std::string& out) {
  std::vector<ojson> res;
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '[') {
      i++;
      continue;
    }
    int depth = 0;
    bool inStr = false;
    size_t j = i;
    for (; j < out.size(); j++) {
      char c = out[j];
      if (inStr) {
        if (c == '\\') j++;
        else if (c == '"') inStr = false;
        continue;
      }
      if (c == '"') inStr = true;
      else if (c == '[' || c == '{') depth++;
      else if ((c == ']' || c == '}') && --depth == 0) break;
    }
    if (j >= out.size()) break;
    res.push_back(ojson::parse(out.substr(i, j - i + 1), nullptr, false));
    i = j + 1;
  }
  return res;
}

using Row = std::vector<std::optional<std::string>>;

std::vector<Row> rows(const ojson& arr) {
  std::vector<Row> out;
  if (!arr.is_array()) return out;
  for (const auto& o : arr) {
    Row r;
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (it.value().is_null()) r.push_back(std::nullopt);
      else if (it.value().is_string()) r.push_back(it.value().get<std::string>());
      else r.push_back(it.value().dump());
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool isFloatType(const std::string& t) { return t == "DOUBLE" || t == "FLOAT"; }

bool sameCell(const std::optional<std::string>& a, const std::optional<std::string>& b, const std::string& type,
              const ColTol* tol) {
  if (!a || !b) return !a && !b;
  if (*a == *b) return true;
  if (!isFloatType(type) && !tol) return false;
  char* ea = nullptr;
  char* eb = nullptr;
  double x = std::strtod(a->c_str(), &ea), y = std::strtod(b->c_str(), &eb);
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  if (std::isinf(x) || std::isinf(y)) return x == y;
  if (tol && tol->near > 0) {
    const double spacing = std::nextafter(tol->near, INFINITY) - tol->near;
    if (tol->root) {
      x *= x;
      y *= y;
    }
    return std::fabs(x - y) <= 1e-9 * std::max(std::fabs(x), std::fabs(y)) + 4 * spacing * spacing;
  }
  if (tol) {
    if (tol->root) return std::fabs(x * x - y * y) <= 1e-9 * tol->meanSquare;
    return std::fabs(x - y) <= 1e-9 * tol->meanSquare;
  }
  return std::fabs(x - y) <= 1e-9 * std::max(std::fabs(x), std::fabs(y)) + 1e-300;
}

struct Cmp {
  const std::vector<std::string>* types;
  const std::vector<ColTol>* tol;
  const ColTol* tolOf(size_t c) const {
    for (const auto& t : *tol)
      if (t.col == static_cast<int>(c)) return &t;
    return nullptr;
  }
  std::string type(size_t c) const { return c < types->size() ? (*types)[c] : ""; }
  bool rowEq(const Row& a, const Row& b) const {
    if (a.size() != b.size()) return false;
    for (size_t c = 0; c < a.size(); c++)
      if (!sameCell(a[c], b[c], type(c), tolOf(c))) return false;
    return true;
  }
  // A sort key that floating error does not move (coarse for floats).
  std::string key(const Row& r) const {
    std::string k;
    for (size_t c = 0; c < r.size(); c++) {
      if (!r[c]) {
        k += "\x01|";
        continue;
      }
      if (isFloatType(type(c)) || tolOf(c)) {
        double v = std::strtod(r[c]->c_str(), nullptr);
        k += std::isnan(v) ? "nan" : tolOf(c) ? std::string("v") : fmt::format("{:.5g}", v == 0 ? 0.0 : v);
      } else {
        k += *r[c];
      }
      k += "|";
    }
    return k;
  }
  std::vector<Row> sorted(const std::vector<Row>& rs) const {
    std::vector<std::pair<std::string, size_t>> keyed;
    keyed.reserve(rs.size());
    for (size_t i = 0; i < rs.size(); i++) keyed.emplace_back(key(rs[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Row> out;
    out.reserve(rs.size());
    for (const auto& [k, i] : keyed) out.push_back(rs[i]);
    return out;
  }
  bool multisetEq(const std::vector<Row>& a, const std::vector<Row>& b) const {
    if (a.size() != b.size()) return false;
    auto sa = sorted(a), sb = sorted(b);
    for (size_t i = 0; i < sa.size(); i++)
      if (!rowEq(sa[i], sb[i])) return false;
    return true;
  }
};

std::string show(const std::vector<Row>& rs) {
  std::string s;
  size_t n = 0;
  for (const auto& r : rs) {
    if (++n > 12) {
      s += fmt::format("  … {} rows\n", rs.size());
      break;
    }
    s += "  (";
    for (size_t c = 0; c < r.size(); c++) s += (c ? ", " : "") + (r[c] ? *r[c] : std::string("NULL"));
    s += ")\n";
  }
  return s;
}

std::vector<TableInfo> tablesFor(int k) {
  TableInfo t;
  t.View = "t";
  t.Name = "t.table";
  t.Members = env->files[k];
  t.Bytes = 1 << 20;
  t.Schema = {{"id", "BIGINT"},  {"g", "INTEGER"},       {"s", "VARCHAR"},
              {"x", "DOUBLE"},   {"f", "FLOAT"},         {"p", "DECIMAL(18,2)"},
              {"b", "BIGINT"},   {"ts", "TIMESTAMP WITH TIME ZONE"}, {"d", "DATE"},
              {"ok", "BOOLEAN"}, {"c", "DOUBLE"},        {"parent", "INTEGER"},
              {"ms", "BIGINT"},  {"e", "BIGINT"}};
  TableInfo u;
  u.View = "u";
  u.Name = "u.table";
  u.Members = {env->uFile};
  u.Bytes = 100;
  for (const auto& m : t.Members) {
    if (auto it = env->num.find(m); it != env->num.end()) t.Stats[m] = it->second;
    if (auto it = env->str.find(m); it != env->str.end()) t.StrStats[m] = it->second;
  }
  return {t, u};
}

std::string viewStmt(const std::string& view, const std::string& from) {
  return fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet({});", view, from);
}

std::atomic<int> prunedMembers{0};

// One query at one cut, ready to run: its statements end with a marker, and every answer it
// reads follows a marker of its own.
struct Prepared {
  const Query* q = nullptr;
  std::string in;
  std::string story;
  size_t need = 0;
  std::string err;
  bool refused = false;  // refused as its query allows: nothing to run
};

Prepared prepare(const Query& q, int k, const std::string& tz, size_t id) {
  Prepared pr;
  pr.q = &q;
  auto tables = tablesFor(k);
  auto plan = PlanQuery(q.sql, tables);
  if (!plan.ok() && q.mayRefuse) {
    pr.refused = true;
    return pr;
  }
  if (!plan.ok()) {
    pr.err = "query: " + q.sql + "\nplanner refused: " + plan.status().message();
    return pr;
  }
  const TableInfo* scatter = nullptr;
  for (const auto& t : tables)
    if (t.View == plan->ScatterView) scatter = &t;
  if (!scatter) {
    pr.err = "query: " + q.sql + "\nno scatter table";
    return pr;
  }
  auto conj = PruneConjuncts(*plan);
  std::vector<std::string> kept;
  for (const auto& m : scatter->Members) {
    auto ns = scatter->Stats.count(m) ? scatter->Stats.at(m) : MemberNumStats{};
    auto ss = scatter->StrStats.count(m) ? scatter->StrStats.at(m) : MemberStrStats{};
    if (MemberCanMatchAll(ns, ss, conj)) kept.push_back(m);
    else prunedMembers++;
  }
  std::string in;
  std::vector<std::string> partialFiles;
  auto wholeOf = [&](const TableInfo& t) { return list(t.Members); };
  std::vector<std::string> shares;
  if (kept.empty()) {
    shares.push_back(fmt::format("(SELECT * FROM read_parquet({}) LIMIT 0)", sqlQuote(scatter->Members[0])));
  } else {
    for (const auto& m : kept) shares.push_back(fmt::format("read_parquet({})", sqlQuote(m)));
  }
  for (size_t i = 0; i < shares.size(); i++) {
    for (const auto& t : tables)
      in += t.View == scatter->View
                ? fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM {};\n", t.View, shares[i])
                : viewStmt(t.View, wholeOf(t)) + "\n";
    // Partial results stay DuckDB tables: the partial runs widen HUGEINT columns before Parquet
    // holds them, which is not the planner's to prove.
    std::string pt = fmt::format("p{}_{}", id, i);
    partialFiles.push_back(pt);
    in += fmt::format("CREATE TABLE {} AS {};\n", pt, plan->Partial);
  }
  {
    std::string u;
    for (const auto& pt : partialFiles) u += (u.empty() ? "" : " UNION ALL ") + fmt::format("SELECT * FROM {}", pt);
    in += fmt::format("CREATE OR REPLACE VIEW partials AS {};\n", u);
  }
  for (const auto& t : tables) in += viewStmt(t.View, wholeOf(t)) + "\n";
  std::string merge = plan->Merge.empty() ? "SELECT * FROM partials" : plan->Merge;
  // Each answer follows a marker row: an empty answer prints nothing.
  in += fmt::format("SELECT 'r' AS marker;\nDESCRIBE {};\n", q.sql);
  in += fmt::format("SELECT 'r' AS marker;\nSELECT COLUMNS(*)::VARCHAR FROM ({}) AS _m;\n", merge);
  in += fmt::format("SELECT 'r' AS marker;\nSELECT COLUMNS(*)::VARCHAR FROM ({}) AS _d;\n", q.sql);
  std::string unlimited;
  if (q.check == Check::LimitContain) {
    auto cl = findClauses(q.sql);
    for (const auto& c : cl)
      if (c.kw == "limit") unlimited = q.sql.substr(0, static_cast<size_t>(c.at));
    in += fmt::format("SELECT 'r' AS marker;\nSELECT COLUMNS(*)::VARCHAR FROM ({}) AS _u;\n", unlimited);
  }
  in += "SELECT 'r' AS marker;\n";
  pr.in = std::move(in);
  pr.story = fmt::format("query: {}\nk: {} tz: {}\npartial: {}\nmerge: {}\nwhere: {} (kept {} of {})\n", q.sql, k,
                         tz.empty() ? "UTC" : tz, plan->Partial, merge, plan->Where, kept.size(),
                         scatter->Members.size());
  pr.need = q.check == Check::LimitContain ? 4 : 3;
  return pr;
}

// The answer after each marker of a run's output (empty where another marker follows at once).
std::vector<ojson> answersOf(const std::string& out) {
  std::vector<ojson> answers;
  auto arrs = arrays(out);
  auto isMarker = [](const ojson& a) { return a.is_array() && a.size() == 1 && a[0].contains("marker"); };
  for (size_t i = 0; i < arrs.size(); i++) {
    if (!isMarker(arrs[i])) continue;
    if (i + 1 < arrs.size() && !isMarker(arrs[i + 1])) answers.push_back(arrs[i + 1]);
    else answers.push_back(ojson::array());
  }
  return answers;
}

// An empty text when the answers agree, else the whole story.
std::string judge(const Prepared& pr, const std::vector<ojson>& answers) {
  const Query& q = *pr.q;
  std::string story = pr.story;
  std::vector<std::string> types;
  for (const auto& r : answers[0]) types.push_back(r.value("column_type", ""));
  auto got = rows(answers[1]), want = rows(answers[2]);
  std::vector<ColTol> tol = q.tol;
  Cmp cmp{&types, &tol};
  story += "merged:\n" + show(got) + "direct:\n" + show(want);
  if (q.names) {
    auto keys = [](const ojson& arr) {
      std::vector<std::string> k;
      if (arr.is_array() && !arr.empty())
        for (auto it = arr[0].begin(); it != arr[0].end(); ++it) k.push_back(it.key());
      return k;
    };
    if (keys(answers[1]).empty() || keys(answers[1]) != keys(answers[2]))
      return story + fmt::format("column names differ: merged {} direct {}", fmt::join(keys(answers[1]), "|"),
                                 fmt::join(keys(answers[2]), "|"));
  }
  switch (q.check) {
    case Check::Multiset:
      if (!cmp.multisetEq(got, want)) return story + "answers differ";
      break;
    case Check::Ordered: {
      if (!cmp.multisetEq(got, want)) return story + "answers differ";
      for (size_t i = 0; i < got.size(); i++)
        for (int c : q.orderCols)
          if (!sameCell(got[i][static_cast<size_t>(c)], want[i][static_cast<size_t>(c)], cmp.type(static_cast<size_t>(c)),
                        nullptr))
            return story + fmt::format("order differs at row {}", i);
      break;
    }
    case Check::LimitContain: {
      auto all = rows(answers[3]);
      if (got.size() != want.size()) return story + "row counts differ";
      std::multimap<std::string, const Row*> pool;
      for (const auto& r : all) pool.emplace(cmp.key(r), &r);
      for (const auto& r : got) {
        auto [lo, hi] = pool.equal_range(cmp.key(r));
        bool found = false;
        for (auto it = lo; it != hi && !found; ++it)
          if (cmp.rowEq(*it->second, r)) {
            found = true;
            pool.erase(it);
          }
        if (!found) return story + "a merged row is not in the query's answer";
      }
      break;
    }
  }
  return "";
}

class PlanDiff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Env;
    char tmpl[] = "/tmp/vexil-plandiff-XXXXXX";
    env->dir = mkdtemp(tmpl);
    std::string in =
        "CREATE TABLE t AS SELECT "
        "i::BIGINT AS id, "
        "CASE WHEN i % 11 = 0 THEN NULL ELSE (i % 7)::INTEGER END AS g, "
        "CASE i % 6 WHEN 0 THEN 'o''brien' WHEN 1 THEN 'or' WHEN 2 THEN 'zürich' || (i % 4)::VARCHAR "
        "WHEN 3 THEN 'a\"b' ELSE 'x' || lpad((i // 100)::VARCHAR, 4, '0') END AS s, "
        "CASE WHEN i % 97 = 0 THEN NULL WHEN i % 89 = 0 THEN 'NaN'::DOUBLE WHEN i % 83 = 0 THEN -0.0 "
        "ELSE i * 1.5 + (i % 10) * 0.25 END::DOUBLE AS x, "
        "CASE WHEN i BETWEEN 2857 AND 5713 THEN (i % 2) * 0.1 ELSE (i % 1000) / 10.0 END::FLOAT AS f, "
        "((i % 5000) * 1.37)::DECIMAL(18,2) AS p, "
        "(9007199254738138 + i)::BIGINT AS b, "
        "to_timestamp(1704067200 + i * 600) AS ts, "
        "(DATE '2024-01-01' + (i // 100)::INTEGER) AS d, "
        "i % 3 = 0 AS ok, "
        "(1000000.1 + ((i // 4) % 997) * 0.37)::DOUBLE AS c, "
        "(i % 4000)::INTEGER AS parent, "
        "(1704067200000 + i * 1000)::BIGINT AS ms, "
        "(1000000000000000 + i % 3)::BIGINT AS e "
        "FROM range(0, " +
        std::to_string(kRows) +
        ") r(i);\n"
        "CREATE TABLE u AS SELECT i::INTEGER AS k, 'name ' || i::VARCHAR AS uname, i % 2 = 0 AS flag "
        "FROM range(0, 5) r(i);\n";
    for (int k : {1, 3, 7}) {
      for (int j = 0; j < k; j++) {
        int lo = j * kRows / k, hi = (j + 1) * kRows / k;
        std::string f = (env->dir / fmt::format("t{}_{}.parquet", k, j)).string();
        env->files[k].push_back(f);
        in += fmt::format("COPY (SELECT * FROM t WHERE id >= {} AND id < {} ORDER BY id) TO {} (FORMAT parquet);\n", lo,
                          hi, sqlQuote(f));
      }
    }
    env->uFile = (env->dir / "u.parquet").string();
    in += fmt::format("COPY u TO {} (FORMAT parquet);\n", sqlQuote(env->uFile));
    // The script runs as setup statements (a run's query is one statement at most): no query.
    auto out = runDuckTimed(bin(), {in}, "", true, std::chrono::seconds(120));
    ASSERT_TRUE(out.ok()) << out.status().message();
    std::vector<std::string> all;
    for (auto& [k, fs_] : env->files) all.insert(all.end(), fs_.begin(), fs_.end());
    auto [num, str] = StatsForPathsIn(bin(), "", all);
    env->num = num;
    env->str = str;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(env->dir, ec);
    delete env;
    env = nullptr;
  }
};

std::vector<Query> corpus() {
  const double msX = 1e9, msB = 8.2e31, msC = 1.1e12;
  using C = Check;
  return {
      // Passthrough.
      {"SELECT * FROM t WHERE id < 50"},
      {"SELECT * FROM t WHERE g = 3 AND x > 100.5 AND id < 4000"},
      {"SELECT * FROM t ORDER BY id LIMIT 7", C::Ordered, {0}},
      {"SELECT * FROM t ORDER BY id DESC LIMIT 5 OFFSET 3", C::Ordered, {0}},
      {"SELECT DISTINCT * FROM u"},
      {"SELECT * FROM t WHERE id < 3000 LIMIT 11", C::LimitContain},
      // Projections.
      {"SELECT id, s, x FROM t WHERE id >= 19990"},
      {"SELECT id AS i, x * 2 AS x2 FROM t WHERE s = 'or' AND id < 600"},
      {"SELECT id, s FROM t ORDER BY x DESC, id LIMIT 9", C::Ordered, {0}},
      {"SELECT id FROM t ORDER BY b LIMIT 4", C::Ordered, {0}},
      {"SELECT id, p FROM t ORDER BY 2 DESC, 1 LIMIT 6", C::Ordered, {0, 1}},
      {"SELECT id FROM t WHERE ok ORDER BY id LIMIT 5 OFFSET 10", C::Ordered, {0}},
      {"SELECT id, s FROM t WHERE id >= 17000 LIMIT 13", C::LimitContain},
      {"SELECT DISTINCT g FROM t"},
      {"SELECT DISTINCT s, ok FROM t WHERE id < 3000"},
      {"SELECT DISTINCT g FROM t ORDER BY g LIMIT 3", C::Ordered, {0}},
      {"SELECT g, s FROM t WHERE id < 2000 GROUP BY g, s"},
      // Aggregates, with and without FILTER.
      {"SELECT count(*), count(x), count(g) FILTER (WHERE ok) AS cf FROM t"},
      {"SELECT sum(b) AS sb, sum(id) AS si, sum(p) AS sp, sum(g) AS sg FROM t"},
      {"SELECT sum(x) AS sx, sum(f) AS sf, min(x) AS mnx, max(x) AS mxx FROM t WHERE x IS NOT NULL AND NOT isnan(x)"},
      {"SELECT min(s) AS a, max(s) AS z, min(ts) AS t0, max(d) AS d1, min(p) AS p0, max(b) AS b1, max(ok) AS o FROM t"},
      {"SELECT avg(id) AS a, avg(p) AS ap, avg(f) AS af, avg(b) AS ab FROM t"},
      {"SELECT avg(x) FILTER (WHERE g = 1) AS a1, avg(x) FILTER (WHERE g IS NULL) AS an FROM t"},
      {"SELECT var_pop(id) AS v1, var_samp(id) AS v2, variance(p) AS v3 FROM t", C::Multiset, {}, {{0, msX}, {1, msX}, {2, msX}}},
      {"SELECT stddev(b) AS s1, stddev_pop(b) AS s2 FROM t", C::Multiset, {}, {{0, msB, true}, {1, msB, true}}},
      {"SELECT g, var_samp(b) AS vb, stddev_samp(id) AS si FROM t GROUP BY g", C::Multiset, {},
       {{1, msB}, {2, msX, true}}},
      {"SELECT id % 7 AS m, stddev(c) AS sc, var_pop(c) AS vc, variance(c) FILTER (WHERE ok) AS vf FROM t GROUP BY 1",
       C::Multiset, {}, {{1, msC, true}, {2, msC}, {3, msC}}},
      {"SELECT id, stddev(c) AS one, var_samp(c) AS none FROM t WHERE id < 20 GROUP BY id", C::Multiset, {},
       {{1, msC, true}, {2, msC}}},
      {"SELECT g, count(*) AS n, sum(x) AS sx, avg(p) AS ap FROM t GROUP BY g"},
      {"SELECT g, s, count(*) AS n FROM t WHERE id < 5000 GROUP BY g, s HAVING count(*) > 10"},
      {"SELECT g, count(*) AS n FROM t GROUP BY g ORDER BY n DESC, g LIMIT 3", C::Ordered, {0, 1}},
      {"SELECT g, sum(p) AS sp FROM t GROUP BY g ORDER BY 2 LIMIT 4 OFFSET 1", C::Ordered, {1}},
      {"SELECT g, max(x) - min(x) AS spread FROM t WHERE NOT isnan(x) GROUP BY g HAVING g <> 2"},
      {"SELECT count(*) AS n FROM t GROUP BY g, ok"},
      {"SELECT ok, coalesce(sum(g), 0) + 1 AS s1, count(*) FILTER (WHERE s = 'or') AS nor FROM t GROUP BY ok"},
      {"SELECT date_trunc('day', ts) AS day, count(*) AS n FROM t GROUP BY 1 ORDER BY 1 LIMIT 5", C::Ordered, {0}},
      {"SELECT d, sum(b) AS sb FROM t WHERE d >= DATE '2024-03-01' GROUP BY d"},
      {"SELECT g FROM t GROUP BY g HAVING sum(id) > 28000000"},
      {"SELECT sum(b) AS sb FROM t GROUP BY g ORDER BY sb LIMIT 2", C::Ordered, {0}},
      // Count distinct.
      {"SELECT count(DISTINCT g) AS dg FROM t"},
      {"SELECT ok, count(DISTINCT s) AS ds FROM t GROUP BY ok"},
      {"SELECT count(DISTINCT d) AS dd, count(DISTINCT g) AS dg FROM t WHERE id > 100"},
      // Select items read by DuckDB's tokens: DISTINCT glued to a parenthesis, ALL, a prefix alias,
      // bare aliases after a cast, a keyword column name and a list, commas inside brackets.
      {"SELECT DISTINCT(g) FROM t"},
      {"SELECT ALL g FROM t WHERE id < 50"},
      {"SELECT n: count(*), g FROM t GROUP BY g"},
      {"SELECT id::VARCHAR sid, [id, g] l, {'k': g} st FROM t WHERE id < 40"},
      {"SELECT g::BIGINT g2, count(*) n FROM t GROUP BY 1"},
      // Joins onto u.
      {"SELECT t.id, u.uname FROM t JOIN u ON t.g = u.k WHERE t.id < 300"},
      {"SELECT u.uname, count(*) AS n, sum(t.x) AS sx FROM t JOIN u ON t.g = u.k GROUP BY u.uname"},
      {"SELECT t.id, u.uname FROM t LEFT JOIN u ON t.g = u.k WHERE t.id < 100"},
      {"SELECT u.k, count(t.id) AS n FROM u LEFT JOIN t ON t.g = u.k AND t.id < 1000 GROUP BY u.k"},
      {"SELECT u.k, t.id FROM u LEFT JOIN t ON t.g = u.k AND t.id < 30"},
      {"SELECT u.flag, count(*) AS n FROM t JOIN u ON t.g = u.k WHERE u.k > 1 GROUP BY u.flag"},
      {"SELECT count(*) AS n FROM t JOIN u ON t.g = u.k WHERE u.k > 3 AND t.id < 9000"},
      // Derived and nested tables.
      {"SELECT y FROM (SELECT x * 2 AS y, id FROM t WHERE id < 500) s WHERE y > 100"},
      {"SELECT b2 FROM (SELECT id AS b2 FROM t WHERE id < 50) s WHERE b2 > 45"},
      {"SELECT count(*) AS n, max(y) AS my FROM (SELECT x AS y FROM t WHERE g = 2) s"},
      {"SELECT g, n FROM (SELECT g, count(*) AS n FROM t GROUP BY g) q WHERE n > 2500 ORDER BY g", C::Ordered, {0}},
      {"SELECT sum(n) AS total FROM (SELECT id, ok AS n FROM (SELECT id, ok FROM t WHERE ok) a) b"},
      {"SELECT s, c2 FROM (SELECT s, count(DISTINCT g) AS c2 FROM t GROUP BY s) z"},
      // WHERE conjuncts of every shape (members pruned by statistics).
      {"SELECT count(*) AS n FROM t WHERE id >= 15000"},
      {"SELECT count(*) AS n FROM t WHERE id < 2857 AND g = 1"},
      {"SELECT count(*) AS n FROM t WHERE id IN (1, 5000, 19999)"},
      {"SELECT count(*) AS n FROM t WHERE s = 'x0150'"},
      {"SELECT count(*) AS n FROM t WHERE s IN ('x0010', 'x0199') AND id > 0"},
      {"SELECT count(*) AS n FROM t WHERE s > 'x0180'"},
      {"SELECT count(*) AS n FROM t WHERE ts >= TIMESTAMP '2024-03-01 00:00:00' AND ts < '2024-03-02'"},
      {"SELECT count(*) AS n FROM t WHERE ts <= '2024-01-01'"},
      {"SELECT count(*) AS n FROM t WHERE ts > '2024-04-19T14:00:00'"},
      {"SELECT count(*) AS n FROM t WHERE d = DATE '2024-02-10'"},
      {"SELECT count(*) AS n FROM t WHERE d < '2024-01-02'"},
      {"SELECT count(*) AS n FROM t WHERE f >= 100.00000001"},
      {"SELECT count(*) AS n FROM t WHERE f <= 0.1"},
      {"SELECT count(*) AS n FROM t WHERE b < 9007199254740996"},
      {"SELECT count(*) AS n FROM t WHERE b > 9007199254758000"},
      {"SELECT count(*) AS n FROM t WHERE f >= 0.1000000001"},
      {"SELECT count(*) AS n FROM t WHERE ts <= '2024-01-20 18:00:00'"},
      {"SELECT id // 4 AS q, stddev_pop(c) AS sp, var_samp(c) AS vs, stddev(c) AS ss FROM t GROUP BY 1", C::Multiset,
       {}, {{1, msC, true}, {2, msC}, {3, msC, true}}},
      {"SELECT count(*) AS n FROM t WHERE p = 6848.63"},
      // The variance family over values far from zero: write times in milliseconds a second
      // apart, and values near 10^15 that differ by 1 or 2.
      {"SELECT stddev(ms) AS s, var_samp(ms) AS v, var_pop(ms) AS vp FROM t WHERE id < 3"},
      {"SELECT g, stddev_samp(ms) AS s, stddev_pop(ms) AS sp FROM t WHERE id % 2857 < 4 GROUP BY g"},
      {"SELECT stddev(ms) AS s FROM t"},
      {"SELECT var_samp(e) AS v, stddev_pop(e) AS s, variance(e - 1000000000000000) AS exact FROM t", C::Multiset, {},
       {{0, 0, false, 1e15}, {1, 0, true, 1e15}}},
      {"SELECT id % 5 AS k, var_pop(e) AS v, stddev(e) FILTER (WHERE ok) AS s FROM t GROUP BY 1", C::Multiset, {},
       {{1, 0, false, 1e15}, {2, 0, true, 1e15}}},
      // HAVING and ORDER BY repeating a grouped expression.
      {"SELECT g % 2 AS odd, count(*) AS n FROM t GROUP BY g % 2 HAVING g % 2 = 1"},
      {"SELECT count(*) AS n, sum(id) AS si FROM t GROUP BY id % 3 HAVING id % 3 <> 1 AND (id % 3) * 2 < 9"},
      {"SELECT id % 4 AS q, sum(p) AS sp FROM t GROUP BY id % 4 HAVING abs(id % 4) >= 1 ORDER BY sum(p) * (id % 4)",
       C::Ordered, {0}},
      // Aggregates no merge combines, macros among them, under every name DuckDB calls them by.
      {"SELECT geomean(x) AS r FROM (SELECT TRY_CAST(f AS DOUBLE) + 1 AS x FROM t) s", C::Multiset, {}, {}, false, true},
      {"SELECT g, geometric_mean(id + 1) AS r FROM t GROUP BY g", C::Multiset, {}, {}, false, true},
      {"SELECT weighted_avg(p, id) AS w, wavg(id, g) AS w2 FROM t", C::Multiset, {}, {}, false, true},
      {"SELECT json_group_array(s) AS a FROM t WHERE id < 2", C::Multiset, {}, {}, false, true},
      {"SELECT json_group_object(id, g) AS o FROM t WHERE id < 2", C::Multiset, {}, {}, false, true},
      {"SELECT main.median(id) AS m, id.quantile_disc(0.5) AS q FROM t", C::Multiset, {}, {}, false, true},
      {"SELECT \"sum\"(id) AS s FROM t", C::Multiset, {}, {}, false, true},
      {"SELECT count(*) AS n FROM t WHERE x > 29990.0"},
      {"SELECT count(*) AS n FROM t WHERE t.id > 19000 AND \"id\" < 19500"},
      {"SELECT count(*) AS n FROM t JOIN u ON t.g = u.k WHERE u.k > 3 AND t.id < 3000"},
      {"SELECT count(*) AS n FROM t WHERE id > 100 OR id < 5"},
      {"SELECT count(*) AS n FROM t WHERE id BETWEEN 100 AND 200"},
      {"SELECT count(*) AS n FROM t WHERE s = 'o''brien' AND id < 100"},
      {"SELECT count(*) AS n FROM t WHERE x = 0"},
      // DISTINCT glued to its argument is the modifier all the same.
      {"SELECT count(DISTINCT(g)) AS dg, count(DISTINCT\"s\") AS ds FROM t"},
      {"SELECT ok, count(DISTINCT(g, s)) AS n FROM t WHERE id < 9000 GROUP BY ok"},
      {"SELECT sum(DISTINCT(g)) AS sg FROM t", C::Multiset, {}, {}, false, true},
      {"SELECT count(DISTINCT(g)) AS dg, count(*) AS n FROM t", C::Multiset, {}, {}, false, true},
      // A star expression inside an aggregate: one aggregate per column.
      {"SELECT max(COLUMNS(*)) FROM t WHERE id < 10", C::Multiset, {}, {}, false, true},
      {"SELECT g, min(COLUMNS('^[sx]$')) FROM t GROUP BY g", C::Multiset, {}, {}, false, true},
      {"SELECT id, abs(COLUMNS('^[gx]$')) AS v FROM t WHERE id < 10", C::Multiset, {}, {}, false, true},
      {"SELECT id, concat(*COLUMNS('^[gs]$')) AS v FROM t WHERE id < 10"},
      // The variance family in HAVING (by call and by alias) and in ORDER BY beside keys named as
      // the merge's own fields.
      {"SELECT g, stddev(c) AS sd FROM t GROUP BY g HAVING stddev(c) > 0", C::Multiset, {}, {{1, msC, true}}},
      {"SELECT g, var_pop(id) AS v FROM t GROUP BY g HAVING v > 0 AND var_samp(id) > 1", C::Multiset, {},
       {{1, msX}}},
      {"SELECT id % 3 AS k, count(*) AS n FROM t GROUP BY 1 HAVING stddev_pop(e) > 0 ORDER BY var_pop(id), k"},
      {"SELECT id % 4 AS q, id % 2 AS m, stddev(c) AS c FROM t GROUP BY 1, 2 ORDER BY stddev_pop(c), q, m",
       C::Multiset, {}, {{2, msC, true}}},
      {"SELECT count(DISTINCT ROW(g)) AS n, count(DISTINCT (s, ok)) AS n2 FROM t"},
      // Keys named as the names inside the merge's own expressions.
      {"SELECT id % 3 AS s1, ok AS sum, var_samp(id) AS v FROM t GROUP BY 1, 2 HAVING sum(g) > 0 "
       "ORDER BY var_pop(id), s1", C::Multiset, {}, {{2, msX}}},
      // OFFSET without LIMIT or before it, grouping by nothing, and limits that are no plain count.
      {"SELECT id, s FROM t WHERE id < 100 ORDER BY id OFFSET 90", C::Ordered, {0}},
      {"SELECT * FROM t WHERE id < 50 ORDER BY id OFFSET 45", C::Ordered, {0}},
      {"SELECT g, count(*) AS n FROM t GROUP BY g ORDER BY g OFFSET 2 LIMIT 3", C::Ordered, {0}},
      {"SELECT count(*) AS n, sum(id) AS si FROM t GROUP BY ()"},
      {"SELECT count(*) AS n FROM t WHERE id < 0 GROUP BY ()"},
      {"SELECT id FROM t ORDER BY id DESC LIMIT 2+3", C::Ordered, {0}},
      {"SELECT id FROM t ORDER BY id LIMIT (SELECT 4)", C::Ordered, {0}},
      {"SELECT id, x FROM t ORDER BY id LIMIT 0.1%", C::Ordered, {0}},
      // Aliases of every identifier form name the merged columns as DuckDB names the direct ones.
      {"SELECT s AS \"Region name\", count(*) AS \"total (eur)\" FROM t WHERE id < 3000 GROUP BY s", C::Multiset,
       {}, {}, true},
      {"SELECT count(*) größe, sum(p) AS \"sum \"\"p\"\"\", min(s) AS \"a AS b\" FROM t", C::Multiset, {}, {}, true},
      {"SELECT g \"Gruppe é\", max(x) AS Maß FROM t WHERE NOT isnan(x) GROUP BY 1 ORDER BY \"Gruppe é\" LIMIT 4",
       C::Ordered, {0}, {}, true},
      {"SELECT id AS \"a b\", s größe FROM t WHERE id < 40 ORDER BY \"a b\" DESC LIMIT 5", C::Ordered, {0}, {}, true},
      // Shapes DuckDB's parse tree shows the planner cannot split: an answer must agree, and
      // each is refused. Joins that keep or drop the small table's rows by a match, and one by the
      // nearest match.
      {"SELECT u.k FROM u SEMI JOIN t ON t.g = u.k", C::Multiset, {}, {}, false, true},
      {"SELECT u.k FROM u ANTI JOIN t ON t.g = u.k AND t.id < 10", C::Multiset, {}, {}, false, true},
      {"SELECT u.k, t.id FROM u ASOF JOIN t ON u.k * 2500 >= t.id", C::Multiset, {}, {}, false, true},
      // A window named by a quoted name glued to OVER.
      {"SELECT id, row_number() OVER\"w\" AS r FROM t WHERE id % 1000 < 5 WINDOW \"w\" AS (ORDER BY id)", C::Multiset, {},
       {}, false, true},
      // Clauses the clause scanner does not know, at the top and inside a derived table.
      {"SELECT count(*) AS n FROM t WHERE true USING SAMPLE 1 ROWS", C::Multiset, {}, {}, false, true},
      {"SELECT count(*) AS n FROM (SELECT id FROM t WHERE id % 1000 < 3 OFFSET 50) q", C::Multiset, {}, {}, false, true},
      {"SELECT count(*) AS n FROM (SELECT id FROM t WHERE s = 'or'LIMIT 3) q", C::Multiset, {}, {}, false, true},
      {"SELECT count(*) AS n FROM (SELECT g FROM t WHERE s = 'or'GROUP BY g) q", C::Multiset, {}, {}, false, true},
      // Collations, which the partials' Parquet files do not keep.
      {"SELECT c2 FROM (SELECT CASE id % 4 WHEN 0 THEN 'A' WHEN 1 THEN 'b' WHEN 2 THEN 'C' ELSE 'd' END AS c2 FROM t "
       "WHERE id % 5000 < 4) q ORDER BY c2 COLLATE NOCASE",
       C::Ordered, {0}, {}, false, true},
      {"SELECT count(*) AS n FROM t GROUP BY CASE WHEN id % 2 = 0 THEN 'A' ELSE 'a' END COLLATE NOCASE", C::Multiset,
       {}, {}, false, true},
      {"SELECT max(CASE id % 3 WHEN 0 THEN 'b' WHEN 1 THEN 'C' ELSE 'a' END COLLATE NOCASE) AS m FROM t", C::Multiset,
       {}, {}, false, true},
      {"SELECT count(*) AS n FROM (SELECT DISTINCT CASE WHEN id % 2 = 0 THEN 'A' ELSE 'a' END COLLATE NOCASE AS c2 "
       "FROM t) q",
       C::Multiset, {}, {}, false, true},
      // IN-list items that are no single literal prune nothing.
      {"SELECT count(*) AS n FROM t WHERE s IN ('x01' || '50')"},
      {"SELECT count(*) AS n FROM t WHERE s IN ('x01'\n'50', 'or')"},
      // Calls and groupings the merge does not combine; subqueries over a table FROM does not name,
      // which every executor gets whole.
      {"SELECT g FROM t GROUP BY g ORDER BY sum(id) DESC", C::Ordered, {0}, {}, false, true},
      {"SELECT count(DISTINCT ((g, s), ok)) AS n FROM t", C::Multiset, {}, {}, false, true},
      {"SELECT DISTINCT(g, ok) AS r FROM t", C::Multiset, {}, {}, false, true},
      {"SELECT count(DISTINCT g ORDER BY g) AS n FROM t", C::Multiset, {}, {}, false, true},
      {"SELECT avg(ts) AS a, avg(d) AS b FROM t", C::Multiset, {}, {}, false, true},
      {"SELECT g, avg(d) AS b FROM t GROUP BY g", C::Multiset, {}, {}, false, true},
      {"SELECT g, count(*) AS n FROM t GROUP BY ROLLUP (g)", C::Multiset, {}, {}, false, true},
      {"SELECT g, ok, count(*) AS n FROM t GROUP BY CUBE (g, ok)", C::Multiset, {}, {}, false, true},
      {"SELECT g, count(*) AS n FROM t GROUP BY GROUPING SETS ((g), ())", C::Multiset, {}, {}, false, true},
      {"SELECT g, count(*) AS n FROM t GROUP BY ALL", C::Multiset, {}, {}, false, true},
      {"SELECT id FROM t WHERE id % 5000 < 2 AND g < (SELECT max(k) FROM u)"},
      {"SELECT count(*) AS n FROM t WHERE g IN (SELECT k FROM u WHERE flag)"},
  };
}

TEST_F(PlanDiff, MergedAnswersEqualDirectAnswers) {
  auto qs = corpus();
  struct Task {
    size_t q;
    int k;
    std::string tz;
  };
  std::vector<Task> tasks;
  for (int k : {1, 3, 7})
    for (size_t i = 0; i < qs.size(); i++) tasks.push_back({i, k, ""});
  for (size_t i = 0; i < qs.size(); i++)
    if (qs[i].sql.find("ts") != std::string::npos || qs[i].sql.find(" d ") != std::string::npos)
      tasks.push_back({i, 7, "America/New_York"});
  // Cases of one cut and zone run in batches of a few queries per stand-in run; a batch that fails
  // is run again case by case to name the culprit.
  std::vector<std::vector<Task>> batches;
  for (size_t i = 0; i < tasks.size(); i++) {
    if (batches.empty() || batches.back().size() >= 12 || batches.back()[0].k != tasks[i].k ||
        batches.back()[0].tz != tasks[i].tz)
      batches.emplace_back();
    batches.back().push_back(tasks[i]);
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string f) {
    std::lock_guard<std::mutex> l(mu);
    failures.push_back(std::move(f));
  };
  auto runBatch = [&](const std::vector<Task>& batch, size_t id0) -> bool {
    std::vector<Prepared> prs;
    std::string in = fmt::format("SET threads = 1;\nSET TimeZone = {};\n", sqlQuote(batch[0].tz.empty() ? "UTC" : batch[0].tz));
    for (size_t i = 0; i < batch.size(); i++) {
      prs.push_back(prepare(qs[batch[i].q], batch[i].k, batch[i].tz, id0 + i));
      in += prs.back().in;
    }
    auto out = runDuckTimed(bin(), {in}, "", true, std::chrono::seconds(300));
    if (!out.ok()) {
      if (batch.size() == 1) fail(prs[0].story + "run failed: " + out.status().message());
      return false;
    }
    auto answers = answersOf(*out);
    size_t at = 0;
    for (const auto& pr : prs) {
      if (pr.refused) continue;
      if (!pr.err.empty()) {
        fail(pr.err);
        continue;
      }
      if (at + pr.need + 1 > answers.size()) {
        fail(pr.story + "output: " + *out);
        return true;
      }
      std::vector<ojson> mine(answers.begin() + static_cast<long>(at), answers.begin() + static_cast<long>(at + pr.need));
      at += pr.need + 1;
      if (std::string f = judge(pr, mine); !f.empty()) fail(f);
    }
    return true;
  };
  auto worker = [&] {
    for (size_t b = next++; b < batches.size(); b = next++) {
      if (runBatch(batches[b], b * 100)) continue;
      for (size_t i = 0; i < batches[b].size(); i++) runBatch({batches[b][i]}, b * 100 + i);
    }
  };
  std::vector<std::thread> ws;
  for (int i = 0; i < 3; i++) ws.emplace_back(worker);
  for (auto& w : ws) w.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  // The statistics did rule members out.
  EXPECT_GT(prunedMembers.load(), 20);
}

// The variance merge keeps the digits of a small spread far from zero. Values 10^15 + 0 … 10 are
// split across four partials so that each partial's count, mean and squared deviations are exact
// (one value, or two values two apart), while the running mean of the partials (7/3, 17/3, …)
// falls between the eighths a 64-bit float holds there. The merged variance must equal the exact
// one, from the integer offsets, to 1e-9: a merge that carried the running mean itself, not an
// offset from the first partial's mean, rounds it by up to 1/16 and is off by a few per cent.
TEST(VarianceMerge, KeepsTheSpreadOfValuesFarFromZero) {
  constexpr int64_t base = 1000000000000000;
  // (group, offset from base) by partial.
  const std::vector<std::vector<std::pair<int, int64_t>>> shares = {
      {{0, 0}, {0, 2}, {1, 7}, {1, 9}, {2, 3}},
      {{0, 3}, {0, 5}, {1, 1}, {2, 0}, {2, 2}},
      {{0, 1}, {0, 3}, {1, 4}, {1, 6}, {2, 8}, {2, 10}},
      {{0, 6}, {1, 2}, {2, 5}},
  };
  std::vector<TableInfo> tables(1);
  tables[0].View = "t";
  tables[0].Name = "t.table";
  auto plan = PlanQuery(
      "SELECT g, var_pop(v) AS vp, var_samp(v) AS vs, stddev_pop(v) AS sp, stddev(v) AS ss FROM t GROUP BY g",
      tables);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  std::string in = "SET threads = 1;\n";
  std::string all;
  for (size_t i = 0; i < shares.size(); i++) {
    std::string rows;
    for (const auto& [g, off] : shares[i]) rows += fmt::format("{}({}, {}::BIGINT)", rows.empty() ? "" : ", ", g, base + off);
    in += fmt::format("CREATE OR REPLACE VIEW t AS SELECT * FROM (VALUES {}) v(g, v);\n", rows);
    in += fmt::format("CREATE TABLE p{} AS {};\n", i, plan->Partial);
    all += fmt::format("{}SELECT * FROM p{}", all.empty() ? "" : " UNION ALL ", i);
  }
  in += fmt::format("CREATE VIEW partials AS {};\n", all);
  auto out = duckJSON(QF_DUCKDB_BIN, {in}, fmt::format("SELECT * FROM ({}) m ORDER BY 1", plan->Merge));
  ASSERT_TRUE(out.ok()) << out.status().message() << "\nmerge: " << plan->Merge;
  ASSERT_EQ(out->size(), 3u);
  for (int g = 0; g < 3; g++) {
    long double n = 0, sum = 0, squares = 0;
    for (const auto& share : shares)
      for (const auto& [gg, off] : share)
        if (gg == g) {
          n += 1;
          sum += static_cast<long double>(off);
          squares += static_cast<long double>(off * off);
        }
    const long double m2 = squares - sum * sum / n;
    const double want[] = {static_cast<double>(m2 / n), static_cast<double>(m2 / (n - 1)),
                           static_cast<double>(std::sqrt(m2 / n)), static_cast<double>(std::sqrt(m2 / (n - 1)))};
    const auto& row = (*out)[static_cast<size_t>(g)];
    int col = 0;
    for (const char* name : {"vp", "vs", "sp", "ss"}) {
      ASSERT_TRUE(row.contains(name) && row[name].is_number()) << row.dump();
      const double got = row[name].get<double>();
      EXPECT_NEAR(got, want[col], 1e-9 * want[col]) << "group " << g << " " << name << "\nmerge: " << plan->Merge;
      col++;
    }
  }
}

}  // namespace
}  // namespace vexil::lake
