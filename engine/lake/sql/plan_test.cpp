#include "lake/sql/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "lake/sql/advice.h"
#include "lake/sql/aggsplit.h"
#include "lake/duck.h"
#include "lake/sql/fromplan.h"

namespace vexil::lake {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<TableInfo> lib() {
  return {
      {"t", "t.table", {}, 1000, {}, {}, {{"region", "VARCHAR"}, {"name", "VARCHAR(64)"}, {"code", "VARCHAR(8)"},
                                          {"n", "INTEGER"}, {"Name2", "varchar"}}},
      {"u", "u.table", {}, 10, {}, {}, {}},
      {"events", "events.table", {}, 500, {}, {}, {}},
      {"users", "users.table", {}, 50, {}, {}, {}},
      {"small", "small.table", {}, 5, {}, {}, {}},
      {"big", "big.table", {}, 900, {}, {}, {}},
      {"notes_collection", "notes.collection", {}, 1, {}, {}, {}},
  };
}

// ---- Aggregate calls ----------------------------------------------------------------------------

TEST(AggSplit, FindsCalls) {
  auto calls = findAggCalls("sum(x) + SUM( x ) + coalesce(max(y), 0) + count (*) FILTER (WHERE a = ')')");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].fn, "sum");
  EXPECT_EQ(calls[1].arg, "x");
  EXPECT_EQ(calls[2].fn, "max");
  EXPECT_EQ(calls[3].filter, "FILTER (WHERE a = ')')");
  for (const char* none : {"'sum(x)'", "my_sum(x)", "\"count\"(x)", "summary(x)", "x1count(y)"})
    EXPECT_THAT(findAggCalls(none), IsEmpty()) << none;
  EXPECT_EQ(findAggCalls("t.sum(x)").size(), 1u);
  // An unclosed call ends the scan: the calls before it stay.
  EXPECT_EQ(findAggCalls("min(a) + max(b + sum(c)").size(), 1u);
  // Calls inside a call's argument are not reported on their own.
  EXPECT_EQ(findAggCalls("sum(max(x))").size(), 1u);
}

TEST(AggSplit, Registers) {
  aggCtx c;
  auto r = c.rewrite("sum(x) + SUM( x )");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "sum(\"a0\") + sum(\"a0\")");
  EXPECT_THAT(c.partial, ElementsAre("sum(x) AS \"a0\""));
  r = c.rewrite("sum(x) FILTER (WHERE y > 0)");
  EXPECT_THAT(c.partial, ElementsAre("sum(x) AS \"a0\"", "sum(x) FILTER (WHERE y > 0) AS \"a1\""));
  r = c.rewrite("avg(price)");
  EXPECT_EQ(r->text, "(sum(\"a2_s\")/sum(\"a2_c\"))");
  EXPECT_EQ(c.partial[2], "sum(price) AS \"a2_s\"");
  EXPECT_EQ(c.partial[3], "count(price) AS \"a2_c\"");
  r = c.rewrite("count(*)");
  EXPECT_EQ(r->text, "CAST(sum(\"a3\") AS BIGINT)");
  r = c.rewrite("coalesce(sum(x), 0)");
  EXPECT_EQ(r->text, "coalesce(sum(\"a0\"), 0)");
  EXPECT_TRUE(c.plainAggSeen);

  // What the variance merge computes is pinned by VarianceMerge (plandiff_test.cpp) and the plan
  // corpus there; here, what the partials carry and which count divides.
  aggCtx v;
  r = v.rewrite("stddev(v)");
  EXPECT_THAT(r->text, ::testing::StartsWith("sqrt(CASE WHEN (sum(\"a0_c\")) > 1 THEN (list_reduce("));
  EXPECT_THAT(r->text, ::testing::EndsWith(")/((sum(\"a0_c\"))-1) END)"));
  EXPECT_THAT(v.partial, ElementsAre("count(v) AS \"a0_c\"", "favg((v)::DOUBLE) AS \"a0_m\"",
                                     "var_pop((v)::DOUBLE) * count(v) AS \"a0_q\""));
  r = v.rewrite("var_pop(v) FILTER (WHERE ok)");
  EXPECT_THAT(r->text, ::testing::StartsWith("CASE WHEN (sum(\"a1_c\")) > 0 THEN (list_reduce("));
  EXPECT_THAT(r->text, ::testing::EndsWith(")/(sum(\"a1_c\")) END"));
  EXPECT_EQ(v.partial[5], "var_pop((v)::DOUBLE) FILTER (WHERE ok) * count(v) FILTER (WHERE ok) AS \"a1_q\"");

  aggCtx d;
  EXPECT_EQ(*d.registerCall("count", "DISTINCT u", ""), "count(DISTINCT \"d0\")");
  EXPECT_EQ(*d.registerCall("count", "distinct  u", ""), "count(DISTINCT \"d0\")");
  EXPECT_EQ(*d.registerCall("count", "DISTINCT v", ""), "count(DISTINCT \"d1\")");
  // DISTINCT is a word of its own without a blank after it, as DuckDB reads it.
  EXPECT_EQ(*d.registerCall("count", "DISTINCT(w)", ""), "count(DISTINCT \"d2\")");
  EXPECT_EQ(*d.registerCall("count", "distinct\"w\"", ""), "count(DISTINCT \"d3\")");
  // A row of values is carried value by value: a struct without names is no column.
  EXPECT_EQ(*d.registerCall("count", "DISTINCT(a, (b, c))", ""), "count(DISTINCT (\"d4\", \"d5\"))");
  EXPECT_EQ(*d.registerCall("count", "DISTINCT row(a)", ""), "count(DISTINCT ROW(\"d6\"))");
  EXPECT_EQ(*d.registerCall("count", "DISTINCT (a) + (b, c)", ""), "count(DISTINCT \"d7\")");
  EXPECT_EQ(d.countd, (std::vector<countdCol>{{"u", "d0"},
                                              {"v", "d1"},
                                              {"(w)", "d2"},
                                              {"\"w\"", "d3"},
                                              {"a", "d4"},
                                              {"(b, c)", "d5"},
                                              {"a", "d6"},
                                              {"(a) + (b, c)", "d7"}}));
  EXPECT_FALSE(d.plainAggSeen);
  // A name that begins with the word is no modifier.
  aggCtx d2;
  EXPECT_EQ(*d2.registerCall("count", "distinctive", ""), "CAST(sum(\"a0\") AS BIGINT)");
  EXPECT_TRUE(d2.countd.empty());

  struct Bad {
    std::string expr, msg;
  } bad[] = {
      {"sum(DISTINCT x)", "SUM(DISTINCT …) does not decompose"},
      {"sum(DISTINCT(y))", "SUM(DISTINCT …) does not decompose"},
      {"avg(DISTINCT\"y\")", "AVG(DISTINCT …) does not decompose"},
      {"count(DISTINCT)", "DISTINCT without an argument"},
      // A star expression makes one aggregate of each column it names.
      {"max(COLUMNS(*))", "MAX(COLUMNS(…)) does not scatter — write one call per column"},
      {"count(columns('a|b')) FILTER (WHERE ok)", "COUNT(COLUMNS(…)) does not scatter — write one call per column"},
      {"min(*COLUMNS(*))", "MIN(COLUMNS(…)) does not scatter — write one call per column"},
      {"sum(DISTINCT COLUMNS(x -> x LIKE 'a%'))", "SUM(COLUMNS(…)) does not scatter — write one call per column"},
      {"count(DISTINCT u) FILTER (WHERE ok)", "COUNT(DISTINCT … ) FILTER does not decompose"},
      {"sum(max(x))", "nested aggregate in sum(max(x))"},
      {"max(x, 3)", "MAX() does not decompose — it would return one row per node"},
  };
  for (const auto& b : bad) {
    aggCtx c2;
    auto res = c2.rewrite(b.expr);
    ASSERT_FALSE(res.ok()) << b.expr;
    EXPECT_EQ(res.status().message(), b.msg);
  }
  EXPECT_EQ(varianceKind("STDDEV").root, true);
  EXPECT_FALSE(varianceKind("avg").ok);
}

