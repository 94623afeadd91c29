/*
 * Cuts SQL text into clauses, lists and simple conditions, and tests those conditions against a
 * Parquet member's minimum and maximum values. findClauses locates the keywords of a statement and
 * clauseText turns their offsets into clause bodies. A WHERE body goes to ParseConjuncts, which
 * splits it at top-level "and", tries up to three patterns on a piece and hands the resulting
 * conditions back for MemberCanMatchAll. Text that is not understood yields no condition, and a
 * condition without usable statistics keeps the member, so doubt costs pruning. Only compiled
 * patterns and constant tables persist between calls.
 */
#include "lake/sql/clauses.h"

#include <re2/re2.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vexil::lake {
namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// There is no word boundary here, so "color = 3" also counts as holding an "or", and
// ParseConjuncts then reads no condition from that text.
const RE2& orRe() {
  static const RE2 re("(?i)or");
  return re;
}
const RE2& conjunctRe() {
  static const RE2 re(R"re(^(?:([\w"]+)\.)?"?(\w+)"?\s*(<=|>=|=|<|>)\s*(-?\d+(?:\.\d+)?)$)re");
  return re;
}
const RE2& conjunctTimeRe() {
  static const RE2 re(R"re((?i)^(?:([\w"]+)\.)?"?(\w+)"?\s*(<=|>=|=|<|>)\s*(timestamp|date)?\s*'([^']*)'$)re");
  return re;
}
const RE2& conjunctInRe() {
  static const RE2 re(R"re((?is)^(?:([\w"]+)\.)?"?(\w+)"?\s+in\s*\((.*)\)$)re");
  return re;
}
const RE2& notInRe() {
  static const RE2 re(R"re((?i)\bnot\s+in\b)re");
  return re;
}

std::string stripQuotes(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '"') out += c;
  return out;
}

// Writes out only on success. The character check keeps strtod from accepting forms such as "inf",
// "nan" or "0x10".
bool parseFloat(std::string_view s, double& out) {
  s = trimSpace(s);
  if (s.empty()) return false;
  std::string t(s);
  // Only plain decimal forms (as strconv.ParseFloat reads them, hex and infinities aside).
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  // Overflow is refused, but underflow, which may also set ERANGE, leaves a usable tiny value or
  // zero.
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

// Days since 1970-01-01 of a civil date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts the year from March, so that a leap day falls at its end. For 2024-01-01 this gives y =
  // 2023, era = 5, yoe = 23, doy = 306 and doe = 8706, and 5 * 146097 + 8706 - 719468 = 19723
  // days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysIn(int64_t y, int64_t m) {
  static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return dm[m - 1];
}

// Reads exactly n digits at p.
bool digits(std::string_view s, size_t& p, size_t n, int64_t& v) {
  // On failure p stays where it was, but v may be unset or hold a partial number, so callers must
  // stop at the first false.
  if (p + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[p + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  p += n;
  return true;
}

// One layout: sep is ' ' or 'T' (0: date alone); frac: whether a fraction may follow.
bool readLayout(std::string_view s, char sep, bool frac, double& out) {
  size_t p = 0;
  int64_t y, mo, d, h = 0, mi = 0, se = 0;
  if (!digits(s, p, 4, y) || p >= s.size() || s[p++] != '-' || !digits(s, p, 2, mo) || p >= s.size() ||
      s[p++] != '-' || !digits(s, p, 2, d))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo)) return false;
  if (sep) {
    if (p >= s.size() || s[p++] != sep) return false;
    // Hours take one or two digits.
    if (p >= s.size() || !std::isdigit(static_cast<unsigned char>(s[p]))) return false;
    h = s[p++] - '0';
    if (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) h = h * 10 + (s[p++] - '0');
    if (p >= s.size() || s[p++] != ':' || !digits(s, p, 2, mi) || p >= s.size() || s[p++] != ':' ||
        !digits(s, p, 2, se))
      return false;
    if (h > 23 || mi > 59 || se > 59) return false;
    // The fraction must have one to nine digits and is then dropped, so 12:30:05.9 reads as
    // 12:30:05. That loss of under a second is far below the slack MemberCanMatchAll grants time
    // conjuncts.
    if (frac && p < s.size() && s[p] == '.') {
      size_t q = ++p;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) p++;
      if (p == q || p - q > 9) return false;
    }
  }
  if (p != s.size()) return false;
  out = static_cast<double>(daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se);
  return true;
}

