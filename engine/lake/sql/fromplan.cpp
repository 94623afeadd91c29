/*
 * Reads a FROM text and plans which of its tables is scattered over the executors and which are
 * broadcast. parseOcc does the reading: it cuts the text at top-level joins and unwraps a leading
 * subquery by calling itself on the inner FROM. parseFrom reduces the result to distinct names.
 * planFrom matches each occurrence with a known table, picks the scatter table by size and
 * replaces some names in the text by their quoted view names. Input outside the accepted forms
 * ends in an error result.
 */
#include "lake/sql/fromplan.h"

#include <re2/re2.h>

#include <cctype>

#include "base/format.h"
#include "lake/sql/aggsplit.h"
#include "lake/sql/clauses.h"
#include "lake/tables/views.h"
#include "lake/sqlgate.h"

namespace vexil::lake {
namespace {

const RE2& joinRe() {
  static const RE2 re(
      R"re((?i)^((?:inner|left(?:\s+outer)?|right(?:\s+outer)?|full(?:\s+outer)?|cross)\s+join|join)\b)re");
  return re;
}
const RE2& rightFullCross() {
  static const RE2 re(R"re((?i)^(right|full|cross))re");
  return re;
}
const RE2& leftRe() {
  static const RE2 re(R"re((?i)^left)re");
  return re;
}
const RE2& baseRefRe() {
  static const RE2 re(
      R"re((?i)^((?:"[^"]+"|[\w$]+)(?:\s*\.\s*(?:"[^"]+"|[\w$]+)){0,2})(?:\s+(?:as\s+)?("[^"]+"|[\w$]+))?$)re");
  return re;
}
// ON is mandatory, so "u using (id)" does not match and parseOcc reports a join it cannot parse.
// The condition may span lines, as (?s) lets the dot match a line break.
const RE2& joinRefRe() {
  static const RE2 re(
      R"re((?is)^((?:"[^"]+"|[\w$]+)(?:\s*\.\s*(?:"[^"]+"|[\w$]+)){0,2})(?:\s+(?:as\s+)?("[^"]+"|[\w$]+))??\s+on\s.+$)re");
  return re;
}
const RE2& derivedRe() {
  static const RE2 re(R"re((?is)^\(\s*(select\b.*?)\s*\)\s*(?:as\s+)?(?:"[^"]+"|[\w$]+)?$)re");
  return re;
}
const RE2& innerNonRowwise() {
  static const RE2 re(R"re((?i)\bdistinct\b|\bover\s*\(|\bover\s+[\w"])re");
  return re;
}
const RE2& setOpRe() {
  static const RE2 re(R"re((?i)\b(union|intersect|except)\b)re");
  return re;
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string collapseUpper(std::string_view s) {
  std::string out;
  bool sp = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      sp = true;
      continue;
    }
    if (sp && !out.empty()) out += ' ';
    sp = false;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string quoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string noQuotes(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '"') out += c;
  return out;
}

// One table reference as it occurs, duplicates kept.
struct refOcc {
  std::string ref;    // last name
  std::string raw;    // as written
  std::string alias;  // double quotes removed, empty when none
  bool nullable = false;  // the joined table of a LEFT JOIN
};

struct parsed {
  std::vector<refOcc> occ;
  bool derived = false;
};

base::Result<parsed> parseOcc(std::string_view from, int depth) {
  // Each nested subquery adds one level, so this bounds the recursion on deeply nested text.
  if (depth > 64) return base::Errorf("cannot parse FROM {} (only a table, or a row-wise subquery over one, scatters)",
                                      base::Quote(base::Short(trimSpace(from), 40)));
  struct mark {
    size_t at, len;
    bool left;
  };
  std::vector<mark> marks;
  std::string refused;
  walkTop(from, [&](size_t i) -> size_t {
    if (i > 0 && !isWS(from[i - 1])) return 1;
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(from[i])));
    // Only these letters can begin a join keyword, which spares running the pattern at most other
    // positions.
    if (lc != 'i' && lc != 'l' && lc != 'r' && lc != 'f' && lc != 'c' && lc != 'j') return 1;
    re2::StringPiece rest(from.data() + i, from.size() - i);
    std::string kind;
    if (!RE2::Consume(&rest, joinRe(), &kind)) return 1;
    if (RE2::PartialMatch(kind, rightFullCross())) {
      refused = collapseUpper(kind);
      return 0;
    }
    size_t len = from.size() - i - rest.size();
    marks.push_back({i, len, RE2::PartialMatch(kind, leftRe())});
    // The whole phrase is skipped, or the "join" inside "left join" would be marked a second time.
    // For "t LEFT JOIN u ON t.a = u.a" the mark is at 2 with length 9.
    return len;
  });
  if (!refused.empty())
    return base::Errorf("{} does not scatter — only INNER/LEFT joins onto the scatter table", refused);
  parsed out;
  size_t firstEnd = marks.empty() ? from.size() : marks[0].at;
  std::string_view first = trimSpace(from.substr(0, firstEnd));
  std::string g1, g2;
  if (RE2::FullMatch(first, baseRefRe(), &g1, &g2)) {
    out.occ.push_back({lastIdent(g1), g1, noQuotes(g2), false});
  } else if (auto [inner, ok] = unwrapDerived(first); ok) {
    auto sub = parseOcc(inner, depth + 1);
    if (!sub.ok()) return sub.status();
    out.occ = std::move(sub->occ);
    out.derived = true;
  } else {
    return base::Errorf("cannot parse FROM {} (only a table, or a row-wise subquery over one, scatters)",
                        base::Quote(base::Short(first, 40)));
  }
  // Each segment runs from the end of its join keyword to the next mark, so it holds the table, an
  // optional alias and the ON condition. The appended occurrences keep text order.
  for (size_t k = 0; k < marks.size(); k++) {
    size_t from_ = marks[k].at + marks[k].len;
    size_t to = k + 1 < marks.size() ? marks[k + 1].at : from.size();
    std::string_view seg = trimSpace(from.substr(from_, to - from_));
    std::string r, a;
    if (!RE2::FullMatch(seg, joinRefRe(), &r, &a))
      return base::Errorf("cannot parse join {}…", base::Quote(base::Short(seg, 40)));
    out.occ.push_back({lastIdent(r), r, noQuotes(a), marks[k].left});
  }
  return out;
}