TEST(AggSplit, Undecomposable) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"1 + median(x)", "MEDIAN"},
      {"Mean (x)", "MEAN"},
      {"count_if(x > 1)", "COUNT_IF"},
      {"list_value(1) + 'mode(x)' + my_product(x) + \"first\" + x.firsts", ""},
      // Macros over aggregates.
      {"exp(1) * geomean(x)", "GEOMEAN"},
      {"geometric_mean(x)", "GEOMETRIC_MEAN"},
      {"weighted_avg(v, w)", "WEIGHTED_AVG"},
      {"wavg(v, w) + 1", "WAVG"},
      {"json_group_array(x)", "JSON_GROUP_ARRAY"},
      {"json_group_object(k, v)", "JSON_GROUP_OBJECT"},
      {"json_group_structure(j)", "JSON_GROUP_STRUCTURE"},
      // A qualifier and the method form call the function too.
      {"main.median(x)", "MEDIAN"},
      {"x.median()", "MEDIAN"},
      {"t.first(x)", "FIRST"},
      {"s.string_agg(',')", "STRING_AGG"},
  };
  for (const auto& c : cases) EXPECT_EQ(findUndecomposable(c.text), c.want) << c.text;
  EXPECT_EQ(findQuotedAggregate("1 + \"sum\"(x)"), "sum");
  EXPECT_EQ(findQuotedAggregate("\"Median\" (x)"), "Median");
  EXPECT_EQ(findQuotedAggregate("\"geomean\"(x)"), "geomean");
  EXPECT_EQ(findQuotedAggregate("sum(\"sum\") + \"median\""), "");
  EXPECT_TRUE(callsAnyAggregate("SELECT count(*) AS c"));
  EXPECT_TRUE(callsAnyAggregate("SELECT geomean(x) AS c"));
  EXPECT_TRUE(callsAnyAggregate("SELECT \"sum\"(x) AS c"));
  EXPECT_FALSE(callsAnyAggregate("SELECT x AS c"));
}

// Every aggregate of the pinned DuckDB is either split or refused.
TEST(AggSplit, RefusedTableMatchesTheCatalogue) {
  auto out = runDuckTimed(QF_DUCKDB_BIN, {},
                          "SELECT DISTINCT function_name AS f FROM duckdb_functions() WHERE function_type = 'aggregate' "
                          "ORDER BY 1",
                          true, std::chrono::seconds(60));
  ASSERT_TRUE(out.ok()) << out.status().message();
  auto rows = nlohmann::json::parse(lastJSONResult(*out));
  const std::set<std::string> split = {"avg", "count", "max", "min", "stddev", "stddev_pop",
                                       "stddev_samp", "sum", "var_pop", "var_samp", "variance"};
  std::vector<std::string> unsplit;
  for (const auto& r : rows) {
    std::string f = r["f"].get<std::string>();
    if (!split.count(f)) unsplit.push_back(f);
  }
  std::vector<std::string> table = undecomposableAggregates();
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table, unsplit);
  EXPECT_EQ(rows.size(), 73u);

  // The macros that call an aggregate, directly or through another such macro: their text with
  // string literals blanked ('avg' names a function but calls none), a call being the name with a
  // parenthesis after it and no name character before it.
  auto macros = runDuckTimed(QF_DUCKDB_BIN, {},
                             "SELECT function_name AS f, macro_definition AS d FROM duckdb_functions() "
                             "WHERE function_type = 'macro' ORDER BY 1",
                             true, std::chrono::seconds(60));
  ASSERT_TRUE(macros.ok()) << macros.status().message();
  auto mrows = nlohmann::json::parse(lastJSONResult(*macros));
  ASSERT_GT(mrows.size(), 50u);
  std::set<std::string> aggs;
  for (const auto& r : rows) aggs.insert(r["f"].get<std::string>());
  auto calls = [](std::string def, const std::string& name) {
    bool inStr = false;
    for (char& ch : def) {
      if (ch == '\'') inStr = !inStr;
      else if (inStr) ch = ' ';
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    for (size_t at = def.find(name); at != std::string::npos; at = def.find(name, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(def[at - 1])) || def[at - 1] == '_')) continue;
      size_t p = at + name.size();
      while (p < def.size() && def[p] == ' ') p++;
      if (p < def.size() && def[p] == '(') return true;
    }
    return false;
  };
  std::set<std::string> aggMacros;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : mrows) {
      std::string f = r["f"].get<std::string>();
      if (aggMacros.count(f) || !r["d"].is_string()) continue;
      for (const auto& a : aggs) {
        if (!calls(r["d"].get<std::string>(), a)) continue;
        aggMacros.insert(f);
        aggs.insert(f);
        grew = true;
        break;
      }
    }
  }
  std::vector<std::string> macroTable = aggregateMacros();
  std::sort(macroTable.begin(), macroTable.end());
  EXPECT_EQ(macroTable, std::vector<std::string>(aggMacros.begin(), aggMacros.end()));

  unsplit.insert(unsplit.end(), aggMacros.begin(), aggMacros.end());
  for (const auto& f : unsplit) {
    std::string u = f;
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(findUndecomposable("1 + " + f + "(x)"), u) << f;
    EXPECT_TRUE(callsAnyAggregate("1 + " + f + "(x)")) << f;
  }
}

// ---- FROM resolution ----------------------------------------------------------------------------

TEST(FromPlan, Resolves) {
  struct Case {
    std::string from;
    std::string scatter, rewritten;
    std::vector<std::string> broadcast;
  } cases[] = {
      {"events e JOIN users u ON e.uid = u.id", "events", "events e JOIN users u ON e.uid = u.id", {"users"}},
      // The null-supplying side of a LEFT JOIN is never the scatter table.
      {"small s LEFT JOIN big b ON s.k = b.k", "small", "small s LEFT JOIN big b ON s.k = b.k", {"big"}},
      {"small s LEFT OUTER JOIN big b ON s.k = b.k JOIN events e ON e.k = s.k", "events",
       "small s LEFT OUTER JOIN big b ON s.k = b.k JOIN events e ON e.k = s.k", {"small", "big"}},
      {"(SELECT x, y FROM t WHERE y > 0) s", "t", "(SELECT x, y FROM t WHERE y > 0) s", {}},
      {"(SELECT x FROM (SELECT x FROM t) a) b", "t", "(SELECT x FROM (SELECT x FROM t) a) b", {}},
      {"notes", "notes_collection", "\"notes_collection\"", {}},
      {"main.t", "t", "main.t", {}},
      {"other.t", "t", "\"t\"", {}},
      {"\"T\"", "t", "\"T\"", {}},
      {"u JOIN u AS u2 ON u.a = u2.b JOIN t ON t.x = u.a", "t", "u JOIN u AS u2 ON u.a = u2.b JOIN t ON t.x = u.a",
       {"u"}},
  };
  // A collection named by its short name is rewritten where that name stands as a whole, never
  // inside another name that holds it.
  {
    std::vector<TableInfo> colls = {{"nm_collection", "nm.collection", {}, 900, {}, {}, {}},
                                    {"m_collection", "m.collection", {}, 10, {}, {}, {}}};
    auto fp = planFrom("nm_collection JOIN m ON nm_collection.k = m.k", colls);
    ASSERT_TRUE(fp.ok()) << fp.status().message();
    EXPECT_EQ(fp->From, "nm_collection JOIN \"m_collection\" ON nm_collection.k = m.k");
    fp = planFrom("\"nm\" JOIN m_collection ON \"nm\".k = m_collection.k", colls);
    ASSERT_TRUE(fp.ok()) << fp.status().message();
    EXPECT_EQ(fp->From, "\"nm_collection\" JOIN m_collection ON \"nm\".k = m_collection.k");
  }
  for (const auto& c : cases) {
    auto fp = planFrom(c.from, lib());
    ASSERT_TRUE(fp.ok()) << c.from << ": " << fp.status().message();
    EXPECT_EQ(fp->ScatterView, c.scatter) << c.from;
    EXPECT_EQ(fp->From, c.rewritten) << c.from;
    EXPECT_EQ(fp->BroadcastViews, c.broadcast) << c.from;
  }
}

