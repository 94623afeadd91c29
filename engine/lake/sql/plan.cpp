#include "lake/sql/plan.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "lake/sql/aggsplit.h"
#include "lake/sql/clauses.h"
#include "lake/sql/parse/shape.h"
#include "lake/duck.h"
#include "lake/sqlgate.h"

namespace vexil::lake {
namespace {

const RE2& selectRe() {
  static const RE2 re(R"re((?i)^select\s)re");
  return re;
}
const RE2& overRe() {
  static const RE2 re(R"re((?i)\bover\s*\()re");
  return re;
}
// Named windows: OVER w, and a WINDOW clause defining one (read outside quotes only).
const RE2& namedWindowRe() {
  static const RE2 re(R"re((?i)\bover\s+[\w"]|\bwindow\s+[\w"]+(?:"[^"]*")?\s+as\s*\()re");
  return re;
}
const RE2& setOpRe() {
  static const RE2 re(R"re((?i)\b(union|intersect|except)\b)re");
  return re;
}
const RE2& numRe() {
  static const RE2 re(R"re(^\d+$)re");
  return re;
}
// What DuckDB reads as an identifier: a quoted one (a doubled quote inside stands for one), or a
// letter, underscore or non-ASCII character followed by those, digits and "$".
const std::string identStart = "A-Za-z_\\x{80}-\\x{10FFFF}";
const std::string identCont = "A-Za-z0-9_$\\x{80}-\\x{10FFFF}";
// Tokens of a clause: quoted identifiers and strings, numbers (with what sticks to them), and bare
// identifiers.
const RE2& identTokRe() {
  static const RE2 re("\"(?:[^\"]|\"\")*\"|'(?:[^']|'')*'|[0-9][" + identCont + "]*|[" + identStart + "][" +
                      identCont + "]*");
  return re;
}
const RE2& subSelectRe() {
  static const RE2 re(R"re((?is)\(\s*SELECT\b)re");
  return re;
}
const RE2& aggInPredicateRe() {
  static const RE2 re(R"re((?i)\b(count|sum|avg|min|max|stddev|stddev_samp|stddev_pop|variance|var_samp|var_pop)\s*\()re");
  return re;
}
const RE2& wideningRe() {
  static const RE2 re(R"re((?i)\b(GROUP\s+BY|LIMIT|DISTINCT)\b)re");
  return re;
}
const RE2& derivedAliasRe() {
  static const RE2 re(R"re((?is)^\(\s*(select\b.*?)\s*\)\s*(?:as\s+)?("[^"]+"|[\w$]+)?$)re");
  return re;
}

constexpr int maxNesting = 16;

std::string lowerStr(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string noQuotes(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '"') out += c;
  return out;
}

// The name an alias gives: a quoted identifier without its quotes (a doubled quote inside is one),
// a bare one as written.
std::string aliasName(std::string_view a) {
  if (a.size() < 2 || a.front() != '"' || a.back() != '"') return std::string(a);
  std::string out;
  for (size_t i = 1; i + 1 < a.size(); i++) {
    out += a[i];
    if (a[i] == '"') i++;  // the second quote of a doubled pair
  }
  return out;
}

// A column name as a quoted identifier.
std::string quoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The text with the contents of quotes blanked (the quote characters kept).
std::string blankQuotes(std::string_view s) {
  std::string out(s);
  char quote = 0;
  for (size_t i = 0; i < out.size(); i++) {
    char c = out[i];
    if (quote) {
      if (c == quote) quote = 0;
      else out[i] = ' ';
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
  }
  return out;
}

bool wordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Whether one of the names occurs in the text as a whole word, ignoring case.
bool namesWord(std::string_view text, const std::vector<std::string>& names) {
  std::string low = lowerStr(text);
  for (const auto& n : names) {
    std::string ln = lowerStr(n);
    if (ln.empty()) continue;
    for (size_t at = low.find(ln); at != std::string::npos; at = low.find(ln, at + 1)) {
      bool before = at == 0 || !wordByte(low[at - 1]);
      bool after = at + ln.size() >= low.size() || !wordByte(low[at + ln.size()]);
      if (before && after) return true;
    }
  }
  return false;
}

bool startsSelect(std::string_view s) {
  s = trimSpace(s);
  if (s.size() < 6 || lowerStr(s.substr(0, 6)) != "select") return false;
  return s.size() == 6 || !wordByte(s[6]);
}

// Whether a subquery anywhere but in FROM's derived table (checked the same way in turn) names
// one of the names: such a subquery would see only each executor's share of the table.
bool subqueryNames(std::string_view q, const std::vector<std::string>& names, int depth) {
  if (depth > maxNesting) return true;
  std::string text(q);
  std::vector<clausePos> cl = findClauses(q);
  for (const auto& c : cl) {
    if (c.kw != "from") continue;
    size_t p = static_cast<size_t>(c.at) + 4;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) p++;
    if (p < text.size() && text[p] == '(') {
      size_t close = matchParen(text, p);
      if (close != std::string::npos && startsSelect(std::string_view(text).substr(p + 1, close - p - 1))) {
        if (subqueryNames(trimSpace(std::string_view(text).substr(p + 1, close - p - 1)), names, depth + 1))
          return true;
        for (size_t i = p; i <= close; i++) text[i] = ' ';
      }
    }
    break;
  }
  bool found = false;
  walkUnquoted(text, [&](size_t i, int64_t) -> size_t {
    if (text[i] != '(' || !startsSelect(std::string_view(text).substr(i + 1))) return 1;
    size_t close = matchParen(text, i);
    size_t end = close == std::string::npos ? text.size() : close + 1;
    found = namesWord(std::string_view(text).substr(i, end - i), names);
    return found ? 0 : end - i;
  });
  return found;
}

std::string subqueryRefusal(std::string_view view) {
  return fmt::format(
      "a subquery over {} inside WHERE does not decompose — each node would evaluate it over its own shard and "
      "filter to a different set of rows. Run it as two statements: resolve the subquery first, then pass its "
      "result in as literals",
      base::Quote(view));
}

// Replaces every identifier token that names a key (by its norm form) with the key; quoted tokens
// stay.
std::string mapTokens(std::string_view text, const std::map<std::string, std::string>& keyByName) {
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  size_t at = 0;
  re2::StringPiece m;
  while (at <= text.size() && identTokRe().Match(in, at, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t s = static_cast<size_t>(m.data() - text.data());
    size_t e = s + m.size();
    out.append(text.substr(at, s - at));
    std::string tok(m.data(), m.size());
    if (!tok.empty() && tok[0] != '"' && tok[0] != '\'' && !std::isdigit(static_cast<unsigned char>(tok[0]))) {
      auto it = keyByName.find(norm(tok));
      out += it != keyByName.end() ? it->second : tok;
    } else {
      out += tok;
    }
    at = e;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// A grouped expression of more than one token ("day % 2") and the key column that carries it.
struct keyExpr {
  std::string expr, key;
};

bool sameToken(std::string_view a, const sqlToken& ta, std::string_view b, const sqlToken& tb) {
  if (ta.kind != tb.kind || ta.len != tb.len) return false;
  for (size_t i = 0; i < ta.len; i++) {
    char x = a[ta.at + i], y = b[tb.at + i];
    if (ta.kind == sqlTokKind::word) {
      x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
      y = static_cast<char>(std::tolower(static_cast<unsigned char>(y)));
    }
    if (x != y) return false;
  }
  return true;
}

bool comparisonOp(std::string_view s, const sqlToken& t) {
  if (t.kind != sqlTokKind::op) return false;
  std::string_view o = s.substr(t.at, t.len);
  return o == "=" || o == "==" || o == "<>" || o == "!=" || o == "<" || o == ">" || o == "<=" || o == ">=";
}

bool wordIn(std::string_view s, const sqlToken& t, std::initializer_list<std::string_view> ws) {
  if (t.kind != sqlTokKind::word) return false;
  std::string w = lowerStr(s.substr(t.at, t.len));
  for (auto x : ws)
    if (w == x) return true;
  return false;
}

// Whether the expression holds, outside brackets, an operator that binds no tighter than a
// comparison (or a word DuckDB reads as one): then only brackets or commas may surround a copy of
// it that stands for the key.
bool looseAtTop(std::string_view e, const std::vector<sqlToken>& toks) {
  for (const auto& t : toks)
    if (t.depth == 0 && (comparisonOp(e, t) || wordIn(e, t, {"and", "or", "not", "is", "isnull", "notnull", "in",
                                                              "between", "like", "ilike", "glob", "similar", "collate",
                                                              "at", "case", "when", "then", "else", "end"})))
      return true;
  return false;
}

// Replaces every copy of a grouped expression in a HAVING or ORDER BY text (token by token, case
// aside in words) with its key column, where the copy is a whole operand: what stands around it
// binds looser than anything inside it. A copy that is not a whole operand ("day % 2 * 3" for the
// key "day % 2") stays, and the caller refuses the text.
std::string mapKeyExprs(std::string_view text, const std::vector<keyExpr>& exprs, bool* leftover) {
  std::string cur(text);
  // Longer expressions first: one may hold another ("a + b" and "a + b + c").
  std::vector<keyExpr> order(exprs);
  std::stable_sort(order.begin(), order.end(),
                   [](const keyExpr& a, const keyExpr& b) { return a.expr.size() > b.expr.size(); });
  for (const auto& ke : order) {
    const std::vector<sqlToken> et = lexSQL(ke.expr);
    if (et.size() < 2) continue;
    const bool loose = looseAtTop(ke.expr, et);
    const std::vector<sqlToken> tt = lexSQL(cur);
    std::string out;
    size_t copied = 0;
    for (size_t p = 0; p + et.size() <= tt.size();) {
      bool same = true;
      for (size_t k = 0; k < et.size() && same; k++) same = sameToken(cur, tt[p + k], ke.expr, et[k]);
      if (!same) {
        p++;
        continue;
      }
      const sqlToken* before = p > 0 ? &tt[p - 1] : nullptr;
      const sqlToken* after = p + et.size() < tt.size() ? &tt[p + et.size()] : nullptr;
      auto fenceBefore = [&](const sqlToken& t) {
        return t.kind == sqlTokKind::open || t.kind == sqlTokKind::comma;
      };
      auto fenceAfter = [&](const sqlToken& t) {
        return t.kind == sqlTokKind::close || t.kind == sqlTokKind::comma;
      };
      bool okBefore = !before || fenceBefore(*before) ||
                      (!loose && (comparisonOp(cur, *before) ||
                                  wordIn(cur, *before, {"and", "or", "not", "when", "then", "else", "case"})));
      bool okAfter = !after || fenceAfter(*after) ||
                     (!loose && (comparisonOp(cur, *after) ||
                                 wordIn(cur, *after, {"and", "or", "is", "isnull", "notnull", "in", "not", "between",
                                                      "like", "ilike", "glob", "similar", "when", "then", "else", "end",
                                                      "asc", "desc", "nulls"})));
      if (!okBefore || !okAfter) {
        *leftover = true;
        p++;
        continue;
      }
      const size_t from = tt[p].at, to = tt[p + et.size() - 1].at + tt[p + et.size() - 1].len;
      out.append(cur, copied, from - copied);
      out += ke.key;
      copied = to;
      p += et.size();
    }
    out.append(cur, copied, std::string::npos);
    cur = std::move(out);
  }
  return cur;
}

int64_t groupsLimit() {
  auto v = envLookup("VEXIL_NUM_GROUPS_LIMIT");
  if (!v) return 0;
  std::string s(trimSpace(*v));
  if (s.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size() || n <= 0) return 0;
  return n;
}

base::Result<Plan> planQuery(std::string_view query, const std::vector<TableInfo>& tables, int depth);

// The aggregates the splitter decomposes, under DuckDB's names ("count(*)" reads as count_star).
bool splitAggregate(std::string_view fn) {
  for (std::string_view n : {"count", "count_star", "sum", "avg", "min", "max", "stddev", "stddev_pop", "stddev_samp",
                             "var_pop", "var_samp", "variance"})
    if (fn == n) return true;
  return false;
}

// Whether DuckDB knows fn (lower case) as an aggregate function or a macro that calls one.
bool aggregateName(std::string_view fn) {
  if (splitAggregate(fn)) return true;
  for (const auto& n : undecomposableAggregates())
    if (fn == n) return true;
  for (const auto& n : aggregateMacros())
    if (fn == n) return true;
  return false;
}

bool temporalType(std::string_view type) {
  std::string t = lowerStr(type);
  return t.rfind("date", 0) == 0 || t.rfind("time", 0) == 0 || t.rfind("interval", 0) == 0;
}

base::Status notSplittable(std::string_view construct) {
  return base::Errorf("this query uses {}, which cannot be split across nodes", construct);
}

// Why DuckDB's parse tree rules the query out: it cannot read it, or it holds a construct off the
// planner's list. OK when the tree allows a split.
base::Status shapeVerdict(const QueryShape& shape) {
  if (!shape.parsed) return base::Errorf("DuckDB cannot read the query: {}", shape.error);
  if (!shape.refusal.empty()) return notSplittable(shape.refusal);
  return base::OkStatus();
}

// What the tree's facts rule out once the text has been cut: calls no merge combines and, unless
// the caller ships them (subqueriesShipped), subqueries over tables the executors lack.
base::Status checkShape(const QueryShape& shape, const std::vector<TableInfo>& tables, bool subqueriesShipped) {
  for (const auto& t : shape.subqueryTables) {
    bool inFrom = subqueriesShipped;
    for (const auto& f : shape.fromTables) inFrom = inFrom || norm(f) == norm(t);
    if (!inFrom)
      return base::Errorf("a subquery over {}, which the FROM clause does not name, cannot be split across nodes — "
                          "the executors hold only the tables FROM names",
                          base::Quote(t));
  }
  // The type of a column, when the schema of a table FROM names holds it.
  auto typeOf = [&](const std::string& col) -> std::string {
    for (const auto& t : tables) {
      bool named = false;
      for (const auto& f : shape.fromTables) named = named || norm(f) == norm(t.View);
      if (!named) continue;
      for (const auto& c : t.Schema)
        if (norm(c.Name) == norm(col)) return c.Type;
    }
    return "";
  };
  bool selectAgg = false, orderAgg = false;
  for (const auto& c : shape.calls) {
    const bool agg = aggregateName(c.name);
    if (c.orderBy)
      return notSplittable(fmt::format("ORDER BY inside {}(…)", c.name));
    if (c.distinct && c.nestedRow)
      return notSplittable(fmt::format("a row of rows inside {}(DISTINCT …)", c.name));
    if (c.name == "row" && shape.distinct && c.clause == "select")
      return notSplittable("a row of values under SELECT DISTINCT");
    if (c.name == "avg" && (temporalType(c.argCast) || (!c.argColumn.empty() && temporalType(typeOf(c.argColumn)))))
      return notSplittable("avg() of a date or time");
    if (agg && (c.clause == "select" || c.clause == "having")) selectAgg = true;
    if (agg && c.clause == "order by") orderAgg = true;
  }
  if (orderAgg && !selectAgg)
    return base::Error("an aggregate only in ORDER BY cannot be split across nodes — select it too");
  return base::OkStatus();
}

// Refuses a cut of the query's clauses that differs from DuckDB's: a clause DuckDB reads that the
// scanner missed would ride inside another clause's text to every node.
base::Status sameClauses(const QueryShape& shape, bool where, bool groupBy, bool having, bool orderBy, bool limit,
                         bool offset, bool distinct) {
  const std::pair<const char*, std::pair<bool, bool>> pairs[] = {
      {"WHERE", {shape.where, where}},       {"GROUP BY", {shape.groupBy, groupBy}},
      {"HAVING", {shape.having, having}},    {"ORDER BY", {shape.orderBy, orderBy}},
      {"LIMIT", {shape.limit, limit}},       {"OFFSET", {shape.offset, offset}},
      {"DISTINCT", {shape.distinct, distinct}},
  };
  for (const auto& [kw, v] : pairs)
    if (v.first != v.second)
      return base::Errorf("cannot cut the query's clauses as DuckDB reads them ({}) — write the clauses apart, "
                          "with a blank before each keyword",
                          v.first ? fmt::format("DuckDB reads a {} the planner's cut missed", kw)
                                  : fmt::format("the planner's cut found a {} DuckDB does not read", kw));
  return base::OkStatus();
}

bool isWord(std::string_view s, const sqlToken& t, std::string_view w);
bool isAnyWord(std::string_view s, const sqlToken& t, std::initializer_list<std::string_view> ws);

// An ORDER BY item: its expression, and its direction and null order as written after it
// (" DESC NULLS LAST"), read from tokens ("c!DESC" is c! descending).
base::Result<std::pair<std::string, std::string>> splitOrderItem(std::string_view item) {
  const std::vector<sqlToken> toks = lexSQL(item);
  size_t end = toks.size();
  if (end >= 2 && isWord(item, toks[end - 2], "nulls") && isAnyWord(item, toks[end - 1], {"first", "last"})) end -= 2;
  if (end >= 1 && isAnyWord(item, toks[end - 1], {"asc", "desc"})) end -= 1;
  for (size_t i = 0; i < end; i++)
    if (toks[i].depth == 0 && isAnyWord(item, toks[i], {"asc", "desc", "nulls", "using"}))
      return base::Errorf("cannot read the ORDER BY item {}", base::Quote(item));
  if (end == 0) return base::Errorf("cannot read the ORDER BY item {}", base::Quote(item));
  if (end == toks.size()) return std::pair{std::string(trimSpace(item)), std::string()};
  return std::pair{std::string(trimSpace(item.substr(0, toks[end].at))), " " + std::string(item.substr(toks[end].at))};
}

// The items of a select list, cut at the commas outside brackets of every kind.
base::Result<std::vector<std::string>> selectItems(std::string_view list) {
  std::vector<std::string> out;
  size_t from = 0;
  const std::vector<sqlToken> toks = lexSQL(list);
  for (const auto& t : toks) {
    if (t.depth < 0) return base::Error("the select list's brackets do not balance");
    if (t.kind != sqlTokKind::comma || t.depth != 0) continue;
    out.emplace_back(trimSpace(list.substr(from, t.at - from)));
    from = t.at + 1;
  }
  // DuckDB allows one comma after the last item.
  if (std::string_view rest = trimSpace(list.substr(from)); !rest.empty() || out.empty()) out.emplace_back(rest);
  if (!toks.empty() && (toks.back().depth != 0 || toks.back().kind == sqlTokKind::open))
    return base::Error("the select list's brackets do not balance");
  for (const auto& it : out)
    if (it.empty()) return base::Error("an empty select item");
  return out;
}

// An outer projection over an aggregating derived table: (plan, handled).
base::Result<std::pair<Plan, bool>> planNestedAggregate(std::string_view q, const std::vector<clausePos>& cl,
                                                        const std::vector<TableInfo>& tables, int depth,
                                                        const QueryShape* shape) {
  ClauseText from = clauseText(q, cl, "from");
  std::string inner, alias;
  if (!from.found || !RE2::FullMatch(from.text, derivedAliasRe(), &inner, &alias)) return std::pair{Plan{}, false};
  std::vector<clausePos> icl = findClauses(inner);
  bool innerGroups = false;
  for (const auto& c : icl) innerGroups = innerGroups || c.kw == "group by";
  if (!innerGroups && findAggCalls(inner).empty() && !callsAnyAggregate(inner)) return std::pair{Plan{}, false};
  std::string_view outerSelect = q.substr(0, static_cast<size_t>(cl[0].at));
  if (!findAggCalls(outerSelect).empty()) return std::pair{Plan{}, false};
  for (const auto& c : cl)
    if (c.kw == "group by" || c.kw == "having") return std::pair{Plan{}, false};
  auto ip = planQuery(inner, tables, depth + 1);
  if (!ip.ok()) return base::Wrapf(ip.status(), "subquery does not decompose");
  if (shape != nullptr)
    if (auto st = checkShape(*shape, tables, false); !st.ok()) return st;
  std::string im(trimSpace(ip->Merge));
  if (im.empty()) im = "SELECT * FROM partials";
  std::string rest;
  if (cl.size() > 1) {
    rest = std::string(q.substr(static_cast<size_t>(cl[1].at)));
    if (!rest.empty() && !std::isspace(static_cast<unsigned char>(rest[0]))) rest = " " + rest;
  }
  Plan p;
  p.ScatterView = ip->ScatterView;
  p.BroadcastViews = ip->BroadcastViews;
  p.Partial = ip->Partial;
  p.Where = ip->Where;
  p.WhereFacts = ip->WhereFacts;
  p.ScatterNames = ip->ScatterNames;
  p.Merge = fmt::format("{}FROM ({}){}{}", outerSelect, im, alias.empty() ? "" : " " + alias, rest);
  p.Mode = "nested-" + ip->Mode;
  return std::pair{p, true};
}

// The refusal of a HAVING or ORDER BY text that repeats a grouped expression where the merge
// cannot put the key column in its place.
base::Status groupedExprRefusal(std::string_view clause, std::string_view text, const std::vector<keyExpr>& exprs) {
  std::string which;
  for (const auto& ke : exprs) {
    bool stays = false;
    (void)mapKeyExprs(text, {ke}, &stays);
    if (stays && which.empty()) which = ke.expr;
  }
  return base::Errorf(
      "{} repeats the grouped expression {} inside a larger expression the merge cannot rewrite — select it with an "
      "alias (… AS name) and write the alias in {}",
      clause, base::Quote(which), clause);
}

// Refuses a text that calls an aggregate the merge cannot combine, or one by a quoted name.
base::Status refuseUnsplit(std::string_view text) {
  if (std::string fn = findUndecomposable(text); !fn.empty())
    return base::Errorf("{}() does not decompose — it would return one row per node", fn);
  if (std::string fn = findQuotedAggregate(text); !fn.empty()) {
    if (std::string bare = findUndecomposable(fn + "("); !bare.empty())
      return base::Errorf("{}() does not decompose — it would return one row per node", bare);
    return base::Errorf("\"{0}\"(…) does not scatter — write the aggregate's name without quotes: {0}(…)", fn);
  }
  return base::OkStatus();
}

// A HAVING or ORDER BY text for the merge: every aggregate call replaced by its merge expression
// and, outside those calls, every copy of a grouped expression and every name of a key by its key
// column. The merge expressions are the planner's own text, so names in them (struct fields,
// lambda parameters) are never taken for the query's names. masked is the text the keys were
// mapped in, each call a placeholder.
struct mergeText {
  std::string text, masked;
  bool hadAggregates = false;
  bool leftover = false;  // a copy of a grouped expression stays (see mapKeyExprs)
};

base::Result<mergeText> mapForMerge(aggCtx& ctx, std::string_view text, const std::vector<keyExpr>& keyExprs,
                                    const std::map<std::string, std::string>& keyByName) {
  // A placeholder is a quoted name the query cannot hold: a control character.
  constexpr char mark = '\x01';
  if (text.find(mark) != std::string_view::npos) return base::Error("a control character in the query");
  std::vector<std::string> merged;
  auto r = ctx.rewrite(text, [&](std::string m) {
    merged.push_back(std::move(m));
    return fmt::format("\"{}{}{}\"", mark, merged.size() - 1, mark);
  });
  if (!r.ok()) return r.status();
  mergeText out;
  out.masked = std::move(r->text);
  out.hadAggregates = r->hadAggregates;
  const std::string mapped = mapTokens(mapKeyExprs(out.masked, keyExprs, &out.leftover), keyByName);
  for (size_t i = 0, from = 0; i <= mapped.size(); i++) {
    if (i < mapped.size() && mapped[i] != mark) continue;
    out.text.append(mapped, from, i - from);
    if (i == mapped.size()) break;
    // "\x01N\x01": the opening quote before it was copied, the closing one after it is skipped.
    const size_t close = mapped.find(mark, i + 1);
    const size_t n = std::strtoul(mapped.c_str() + i + 1, nullptr, 10);
    out.text.pop_back();
    out.text += merged[n];
    i = close + 1;
    from = close + 2;
  }
  return out;
}

// Whether every partial may apply the LIMIT too, as a count of rows of its own: a number or an
// arithmetic of numbers, not a share ("50%", "10 PERCENT"), an OFFSET, ALL or a subquery.
bool partialMayLimit(std::string_view limit) {
  const std::vector<sqlToken> toks = lexSQL(limit);
  if (toks.empty()) return false;
  for (const auto& t : toks) {
    std::string_view x = limit.substr(t.at, t.len);
    bool ok = t.kind == sqlTokKind::number || t.kind == sqlTokKind::close ||
              (t.kind == sqlTokKind::open && x == "(") || (t.kind == sqlTokKind::op && (x == "+" || x == "*"));
    if (!ok) return false;
  }
  return true;
}

// Refuses a LIMIT or OFFSET whose subquery reads a table: the merge runs over the partial results
// alone.
base::Status checkLimitText(std::string_view clause, std::string_view text) {
  for (const auto& t : lexSQL(text))
    if (isWord(text, t, "from"))
      return base::Errorf("a subquery over a table in {} does not scatter — write the number", clause);
  return base::OkStatus();
}

struct selItem {
  std::string expr, alias, name;
};

base::Result<Plan> planText(std::string_view query, const std::vector<TableInfo>& tables, int depth,
                            base::Status* ruledOut);

// Plans a query only when DuckDB's parse tree allows it. A construct off the planner's list is
// refused as the tree names it. Text DuckDB cannot read is still read for a refusal of the
// planner's own, which names the part it cannot split in its words; failing that, DuckDB's reason
// is the answer. Nothing the text reading plans is kept then.
base::Result<Plan> planQuery(std::string_view query, const std::vector<TableInfo>& tables, int depth) {
  base::Status ruledOut;
  auto p = planText(query, tables, depth, &ruledOut);
  if (!p.ok()) return p.status();
  if (!ruledOut.ok()) return ruledOut;
  return p;
}

base::Result<Plan> planText(std::string_view query, const std::vector<TableInfo>& tables, int depth,
                            base::Status* ruledOut) {
  if (depth > maxNesting) return base::Error("subqueries nest too deeply to scatter");
  std::string_view q = trimSpace(query);
  while (!q.empty() && q.back() == ';') q = trimSpace(q.substr(0, q.size() - 1));
  if (q.find(';') != std::string_view::npos) return base::Error("multiple statements");
  if (!RE2::PartialMatch(q, selectRe())) return base::Error("only SELECT queries scatter");
  // The text is read by the plain quote rules from here on: what DuckDB reads otherwise is refused.
  const sqlReading reading = readSQL(q);
  if (reading.escape || hasEscapeString(q))
    return base::Error("escape strings do not scatter — write the literal without backslash escapes");
  if (reading.comment || reading.dollar || hasCommentOrDollarQuote(q))
    return base::Error("comments do not scatter — remove them from the query");
  if (reading.open || reading.unbalanced) return base::Error("the query leaves a parenthesis or quote open");
  // After a number DuckDB reads e'…' as an escape string and $…$ as a dollar quote, and a name
  // glued to a number as an alias: none is planned.
  // A call after a dot ("n.abs()", "main.sum(n)") is a method call or a qualified function, which
  // the aggregate split does not read.
  {
    const std::vector<sqlToken> all = lexSQL(q);
    for (size_t i = 0; i < all.size(); i++) {
      const sqlToken& t = all[i];
      if (t.glued)
        return base::Errorf("{} is glued to what follows it — put a blank or AS after the number",
                            base::Quote(q.substr(t.at, t.len)));
      if (t.kind == sqlTokKind::dot && i + 2 < all.size() &&
          (all[i + 1].kind == sqlTokKind::word || all[i + 1].kind == sqlTokKind::quotedName) &&
          all[i + 2].kind == sqlTokKind::open && q[all[i + 2].at] == '(')
        return base::Errorf("a call after a dot ({}) does not scatter — write the function with its argument",
                            base::Quote(q.substr(all[i - (i > 0 ? 1 : 0)].at,
                                                 all[i + 2].at + 1 - all[i - (i > 0 ? 1 : 0)].at)));
    }
  }
  if (RE2::PartialMatch(q, overRe()) || RE2::PartialMatch(blankQuotes(q), namedWindowRe()))
    return base::Error("window functions do not decompose");
  if (RE2::PartialMatch(q, setOpRe())) return base::Error("UNION/INTERSECT/EXCEPT do not scatter");
  std::vector<clausePos> cl = findClauses(q);
  if (cl.empty() || cl[0].kw != "from") return base::Error("no FROM clause");
  // The clause scanner's cut agrees with DuckDB's tokens: each clause word outside brackets is one
  // it found ("LIMIT`5" or "GROUP  BY" are not), and each one it found is such a word.
  {
    std::set<size_t> found;
    std::set<std::string> kws;
    for (const auto& c : cl) {
      found.insert(static_cast<size_t>(c.at));
      if (!kws.insert(c.kw).second)
        return base::Errorf("cannot cut the query's clauses: {} twice outside brackets", base::Quote(c.kw));
    }
    const std::vector<sqlToken> all = lexSQL(q);
    for (size_t i = 0; i < all.size(); i++) {
      const sqlToken& t = all[i];
      if (t.depth != 0 || t.kind != sqlTokKind::word) continue;
      bool clauseWord = isAnyWord(q, t, {"from", "where", "having", "limit"}) ||
                        (isAnyWord(q, t, {"group", "order"}) && i + 1 < all.size() && isWord(q, all[i + 1], "by"));
      if (clauseWord && found.erase(t.at) == 0)
        return base::Errorf("cannot cut the query's clauses at {} — write it with one blank after the keyword",
                            base::Quote(q.substr(t.at, std::min<size_t>(t.len + 8, q.size() - t.at))));
    }
    if (!found.empty()) return base::Error("cannot cut the query's clauses: a clause word sits inside brackets");
  }

  // The tree's facts count only when the tree allows the split; else an empty shape stands in
  // and ruledOut holds the tree's reason.
  QueryShape read = ReadShape(std::string(q), aggregateName);
  // A construct off the list is named as the tree shows it.
  if (read.parsed && !read.refusal.empty()) return shapeVerdict(read);
  *ruledOut = shapeVerdict(read);
  const bool trusted = ruledOut->ok();
  const QueryShape* shape = &read;
  if (!trusted) read = QueryShape{};

  {
    auto nested = planNestedAggregate(q, cl, tables, depth, trusted ? shape : nullptr);
    if (!nested.ok()) return nested.status();
    if (nested->second) return nested->first;
  }

  // An OFFSET outside the LIMIT clause ("ORDER BY c OFFSET 3", "OFFSET 3 LIMIT 2") ends the clause
  // before it: it is cut out of the query and left to the merge.
  std::string offset, withoutOffset;
  {
    const std::vector<sqlToken> all = lexSQL(q);
    for (size_t i = 0; i < all.size(); i++) {
      const sqlToken& t = all[i];
      // A name after a dot or AS may be the word ("t.offset", "1 AS offset").
      if (t.depth != 0 || !isWord(q, t, "offset") || static_cast<size_t>(cl[0].at) > t.at ||
          (i > 0 && (all[i - 1].kind == sqlTokKind::dot || isWord(q, all[i - 1], "as"))))
        continue;
      size_t c = 0;
      while (c + 1 < cl.size() && static_cast<size_t>(cl[c + 1].at) < t.at) c++;
      if (cl[c].kw == "limit") continue;
      const size_t end = c + 1 < cl.size() ? static_cast<size_t>(cl[c + 1].at) : q.size();
      offset = std::string(trimSpace(q.substr(t.at + t.len, end - t.at - t.len)));
      if (offset.empty()) return base::Error("OFFSET without a number");
      withoutOffset = std::string(q.substr(0, t.at)) + " " + std::string(q.substr(end));
      break;
    }
  }
  if (!offset.empty()) {
    q = withoutOffset;
    cl = findClauses(q);
    if (auto st = checkLimitText("OFFSET", offset); !st.ok()) return st;
  }

  // SELECT [DISTINCT | ALL] list, read from tokens: "DISTINCT(a)" is DISTINCT too.
  const std::vector<sqlToken> qt = lexSQL(q);
  size_t ht = 1;
  bool distinct = false;
  if (ht < qt.size() && isWord(q, qt[ht], "distinct")) {
    distinct = true;
    ht++;
    if (ht < qt.size() && isWord(q, qt[ht], "on")) return base::Error("DISTINCT ON does not scatter");
  } else if (ht < qt.size() && isWord(q, qt[ht], "all")) {
    ht++;
  }
  size_t fromAt = static_cast<size_t>(cl[0].at);
  size_t headLen = ht < qt.size() ? std::min(qt[ht].at, fromAt) : fromAt;
  std::string selectList(trimSpace(q.substr(headLen, fromAt - headLen)));
  if (selectList.empty()) return base::Error("an empty select list");

  ClauseText from = clauseText(q, cl, "from"), where = clauseText(q, cl, "where"),
             groupBy = clauseText(q, cl, "group by"), having = clauseText(q, cl, "having"),
             orderBy = clauseText(q, cl, "order by"), limit = clauseText(q, cl, "limit");
  if (limit.found) {
    if (auto st = checkLimitText("LIMIT", limit.text); !st.ok()) return st;
    if (!offset.empty())
      for (const auto& t : lexSQL(limit.text))
        if (t.depth == 0 && isWord(limit.text, t, "offset")) return base::Error("OFFSET twice");
  }
  {
    bool limitOffset = false;
    for (const auto& t : lexSQL(limit.text)) limitOffset = limitOffset || (t.depth == 0 && isWord(limit.text, t, "offset"));
    std::string groupText;
    for (char ch : groupBy.text)
      if (!std::isspace(static_cast<unsigned char>(ch))) groupText += ch;
    if (trusted)
      if (auto st = sameClauses(*shape, where.found, groupBy.found && groupText != "()", having.found, orderBy.found,
                                limit.found, !offset.empty() || limitOffset, distinct);
          !st.ok())
        return st;
  }
  // Only a LIMIT without an OFFSET anywhere may be applied by the partials too.
  const bool pushLimit = limit.found && offset.empty() && partialMayLimit(limit.text);
  const std::string offsetPart = offset.empty() ? "" : " OFFSET " + offset;

  auto fp = planFrom(from.text, tables);
  if (!fp.ok()) return fp.status();
  if (trusted && fp->Derived && !shape->derivedRowwise)
    return base::Error("a subquery in FROM that aggregates, groups, orders, limits or samples its rows cannot be split "
                       "across nodes — each node would do so over its own share");
  if (auto st = checkWherePushable(where.text, fp->ScatterView); !st.ok()) return st;
  if (subqueryNames(q, fp->ScatterRefs, 0)) return base::Error(subqueryRefusal(fp->ScatterView));
  if (trusted)
    if (auto st = checkShape(*shape, tables, true); !st.ok()) return st;
  // A subquery outside FROM reads its tables whole on every executor: each is shipped whole, and
  // the scatter table, which no executor holds whole, is refused.
  for (const auto& name : shape->subqueryTables) {
    const TableInfo* hit = nullptr;
    for (const auto& t : tables)
      if (norm(t.View) == norm(name)) hit = &t;
    if (hit == nullptr)
      return base::Errorf("a subquery over {}, which is no library table by that name, cannot be split across nodes",
                          base::Quote(name));
    if (hit->View == fp->ScatterView) return base::Error(subqueryRefusal(fp->ScatterView));
    if (std::find(fp->BroadcastViews.begin(), fp->BroadcastViews.end(), hit->View) == fp->BroadcastViews.end())
      fp->BroadcastViews.push_back(hit->View);
  }
  std::string wherePart = where.found ? " WHERE " + where.text : "";

  Plan p;
  p.ScatterView = fp->ScatterView;
  p.BroadcastViews = fp->BroadcastViews;
  p.ScatterNames = fp->ScatterNames;
  // Over a derived table the outer WHERE names the subquery's columns, not the table's.
  p.Where = fp->Derived ? "" : where.text;
  if (!fp->Derived) p.WhereFacts = shape->conjuncts;

  if (norm(selectList) == "*") {
    if (groupBy.found || having.found) return base::Error("SELECT * with GROUP BY/HAVING — name the columns");
    std::string dw = distinct ? "DISTINCT " : "";
    p.Partial = fmt::format("SELECT {}* FROM {}{}", dw, fp->From, wherePart);
    if (pushLimit) {
      if (orderBy.found) p.Partial += " ORDER BY " + orderBy.text;
      p.Partial += " LIMIT " + limit.text;
      p.Limited = true;
    }
    if (distinct || orderBy.found || limit.found || !offset.empty()) {
      p.Merge = fmt::format("SELECT {}* FROM partials", dw);
      if (orderBy.found) p.Merge += " ORDER BY " + orderBy.text;
      if (limit.found) p.Merge += " LIMIT " + limit.text;
      p.Merge += offsetPart;
    }
    p.Mode = "passthrough";
    return p;
  }

  std::vector<selItem> items;
  auto pieces = selectItems(selectList);
  if (!pieces.ok()) return pieces.status();
  for (const auto& it : *pieces) {
    auto split = splitAlias(it);
    if (!split.ok()) return split.status();
    const aliasSplit& a = *split;
    if (auto st = refuseUnsplit(a.expr); !st.ok()) return st;
    items.push_back({a.expr, a.alias, a.alias.empty() ? noQuotes(a.expr) : a.alias});
  }
  for (const ClauseText* c : {&having, &orderBy})
    if (auto st = refuseUnsplit(c->text); !st.ok()) return st;

  std::vector<std::string> groupKeys;
  if (groupBy.found) {
    for (const auto& g : topSplit(groupBy.text, ',')) {
      // "()" groups by nothing: one group, as without the key.
      if (const auto gt = lexSQL(g); gt.size() == 2 && g[gt[0].at] == '(' && g[gt[1].at] == ')') continue;
      if (RE2::FullMatch(g, numRe())) {
        long long n = std::strtoll(g.c_str(), nullptr, 10);
        if (n >= 1 && static_cast<size_t>(n) <= items.size() && g.size() < 19) {
          groupKeys.push_back(items[static_cast<size_t>(n - 1)].expr);
          continue;
        }
      }
      groupKeys.push_back(g);
    }
  }

  aggCtx ctx;
  std::vector<std::string> rewritten(items.size());
  std::vector<bool> itemAgg(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    auto r = ctx.rewrite(items[i].expr);
    if (!r.ok()) return r.status();
    rewritten[i] = r->text;
    itemAgg[i] = r->hadAggregates;
  }
  bool hasAgg = ctx.plainAggSeen || !ctx.countd.empty();

  std::vector<std::string> partialSel, mergeSel, keys;
  std::map<std::string, std::string> keyByName;
  std::vector<keyExpr> keyExprs;
  std::vector<bool> groupNamed(groupKeys.size());
  for (size_t i = 0; i < items.size(); i++) {
    const selItem& it = items[i];
    if (itemAgg[i]) {
      mergeSel.push_back(fmt::format("{} AS {}", rewritten[i], quoteName(it.name)));
      continue;
    }
    if (hasAgg || groupBy.found) {
      bool named = false;
      for (size_t j = 0; j < groupKeys.size(); j++) {
        std::string g = unquoted(groupKeys[j]);
        if (g == unquoted(it.expr) || (!it.alias.empty() && g == unquoted(it.alias))) {
          named = true;
          groupNamed[j] = true;
        }
      }
      if (!named) return base::Errorf("non-aggregate {} is not in GROUP BY", base::Quote(it.expr));
    }
    std::string key = fmt::format("\"k{}\"", i);
    partialSel.push_back(fmt::format("{} AS {}", it.expr, key));
    mergeSel.push_back(fmt::format("{} AS {}", key, quoteName(it.name)));
    keys.push_back(key);
    keyByName[norm(it.name)] = key;
    if (!it.alias.empty()) keyByName[norm(it.expr)] = key;
    keyExprs.push_back({it.expr, key});
  }
  for (size_t j = 0; j < groupKeys.size(); j++) {
    if (groupNamed[j]) continue;
    // Named by a select item only when one matches it (items were matched above only in
    // aggregating or grouped queries, which is when GROUP BY exists).
    std::string key = fmt::format("\"g{}\"", j);
    partialSel.push_back(fmt::format("{} AS {}", groupKeys[j], key));
    keys.push_back(key);
    keyByName[norm(groupKeys[j])] = key;
    keyExprs.push_back({groupKeys[j], key});
  }
  if (!ctx.countd.empty() && ctx.plainAggSeen)
    return base::Error("COUNT(DISTINCT …) cannot mix with other aggregates — ask for it in a query of its own");

  std::string mergeHaving;
  if (having.found) {
    auto r = mapForMerge(ctx, having.text, keyExprs, keyByName);
    if (!r.ok()) return r.status();
    if (!r->hadAggregates && keys.empty()) return base::Error("HAVING without aggregates or keys");
    if (r->leftover) return groupedExprRefusal("HAVING", r->masked, keyExprs);
    mergeHaving = r->text;
  }
  // HAVING may bring the query its first aggregate.
  hasAgg = ctx.plainAggSeen || !ctx.countd.empty();

  std::vector<std::string> mergeOrder, partialOrder, hiddenOrder;
  if (orderBy.found) {
    auto orderItems = selectItems(orderBy.text);
    if (!orderItems.ok()) return orderItems.status();
    for (const auto& item : *orderItems) {
      auto split = splitOrderItem(item);
      if (!split.ok()) return split.status();
      auto [e, dir] = *split;
      if (RE2::FullMatch(e, numRe())) {
        mergeOrder.push_back(e + dir);
        partialOrder.push_back(e + dir);
        continue;
      }
      bool done = false;
      for (size_t i = 0; i < items.size() && !done; i++) {
        if (unquoted(e) != unquoted(items[i].name)) continue;
        mergeOrder.push_back(quoteName(items[i].name) + dir);
        partialOrder.push_back(itemAgg[i] ? quoteName(items[i].name) + dir
                                          : fmt::format("\"k{}\"{}", i, dir));
        done = true;
      }
      if (done) continue;
      auto r = mapForMerge(ctx, e, keyExprs, keyByName);
      if (!r.ok()) return r.status();
      if (r->hadAggregates) {
        if (r->leftover) return groupedExprRefusal("ORDER BY", r->masked, keyExprs);
        std::string m = r->text + dir;
        mergeOrder.push_back(m);
        partialOrder.push_back(m);
        continue;
      }
      if (hasAgg || !ctx.countd.empty() || groupBy.found || distinct)
        return base::Error("ORDER BY references something not in the select list — select what it orders by");
      std::string name = fmt::format("o{}", hiddenOrder.size());
      hiddenOrder.push_back(fmt::format("{} AS \"{}\"", e, name));
      mergeOrder.push_back(fmt::format("\"{}\"{}", name, dir));
      partialOrder.push_back(fmt::format("\"{}\"{}", name, dir));
    }
  }
  std::string groupPart = keys.empty() ? "" : " GROUP BY " + join(keys, ", ");

  if (!ctx.countd.empty()) {
    p.Mode = "count-distinct";
    std::vector<std::string> sel;
    for (const auto& k : keys) {
      for (const auto& e : partialSel) {
        if (e.size() >= k.size() + 3 && e.compare(e.size() - k.size() - 3, k.size() + 3, "AS " + k) == 0) {
          sel.push_back(e);
          break;
        }
      }
    }
    for (const auto& d : ctx.countd) sel.push_back(fmt::format("{} AS \"{}\"", d.col, d.alias));
    p.Partial = fmt::format("SELECT DISTINCT {} FROM {}{}", join(sel, ", "), fp->From, wherePart);
  } else if (hasAgg) {
    p.Mode = "aggregate";
    std::vector<std::string> sel = partialSel;
    sel.insert(sel.end(), ctx.partial.begin(), ctx.partial.end());
    p.Partial = fmt::format("SELECT {} FROM {}{}{}", join(sel, ", "), fp->From, wherePart, groupPart);
    if (int64_t cap = groupsLimit(); cap > 0 && !keys.empty() && !orderBy.found && !limit.found && offset.empty()) {
      p.Partial += fmt::format(" LIMIT {}", cap);
      p.GroupsCap = cap;
    }
  } else {
    p.Mode = distinct ? "distinct" : "projection";
    std::vector<std::string> sel = partialSel;
    sel.insert(sel.end(), hiddenOrder.begin(), hiddenOrder.end());
    p.Partial = fmt::format("SELECT {}{} FROM {}{}{}", distinct ? "DISTINCT " : "", join(sel, ", "), fp->From,
                            wherePart, groupBy.found ? groupPart : "");
    if (pushLimit) {
      if (!partialOrder.empty()) p.Partial += " ORDER BY " + join(partialOrder, ", ");
      p.Partial += " LIMIT " + limit.text;
      p.Limited = true;
    }
    if (!groupBy.found) keys.clear();
  }
  p.MergeKeyCols = keys;
  p.Merge = fmt::format("SELECT {}{} FROM partials", distinct && !hasAgg ? "DISTINCT " : "", join(mergeSel, ", "));
  if (!keys.empty()) p.Merge += " GROUP BY " + join(keys, ", ");
  if (!mergeHaving.empty()) p.Merge += " HAVING " + mergeHaving;
  if (!mergeOrder.empty()) p.Merge += " ORDER BY " + join(mergeOrder, ", ");
  if (p.GroupsCap > 0 && !limit.found) p.Merge += fmt::format(" LIMIT {}", p.GroupsCap);
  if (limit.found) p.Merge += " LIMIT " + limit.text;
  p.Merge += offsetPart;
  p.GroupKeys = groupKeys;
  for (const auto& d : ctx.countd) p.DistinctCols.push_back(d.col);
  return p;
}

}  // namespace

namespace {

bool isWord(std::string_view s, const sqlToken& t, std::string_view w) {
  if (t.kind != sqlTokKind::word || t.len != w.size()) return false;
  for (size_t i = 0; i < w.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[t.at + i])) != w[i]) return false;
  return true;
}

bool isAnyWord(std::string_view s, const sqlToken& t, std::initializer_list<std::string_view> ws) {
  for (auto w : ws)
    if (isWord(s, t, w)) return true;
  return false;
}

// What a plain name (a quoted one, or a bare word that is no keyword) right after the token is:
// an alias, when the token ends an expression; an operand, when the token needs one after it;
// unsure, when either reading is possible or the token is one the planner does not read.
enum class nameAfter { alias, operand, unsure };

nameAfter readNameAfter(std::string_view s, const std::vector<sqlToken>& toks, size_t i) {
  const sqlToken& t = toks[i];
  // A word right after "::" is a type name, keywords included ("n::is", "x::year").
  if (t.kind == sqlTokKind::word && i > 0 && toks[i - 1].kind == sqlTokKind::cast) return nameAfter::alias;
  switch (t.kind) {
    case sqlTokKind::quotedName:
    case sqlTokKind::string:
    case sqlTokKind::number:
    case sqlTokKind::close:
      return nameAfter::alias;
    case sqlTokKind::op:
    case sqlTokKind::dot:
    case sqlTokKind::cast:
    case sqlTokKind::assign:
    case sqlTokKind::open:
    case sqlTokKind::comma:
      return nameAfter::operand;
    case sqlTokKind::word:
      break;
    default:
      return nameAfter::unsure;
  }
  switch (keywordClass(s.substr(t.at, t.len))) {
    case sqlKeyword::notKeyword:
      return nameAfter::alias;
    case sqlKeyword::reserved:
      // Reserved words are never column names: only these end an expression.
      if (isAnyWord(s, t, {"null", "true", "false", "end"})) return nameAfter::alias;
      if (isAnyWord(s, t, {"and", "or", "not", "case", "when", "then", "else", "in", "collate", "to", "symmetric",
                           "asymmetric", "distinct", "all", "any", "some", "array", "lambda"}))
        return nameAfter::operand;
      return nameAfter::unsure;
    case sqlKeyword::typeFunction:
      if (isAnyWord(s, t, {"isnull", "notnull"})) return nameAfter::alias;
      if (isAnyWord(s, t, {"is", "like", "ilike", "glob", "similar", "overlaps", "at"})) return nameAfter::operand;
      return nameAfter::unsure;
    case sqlKeyword::columnName:
      // Type names end a cast ("n::int total") and are column names otherwise; SETOF takes a
      // type after it.
      if (isAnyWord(s, t, {"bigint", "bit", "boolean", "char", "character", "dec", "decimal", "float", "int",
                           "integer", "interval", "nchar", "numeric", "precision", "real", "smallint", "time",
                           "timestamp", "varchar"}))
        return nameAfter::alias;
      // BETWEEN is also a column name ("SELECT between r" aliases it).
      return nameAfter::unsure;
    case sqlKeyword::unreserved:
      // Column names, interval units and type words; ESCAPE and ZONE also take an operand after
      // them ("x LIKE y ESCAPE e", "x AT TIME ZONE tz").
      if (isAnyWord(s, t, {"escape", "zone"})) return nameAfter::unsure;
      return nameAfter::alias;
  }
  return nameAfter::unsure;
}

// The name a plain string gives as an alias ('a''b' names a'b, 'a'⏎'b' names ab).
std::string stringName(std::string_view a) {
  std::string out;
  for (size_t i = 1; i + 1 < a.size(); i++) {
    if (a[i] == '\'' && a[i + 1] != '\'') {
      // The end of one part of a literal that goes on after a line break.
      size_t on = stringGoesOn(a, i + 1);
      if (on == std::string_view::npos) break;
      i = on;
      continue;
    }
    out += a[i];
    if (a[i] == '\'') i++;
  }
  return out;
}

base::Status unreadable(std::string_view item, std::string_view why) {
  return base::Errorf("cannot read the select item {}: {}", base::Quote(item), why);
}

// Whether the tokens hold AS at the item's top level.
bool topLevelAs(std::string_view s, const std::vector<sqlToken>& toks) {
  for (const auto& t : toks)
    if (t.depth == 0 && isWord(s, t, "as")) return true;
  return false;
}

}  // namespace

base::Result<aliasSplit> splitAlias(std::string_view item) {
  item = trimSpace(item);
  const std::vector<sqlToken> toks = lexSQL(item);
  if (toks.empty()) return unreadable(item, "it is empty");
  std::vector<sqlToken> top;
  for (size_t i = 0; i < toks.size(); i++) {
    const sqlToken& t = toks[i];
    if (t.depth < 0) return unreadable(item, "its brackets do not balance");
    if (t.kind == sqlTokKind::other || t.kind == sqlTokKind::semicolon)
      return unreadable(item, "it holds a character DuckDB does not read there");
    if (t.glued) return unreadable(item, "a name or dot is glued to a number — put a blank or AS between them");
    if (t.kind == sqlTokKind::param) return base::Error("parameters do not scatter — write the values into the query");
    // A star where an operand stands ("*", "t.*", "n - *", "(*)") expands to columns the planner
    // cannot name; a star as a function's argument ("count(*)") is that function's own.
    if (t.kind == sqlTokKind::op && item.substr(t.at, t.len) == "*") {
      bool call = i >= 2 && toks[i - 1].kind == sqlTokKind::open && item[toks[i - 1].at] == '(' &&
                  (toks[i - 2].kind == sqlTokKind::word || toks[i - 2].kind == sqlTokKind::quotedName);
      if (!call && (i == 0 || readNameAfter(item, toks, i - 1) != nameAfter::alias))
        return base::Error("* beside other select items does not scatter — name the columns");
    }
    // COLUMNS(…) makes one column of each it names, inside an expression too ("abs(COLUMNS(*))");
    // unpacked (*COLUMNS(…)) it gives a function its arguments.
    if (isWord(item, t, "columns") && i + 1 < toks.size() && toks[i + 1].kind == sqlTokKind::open &&
        !(i > 0 && toks[i - 1].kind == sqlTokKind::op && item.substr(toks[i - 1].at, toks[i - 1].len) == "*"))
      return base::Error("COLUMNS(…) does not scatter — name the columns");
    if (t.depth != 0) continue;
    top.push_back(t);
  }
  if (toks.back().depth != 0 || toks.back().kind == sqlTokKind::open)
    return unreadable(item, "its brackets do not balance");
  auto text = [&](const sqlToken& t) { return item.substr(t.at, t.len); };
  auto plainName = [&](const sqlToken& t) {
    return t.kind == sqlTokKind::quotedName ||
           (t.kind == sqlTokKind::word && keywordClass(text(t)) == sqlKeyword::notKeyword);
  };
  auto nameOf = [&](const sqlToken& t) -> base::Result<std::string> {
    std::string_view a = text(t);
    if (t.kind == sqlTokKind::word) return std::string(a);
    if (a.size() < 3 || a.back() != a.front()) return unreadable(item, "its alias is empty or not closed");
    if (t.kind == sqlTokKind::quotedName) return aliasName(a);
    return stringName(a);
  };
  auto exprUpTo = [&](const sqlToken& end) -> base::Result<std::string> {
    std::string e(trimSpace(item.substr(0, end.at)));
    if (e.empty()) return unreadable(item, "it has an alias but no expression");
    return e;
  };

  // A prefix alias: "name: expression".
  bool colon = false;
  for (size_t i = 0; i < top.size(); i++) colon = colon || top[i].kind == sqlTokKind::colon;
  if (colon) {
    if (top.size() < 3 || top[1].kind != sqlTokKind::colon ||
        !(plainName(top[0]) || (top[0].kind == sqlTokKind::word && keywordClass(text(top[0])) == sqlKeyword::unreserved)))
      return unreadable(item, "a \":\" outside a prefix alias (name: expression)");
    for (size_t i = 2; i < top.size(); i++)
      if (top[i].kind == sqlTokKind::colon) return unreadable(item, "two prefix aliases");
    std::string_view rest = item.substr(top[2].at);
    auto inner = splitAlias(rest);
    if (!inner.ok()) return inner.status();
    if (!inner->alias.empty()) return unreadable(item, "two aliases");
    auto name = nameOf(top[0]);
    if (!name.ok()) return name.status();
    return aliasSplit{std::string(trimSpace(rest)), *name};
  }

  const sqlToken& last = top.back();
  if (top.size() >= 2 && isWord(item, top[top.size() - 2], "as")) {
    const sqlToken& as = top[top.size() - 2];
    bool label = last.kind == sqlTokKind::word || last.kind == sqlTokKind::quotedName ||
                 (last.kind == sqlTokKind::string && text(last).front() == '\'');
    if (!label) return unreadable(item, "what follows AS is not a name");
    auto e = exprUpTo(as);
    if (!e.ok()) return e.status();
    if (topLevelAs(*e, lexSQL(*e))) return unreadable(item, "AS twice");
    auto name = nameOf(last);
    if (!name.ok()) return name.status();
    return aliasSplit{*e, *name};
  }
  if (top.size() >= 2 && plainName(last)) {
    switch (readNameAfter(item, top, top.size() - 2)) {
      case nameAfter::alias: {
        auto e = exprUpTo(last);
        if (!e.ok()) return e.status();
        if (topLevelAs(*e, lexSQL(*e))) return unreadable(item, "an alias after AS and another");
        auto name = nameOf(last);
        if (!name.ok()) return name.status();
        return aliasSplit{*e, *name};
      }
      case nameAfter::operand:
        break;
      case nameAfter::unsure:
        return unreadable(item, fmt::format("{} may be an alias or part of the expression — write AS before an alias",
                                            base::Quote(text(last))));
    }
  }
  if (topLevelAs(item, toks)) return unreadable(item, "what follows AS is not a name");
  return aliasSplit{std::string(item), ""};
}

base::Status checkWherePushable(std::string_view where, std::string_view scatterView) {
  if (trimSpace(where).empty()) return {};
  if (!RE2::PartialMatch(where, subSelectRe())) return {};
  // The view as a whole word, case-insensitive, taken literally, inside one subquery (nested ones
  // are looked at on their own too): a subquery over another table may sit beside a condition
  // that names the scatter table.
  RE2 viewRe("(?i)(?:^|[^\\w])" + RE2::QuoteMeta(re2::StringPiece(scatterView.data(), scatterView.size())) +
             "(?:$|[^\\w])");
  if (!viewRe.ok()) return {};
  bool refused = false;
  walkUnquoted(where, [&](size_t i, int64_t) -> size_t {
    if (where[i] != '(' || !startsSelect(where.substr(i + 1))) return 1;
    const size_t close = matchParen(where, i);
    const std::string_view sub = where.substr(i, close == std::string_view::npos ? std::string_view::npos : close - i + 1);
    if ((RE2::PartialMatch(sub, aggInPredicateRe()) || RE2::PartialMatch(sub, wideningRe())) &&
        RE2::PartialMatch(sub, viewRe)) {
      refused = true;
      return 0;
    }
    return 1;
  });
  if (!refused) return {};
  return base::Error(subqueryRefusal(scatterView));
}

base::Result<Plan> PlanQuery(std::string_view query, const std::vector<TableInfo>& tables) {
  // Names are told apart and carried into the partial and the merge as the text spells them,
  // which holds only for well-formed text: bytes that are not UTF-8 are not planned.
  if (base::ValidUtf8(query) != query) return base::Error("the query is not valid UTF-8 text");
  return planQuery(query, tables, 0);
}

base::Result<Plan> PlanWhole(std::string_view query, const std::vector<TableInfo>& tables) {
  std::string_view q = trimSpace(query);
  while (!q.empty() && q.back() == ';') q = trimSpace(q.substr(0, q.size() - 1));
  if (base::ValidUtf8(q) != q) return base::Error("the query is not valid UTF-8 text");
  QueryShape shape = ReadShape(std::string(q), aggregateName);
  if (!shape.parsed) return base::Errorf("DuckDB cannot read the query: {}", shape.error);
  std::vector<std::string> names = shape.fromTables;
  names.insert(names.end(), shape.subqueryTables.begin(), shape.subqueryTables.end());
  if (names.empty()) return base::Error("the query reads no library table");
  Plan p;
  const TableInfo* scatter = nullptr;
  std::vector<const TableInfo*> read;
  for (const auto& n : names) {
    const TableInfo* hit = nullptr;
    for (const auto& t : tables)
      if (norm(t.View) == norm(n)) hit = &t;
    if (hit == nullptr) return base::Errorf("unknown table {}", base::Quote(n));
    if (std::find(read.begin(), read.end(), hit) != read.end()) continue;
    read.push_back(hit);
    if (scatter == nullptr || hit->Bytes > scatter->Bytes) scatter = hit;
  }
  p.ScatterView = scatter->View;
  p.ScatterNames = {scatter->View};
  for (const TableInfo* t : read)
    if (t != scatter) p.BroadcastViews.push_back(t->View);
  p.Partial = std::string(q);
  p.Mode = "whole";
  return p;
}

namespace {

bool sameNumber(std::string_view text, double v) {
  double d = 0;
  std::string t(text);
  char* end = nullptr;
  d = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size() && !t.empty() && d == v;
}

// Whether DuckDB's tree holds the condition the text reading found: the same column, operator
// and constants, each one plain constant.
bool treeHolds(const Conjunct& c, const std::vector<ShapeConjunct>& facts) {
  for (const auto& f : facts) {
    if (norm(f.col) != norm(c.Col) || norm(f.qual) != norm(c.Qual) || f.op != c.Op) continue;
    bool same = true;
    if (c.Op == "in") {
      const size_t n = c.StrVals.empty() ? c.Vals.size() : c.StrVals.size();
      same = f.lits.size() == n;
      for (size_t i = 0; same && i < n; i++)
        same = c.StrVals.empty() ? !f.lits[i].str && !f.lits[i].time && sameNumber(f.lits[i].text, c.Vals[i])
                                 : f.lits[i].str && f.lits[i].text == c.StrVals[i];
    } else if (f.lits.size() != 1) {
      same = false;
    } else if (c.IsTime) {
      auto [secs, ok] = parseTimeLiteral(f.lits[0].text);
      same = (f.lits[0].str || f.lits[0].time) && ok && secs == c.Val;
    } else if (c.IsStr) {
      same = f.lits[0].str && f.lits[0].text == c.Str;
    } else {
      same = !f.lits[0].str && !f.lits[0].time && sameNumber(f.lits[0].text, c.Val);
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

std::vector<Conjunct> PruneConjuncts(const Plan& p) {
  std::vector<Conjunct> out;
  for (auto& c : ParseConjuncts(p.Where)) {
    bool ok = c.Qual.empty();
    for (const auto& n : p.ScatterNames) ok = ok || norm(c.Qual) == norm(n);
    if (ok && treeHolds(c, p.WhereFacts)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vexil::lake