// Where the name first stands in the text as whole tokens (never inside another name, quoted or
// bare: "m" is not found in n"m" or in nm), or npos.
size_t findName(std::string_view text, std::string_view name) {
  const std::vector<sqlToken> toks = lexSQL(text);
  for (size_t i = 0; i < toks.size(); i++) {
    // A dotted name spans several tokens, so after a match at a token's start the inner loop looks
    // for a token that ends exactly where the name does. The comparison is case-sensitive.
    if (text.substr(toks[i].at, name.size()) != name) continue;
    for (size_t j = i; j < toks.size() && toks[j].at < toks[i].at + name.size(); j++)
      if (toks[j].at + toks[j].len == toks[i].at + name.size()) return toks[i].at;
  }
  return std::string_view::npos;
}

}  // namespace

// Gives the inner FROM text when the subquery only filters or projects rows: "(select a from t
// where a > 1) s" yields "t". The inner WHERE and the outer alias are not returned. A segment that
// does not qualify gives false.
std::pair<std::string, bool> unwrapDerived(std::string_view segment) {
  std::string inner;
  if (!RE2::FullMatch(segment, derivedRe(), &inner)) return {"", false};
  if (RE2::PartialMatch(inner, setOpRe())) return {"", false};
  std::vector<clausePos> cl = findClauses(inner);
  std::string_view selectList = cl.empty() ? std::string_view(inner) : std::string_view(inner).substr(0, cl[0].at);
  // A select list that aggregates is not row by row either: each executor would aggregate its own
  // shard only.
  if (RE2::PartialMatch(selectList, innerNonRowwise()) || callsAnyAggregate(selectList)) return {"", false};
  // Any clause beyond FROM and WHERE is refused: a LIMIT 10, say, would keep ten rows for each
  // shard rather than ten in all.
  for (const auto& c : cl)
    if (c.kw != "from" && c.kw != "where") return {"", false};
  ClauseText f = clauseText(inner, cl, "from");
  if (!f.found || f.text.empty()) return {"", false};
  return {f.text, true};
}

// Keeps the first occurrence of each name, compared exactly, so names differing in case both stay.
// refs and raws grow together, and the same index in both means the same table.
base::Result<fromRefs> parseFrom(std::string_view from) {
  auto p = parseOcc(from, 0);
  if (!p.ok()) return p.status();
  fromRefs out;
  for (const auto& o : p->occ) {
    bool dup = false;
    for (const auto& r : out.refs) dup = dup || r == o.ref;
    if (dup) continue;
    out.refs.push_back(o.ref);
    out.raws.push_back(o.raw);
  }
  return out;
}