TEST(FromPlan, Refuses) {
  struct Case {
    std::string from, msg;
  } cases[] = {
      {"t FULL OUTER JOIN u ON t.a = u.a", "FULL OUTER JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"t right  join u ON t.a = u.a", "RIGHT JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"t, u", "cannot parse FROM \"t, u\" (only a table, or a row-wise subquery over one, scatters)"},
      {"t JOIN u USING (k)", "cannot parse join \"u USING (k)\"…"},
      {"(SELECT DISTINCT x FROM t) s",
       "cannot parse FROM \"(SELECT DISTINCT x FROM t) s\" (only a table, or a row-wise subquery over one, scatters)"},
      {"(SELECT x FROM t GROUP BY x) s",
       "cannot parse FROM \"(SELECT x FROM t GROUP BY x) s\" (only a table, or a row-wise subquery over one, scatters)"},
      {"(SELECT count(*) AS c FROM t) s",
       "cannot parse FROM \"(SELECT count(*) AS c FROM t) s\" (only a table, or a row-wise subquery over one, scatters)"},
      {"(SELECT x FROM t LIMIT 5) s",
       "cannot parse FROM \"(SELECT x FROM t LIMIT 5) s\" (only a table, or a row-wise subquery over one, scatters)"},
      {"nope", "unknown table \"nope\" (known: t, u, events, users, small, big, notes_collection)"},
      // Pairs across shards would be lost.
      {"t a JOIN t b ON a.id = b.parent", "t is joined with itself — a self-join does not scatter"},
      {"t JOIN main.t x ON t.a = x.a", "t is joined with itself — a self-join does not scatter"},
      {"(SELECT a FROM t) s JOIN t ON s.a = t.a", "t is joined with itself — a self-join does not scatter"},
  };
  for (const auto& c : cases) {
    auto fp = planFrom(c.from, lib());
    ASSERT_FALSE(fp.ok()) << c.from;
    EXPECT_EQ(fp.status().message(), c.msg);
  }
  auto refs = parseFrom("t a JOIN t b ON a.id = b.parent");
  ASSERT_TRUE(refs.ok());
  EXPECT_THAT(refs->refs, ElementsAre("t"));
  EXPECT_TRUE(needsFlattening("other.t", "t"));
  EXPECT_FALSE(needsFlattening("\"vexil\".\"t\"", "t"));
}

// ---- Plans --------------------------------------------------------------------------------------

struct Want {
  std::string q, mode, partial, merge;
};

void expectPlan(const Want& w) {
  auto p = PlanQuery(w.q, lib());
  ASSERT_TRUE(p.ok()) << w.q << ": " << p.status().message();
  EXPECT_EQ(p->Mode, w.mode) << w.q;
  EXPECT_EQ(p->Partial, w.partial) << w.q;
  EXPECT_EQ(p->Merge, w.merge) << w.q;
}

TEST(Plan, ExamplePlans) {
  Want cases[] = {
      {"SELECT * FROM t", "passthrough", "SELECT * FROM t", ""},
      {"SELECT * FROM t LIMIT 10;", "passthrough", "SELECT * FROM t LIMIT 10", "SELECT * FROM partials LIMIT 10"},
      {"SELECT * FROM t LIMIT 10 OFFSET 5", "passthrough", "SELECT * FROM t",
       "SELECT * FROM partials LIMIT 10 OFFSET 5"},
      {"SELECT DISTINCT * FROM t WHERE n > 1 ORDER BY n LIMIT 3", "passthrough",
       "SELECT DISTINCT * FROM t WHERE n > 1 ORDER BY n LIMIT 3", "SELECT DISTINCT * FROM partials ORDER BY n LIMIT 3"},
      {"SELECT region, count(*) AS n FROM t GROUP BY region", "aggregate",
       "SELECT region AS \"k0\", count(*) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"region\", CAST(sum(\"a0\") AS BIGINT) AS \"n\" FROM partials GROUP BY \"k0\""},
      {"SELECT a, b FROM t", "projection", "SELECT a AS \"k0\", b AS \"k1\" FROM t",
       "SELECT \"k0\" AS \"a\", \"k1\" AS \"b\" FROM partials"},
      {"SELECT a, count(*) FROM t GROUP BY 1, b", "aggregate",
       "SELECT a AS \"k0\", b AS \"g1\", count(*) AS \"a0\" FROM t GROUP BY \"k0\", \"g1\"",
       "SELECT \"k0\" AS \"a\", CAST(sum(\"a0\") AS BIGINT) AS \"count(*)\" FROM partials GROUP BY \"k0\", \"g1\""},
      {"SELECT a FROM t ORDER BY b LIMIT 5", "projection", "SELECT a AS \"k0\", b AS \"o0\" FROM t ORDER BY \"o0\" LIMIT 5",
       "SELECT \"k0\" AS \"a\" FROM partials ORDER BY \"o0\" LIMIT 5"},
      {"SELECT x + 1 AS y FROM t ORDER BY y DESC LIMIT 5", "projection",
       "SELECT x + 1 AS \"k0\" FROM t ORDER BY \"k0\" DESC LIMIT 5",
       "SELECT \"k0\" AS \"y\" FROM partials ORDER BY \"y\" DESC LIMIT 5"},
      {"SELECT count(DISTINCT user), day FROM t GROUP BY day", "count-distinct",
       "SELECT DISTINCT day AS \"k1\", user AS \"d0\" FROM t",
       "SELECT count(DISTINCT \"d0\") AS \"count(DISTINCT user)\", \"k1\" AS \"day\" FROM partials GROUP BY \"k1\""},
      {"SELECT region FROM t GROUP BY region HAVING count(*) > 5", "aggregate",
       "SELECT region AS \"k0\", count(*) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"region\" FROM partials GROUP BY \"k0\" HAVING CAST(sum(\"a0\") AS BIGINT) > 5"},
      // Each call of a HAVING text reads its own merge.
      {"SELECT region FROM t GROUP BY region HAVING count(*) > 5 AND sum(v) < 9", "aggregate",
       "SELECT region AS \"k0\", count(*) AS \"a0\", sum(v) AS \"a1\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"region\" FROM partials GROUP BY \"k0\" HAVING CAST(sum(\"a0\") AS BIGINT) > 5 AND "
       "sum(\"a1\") < 9"},
      {"SELECT region, sum(v) FROM t GROUP BY region HAVING region <> 'x' ORDER BY sum(v) DESC", "aggregate",
       "SELECT region AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"region\", sum(\"a0\") AS \"sum(v)\" FROM partials GROUP BY \"k0\" HAVING \"k0\" <> 'x' "
       "ORDER BY \"sum(v)\" DESC"},
      {"SELECT region FROM (SELECT region, sum(v) AS s FROM t GROUP BY region) x WHERE s > 10", "nested-aggregate",
       "SELECT region AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT region FROM (SELECT \"k0\" AS \"region\", sum(\"a0\") AS \"s\" FROM partials GROUP BY \"k0\") x WHERE "
       "s > 10"},
      {"SELECT id FROM t WHERE id IN (SELECT max(id) FROM u)", "projection",
       "SELECT id AS \"k0\" FROM t WHERE id IN (SELECT max(id) FROM u)", "SELECT \"k0\" AS \"id\" FROM partials"},
      {"SELECT x AS \"Total\", a b FROM t", "projection", "SELECT x AS \"k0\", a AS \"k1\" FROM t",
       "SELECT \"k0\" AS \"Total\", \"k1\" AS \"b\" FROM partials"},
      {"SELECT n FROM notes", "projection", "SELECT n AS \"k0\" FROM \"notes_collection\"",
       "SELECT \"k0\" AS \"n\" FROM partials"},
      // DISTINCT glued to its argument.
      {"SELECT count(DISTINCT\"user\") AS n FROM t", "count-distinct", "SELECT DISTINCT \"user\" AS \"d0\" FROM t",
       "SELECT count(DISTINCT \"d0\") AS \"n\" FROM partials"},
      // An OFFSET without a LIMIT, or before it, is the merge's alone; so is a LIMIT that is no
      // plain count of rows.
      {"SELECT a FROM t ORDER BY a OFFSET 3", "projection", "SELECT a AS \"k0\" FROM t",
       "SELECT \"k0\" AS \"a\" FROM partials ORDER BY \"a\" OFFSET 3"},
      {"SELECT a AS offset, t.offset FROM t OFFSET 1", "projection", "SELECT a AS \"k0\", t.offset AS \"k1\" FROM t",
       "SELECT \"k0\" AS \"offset\", \"k1\" AS \"t.offset\" FROM partials OFFSET 1"},
      {"SELECT a FROM t WHERE n > 1 OFFSET 3", "projection", "SELECT a AS \"k0\" FROM t WHERE n > 1",
       "SELECT \"k0\" AS \"a\" FROM partials OFFSET 3"},
      {"SELECT * FROM t WHERE n > 1 OFFSET 3 LIMIT 2", "passthrough", "SELECT * FROM t WHERE n > 1",
       "SELECT * FROM partials LIMIT 2 OFFSET 3"},
      {"SELECT a FROM t ORDER BY a LIMIT 2+3", "projection", "SELECT a AS \"k0\" FROM t ORDER BY \"k0\" LIMIT 2+3",
       "SELECT \"k0\" AS \"a\" FROM partials ORDER BY \"a\" LIMIT 2+3"},
      {"SELECT a FROM t ORDER BY a LIMIT 50%", "projection", "SELECT a AS \"k0\" FROM t",
       "SELECT \"k0\" AS \"a\" FROM partials ORDER BY \"a\" LIMIT 50%"},
      {"SELECT a FROM t ORDER BY a LIMIT (SELECT 4)", "projection", "SELECT a AS \"k0\" FROM t",
       "SELECT \"k0\" AS \"a\" FROM partials ORDER BY \"a\" LIMIT (SELECT 4)"},
      {"SELECT count(*) AS n FROM t GROUP BY ( )", "aggregate", "SELECT count(*) AS \"a0\" FROM t",
       "SELECT CAST(sum(\"a0\") AS BIGINT) AS \"n\" FROM partials"},
  };
  for (const auto& w : cases) expectPlan(w);

  auto p = PlanQuery("SELECT region, count(*) AS n FROM t WHERE n > 2 GROUP BY region", lib());
  ASSERT_TRUE(p.ok());
  EXPECT_THAT(p->GroupKeys, ElementsAre("region"));
  EXPECT_THAT(p->MergeKeyCols, ElementsAre("\"k0\""));
  EXPECT_EQ(p->Where, "n > 2");
  p = PlanQuery("SELECT * FROM t LIMIT 10", lib());
  EXPECT_TRUE(p->Limited);
  p = PlanQuery("SELECT a, b FROM t", lib());
  EXPECT_THAT(p->MergeKeyCols, IsEmpty());
  p = PlanQuery("SELECT count(DISTINCT user), day FROM t GROUP BY day", lib());
  EXPECT_THAT(p->DistinctCols, ElementsAre("user"));
  EXPECT_THAT(p->MergeKeyCols, ElementsAre("\"k1\""));
}

