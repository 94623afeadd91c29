/*
 * Rewrites SQL text so that decide() calls become self-contained DuckDB expressions. ExpandSQL
 * walks the text with nextCall, gives callArgs the position after the opening parenthesis, turns
 * the argument texts into an expression through decideExpr, and resumes after the closing
 * parenthesis. decideExpr resolves the name to a trained head and picks where the vector comes
 * from; headSQL then writes the weights out as literals. Finished expressions sit in a shared
 * cache under one mutex, the replaceable embedder lookup under another. The first error ends the
 * expansion, so no half-expanded text is returned.
 */
#include "decisions/sql.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <list>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"

namespace vexil::decisions {

namespace {

const RE2& decideCallRe() {
  // Built on first use and never freed, so it stays usable while other statics are being
  // destroyed.
  static const RE2* re = new RE2(R"((?i)\bdecide\s*\()");
  return *re;
}

std::mutex g_emb_mu;
SQLEmbedderFunc g_sql_embedder;

Embedder sqlEmbedder(const Spec& s) {
  SQLEmbedderFunc f;
  {
    // The lock covers only the copy. The function itself runs unlocked, so it may be slow or call
    // SetSQLEmbedder without a deadlock.
    std::lock_guard<std::mutex> lk(g_emb_mu);
    f = g_sql_embedder;
  }
  return f ? f(s) : EmbedderFor(s);
}

// The expression cache, the most recently used kept.
std::mutex exprMu;
// Keys with the most recently used at the front. Each map entry holds the expression and an
// iterator to its own key here, so the two containers must change together under exprMu.
std::list<std::string> exprOrder;
std::map<std::string, std::pair<std::string, std::list<std::string>::iterator>> exprCache;

std::optional<std::string> cachedExpr(const std::string& key) {
  std::lock_guard<std::mutex> lk(exprMu);
  auto it = exprCache.find(key);
  if (it == exprCache.end()) return std::nullopt;
  // Splicing moves the node without copying it, so the iterator held in the map stays valid.
  exprOrder.splice(exprOrder.begin(), exprOrder, it->second.second);
  return it->second.first;
}

void cacheExpr(const std::string& key, const std::string& expr) {
  std::lock_guard<std::mutex> lk(exprMu);
  auto it = exprCache.find(key);
  // Two threads can miss on the same key and both build it. The second one reuses the node; a
  // second node would put the key in the list twice, and evicting one would drop the live entry.
  if (it != exprCache.end()) {
    exprOrder.splice(exprOrder.begin(), exprOrder, it->second.second);
    it->second.first = expr;
    return;
  }
  exprOrder.push_front(key);
  exprCache[key] = {expr, exprOrder.begin()};
  while (exprCache.size() > kExprCacheSize) {
    // The map entry goes first because back() is a reference into the node that pop_back destroys.
    exprCache.erase(exprOrder.back());
    exprOrder.pop_back();
  }
}

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Skips quoted text or a comment starting at i; returns the position after it, or i when none
// starts there.
size_t skipQuotedOrComment(std::string_view q, size_t i) {
  const char c = q[i];
  if (c == '\'' || c == '"') {
    size_t j = i + 1;
    while (j < q.size()) {
      if (q[j] == c) {
        // A doubled quote is an escaped one, so the text goes on: 'it''s' is skipped as a single
        // literal.
        if (j + 1 < q.size() && q[j + 1] == c) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return q.size();
  }
  if (c == '-' && i + 1 < q.size() && q[i + 1] == '-') {
    const size_t nl = q.find('\n', i);
    // The newline is left to the caller, unlike the closing mark of a block comment.
    return nl == std::string_view::npos ? q.size() : nl;
  }
  if (c == '/' && i + 1 < q.size() && q[i + 1] == '*') {
    const size_t end = q.find("*/", i + 2);
    return end == std::string_view::npos ? q.size() : end + 2;
  }
  return i;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string sqlQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace

void SetSQLEmbedder(SQLEmbedderFunc f) {
  std::lock_guard<std::mutex> lk(g_emb_mu);
  g_sql_embedder = std::move(f);
}

void ResetExprCacheForTest() {
  std::lock_guard<std::mutex> lk(exprMu);
  // The map's iterators point into the list, so both are emptied under one lock.
  exprCache.clear();
  exprOrder.clear();
}

std::string sqlNumber(double d) {
  // The longest output is 24 characters, as in -2.2250738585072014e-308, so the conversion cannot
  // run out of room.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

// The scan knows nothing of the text before from, which must therefore lie outside quotes and
// comments.
std::optional<std::pair<size_t, size_t>> nextCall(std::string_view q, size_t from) {
  const re2::StringPiece all(q.data(), q.size());
  size_t i = from;
  while (i < q.size()) {
    const size_t skipped = skipQuotedOrComment(q, i);
    if (skipped != i) {
      i = skipped;
      continue;
    }
    // A dot counts as a word character here, so t.decide( is left alone although a word boundary
    // precedes it.
    if ((q[i] == 'd' || q[i] == 'D') && (i == 0 || !wordChar(q[i - 1]))) {
      re2::StringPiece m;
      if (decideCallRe().Match(all, i, q.size(), RE2::ANCHOR_START, &m, 1)) {
        // The match takes in blanks and the parenthesis: "SELECT DECIDE ('a')" gives 7 and 15.
        return std::make_pair(i, i + m.size());
      }
    }
    ++i;
  }
  return std::nullopt;
}

// Expects i just after the opening parenthesis. Quoted text is copied whole, so commas and
// brackets in it do not count. An empty list yields one empty argument.
base::Result<CallArgs> callArgs(std::string_view q, size_t i) {
  CallArgs out;
  int depth = 0;
  // The argument's text with each comment replaced by a blank, so an argument placed inside the
  // expansion cannot comment out what follows it.
  std::string cur;
  while (i < q.size()) {
    const size_t skipped = skipQuotedOrComment(q, i);
    if (skipped != i) {
      const bool quoted = q[i] == '\'' || q[i] == '"';
      if (quoted) {
        cur.append(q.substr(i, skipped - i));
      } else {
        cur.push_back(' ');
      }
      i = skipped;
      continue;
    }
    const char c = q[i];
    if (c == '(' || c == '[' || c == '{') {
      // Brackets of all three kinds share one counter, which keeps [1, (2), 3] a single argument.
      ++depth;
    } else if (c == ')' && depth == 0) {
      out.args.push_back(trim(cur));
      out.end = i + 1;
      return out;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.args.push_back(trim(cur));
      cur.clear();
      ++i;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  return base::Error("decide(: no closing parenthesis");
}

base::Result<std::string> headSQL(const decide::Head& h, const Spec& s, const std::string& v) {
  auto num = [](double d) -> base::Result<std::string> {
    // Infinity and NaN would be printed as words, which are not SQL number literals.
    if (!std::isfinite(d)) return base::Error("decide(): the head holds a number that is not finite");
    return sqlNumber(d);
  };
  std::vector<std::string> terms;
  for (size_t c = 0; c < h.Labels.size(); ++c) {
    std::string row = "[";
    for (size_t d = 0; d < h.W[c].size(); ++d) {
      auto n = num(h.W[c][d]);
      if (!n.ok()) return n.status();
      if (d > 0) row += ",";
      row += *n;
    }
    row += "]::DOUBLE[]";
    auto b = num(h.B[c]);
    auto t = num(h.T);
    if (!b.ok()) return b.status();
    if (!t.ok()) return t.status();
    // Missing elements count as 0 in the product; such rows are NULL anyway (the guard below), but
    // a NULL element would otherwise fail the whole query.
    terms.push_back(fmt::format("(list_dot_product({}, list_transform({}, __x -> coalesce(__x, 0))) + {}) / {}", row,
                                v, *b, *t));
  }
  std::string labels;
  for (size_t c = 0; c < h.Labels.size(); ++c) {
    if (c > 0) labels += ",";
    labels += sqlQuote(h.Labels[c]);
  }
  // List positions count from 1, as list indexing does in DuckDB, and a tie goes to the earlier
  // label.
  std::string answer = fmt::format("([{}])[list_position(z, list_max(z))]", labels);
  if (s.Type == "noul") answer = "(" + answer + " = 'true')";
  std::string joined;
  for (size_t i = 0; i < terms.size(); ++i) joined += (i ? ", " : "") + terms[i];
  auto thr = num(s.Abstain());
  if (!thr.ok()) return thr.status();
  // The one-element lists bind the scores to z and the probability to __p, so neither is spelled
  // out twice. Subtracting the largest score keeps exp from overflowing and makes the winner's
  // term 1, so 1 / sum is its probability: scores 2 and 0 give 1 / (1 + 0.135), about 0.88. With
  // no ELSE, a vector of the wrong length or with NULLs gives NULL. v stands outside the lambda
  // bodies, so a column named z in it is not captured.
  return fmt::format(
      "(CASE WHEN len({0}) = {1} AND list_count({0}) = {1} THEN list_transform([list_value({2})], z -> "
      "list_transform([1.0 / list_sum(list_transform(z, __x -> exp(__x - list_max(z))))], __p -> {{'value': {3}, "
      "'p': __p, 'abstained': __p < {4}}})[1])[1] END)",
      v, h.Dims, joined, answer, *thr);
}

base::Result<std::string> decideExpr(repo::Repo& r, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return base::Error("decide() takes a decision name and, optionally, a vector");
  const std::string& lit = args[0];
  // The length test matters: a lone quote would be both front and back.
  if (lit.size() < 2 || lit.front() != '\'' || lit.back() != '\'') {
    return base::Errorf("decide(): the decision's name is a string literal, got {}", lit);
  }
  std::string name;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    name.push_back(lit[i]);
    // Keeps one quote of a doubled pair, so 'it''s' names it's. The bound stops the closing quote
    // from being taken as half of a pair.
    if (lit[i] == '\'' && i + 2 < lit.size() && lit[i + 1] == '\'') ++i;
  }
  auto s = Get(r, name);
  if (!s.ok()) return s.status();
  auto h = LoadHead(r, *s);
  if (!h.ok()) return h.status();
  std::string v;
  if (args.size() == 2) {
    // The parentheses make the cast apply to the whole argument, not just its last operand.
    v = "(" + args[1] + ")::DOUBLE[]";
  } else {
    const Embedder e = sqlEmbedder(*s);
    if (e.Field.empty()) {
      return base::Errorf("decide('{}'): its embedder stores no vectors with rows; pass the vector: decide('{}', <vector>)",
                          name, name);
    }
    // Vectors of two models can have the same length, which the length guard in the expression
    // would not notice.
    if (h->head->Embedder != e.Model) {
      return base::Errorf("decide('{}'): the head reads {} vectors, the definition names {} — retrain it", name,
                          h->head->Embedder, e.Model);
    }
    // The stored text form holds 32-bit floats: read each element as the float it stands for, as
    // deciding a row does, not as the nearest double of its digits.
    v = fmt::format("TRY_CAST(TRY_CAST(json_extract(doc, '$.{}') AS DOUBLE[]) AS FLOAT[])::DOUBLE[]", e.Field);
  }
  // The zero bytes keep the parts from running together. The threshold belongs in the key because
  // it is written into the expression as a literal.
  const std::string key = h->hash + std::string(1, '\0') + v + std::string(1, '\0') + base::FormatFloatGeneral(s->Abstain());
  if (auto hit = cachedExpr(key)) return *hit;
  auto expr = headSQL(*h->head, *s, v);
  if (!expr.ok()) return expr.status();
  cacheExpr(key, *expr);
  return *expr;
}

base::Result<std::string> ExpandSQL(repo::Repo& r, const std::string& q) {
  // A cheap test that may also match inside quotes or comments; the loop then copies such text
  // through unchanged.
  if (!RE2::PartialMatch(q, decideCallRe())) return q;
  std::string out;
  size_t i = 0;
  for (;;) {
    auto call = nextCall(q, i);
    if (!call) {
      out.append(q, i, std::string::npos);
      return out;
    }
    out.append(q, i, call->first - i);
    auto args = callArgs(q, call->second);
    if (!args.ok()) return args.status();
    auto expr = decideExpr(r, args->args);
    if (!expr.ok()) return expr.status();
    out += *expr;
    // Scanning resumes in the original text, so a label that contains decide( is not expanded in
    // turn.
    i = args->end;
  }
}

}  // namespace vexil::decisions
