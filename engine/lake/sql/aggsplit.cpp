#include "lake/sql/aggsplit.h"

#include <re2/re2.h>

#include <cctype>

#include <fmt/format.h>

#include "lake/sql/clauses.h"
#include "lake/sqlgate.h"

namespace vexil::lake {
namespace {

const RE2& aggHeadRe() {
  static const RE2 re(R"re((?i)^(count|sum|avg|min|max|stddev|stddev_pop|stddev_samp|var_pop|var_samp|variance)\s*\()re");
  return re;
}
const RE2& nestedAggRe() {
  static const RE2 re(R"re((?i)\b(count|sum|avg|min|max|stddev|stddev_pop|stddev_samp|var_pop|var_samp|variance)\s*\()re");
  return re;
}

bool identByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lowerStr(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The argument after a DISTINCT modifier, read from DuckDB's tokens: "DISTINCT x", "DISTINCT(x)"
// and DISTINCT"x" alike. Empty when the call has no such modifier.
base::Result<std::string> distinctArg(std::string_view arg) {
  const std::vector<sqlToken> toks = lexSQL(arg);
  if (toks.empty() || toks[0].kind != sqlTokKind::word ||
      lowerStr(std::string(arg.substr(toks[0].at, toks[0].len))) != "distinct")
    return std::string();
  if (toks.size() < 2) return base::Error("DISTINCT without an argument");
  return std::string(trimSpace(arg.substr(toks[1].at)));
}

// Whether an aggregate's argument holds COLUMNS(…) (or *COLUMNS(…)), which DuckDB expands into one
// aggregate per column it names.
bool columnsInArg(std::string_view arg) {
  const std::vector<sqlToken> toks = lexSQL(arg);
  for (size_t i = 0; i + 1 < toks.size(); i++)
    if (toks[i].kind == sqlTokKind::word && toks[i + 1].kind == sqlTokKind::open &&
        lowerStr(std::string(arg.substr(toks[i].at, toks[i].len))) == "columns")
      return true;
  return false;
}

std::string alternation(const std::vector<std::string>& names) {
  std::string alt;
  for (const auto& n : names) alt += (alt.empty() ? "" : "|") + n;
  return alt;
}

const std::string& splitAlternation() {
  static const std::string alt = "count|sum|avg|min|max|stddev|stddev_pop|stddev_samp|var_pop|var_samp|variance";
  return alt;
}

// The calls that never split: aggregate functions and aggregate macros, under their bare name, a
// qualifier ("main.median(x)") or as a method ("x.median()"), which DuckDB reads alike.
const RE2& undecomposableRe() {
  static const RE2 re("(?i)(^|[^\\w\"'])(" + alternation(undecomposableAggregates()) + "|" +
                      alternation(aggregateMacros()) + ")\\s*\\(");
  return re;
}

// Any aggregate called by a quoted name ("sum"(x)), which the splitter does not read as a call.
const RE2& quotedAggRe() {
  static const RE2 re("(?i)\"(" + splitAlternation() + "|" + alternation(undecomposableAggregates()) + "|" +
                      alternation(aggregateMacros()) + ")\"\\s*\\(");
  return re;
}

const RE2& anyAggRe() {
  static const RE2 re("(?i)(^|[^\\w\"'])(" + splitAlternation() + "|" + alternation(undecomposableAggregates()) + "|" +
                      alternation(aggregateMacros()) + ")\\s*\\(");
  return re;
}

}  // namespace

varKind varianceKind(std::string_view fn) {
  std::string f = lowerStr(std::string(fn));
  if (f == "var_pop") return {false, false, true};
  if (f == "var_samp" || f == "variance") return {true, false, true};
  if (f == "stddev_pop") return {false, true, true};
  if (f == "stddev" || f == "stddev_samp") return {true, true, true};
  return {};
}

const std::vector<std::string>& undecomposableAggregates() {
  // The aggregate functions of DuckDB 1.4.4 (duckdb_functions(), function_type 'aggregate'), less
  // the eleven that split. A test compares this table with the stand-in's catalogue.
  static const std::vector<std::string> names = {
      "any_value",   "approx_count_distinct", "approx_quantile", "approx_top_k",   "arbitrary",    "arg_max",
      "arg_max_null", "arg_min",              "arg_min_null",    "argmax",         "argmin",       "array_agg",
      "bit_and",     "bit_or",                "bit_xor",         "bitstring_agg",  "bool_and",     "bool_or",
      "corr",        "count_if",              "count_star",      "countif",        "covar_pop",    "covar_samp",
      "entropy",     "favg",                  "first",           "fsum",           "group_concat", "histogram",
      "histogram_exact", "kahan_sum",         "kurtosis",        "kurtosis_pop",   "last",         "list",
      "listagg",     "mad",                   "max_by",          "mean",           "median",       "min_by",
      "mode",        "product",               "quantile",        "quantile_cont",  "quantile_disc", "regr_avgx",
      "regr_avgy",   "regr_count",            "regr_intercept",  "regr_r2",        "regr_slope",   "regr_sxx",
      "regr_sxy",    "regr_syy",              "reservoir_quantile", "sem",         "skewness",     "string_agg",
      "sum_no_overflow", "sumkahan",
  };
  return names;
}

const std::vector<std::string>& aggregateMacros() {
  // The macros of DuckDB 1.4.4 (duckdb_functions(), function_type 'macro') whose definition calls
  // an aggregate, directly or through another such macro. A test derives this table from the
  // stand-in's catalogue.
  static const std::vector<std::string> names = {
      "geomean", "geometric_mean", "json_group_array", "json_group_object", "json_group_structure", "wavg",
      "weighted_avg",
  };
  return names;
}

std::string findUndecomposable(std::string_view text) {
  std::string pre, name;
  if (RE2::PartialMatch(text, undecomposableRe(), &pre, &name)) return upper(name);
  return "";
}

std::string findQuotedAggregate(std::string_view text) {
  std::string name;
  if (RE2::PartialMatch(text, quotedAggRe(), &name)) return name;
  return "";
}

bool callsAnyAggregate(std::string_view text) {
  return RE2::PartialMatch(text, anyAggRe()) || RE2::PartialMatch(text, quotedAggRe());
}

std::vector<aggCall> findAggCalls(std::string_view text) {
  std::vector<aggCall> out;
  walkUnquoted(text, [&](size_t i, int64_t) -> size_t {
    const char c = text[i];
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool cand = lc == 'c' || lc == 's' || lc == 'a' || lc == 'm' || lc == 'v';
    if (!cand || (i > 0 && (identByte(text[i - 1]) || text[i - 1] == '"' || text[i - 1] == '\''))) return 1;
    re2::StringPiece rest(text.data() + i, text.size() - i);
    std::string name;
    if (!RE2::Consume(&rest, aggHeadRe(), &name)) return 1;
    const size_t open = text.size() - rest.size();  // just past "("
    const size_t close = matchParen(text, open - 1);
    if (close == std::string_view::npos) return 0;
    aggCall call;
    call.fn = lowerStr(name);
    call.arg = std::string(trimSpace(text.substr(open, close - open)));
    call.start = static_cast<int64_t>(i);
    auto [filter, after] = scanFilterClause(text, static_cast<int64_t>(close + 1));
    call.filter = filter;
    call.end = filter.empty() ? static_cast<int64_t>(close + 1) : after;
    out.push_back(std::move(call));
    return static_cast<size_t>(out.back().end) - i;
  });
  return out;
}

std::string explainPartialFailure(std::string_view partial, std::string_view message) {
  static const RE2 averaged(R"re(AS "a\d+_s")re");
  if (message.find("'sum(INTERVAL)'") == std::string_view::npos || !RE2::PartialMatch(partial, averaged))
    return std::string(message);
  return "AVG() of an INTERVAL does not split — each node would have to add up intervals, which DuckDB does not "
         "do; average a number instead (epoch(…) gives the seconds), or run the query on one node that holds the "
         "table (" +
         std::string(message) + ")";
}

base::Result<std::string> aggCtx::registerCall(const std::string& fn, const std::string& arg,
                                               const std::string& filter) {
  if (columnsInArg(arg))
    return base::Errorf("{}(COLUMNS(…)) does not scatter — write one call per column", upper(fn));
  auto distinct = distinctArg(arg);
  if (!distinct.ok()) return distinct.status();
  if (const std::string& d = *distinct; !d.empty()) {
    if (fn == "count" && filter.empty()) {
      std::string col(trimSpace(d));
      std::string key = norm("countd:" + col);
      if (auto it = mergeOf.find(key); it != mergeOf.end()) return it->second;
      // A row of values ("(a, b)", "ROW(a, b)") is a struct without names, which no partial result
      // can hold: each value is a column of its own, and the merge makes the row again.
      std::vector<std::string> parts = {col};
      if (const auto toks = lexSQL(col); toks.size() >= 2) {
        const size_t open =
            toks[0].kind == sqlTokKind::word && lowerStr(col.substr(toks[0].at, toks[0].len)) == "row" ? 1 : 0;
        bool whole = toks[open].kind == sqlTokKind::open && col[toks[open].at] == '(' &&
                     toks.back().depth == toks[open].depth;
        for (size_t i = open + 1; whole && i + 1 < toks.size(); i++) whole = toks[i].depth > toks[open].depth;
        bool comma = false;
        for (size_t i = open + 1; whole && i + 1 < toks.size(); i++)
          comma = comma || (toks[i].kind == sqlTokKind::comma && toks[i].depth == toks[open].depth + 1);
        if (whole && (comma || open == 1)) {
          const size_t from = toks[open].at + 1, to = toks.back().at;
          parts = topSplit(std::string_view(col).substr(from, to - from), ',');
          if (parts.empty()) return base::Error("COUNT(DISTINCT ROW()) of no values");
        }
      }
      std::string names;
      for (const auto& part : parts) {
        names += fmt::format("{}\"d{}\"", names.empty() ? "" : ", ", countd.size());
        countd.push_back({part, fmt::format("d{}", countd.size())});
      }
      std::string m = fmt::format("count(DISTINCT {})", names);
      if (parts.size() > 1) m = fmt::format("count(DISTINCT ({}))", names);
      else if (parts[0] != col) m = fmt::format("count(DISTINCT ROW({}))", names);
      mergeOf[key] = m;
      return m;
    }
    if (fn == "count") return base::Error("COUNT(DISTINCT … ) FILTER does not decompose");
    return base::Errorf("{}(DISTINCT …) does not decompose", upper(fn));
  }
  if (RE2::PartialMatch(arg, nestedAggRe())) return base::Errorf("nested aggregate in {}({})", fn, arg);
  // min and max with a second argument return lists of the top values.
  if ((fn == "min" || fn == "max") && topSplit(arg, ',').size() > 1)
    return base::Errorf("{}() does not decompose — it would return one row per node", upper(fn));
  plainAggSeen = true;
  std::string key = norm(fmt::format("{}({}){}", fn, arg, filter));
  if (auto it = mergeOf.find(key); it != mergeOf.end()) return it->second;
  int64_t i = n++;
  std::string F = filter.empty() ? "" : " " + filter;
  std::string m;
  if (fn == "count" || fn == "sum" || fn == "min" || fn == "max") {
    partial.push_back(fmt::format("{}({}){} AS \"a{}\"", fn, arg, F, i));
    std::string outer = fn == "count" ? "sum" : fn;
    m = fmt::format("{}(\"a{}\")", outer, i);
    if (fn == "count") m = fmt::format("CAST({} AS BIGINT)", m);
  } else if (fn == "avg") {
    partial.push_back(fmt::format("sum({}){} AS \"a{}_s\"", arg, F, i));
    partial.push_back(fmt::format("count({}){} AS \"a{}_c\"", arg, F, i));
    m = fmt::format("(sum(\"a{0}_s\")/sum(\"a{0}_c\"))", i);
  } else if (varKind k = varianceKind(fn); k.ok) {
    // Each partial gives its count, mean and sum of squared deviations from its own mean (DuckDB's
    // population variance times the count, from its own stable update); the merge combines them
    // pairwise (Chan, Golub and LeVeque). The textbook form from sums of values and of squares
    // cancels: values near 10^15 with a spread of 1 lose every digit in 64-bit floats.
    partial.push_back(fmt::format("count({}){} AS \"a{}_c\"", arg, F, i));
    partial.push_back(fmt::format("favg(({})::DOUBLE){} AS \"a{}_m\"", arg, F, i));
    partial.push_back(fmt::format("var_pop(({0})::DOUBLE){1} * count({0}){1} AS \"a{2}_q\"", arg, F, i));
    std::string C = fmt::format("sum(\"a{}_c\")", i);
    // The fold keeps the mean as an offset m from the first partial's mean k, so that rounding
    // the running mean costs digits of the spread, not of the values. Partials without a row
    // carry no mean; a group of such partials has no list to fold. The fields are read as
    // s['c'], never s.c: DuckDB's HAVING binder takes a dotted field for a column of the table.
    std::string M2 = fmt::format(
        "list_reduce(list({{'c': \"a{0}_c\"::DOUBLE, 'k': \"a{0}_m\", 'm': 0::DOUBLE, 'q': \"a{0}_q\"}}) "
        "FILTER (WHERE \"a{0}_c\" > 0), lambda s1, s2: {{'c': s1['c'] + s2['c'], 'k': s1['k'], "
        "'m': s1['m'] + ((s2['k'] - s1['k']) + (s2['m'] - s1['m'])) * (s2['c'] / (s1['c'] + s2['c'])), "
        "'q': s1['q'] + s2['q'] + ((s2['k'] - s1['k']) + (s2['m'] - s1['m'])) * ((s2['k'] - s1['k']) + "
        "(s2['m'] - s1['m'])) * (s1['c'] * s2['c'] / (s1['c'] + s2['c']))}})['q']",
        i);
    if (k.sample)
      m = fmt::format("CASE WHEN ({0}) > 1 THEN ({1})/(({0})-1) END", C, M2);
    else
      m = fmt::format("CASE WHEN ({0}) > 0 THEN ({1})/({0}) END", C, M2);
    if (k.root) m = fmt::format("sqrt({})", m);
  } else {
    return base::Errorf("{}() does not decompose — it would return one row per node", upper(fn));
  }
  mergeOf[key] = m;
  return m;
}

base::Result<aggCtx::Rewritten> aggCtx::rewrite(std::string_view expr,
                                                const std::function<std::string(std::string merged)>& put) {
  std::vector<aggCall> calls = findAggCalls(expr);
  if (calls.empty()) return Rewritten{std::string(expr), false};
  std::string out;
  size_t at = 0;
  for (const auto& c : calls) {
    out.append(expr.substr(at, static_cast<size_t>(c.start) - at));
    auto m = registerCall(c.fn, c.arg, c.filter);
    if (!m.ok()) return m.status();
    out += put ? put(std::move(*m)) : *m;
    at = static_cast<size_t>(c.end);
  }
  out.append(expr.substr(at));
  return Rewritten{out, true};
}

}  // namespace vexil::lake