TEST(Plan, GroupsCap) {
  std::optional<std::string> limit;
  SetEnvLookup([&](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_NUM_GROUPS_LIMIT") return limit;
    return std::nullopt;
  });
  struct Case {
    std::optional<std::string> setting;
    std::string q;
    int64_t cap;
  } cases[] = {
      {" 1000 ", "SELECT region, count(*) FROM t GROUP BY region", 1000},
      {"1000", "SELECT region, count(*) FROM t GROUP BY region ORDER BY 2", 0},
      {"1000", "SELECT region, count(*) FROM t GROUP BY region LIMIT 3", 0},
      {"1000", "SELECT count(*) FROM t", 0},
      {"0", "SELECT region, count(*) FROM t GROUP BY region", 0},
      {"-5", "SELECT region, count(*) FROM t GROUP BY region", 0},
      {"many", "SELECT region, count(*) FROM t GROUP BY region", 0},
  };
  for (const auto& c : cases) {
    limit = c.setting;
    auto p = PlanQuery(c.q, lib());
    ASSERT_TRUE(p.ok()) << c.q;
    EXPECT_EQ(p->GroupsCap, c.cap) << c.q << " " << c.setting.value_or("");
    if (c.cap) {
      EXPECT_THAT(p->Partial, ::testing::EndsWith(" LIMIT 1000"));
      EXPECT_THAT(p->Merge, ::testing::EndsWith(" LIMIT 1000"));
    }
  }
  SetEnvLookup(nullptr);
}

TEST(Plan, Refusals) {
  const std::string subq =
      "a subquery over \"t\" inside WHERE does not decompose — each node would evaluate it over its own shard and "
      "filter to a different set of rows. Run it as two statements: resolve the subquery first, then pass its result "
      "in as literals";
  struct Case {
    std::string q, msg;
  } cases[] = {
      {"SELECT a FROM t; SELECT b FROM u", "multiple statements"},
      {"SELECT DISTINCT region FROM t ORDER BY reg\xff\xff\xb4ion", "the query is not valid UTF-8 text"},
      {"SELECT ';' FROM t", "multiple statements"},
      {"DELETE FROM t", "only SELECT queries scatter"},
      {"SELECT row_number() OVER (ORDER BY a) FROM t", "window functions do not decompose"},
      {"SELECT row_number() OVER w FROM t WINDOW w AS (ORDER BY a)", "window functions do not decompose"},
      {"SELECT a FROM t UNION SELECT a FROM u", "UNION/INTERSECT/EXCEPT do not scatter"},
      {"SELECT 1", "no FROM clause"},
      {"SELECT * FROM t GROUP BY a", "SELECT * with GROUP BY/HAVING — name the columns"},
      {"SELECT median(x) FROM t", "MEDIAN() does not decompose — it would return one row per node"},
      {"SELECT mean(x) FROM t", "MEAN() does not decompose — it would return one row per node"},
      {"SELECT g, count(*) FROM t GROUP BY g HAVING bool_and(ok)",
       "BOOL_AND() does not decompose — it would return one row per node"},
      {"SELECT min(x, 3) FROM t", "MIN() does not decompose — it would return one row per node"},
      {"SELECT a, sum(b) FROM t", "non-aggregate \"a\" is not in GROUP BY"},
      {"SELECT count(DISTINCT a), sum(b) FROM t",
       "COUNT(DISTINCT …) cannot mix with other aggregates — ask for it in a query of its own"},
      {"SELECT count(*) FROM t HAVING x > 1", "HAVING without aggregates or keys"},
      {"SELECT a FROM t GROUP BY a ORDER BY b LIMIT 5",
       "ORDER BY references something not in the select list — select what it orders by"},
      {"SELECT id FROM t WHERE id IN (SELECT max(id) FROM t)", subq},
      {"SELECT id FROM t WHERE parent IN (SELECT id FROM t WHERE ok)", subq},
      {"SELECT id, (SELECT count(*) FROM t) FROM t", subq},
      {"SELECT id FROM t ORDER BY (SELECT 1 FROM main.t LIMIT 1) LIMIT 3", subq},
      {"SELECT x FROM (SELECT x FROM t WHERE x IN (SELECT y FROM T)) s", subq},
      {"SELECT x FROM t WHERE x > 5 -- and y < 3", "comments do not scatter — remove them from the query"},
      {"SELECT x /* from */ FROM t", "comments do not scatter — remove them from the query"},
      {"SELECT $$a$$ FROM t", "comments do not scatter — remove them from the query"},
      {"SELECT E'\\'' -- ' FROM t",
       "escape strings do not scatter — write the literal without backslash escapes"},
      // An escape string goes on after a line break as one.
      {"SELECT E'a'\n'\\'' FROM t", "escape strings do not scatter — write the literal without backslash escapes"},
      {"SELECT region FROM (SELECT region, median(v) AS s FROM t GROUP BY region) x",
       "subquery does not decompose: MEDIAN() does not decompose — it would return one row per node"},
      // Aggregate macros, and aggregates by a quoted name.
      {"SELECT geomean(x) AS r FROM (SELECT TRY_CAST(json_extract_string(doc, '$.x') AS DOUBLE) AS x FROM t) s",
       "GEOMEAN() does not decompose — it would return one row per node"},
      {"SELECT region, wavg(v, w) FROM t GROUP BY region", "WAVG() does not decompose — it would return one row per node"},
      {"SELECT json_group_array(name) AS names FROM t",
       "JSON_GROUP_ARRAY() does not decompose — it would return one row per node"},
      {"SELECT region FROM t GROUP BY region HAVING weighted_avg(v, w) > 1",
       "WEIGHTED_AVG() does not decompose — it would return one row per node"},
      {"SELECT \"median\"(n) FROM t", "MEDIAN() does not decompose — it would return one row per node"},
      {"SELECT \"Sum\"(n) FROM t",
       "\"Sum\"(…) does not scatter — write the aggregate's name without quotes: Sum(…)"},
      {"SELECT max(y) FROM (SELECT geometric_mean(n) AS y FROM t) s",
       "cannot parse FROM \"(SELECT geometric_mean(n) AS y FROM t) s\" (only a table, or a row-wise subquery over "
       "one, scatters)"},
      // A grouped expression inside a larger one in HAVING: the merge holds only its value.
      {"SELECT count(*) FROM t GROUP BY day % 2 HAVING day % 2 * 3 = 3",
       "HAVING repeats the grouped expression \"day % 2\" inside a larger expression the merge cannot rewrite — "
       "select it with an alias (… AS name) and write the alias in HAVING"},
      {"SELECT day % 2 AS odd, sum(n) FROM t GROUP BY 1 ORDER BY sum(n) + day % 2",
       "ORDER BY repeats the grouped expression \"day % 2\" inside a larger expression the merge cannot rewrite — "
       "select it with an alias (… AS name) and write the alias in ORDER BY"},
      // Each names what does not split.
      {"SELECT count(DISTINCT(a)), sum(b) FROM t",
       "COUNT(DISTINCT …) cannot mix with other aggregates — ask for it in a query of its own"},
      {"SELECT sum(DISTINCT(y)) FROM t", "SUM(DISTINCT …) does not decompose"},
      {"SELECT max(COLUMNS(*)) FROM t", "COLUMNS(…) does not scatter — name the columns"},
      {"SELECT abs(COLUMNS(*)) AS v FROM t", "COLUMNS(…) does not scatter — name the columns"},
      {"SELECT region FROM t GROUP BY region HAVING max(COLUMNS(*)) > 1",
       "MAX(COLUMNS(…)) does not scatter — write one call per column"},
      {"SELECT a FROM t ORDER BY a LIMIT (SELECT count(*) FROM u)",
       "a subquery over a table in LIMIT does not scatter — write the number"},
      {"SELECT a FROM t ORDER BY a OFFSET (SELECT max(k) FROM u)",
       "a subquery over a table in OFFSET does not scatter — write the number"},
      {"SELECT a FROM t ORDER BY a OFFSET 2 LIMIT 3 OFFSET 1", "OFFSET twice"},
      {"SELECT max(c) FROM (SELECT count(*) AS c FROM t) s",
       "cannot parse FROM \"(SELECT count(*) AS c FROM t) s\" (only a table, or a row-wise subquery over one, "
       "scatters)"},
  };
  for (const auto& c : cases) {
    auto p = PlanQuery(c.q, lib());
    ASSERT_FALSE(p.ok()) << c.q;
    EXPECT_EQ(p.status().message(), c.msg) << c.q;
  }
  // Subqueries over broadcast tables, and correlated ones over the scatter table's alias, pass.
  EXPECT_TRUE(PlanQuery("SELECT id FROM t e WHERE x > (SELECT avg(x) FROM u WHERE u.k = e.k)", lib()).ok());
  EXPECT_TRUE(PlanQuery("SELECT 'a -- b', \"x/*y\" FROM t", lib()).ok());
  EXPECT_TRUE(PlanQuery("SELECT E'plain', 'a\\b' FROM t", lib()).ok());
  EXPECT_TRUE(PlanQuery("SELECT a FROM t WHERE s = 'game over now'", lib()).ok());
}