// Splits a WHERE text at the word "and" at the top level.
std::vector<std::string> splitAnd(std::string_view s) {
  std::vector<std::string> out;
  size_t from = 0;
  walkTop(s, [&](size_t i) -> size_t {
    // White space is needed on both sides, so "and(" does not split. "x BETWEEN 1 AND 5" does
    // split, into "x BETWEEN 1" and "5", and neither half matches a pattern.
    if (i > 0 && i + 3 < s.size() && isWS(s[i - 1]) && isWS(s[i + 3]) && lower(s[i]) == 'a' &&
        lower(s[i + 1]) == 'n' && lower(s[i + 2]) == 'd') {
      out.emplace_back(trimSpace(s.substr(from, i - from)));
      from = i + 3;
      return 3;
    }
    return 1;
  });
  out.emplace_back(trimSpace(s.substr(from)));
  return out;
}

// True when no value in [mn, mx] can satisfy the condition, the compared value lying anywhere in
// [lo, hi]; for "in" only vals counts. A NaN makes these comparisons false and so keeps the
// member, as does an unknown operator.
bool ruledOut(double mn, double mx, double lo, double hi, const std::string& op, const std::vector<double>& vals) {
  if (op == "in") {
    for (double v : vals)
      if (!(v < mn || v > mx)) return false;
    return true;
  }
  if (op == "=") return hi < mn || lo > mx;
  if (op == "<" || op == "<=") return mn > hi;
  if (op == ">" || op == ">=") return mx < lo;
  return false;
}

double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<clausePos> findClauses(std::string_view text) {
  std::vector<clausePos> out;
  std::string low(text);
  for (char& c : low) c = lower(c);
  walkTop(text, [&](size_t i) -> size_t {
    for (const char* kwc : clauseKeywords) {
      std::string_view kw(kwc);
      if (low.compare(i, kw.size(), kw) != 0) continue;
      if (i > 0 && !(isWS(text[i - 1]) || text[i - 1] == ')')) continue;
      size_t e = i + kw.size();
      if (e < text.size() && !(isWS(text[e]) || text[e] == '(')) continue;
      out.push_back({std::string(kw), static_cast<int64_t>(i)});
      // Stepping over the whole keyword is allowed because no keyword contains a quote or
      // parenthesis that the walk would have to count.
      return kw.size();
    }
    return 1;
  });
  return out;
}

ClauseText clauseText(std::string_view stmt, const std::vector<clausePos>& cl, std::string_view kw) {
  for (size_t i = 0; i < cl.size(); i++) {
    if (cl[i].kw != kw) continue;
    size_t from = static_cast<size_t>(cl[i].at) + cl[i].kw.size();
    // In "SELECT a FROM t WHERE b = 1" the "from" at 9 gives from = 13 and the "where" at 16 gives
    // to = 16, which trims to "t".
    size_t to = i + 1 < cl.size() ? static_cast<size_t>(cl[i + 1].at) : stmt.size();
    if (from > stmt.size()) from = stmt.size();
    if (to < from) to = from;
    return {std::string(trimSpace(stmt.substr(from, to - from))), true};
  }
  return {};
}

std::vector<std::string> topSplit(std::string_view text, char sep) {
  std::vector<std::string> out;
  auto push = [&](std::string_view piece) {
    piece = trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  size_t from = 0;
  // walkTop does not pass these four bytes to its callback, so with one of them as separator the
  // text comes back as a single piece.
  if (sep != '\'' && sep != '"' && sep != '(' && sep != ')') {
    walkTop(text, [&](size_t i) -> size_t {
      if (text[i] == sep) {
        push(text.substr(from, i - from));
        from = i + 1;
      }
      return 1;
    });
  }
  push(text.substr(from));
  return out;
}

std::string norm(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    // \s of the pattern syntax: blank, tab, line feed, form feed, carriage return.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += lower(c);
  }
  // A trailing \v stays (as the pattern leaves it) but trimming removes it.
  return std::string(trimSpace(out));
}