bool needsFlattening(std::string_view raw, std::string_view view) {
  if (norm(raw) == norm(view)) return false;
  std::string s = noQuotes(raw);
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    size_t dot = s.find('.', at);
    parts.push_back(s.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // The last part is the table itself and is skipped; any other part must be main or vexil. So
  // "main.orders" needs no flattening while "db.orders" does.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    std::string q = norm(parts[i]);
    if (q != "main" && q != "vexil") return true;
  }
  return false;
}

base::Result<fromPlan> planFrom(std::string_view from, const std::vector<TableInfo>& tables) {
  auto p = parseOcc(from, 0);
  if (!p.ok()) return p.status();
  struct found {
    const TableInfo* t;
    bool byAlias;
  };
  std::vector<found> res;
  for (const auto& o : p->occ) {
    const TableInfo* hit = nullptr;
    bool byAlias = false;
    std::string want = norm(o.ref);
    for (const auto& t : tables)
      if (!hit && norm(t.View) == want) hit = &t;
    if (!hit) {
      for (const auto& t : tables) {
        if (hit) break;
        // A table named "sales.collection" with the view "sales_collection" may also be written as
        // just "sales". This is tried only after no view name matched, so a real view called
        // "sales" wins.
        const std::string suffix = ".collection", vsuf = "_collection";
        if (t.Name.size() < suffix.size() || t.Name.compare(t.Name.size() - suffix.size(), suffix.size(), suffix) != 0)
          continue;
        std::string v = t.View;
        if (v.size() >= vsuf.size() && v.compare(v.size() - vsuf.size(), vsuf.size(), vsuf) == 0)
          v.resize(v.size() - vsuf.size());
        if (norm(v) == want) {
          hit = &t;
          byAlias = true;
        }
      }
    }
    if (!hit) {
      std::string known;
      for (const auto& t : tables) known += (known.empty() ? "" : ", ") + t.View;
      return base::Errorf("unknown table {} (known: {})", base::Quote(o.ref), known);
    }
    // An unknown table has already returned, so res[i] belongs to p->occ[i]; eligible and the loop
    // below rely on that.
    res.push_back({hit, byAlias});
  }
  // The scatter table: the largest that no LEFT JOIN makes null-supplying (its rows would come
  // back NULL-extended from every executor lacking the match); the first met among equals.
  auto eligible = [&](const TableInfo* t) {
    for (size_t i = 0; i < res.size(); i++)
      if (res[i].t == t && p->occ[i].nullable) return false;
    return true;
  };
  const TableInfo* scatter = nullptr;
  // The second pass runs only if the first finds nothing, which needs the leading table to appear
  // again as the joined side of a LEFT JOIN. parseOcc gives at least one occurrence or an error,
  // so scatter is set afterwards.
  for (int pass = 0; pass < 2 && !scatter; pass++)
    for (const auto& f : res)
      if ((pass == 1 || eligible(f.t)) && (!scatter || f.t->Bytes > scatter->Bytes)) scatter = f.t;
  int reached = 0;
  // Compares table pointers and not names, so one table reached by its view name and by its short
  // name still counts twice.
  for (const auto& f : res) reached += f.t == scatter;
  if (reached > 1) return base::Errorf("{} is joined with itself — a self-join does not scatter", scatter->View);

  fromPlan fp;
  fp.From = std::string(from);
  fp.ScatterView = scatter->View;
  fp.Derived = p->derived;
  fp.ScatterNames.push_back(scatter->View);
  fp.ScatterRefs.push_back(scatter->View);
  // Broadcast and flattening follow the first appearance of each reference name.
  std::vector<std::string> seen;
  for (size_t i = 0; i < res.size(); i++) {
    const refOcc& o = p->occ[i];
    if (res[i].t == scatter) {
      fp.ScatterNames.push_back(o.ref);
      fp.ScatterRefs.push_back(o.ref);
      if (!o.alias.empty()) fp.ScatterNames.push_back(o.alias);
    }
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == o.ref;
    if (dup) continue;
    seen.push_back(o.ref);
    if (res[i].t != scatter) fp.BroadcastViews.push_back(res[i].t->View);
    // The search runs on fp.From as already rewritten, because an earlier replacement may have
    // shifted the offsets. With the view orders, "db.orders o" becomes "orders" in double quotes
    // followed by o, so the alias survives.
    if (res[i].byAlias || needsFlattening(o.raw, res[i].t->View)) {
      if (size_t at = findName(fp.From, o.raw); at != std::string::npos)
        fp.From.replace(at, o.raw.size(), quoteIdent(res[i].t->View));
    }
  }
  return fp;
}

}  // namespace vexil::lake