// Whether a query splits is read from DuckDB's parse tree: every construct off the planner's list
// is refused in words that name it, however the text spells it, and so is a shape the planner has
// never met.
TEST(Plan, ParseTreeDecides) {
  std::vector<TableInfo> tables = lib();
  tables.push_back({"ev", "ev.table", {}, 2000, {}, {}, {{"ts", "TIMESTAMP WITH TIME ZONE"}, {"d", "DATE"},
                                                           {"stamp", "TIMESTAMP"}, {"v", "DOUBLE"}}});
  const std::string split = ", which cannot be split across nodes";
  const std::string derived =
      "a subquery in FROM that aggregates, groups, orders, limits or samples its rows cannot be split across nodes — "
      "each node would do so over its own share";
  struct Case {
    std::string q, msg;
  } cases[] = {
      // Joins the FROM plan does not split, the small table first.
      {"SELECT count(*) FROM small SEMI JOIN big s ON small.k = s.k", "this query uses a SEMI join" + split},
      {"SELECT small.k FROM small ANTI JOIN big ON small.k = big.k", "this query uses an ANTI join" + split},
      {"SELECT small.k FROM small ASOF JOIN big b ON small.k = b.k AND small.t >= b.t",
       "this query uses an ASOF join" + split},
      {"SELECT * FROM small POSITIONAL JOIN big", "this query uses a POSITIONAL join" + split},
      {"SELECT * FROM small NATURAL JOIN big", "this query uses a NATURAL join" + split},
      {"SELECT * FROM t, u WHERE t.k = u.k", "this query uses a join by comma (FROM a, b)" + split},
      {"SELECT * FROM t CROSS JOIN u", "this query uses a CROSS join" + split},
      // A window named by a quoted name glued to OVER.
      {"SELECT row_number() OVER\"w\" AS r FROM t WINDOW \"w\" AS (ORDER BY n)",
       "this query uses a window function" + split},
      // Clauses the scanner does not know, at the top and in a derived table.
      {"SELECT count(*) FROM t WHERE true USING SAMPLE 1 ROWS", "this query uses USING SAMPLE" + split},
      {"SELECT count(*) FROM t TABLESAMPLE 10%", "this query uses a sample of a table (TABLESAMPLE or USING SAMPLE)" + split},
      {"SELECT n FROM t QUALIFY n > 1", "this query uses QUALIFY" + split},
      {"SELECT count(*) FROM (SELECT n FROM t WHERE n > 0 OFFSET 1) s", derived},
      {"SELECT count(*) FROM (SELECT n FROM t WHERE region = 'x'LIMIT 2) s", derived},
      {"SELECT count(*) FROM (SELECT n FROM t WHERE region = 'x'GROUP BY n) s", derived},
      // Collations, which the partials' Parquet does not keep.
      {"SELECT region FROM t ORDER BY region COLLATE NOCASE", "this query uses COLLATE" + split},
      {"SELECT count(*) FROM t GROUP BY region COLLATE NOCASE", "this query uses COLLATE" + split},
      {"SELECT DISTINCT region COLLATE NOCASE AS r FROM t", "this query uses COLLATE" + split},
      {"SELECT max(region COLLATE NOCASE) FROM t", "this query uses COLLATE" + split},
      // Calls and groupings the merge does not combine.
      {"SELECT region FROM t GROUP BY region ORDER BY sum(n)",
       "an aggregate only in ORDER BY cannot be split across nodes — select it too"},
      {"SELECT count(DISTINCT ((region, n), code)) FROM t",
       "this query uses a row of rows inside count(DISTINCT …)" + split},
      {"SELECT DISTINCT(region, n) FROM t", "this query uses a row of values under SELECT DISTINCT" + split},
      {"SELECT count(DISTINCT n ORDER BY n) FROM t", "this query uses ORDER BY inside count(…)" + split},
      {"SELECT string_agg(region, ',' ORDER BY n) FROM t", "this query uses ORDER BY inside string_agg(…)" + split},
      {"SELECT avg(ts) FROM ev", "this query uses avg() of a date or time" + split},
      {"SELECT avg(ev.d) FROM ev", "this query uses avg() of a date or time" + split},
      {"SELECT avg(stamp) FILTER (WHERE v > 0) FROM ev", "this query uses avg() of a date or time" + split},
      {"SELECT avg(CAST(v AS DATE)) FROM ev", "this query uses avg() of a date or time" + split},
      {"SELECT region, count(*) FROM t GROUP BY ROLLUP (region)",
       "this query uses ROLLUP, CUBE or GROUPING SETS" + split},
      {"SELECT region, count(*) FROM t GROUP BY CUBE (region)", "this query uses ROLLUP, CUBE or GROUPING SETS" + split},
      {"SELECT region, count(*) FROM t GROUP BY GROUPING SETS ((region), ())",
       "this query uses ROLLUP, CUBE or GROUPING SETS" + split},
      {"SELECT region, count(*) FROM t GROUP BY ALL", "this query uses GROUP BY ALL" + split},
      {"SELECT n FROM t WHERE n IN (SELECT k FROM nope)",
       "a subquery over \"nope\", which is no library table by that name, cannot be split across nodes"},
      {"SELECT n FROM t WHERE n IN (SELECT k FROM notes)",
       "a subquery over \"notes\", which is no library table by that name, cannot be split across nodes"},
      {"SELECT g FROM (SELECT g, count(*) AS c FROM t GROUP BY g) q WHERE g IN (SELECT k FROM small)",
       "a subquery over \"small\", which the FROM clause does not name, cannot be split across nodes — the "
       "executors hold only the tables FROM names"},
      // A quote glued to a name: DuckDB reads a cast to the type of that name.
      {"SELECT me'\\' FROM t", "this query uses a cast to the type me, which DuckDB does not know" + split},
      {"SELECT DISTTgI''Creion FROM t", "this query uses a cast to the type DISTTgI, which DuckDB does not know" + split},
      {"SELECT n::int total, n::mytype m FROM t",
       "this query uses a cast to the type mytype, which DuckDB does not know" + split},
      {"SELECT n:: IS \"=\", n::year y FROM t",
       "this query uses a cast to the type \"IS\", which DuckDB does not know" + split},
      // Shapes the planner has never met.
      {"SELECT * FROM range(10) r", "this query uses a table function in FROM" + split},
      {"SELECT * FROM (VALUES (1), (2)) v(a)", "this query uses VALUES in FROM" + split},
      {"SELECT * FROM t PIVOT (sum(n) FOR region IN ('a', 'b'))", "this query uses PIVOT or UNPIVOT" + split},
      {"SELECT n FROM t WHERE n = ?", "this query uses a parameter" + split},
      {"SELECT * FROM t JOIN LATERAL (SELECT t.n AS m) s ON true",
       "this query uses a join onto a subquery or table function" + split},
      {"SELECT * FROM t JOIN (SELECT k FROM u) s ON t.n = s.k",
       "this query uses a join onto a subquery or table function" + split},
      {"SELECT n FROM t WHERE n > 1 AND region < '5' ORDER BY #1", "this query uses a positional reference (#n)" + split},
      {"SELECT n FROM t WHERE n IN (SELECT n FROM t UNION SELECT k FROM t)",
       "UNION/INTERSECT/EXCEPT do not scatter"},
      {"SELECT a b c FROM t", "DuckDB cannot read the query: syntax error at or near \"c\""},
  };
  for (const auto& c : cases) {
    auto p = PlanQuery(c.q, tables);
    ASSERT_FALSE(p.ok()) << c.q << " planned: " << p->Partial;
    EXPECT_EQ(p.status().message(), c.msg) << c.q;
  }
  // Their kin that split stay planned.
  for (const char* q : {"SELECT count(*) FROM small JOIN big s ON small.k = s.k",
                        "SELECT small.k FROM big LEFT JOIN small ON small.k = big.k",
                        "SELECT region, count(*) FROM t GROUP BY region ORDER BY count(*)",
                        "SELECT count(DISTINCT (region, n)) FROM t", "SELECT DISTINCT region, n FROM t",
                        "SELECT avg(v) FROM ev", "SELECT min(ts), max(d) FROM ev",
                        "SELECT count(*) FROM (SELECT n FROM t WHERE region = 'x') s",
                        "SELECT n FROM t JOIN u ON t.n = u.k WHERE n > (SELECT min(k) FROM u)",
                        "SELECT count(*) FROM t GROUP BY ()"}) {
    auto p = PlanQuery(q, tables);
    EXPECT_TRUE(p.ok()) << q << ": " << p.status().message();
  }
  // A table a subquery reads outside FROM is shipped whole to every executor.
  for (const char* q : {"SELECT n FROM t WHERE n > (SELECT max(k) FROM users)",
                        "SELECT n FROM t e WHERE n IN (SELECT k FROM users WHERE users.r = e.region)"}) {
    auto p = PlanQuery(q, tables);
    ASSERT_TRUE(p.ok()) << q << ": " << p.status().message();
    EXPECT_EQ(p->ScatterView, "t") << q;
    EXPECT_THAT(p->BroadcastViews, ElementsAre("users")) << q;
  }
}