std::string unquoted(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '"') s += c;
  return norm(s);
}

std::pair<std::string, int64_t> scanFilterClause(std::string_view text, int64_t start) {
  if (start < 0 || static_cast<size_t>(start) > text.size()) return {"", start};
  size_t p = static_cast<size_t>(start);
  while (p < text.size() && isWS(text[p])) p++;
  if (p + 6 > text.size()) return {"", start};
  for (size_t k = 0; k < 6; k++)
    if (lower(text[p + k]) != "filter"[k]) return {"", start};
  size_t word = p;
  p += 6;
  while (p < text.size() && isWS(text[p])) p++;
  if (p >= text.size() || text[p] != '(') return {"", start};
  const size_t close = matchParen(text, p);
  if (close == std::string_view::npos) return {"", start};
  return {std::string(text.substr(word, close + 1 - word)), static_cast<int64_t>(close + 1)};
}

std::pair<double, bool> parseTimeLiteral(std::string_view text) {
  std::string_view s = trimSpace(text);
  double v = 0;
  if (readLayout(s, ' ', true, v) || readLayout(s, 'T', true, v) || readLayout(s, ' ', false, v) ||
      readLayout(s, 'T', false, v) || readLayout(s, 0, false, v))
    return {v, true};
  return {0, false};
}