// Only a condition whose every item DuckDB reads as one plain literal prunes members.
TEST(Plan, PruningReadsLiteralsFromTheTree) {
  struct Case {
    std::string where;
    std::vector<std::string> cols;
  } cases[] = {
      {"region IN ('sou' || 'th')", {}},
      {"region IN ('sou'\n'th')", {}},
      {"region IN ('north', 'sou' || 'th')", {}},
      {"region = 'sou' || 'th'", {}},
      {"region IN ('south', 'o''brien') AND n >= -5 AND n < 7.5 AND 3 < code", {"region", "n", "n"}},
      {"n IN (1, 2 + 3)", {}},
      {"n IN (1, 5)", {"n"}},
      {"region = 'south'", {"region"}},
  };
  for (const auto& c : cases) {
    auto p = PlanQuery("SELECT count(*) FROM t WHERE " + c.where, lib());
    ASSERT_TRUE(p.ok()) << c.where << ": " << p.status().message();
    std::vector<std::string> cols;
    for (const auto& cj : PruneConjuncts(*p)) cols.push_back(cj.Col);
    EXPECT_EQ(cols, c.cols) << c.where;
  }
  // A member whose statistics cannot hold the misread text is not ruled out.
  auto p = PlanQuery("SELECT count(*) FROM t WHERE region IN ('sou' || 'th')", lib());
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(MemberCanMatchAll({}, {{"region", {"south", "south"}}}, PruneConjuncts(*p)));
}

// HAVING and ORDER BY may repeat a grouped expression: each whole copy reads the key column.
TEST(Plan, HavingRepeatsGroupedExpressions) {
  struct Case {
    std::string q, merge;
  } cases[] = {
      {"SELECT day % 2 AS odd, count(*) AS n FROM t GROUP BY day % 2 HAVING day % 2 = 1",
       "SELECT \"k0\" AS \"odd\", CAST(sum(\"a0\") AS BIGINT) AS \"n\" FROM partials GROUP BY \"k0\" HAVING \"k0\" = 1"},
      {"SELECT count(*) AS n FROM t GROUP BY day % 2 HAVING DAY%2 = 1 AND count(*) > 2",
       "SELECT CAST(sum(\"a0\") AS BIGINT) AS \"n\" FROM partials GROUP BY \"g0\" HAVING \"g0\" = 1 AND "
       "CAST(sum(\"a0\") AS BIGINT) > 2"},
      {"SELECT day % 2, count(*) AS n FROM t GROUP BY 1 HAVING (day % 2) * 3 = 3 OR abs(day % 2) > 5",
       "SELECT \"k0\" AS \"day % 2\", CAST(sum(\"a0\") AS BIGINT) AS \"n\" FROM partials GROUP BY \"k0\" HAVING "
       "(\"k0\") * 3 = 3 OR abs(\"k0\") > 5"},
      {"SELECT a + b AS s, a + b + c AS s3, sum(n) FROM t GROUP BY a + b, a + b + c HAVING a + b + c > a + b "
       "ORDER BY sum(n) * (a + b)",
       "SELECT \"k0\" AS \"s\", \"k1\" AS \"s3\", sum(\"a0\") AS \"sum(n)\" FROM partials GROUP BY \"k0\", \"k1\" "
       "HAVING \"k1\" > \"k0\" ORDER BY sum(\"a0\") * (\"k0\")"},
      // A string that spells the expression is no copy of it.
      {"SELECT region, count(*) AS n FROM t GROUP BY region, day % 2 HAVING region <> 'day % 2'",
       "SELECT \"k0\" AS \"region\", CAST(sum(\"a0\") AS BIGINT) AS \"n\" FROM partials GROUP BY \"k0\", \"g1\" "
       "HAVING \"k0\" <> 'day % 2'"},
  };
  for (const auto& c : cases) {
    auto p = PlanQuery(c.q, lib());
    ASSERT_TRUE(p.ok()) << c.q << ": " << p.status().message();
    EXPECT_EQ(p->Merge, c.merge) << c.q;
  }
}

TEST(Plan, PruningKeepsQualifiers) {
  auto p = PlanQuery("SELECT t.a FROM t JOIN u ON t.k = u.k WHERE u.x > 5 AND t.y < 3 AND z = 1 AND x.q = 2", lib());
  ASSERT_TRUE(p.ok()) << p.status().message();
  std::vector<std::string> cols;
  for (const auto& c : PruneConjuncts(*p)) cols.push_back(c.Col);
  EXPECT_THAT(cols, ElementsAre("y", "z"));
  p = PlanQuery("SELECT e.a FROM events e JOIN users ON e.k = users.k WHERE e.y < 3 AND \"events\".z = 1", lib());
  cols.clear();
  for (const auto& c : PruneConjuncts(*p)) cols.push_back(c.Col);
  EXPECT_THAT(cols, ElementsAre("y", "z"));
  // Over a derived table the WHERE names the subquery's columns.
  p = PlanQuery("SELECT b FROM (SELECT a AS b FROM t) s WHERE b > 5", lib());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Where, "");
  EXPECT_EQ(p->Partial, "SELECT b AS \"k0\" FROM (SELECT a AS b FROM t) s WHERE b > 5");
}

TEST(Plan, SplitAlias) {
  struct Case {
    std::string item, expr, alias;
  } cases[] = {
      {"x AS \"Total\"", "x", "Total"}, {"a b", "a", "b"},       {"a DESC", "a DESC", ""},
      {"sum(x) as s", "sum(x)", "s"},   {"a \"B c\"", "a", "B c"}, {"CASE WHEN a THEN 1 END", "CASE WHEN a THEN 1 END", ""},
      // An alias is any identifier DuckDB reads: quoted with blanks, parentheses, keywords or a
      // doubled quote inside; bare with non-ASCII letters or "$".
      {"region AS \"Region name\"", "region", "Region name"},
      {"sum(n) AS \"total (eur)\"", "sum(n)", "total (eur)"},
      {"x AS \"a AS b\"", "x", "a AS b"},
      {"x AS \"say \"\"hi\"\"\"", "x", "say \"hi\""},
      {"count(*) größe", "count(*)", "größe"},
      {"count(*) AS größe", "count(*)", "größe"},
      {"n AS Ünit_1$", "n", "Ünit_1$"},
      {"CAST(x AS int)", "CAST(x AS int)", ""},
      {"f(\"a b\")", "f(\"a b\")", ""},
      {"'a as b'", "'a as b'", ""},
      {"sum(x)m", "sum(x)", "m"},
      {"sum(x)as m", "sum(x)", "m"},
      {"onm\" fregionm\"", "onm", " fregionm"},
      {"t.\"b c\"", "t.\"b c\"", ""},
      {"\"b c\"", "\"b c\"", ""},
      // A name after an operator is its operand.
      {"sum(n)+ total", "sum(n)+ total", ""},
      {"a AND b", "a AND b", ""},
      {"x - \"y\"", "x - \"y\"", ""},
  };
  for (const auto& c : cases) {
    auto s = splitAlias(c.item);
    ASSERT_TRUE(s.ok()) << c.item << ": " << s.status().message();
    EXPECT_EQ(s->expr, c.expr) << c.item;
    EXPECT_EQ(s->alias, c.alias) << c.item;
  }
}

// Select items are read from DuckDB's tokens: each spelling here is one DuckDB reads (checked
// with its parser), the plan keeps its alias apart from its expression, and DuckDB reads the
// partial and the merge as one SELECT each.
TEST(Plan, ReadsSelectItemsFromTokens) {
  Want cases[] = {
      // A typed string literal followed by an alias.
      {"SELECT DATE'2024-01-01'Creion FROM t", "projection", "SELECT DATE'2024-01-01' AS \"k0\" FROM t",
       "SELECT \"k0\" AS \"Creion\" FROM partials"},
      {"SELECT 'a'\"b\" FROM t", "projection", "SELECT 'a' AS \"k0\" FROM t", "SELECT \"k0\" AS \"b\" FROM partials"},
      {"SELECT TIMESTAMP '2024-01-01' ts0 FROM t", "projection", "SELECT TIMESTAMP '2024-01-01' AS \"k0\" FROM t",
       "SELECT \"k0\" AS \"ts0\" FROM partials"},
      // Keywords that are column names, before a bare alias; type names ending a cast.
      {"SELECT year y, name n2 FROM t", "projection", "SELECT year AS \"k0\", name AS \"k1\" FROM t",
       "SELECT \"k0\" AS \"y\", \"k1\" AS \"n2\" FROM partials"},
      {"SELECT n::int total, n::json m FROM t", "projection", "SELECT n::int AS \"k0\", n::json AS \"k1\" FROM t",
       "SELECT \"k0\" AS \"total\", \"k1\" AS \"m\" FROM partials"},
      {"SELECT n:: VARCHAR \"=\", n::date y FROM t", "projection",
       "SELECT n:: VARCHAR AS \"k0\", n::date AS \"k1\" FROM t", "SELECT \"k0\" AS \"=\", \"k1\" AS \"y\" FROM partials"},
      {"SELECT n NOTNULL ok, NULL z FROM t", "projection", "SELECT n NOTNULL AS \"k0\", NULL AS \"k1\" FROM t",
       "SELECT \"k0\" AS \"ok\", \"k1\" AS \"z\" FROM partials"},
      // A prefix alias, an alias written as a string, and a keyword after AS.
      {"SELECT x: n, n AS 'Total', n AS year FROM t", "projection",
       "SELECT n AS \"k0\", n AS \"k1\", n AS \"k2\" FROM t",
       "SELECT \"k0\" AS \"x\", \"k1\" AS \"Total\", \"k2\" AS \"year\" FROM partials"},
      // A name after an operator word is its operand.
      {"SELECT n BETWEEN 1 AND m FROM t", "projection", "SELECT n BETWEEN 1 AND m AS \"k0\" FROM t",
       "SELECT \"k0\" AS \"n BETWEEN 1 AND m\" FROM partials"},
      {"SELECT x AT TIME ZONE 'UTC' y FROM t", "projection", "SELECT x AT TIME ZONE 'UTC' AS \"k0\" FROM t",
       "SELECT \"k0\" AS \"y\" FROM partials"},
      // Commas inside brackets and braces do not cut items; one comma may end the list.
      {"SELECT [n, 1] l, {'a': n} s, FROM t", "projection", "SELECT [n, 1] AS \"k0\", {'a': n} AS \"k1\" FROM t",
       "SELECT \"k0\" AS \"l\", \"k1\" AS \"s\" FROM partials"},
      // DISTINCT glued to a parenthesis is DISTINCT; ALL is the plain select.
      {"SELECT DISTINCT(region) FROM t", "distinct", "SELECT DISTINCT (region) AS \"k0\" FROM t",
       "SELECT DISTINCT \"k0\" AS \"(region)\" FROM partials"},
      {"SELECT ALL region FROM t", "projection", "SELECT region AS \"k0\" FROM t",
       "SELECT \"k0\" AS \"region\" FROM partials"},
      // ORDER BY items: a direction glued to a postfix operator, a null order.
      {"SELECT n FROM t ORDER BY n!DESC, region NULLS FIRST LIMIT 3", "projection",
       "SELECT n AS \"k0\", n! AS \"o0\", region AS \"o1\" FROM t ORDER BY \"o0\" DESC, \"o1\" NULLS FIRST LIMIT 3",
       "SELECT \"k0\" AS \"n\" FROM partials ORDER BY \"o0\" DESC, \"o1\" NULLS FIRST LIMIT 3"},
  };
  for (const auto& w : cases) expectPlan(w);

  // Spellings the planner cannot read with certainty are refused, not planned.
  struct Refused {
    std::string q, msg;
  } refused[] = {
      {"SELECT 1abc FROM t", "\"1\" is glued to what follows it"},
      {"SELECT 0x1F FROM t", "\"0\" is glued to what follows it"},
      {"SELECT 1e FROM t", "\"1\" is glued to what follows it"},
      {"SELECT n FROM t WHERE n = 1e'a' OR n = 2", "\"1\" is glued to what follows it"},
      {"SELECT n FROM t WHERE n = 1e'\\'' OR n = 2", "the query leaves a parenthesis or quote open"},
      {"SELECT n FROM t WHERE n = 1$a$ OR n = 2", "\"1\" is glued to what follows it"},
      {"SELECT zone tz FROM t", "\"tz\" may be an alias or part of the expression — write AS before an alias"},
      {"SELECT x AT TIME ZONE tz FROM t", "\"tz\" may be an alias"},
      {"SELECT n ESCAPE e FROM t", "\"e\" may be an alias"},
      {"SELECT BETWEEN r, gion FROM t", "\"r\" may be an alias"},
      {"SELECT *, n FROM t", "* beside other select items does not scatter"},
      {"SELECT t.* x FROM t", "* beside other select items does not scatter"},
      {"SELECT count()- * Ac FROM t", "* beside other select items does not scatter"},
      {"SELECT (*) a FROM t", "* beside other select items does not scatter"},
      {"SELECT COLUMNS('n') FROM t", "COLUMNS(…) does not scatter"},
      {"SELECT ? a FROM t", "this query uses a parameter, which cannot be split across nodes"},
      {"SELECT $1 FROM t", "this query uses a parameter, which cannot be split across nodes"},
      {"SELECT DISTINCT ON (a) b FROM t", "this query uses DISTINCT ON, which cannot be split across nodes"},
      {"SELECT region. count(*) AS c FROM t", "a call after a dot (\"region. count(\") does not scatter"},
      {"SELECT main.sum(n) FROM t", "a call after a dot (\"main.sum(\") does not scatter"},
      {"SELECT c FROM t ORDER BY c DESC LIMIT`05", "cannot cut the query's clauses at \"LIMIT`05\""},
      {"SELECT c FROM t GROUP  BY c", "cannot cut the query's clauses at \"GROUP  BY c\""},
      {"SELECT n IS DISTINCT FROM t FROM t", "cannot cut the query's clauses: \"from\" twice outside brackets"},
      {"SELECT [n FROM t]", "cannot cut the query's clauses: a clause word sits inside brackets"},
      {"SELECT lambda x: x FROM t", "outside a prefix alias"},
      {"SELECT x: n y FROM t", "two aliases"},
      {"SELECT n AS E'x' FROM t", "what follows AS is not a name"},
      {"SELECT n AS \"\" FROM t", "its alias is empty"},
      {"SELECT n,, m FROM t", "an empty select item"},
  };
  for (const auto& c : refused) {
    auto p = PlanQuery(c.q, lib());
    ASSERT_FALSE(p.ok()) << c.q << " planned " << p->Partial << " / " << p->Merge;
    EXPECT_THAT(p.status().message(), HasSubstr(c.msg)) << c.q;
  }
}