std::vector<Conjunct> ParseConjuncts(std::string_view where) {
  std::vector<Conjunct> out;
  // Under an "or" a matching row need not satisfy each single condition, so the whole text is
  // given up and not just one piece.
  if (trimSpace(where).empty() || RE2::PartialMatch(where, orRe()) || hasCommentOrDollarQuote(where)) return out;
  for (const std::string& piece : splitAnd(where)) {
    std::string qual, col, op, num, word, lit, list;
    if (RE2::FullMatch(piece, conjunctRe(), &qual, &col, &op, &num)) {
      Conjunct c;
      if (!parseFloat(num, c.Val)) continue;
      c.Col = col;
      c.Op = op;
      c.Qual = stripQuotes(qual);
      out.push_back(std::move(c));
      continue;
    }
    if (RE2::FullMatch(piece, conjunctTimeRe(), &qual, &col, &op, &word, &lit)) {
      Conjunct c;
      c.Col = col;
      c.Op = op;
      c.Qual = stripQuotes(qual);
      // The time reading goes first, so a bare '2024-01-01' becomes a time conjunct and is looked
      // up in the numeric statistics. DATE 'soon' is dropped rather than compared as text, because
      // word is set.
      if (auto [secs, ok] = parseTimeLiteral(lit); ok) {
        c.Val = secs;
        c.IsTime = true;
      } else if (word.empty() && !lit.empty()) {
        c.Str = lit;
        c.IsStr = true;
      } else {
        continue;
      }
      out.push_back(std::move(c));
      continue;
    }
    if (!RE2::PartialMatch(piece, notInRe()) && RE2::FullMatch(piece, conjunctInRe(), &qual, &col, &list)) {
      auto [c, ok] = parseInList(col, list);
      if (!ok) continue;
      c.Qual = stripQuotes(qual);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::pair<Conjunct, bool> parseInList(const std::string& col, std::string_view list) {
  std::vector<std::string> items = topSplit(list, ',');
  if (items.empty()) return {{}, false};
  Conjunct c;
  c.Col = col;
  c.Op = "in";
  for (const auto& raw : items) {
    std::string_view it = trimSpace(raw);
    if (it.size() >= 2 && it.front() == '\'' && it.back() == '\'') {
      std::string v;
      std::string_view in = it.substr(1, it.size() - 2);
      for (size_t i = 0; i < in.size(); i++) {
        v += in[i];
        if (in[i] != '\'') continue;
        // A quote inside one literal is doubled; a lone one ends it, and what follows ("'a' || 'b'",
        // a literal that goes on after a line break) makes the item more than one literal.
        if (i + 1 >= in.size() || in[i + 1] != '\'') return {{}, false};
        i++;
      }
      c.StrVals.push_back(std::move(v));
      continue;
    }
    double d;
    // One item that is not a plain literal refuses the whole list. Dropping only that item would
    // narrow the list and could rule out a member that holds a matching row.
    if (!parseFloat(it, d)) return {{}, false};
    c.Vals.push_back(d);
  }
  // MemberCanMatchAll reads only StrVals when it is not empty, so numbers standing beside strings
  // would go unchecked.
  if (!c.StrVals.empty() && !c.Vals.empty()) return {{}, false};
  return {c, true};
}

// One impossible conjunct rules the member out, since all of them must hold; an empty list gives
// true. Qual is not looked at, so the caller must pass only conditions on this member's own table.
bool MemberCanMatchAll(const MemberNumStats& num, const MemberStrStats& str, const std::vector<Conjunct>& cs) {
  for (const Conjunct& c : cs) {
    if (c.IsStr || !c.StrVals.empty()) {
      auto it = str.find(c.Col);
      if (it == str.end() || it->second.size() != 2) continue;
      const std::string& mn = it->second[0];
      const std::string& mx = it->second[1];
      bool out = false;
      if (c.Op == "in") {
        out = true;
        for (const auto& v : c.StrVals)
          if (!(v < mn || v > mx)) out = false;
      } else if (c.Op == "=") {
        out = c.Str < mn || c.Str > mx;
      } else if (c.Op == "<") {
        out = mn >= c.Str;
      } else if (c.Op == "<=") {
        out = mn > c.Str;
      } else if (c.Op == ">") {
        // Strict comparisons stay strict for strings, unlike for numbers: with a maximum of 'd', s
        // > 'd' rules the member out.
        out = mx <= c.Str;
      } else if (c.Op == ">=") {
        out = mx < c.Str;
      }
      if (out) return false;
      continue;
    }
    auto it = num.find(c.Col);
    if (it == num.end() || it->second.size() != 2) continue;
    double mn = it->second[0], mx = it->second[1];
    double slack = c.IsTime ? timeZoneSlackSecs : 0;
    double lo = c.Val - slack, hi = c.Val + slack;
    if (!ruledOut(mn, mx, lo, hi, c.Op, c.Vals)) continue;
    // The test is repeated with 32-bit rounding: with a maximum of 0.1, f >= 0.1000000001 fails on
    // doubles but holds once both round to the same float, so the member stays.
    std::vector<double> fv;
    for (double v : c.Vals) fv.push_back(f32(v));
    if (ruledOut(f32(mn), f32(mx), f32(lo), f32(hi), c.Op, fv)) return false;
  }
  return true;
}

size_t matchParen(std::string_view s, size_t open) {
  size_t close = std::string_view::npos;
  // The depth is the one before each byte, so the matching ")" is met at depth 1. In "(a(b))" the
  // ")" at 4 has depth 2 and the one at 5 has depth 1.
  walkUnquoted(s.substr(open), [&](size_t i, int64_t depth) -> size_t {
    if (s[open + i] != ')' || depth != 1) return 1;
    close = open + i;
    return 0;
  });
  return close;
}

bool hasCommentOrDollarQuote(std::string_view s) {
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  bool found = false;
  walkUnquoted(s, [&](size_t i, int64_t) -> size_t {
    const char c = s[i];
    if ((c == '-' && i + 1 < s.size() && s[i + 1] == '-') || (c == '/' && i + 1 < s.size() && s[i + 1] == '*')) {
      found = true;
    } else if (c == '$' && (i == 0 || !ident(s[i - 1]))) {
      // A "$" right after a name character belongs to that name, as in a$b$. Otherwise "$$" or
      // "$tag$" opens a dollar quote; a tag cannot begin with a digit, so $1 is left alone.
      size_t j = i + 1;
      while (j < s.size() && ident(s[j])) j++;
      found = j < s.size() && s[j] == '$' && (j == i + 1 || !std::isdigit(static_cast<unsigned char>(s[i + 1])));
    }
    return found ? 0 : 1;
  });
  return found;
}

bool hasEscapeString(std::string_view s) {
  char quote = 0;
  bool escape = false;
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (quote) {
      if (escape && c == '\\') return true;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      // The E must stand alone: in type'a' the letter before it makes it part of a name, so that
      // string is an ordinary one.
      escape = c == '\'' && i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E') && (i < 2 || !ident(s[i - 2]));
    }
  }
  return false;
}

}  // namespace vexil::lake