// Quoted and non-ASCII aliases name the merge's columns exactly; DuckDB reads every partial and
// merge planned here (PlanDiff runs them against the direct answers).
TEST(Plan, AliasesOfEveryIdentifierForm) {
  Want cases[] = {
      {"SELECT region AS \"Region name\" FROM t", "projection", "SELECT region AS \"k0\" FROM t",
       "SELECT \"k0\" AS \"Region name\" FROM partials"},
      {"SELECT sum(n) AS \"total (eur)\" FROM t", "aggregate", "SELECT sum(n) AS \"a0\" FROM t",
       "SELECT sum(\"a0\") AS \"total (eur)\" FROM partials"},
      {"SELECT count(*) größe FROM t", "aggregate", "SELECT count(*) AS \"a0\" FROM t",
       "SELECT CAST(sum(\"a0\") AS BIGINT) AS \"größe\" FROM partials"},
      {"SELECT region \"Re\"\"gion\", count(*) AS n FROM t GROUP BY 1 ORDER BY \"Re\"\"gion\" LIMIT 2", "aggregate",
       "SELECT region AS \"k0\", count(*) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"Re\"\"gion\", CAST(sum(\"a0\") AS BIGINT) AS \"n\" FROM partials GROUP BY \"k0\" ORDER BY "
       "\"Re\"\"gion\" LIMIT 2"},
      {"SELECT n AS \"a b\" FROM t ORDER BY \"a b\" DESC LIMIT 3", "projection",
       "SELECT n AS \"k0\" FROM t ORDER BY \"k0\" DESC LIMIT 3",
       "SELECT \"k0\" AS \"a b\" FROM partials ORDER BY \"a b\" DESC LIMIT 3"},
  };
  for (const auto& w : cases) expectPlan(w);
}

// The refusal of an aggregating or widening subquery over the scatter table inside WHERE, asked
// directly (the planner also refuses every subquery naming the scatter table).
TEST(Plan, WherePushability) {
  struct Case {
    std::string where, view;
    bool refused;
  } cases[] = {
      {"id IN (SELECT max(id) FROM t)", "t", true},
      {"id IN (SELECT id FROM T LIMIT 3)", "t", true},
      {"id IN (SELECT DISTINCT id FROM t)", "t", true},
      {"id IN (SELECT max(id) FROM u)", "t", false},
      {"id IN (SELECT max(id) FROM tt)", "t", false},
      {"id IN (SELECT id FROM t)", "t", false},
      {"t.x > (SELECT avg(x) FROM u) AND t.y = 1", "t", false},
      {"x IN (SELECT y FROM u WHERE y IN (SELECT min(z) FROM \"T\"))", "t", true},
      {"s = '(SELECT max(id) FROM t)'", "t", false},
      {"n > 5", "t", false},
      {"", "t", false},
  };
  for (const auto& c : cases) {
    auto st = checkWherePushable(c.where, c.view);
    EXPECT_EQ(!st.ok(), c.refused) << c.where;
    if (!st.ok()) {
      EXPECT_THAT(st.message(), HasSubstr("inside WHERE does not decompose")) << c.where;
    }
  }
}

TEST(Plan, SurvivesHostileText) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"SELECT ", "FROM ", "t ", "u ", "WHERE ", "GROUP BY ", "ORDER BY ", "LIMIT ",
                                          "(", ")", "'", "\"", ",", "sum(", "count(", "DISTINCT ", "JOIN ", "ON ",
                                          "a ", "= ", "1 ", "HAVING ", "AS ", "FILTER (WHERE ", "LEFT JOIN ", "* "};
  for (int i = 0; i < 3000; i++) {
    std::string q = "SELECT ";
    int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; k++)
      q += rng() % 10 == 0 ? std::string(1, static_cast<char>(rng() % 256)) : words[rng() % words.size()];
    auto p = PlanQuery(q, lib());
    if (p.ok()) {
      AdviseOnPlan(&*p, lib(), 3);
      PruneConjuncts(*p);
    }
    findAggCalls(q);
  }
  std::string deep = "SELECT a FROM ";
  for (int i = 0; i < 5000; i++) deep += "(SELECT a FROM ";
  deep += "t";
  for (int i = 0; i < 5000; i++) deep += ") x";
  EXPECT_FALSE(PlanQuery(deep, lib()).ok());
  std::string nested = "SELECT a FROM (SELECT a FROM t GROUP BY a) x";
  for (int i = 0; i < 40; i++) nested = "SELECT a FROM (" + nested + ") y";
  EXPECT_FALSE(PlanQuery(nested, lib()).ok());
  std::string wide = "SELECT ";
  for (int i = 0; i < 20000; i++) wide += "sum(x" + std::to_string(i) + "), ";
  wide += "count(*) FROM t";
  auto p = PlanQuery(wide, lib());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Mode, "aggregate");
  (void)PlanQuery("SELECT " + std::string(1 << 20, '(') + " FROM t", lib());
  (void)PlanQuery("SELECT count(" + std::string(1 << 20, 'x') + " FROM t", lib());
}

// ---- Advice -------------------------------------------------------------------------------------

TEST(Advice, Notes) {
  EXPECT_EQ(declaredLen("VARCHAR(64)"), (std::pair<int64_t, bool>{64, true}));
  EXPECT_EQ(declaredLen("varchar"), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(declaredLen("INTEGER"), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(colType(lib(), {"t"}, "t.\"NAME2\""), "varchar");
  EXPECT_EQ(colType(lib(), {"u"}, "region"), "");

  auto plan = [](const std::string& q) { return *PlanQuery(q, lib()); };
  Plan p = plan("SELECT region, name, code, n, lower(name), count(*) FROM t GROUP BY region, name, code, n, lower(name)");
  EXPECT_THAT(WideStringGroupKeys(&p, lib()), ElementsAre("region", "name"));
  auto adv = AdviseOnPlan(&p, lib(), 3);
  ASSERT_EQ(adv.size(), 2u);
  EXPECT_EQ(adv[0].Note,
            "grouping on region (VARCHAR, no declared width): if values exceed 12 characters each key is a heap "
            "pointer");
  EXPECT_EQ(adv[0].Fix, "GROUP BY hash(region) prices it as an integer whatever the width");
  EXPECT_EQ(adv[1].Note,
            "grouping on name (VARCHAR(64)): over 12 characters, so each key is a heap pointer rather than an inline "
            "string");

  p = plan("SELECT count(DISTINCT a) FROM u");
  adv = AdviseOnPlan(&p, lib(), 0);
  ASSERT_EQ(adv.size(), 2u);
  EXPECT_THAT(adv[0].Note, HasSubstr("u carries no schema in its manifest"));
  EXPECT_EQ(adv[1].Note,
            "COUNT(DISTINCT a) ships every distinct value to the single merge node; each of the 1 executors sends its "
            "own set");

  p = plan("SELECT * FROM t LIMIT 5");
  EXPECT_THAT(AdviseOnPlan(&p, lib(), 3), IsEmpty());
  p = plan("SELECT DISTINCT a FROM t");
  EXPECT_THAT(AdviseOnPlan(&p, lib(), 3), IsEmpty());
  p = plan("SELECT t.a FROM t JOIN u ON t.k = u.k");
  adv = AdviseOnPlan(&p, lib(), 2);
  ASSERT_EQ(adv.size(), 2u);
  EXPECT_EQ(adv[1], (Advice{"u is broadcast: a copy goes to each of the 2 executors", ""}));
  EXPECT_EQ(AdviseOnPlan(&p, lib(), 1).size(), 1u);
  EXPECT_THAT(AdviseOnPlan(nullptr, lib(), 1), IsEmpty());

  EXPECT_EQ(formatAdvice({}), "");
  EXPECT_EQ(formatAdvice({{"n", ""}}), "advice:\n  - n\n");
  EXPECT_EQ(formatAdvice({{"n", "f"}, {"m", ""}}), "advice:\n  - n\n    -> f\n  - m\n");
}

}  // namespace
}  // namespace vexil::lake
